// Each broken file with the message it must print: file, line, column and the key at fault.
#include "project/project.h"

#include <gtest/gtest.h>

using namespace tarn::project;

// Each error is compared whole, so rewording a message or moving its position means editing its
// row. Positions count from 1 and follow the kind of mistake: a bad key or value points at the
// key, while something missing, or two settings that clash, points at a table header. So port =
// 70000 on the third line gives 3:1, and a tunnel without a name gives 1:1, where its header
// stands.
TEST(ProjectBrokenFiles, Table) {
  struct Row {
    // The name only labels a failure. The text is a complete project file, its lines counted by
    // the \n escapes, and being a C string it would end at the first zero byte.
    const char *name, *text, *message;
  } rows[] = {
      {"empty file", "", "tarn.toml: no sessions: add a [[tunnel]] or [[listen]] table"},
      {"unknown key in a tunnel", "[[tunnel]]\nname = \"a\"\ntargt = \"http://x\"\n",
       "tarn.toml:3:1: unknown key \"targt\" in [[tunnel]]"},
      {"unknown key in a route",
       "[[tunnel]]\nname = \"a\"\n[[tunnel.route]]\npath = \"/x\"\n  stauts = 204\n",
       "tarn.toml:5:3: unknown key \"stauts\" in [[tunnel.route]]"},
      {"first mistake by position, not by name", "[[tunnel]]\nname = \"a\"\nzz = 1\naa = 2\n",
       "tarn.toml:3:1: unknown key \"zz\" in [[tunnel]]"},
      {"unknown top-level key", "server = \"http://x\"\n",
       "tarn.toml:1:1: unknown key \"server\" (a project file holds [[tunnel]] and [[listen]] "
       "tables)"},
      {"a key never holds the secret",
       "[[listen]]\nname = \"m\"\nsource = \"s\"\napi-key = \"tk_1\"\n",
       "tarn.toml:4:1: \"api-key\" would put a secret in the file: name the environment variable "
       "that holds the key with \"api-key-env\""},
      {"api-key-env holding a key", "[[tunnel]]\nname = \"a\"\napi-key-env = \"tk-live-123\"\n",
       "tarn.toml:3:1: \"api-key-env\" names an environment variable (letters, digits and \"_\"), "
       "such as \"SHOP_KEY\"; never the key itself"},
      {"single table instead of an array", "[tunnel]\nname = \"a\"\n",
       "tarn.toml:1:2: \"tunnel\" must be an array of tables: write [[tunnel]]"},
      {"route as a single table", "[[tunnel]]\nname = \"a\"\n[tunnel.route]\npath = \"/\"\n",
       "tarn.toml:3:1: \"route\" must be an array of tables: write [[tunnel.route]]"},
      {"no name", "[[tunnel]]\nport = 3000\n", "tarn.toml:1:1: [[tunnel]] needs a \"name\""},
      {"bad name", "[[tunnel]]\nname = \"my shop\"\n",
       "tarn.toml:2:1: the name \"my shop\" may hold only letters, digits, \"-\", \"_\" and \".\" "
       "(at most 64)"},
      {"listen without source", "\n[[listen]]\nname = \"m\"\n",
       "tarn.toml:2:1: [[listen]] \"m\" needs a \"source\""},
      {"key of the other mode", "[[listen]]\nname = \"m\"\nsource = \"s\"\nsubdomain = \"x\"\n",
       "tarn.toml:4:1: \"subdomain\" belongs in [[tunnel]], not in [[listen]]"},
      {"duplicate name", "[[tunnel]]\nname = \"a\"\n[[listen]]\nname = \"a\"\nsource = \"s\"\n",
       "tarn.toml:3:1: the session name \"a\" is used twice (first on line 1)"},
      {"wrong type", "[[tunnel]]\nname = \"a\"\nport = \"3000\"\n",
       "tarn.toml:3:1: \"port\" must be an integer"},
      {"port out of range", "[[tunnel]]\nname = \"a\"\nport = 70000\n",
       "tarn.toml:3:1: \"port\" must be from 0 to 65535"},
      {"target and port", "[[tunnel]]\nname = \"a\"\nport = 1\ntarget = \"http://h:2\"\n",
       "tarn.toml:1:1: [[tunnel]] \"a\": \"target\" and \"port\"/\"host\" both name the local "
       "target; give one"},
      {"target not a URL", "[[tunnel]]\nname = \"a\"\ntarget = \"localhost:3000\"\n",
       "tarn.toml:3:1: \"target\" must be an http:// or https:// URL, not \"localhost:3000\""},
      {"bad transport", "[[tunnel]]\nname = \"a\"\ntransport = \"udp\"\n",
       "tarn.toml:3:1: \"transport\" must be \"auto\", \"grpc\", \"ws\" or \"poll\""},
      {"bad add-header", "[[tunnel]]\nname = \"a\"\nadd-header = [\"X-A: 1\", \"nocolon\"]\n",
       "tarn.toml:3:1: \"add-header\" \"nocolon\": want \"Name: value\", found no colon"},
      {"reconnect not a boolean", "[[tunnel]]\nname = \"a\"\nreconnect = \"no\"\n",
       "tarn.toml:3:1: \"reconnect\" must be true or false"},
      {"route both answers and forwards",
       "[[tunnel]]\nname = \"a\"\n[[tunnel.route]]\npath = \"/x\"\nstatus = 204\ntarget = "
       "\"http://h\"\n",
       "tarn.toml:3:1: a route either answers (\"status\") or forwards (\"target\", "
       "\"strip-prefix\", \"add-prefix\"), not both"},
      {"body without status",
       "[[tunnel]]\nname = \"a\"\n[[tunnel.route]]\npath = \"/x\"\nbody = \"hi\"\n",
       "tarn.toml:3:1: \"body\" and \"content-type\" need a \"status\": a forwarded request is "
       "answered by its target"},
      {"status out of range",
       "[[tunnel]]\nname = \"a\"\n[[tunnel.route]]\npath = \"/x\"\nstatus = 42\n",
       "tarn.toml:5:1: \"status\" must be from 100 to 599"},
      {"route path without slash",
       "[[tunnel]]\nname = \"a\"\n[[tunnel.route]]\npath = \"stripe\"\n",
       "tarn.toml:4:1: \"path\" must start with \"/\", or with * for a glob"},
      {"bad header test",
       "[[listen]]\nname = \"m\"\nsource = \"s\"\n[[listen.route]]\nheader = \"X-GitHub-Event\"\n",
       "tarn.toml:5:1: \"header\": a header test is \"Name: value\""},
      {"TOML syntax: unterminated string", "[[tunnel]]\nname = \"a\n",
       "tarn.toml:2:10: Error while parsing string: unescaped control characters other than TAB "
       "(U+0009) are explicitly prohibited"},
      {"TOML syntax: key twice", "[[tunnel]]\nname = \"a\"\nname = \"b\"\n",
       "tarn.toml:3:8: Error while parsing key-value pair: cannot redefine existing string "
       "'name'"},
      {"not UTF-8", "[[tunnel]]\nname = \"\xff\"\n",
       "tarn.toml:2:8: Encountered invalid utf-8 sequence"},
      // Non-ASCII text outside strings: each of these once reached undefined behaviour in the
      // parser's white-space test.
      {"letter after a value", "[[tunnel]]\nname = \"a\"\nport = 1 \u00e9\n",
       "tarn.toml:3:10: Error while parsing key-value pair: expected a comment or whitespace, "
       "saw '\u00e9'"},
      {"letter as a key", "\u00e9 = 1\n",
       "tarn.toml:1:1: Error while parsing root table: expected keys, tables, whitespace or "
       "comments, saw '\u00e9'"},
      {"CJK after a value", "[[tunnel]]\nname = \"a\" \u3042\n",
       "tarn.toml:2:12: Error while parsing key-value pair: expected a comment or whitespace, "
       "saw '\u3042'"},
      {"presentation form after a value", "[[tunnel]]\nname = \"a\" \ufefe\n",
       "tarn.toml:2:12: Error while parsing key-value pair: expected a comment or whitespace, "
       "saw '\ufefe'"},
      {"private-use character", "[[tunnel]]\nname = \"a\"\n# \ue001\n",
       "tarn.toml:3:3: the private-use character U+E001 cannot stand in a project file"},
      {"verify holding a secret", "[[tunnel]]\nname = \"a\"\nverify = \"whsec_abc\"\n",
       "tarn.toml:3:1: \"verify\" is \"SCHEME:ENVVAR\", the secret named by its environment "
       "variable (such as \"stripe:STRIPE_WEBHOOK_SECRET\"); never the secret itself"},
      {"verify with an unknown scheme",
       "[[tunnel]]\nname = \"a\"\n[[tunnel.route]]\npath = \"/x\"\nverify = \"paypal:K\"\n",
       "tarn.toml:5:1: \"verify\": signature scheme \"paypal\": unknown (known: "
       "stripe|standard-webhooks|svix|github|slack|shopify|hmac:HEADER[:sha256|sha1[:hex|base64[:"
       "PREFIX]]])"},
      {"refusing invalid signatures without a check",
       "[[tunnel]]\nname = \"a\"\n[[tunnel.route]]\npath = \"/x\"\nreject-invalid-signature = "
       "true\n",
       "tarn.toml:1:1: [[tunnel]] \"a\": route \"/x\" has \"reject-invalid-signature\" but no "
       "\"verify\", on the route or its session"},
  };
  for (const auto& r : rows) {
    auto p = parseProject(r.text, "tarn.toml");
    // Leaves the test at the first row that parses, because the next line reads the error. A wrong
    // message only marks its row, and the loop goes on.
    ASSERT_FALSE(p.ok()) << r.name;
    EXPECT_EQ(p.error().text, r.message) << r.name;
  }
}

// One item past each limit must be refused. The loops use the constants but the expected messages
// spell out 64 and 256, so changing either limit means changing the text here too.
TEST(ProjectBrokenFiles, Limits) {
  std::string many;
  // The <= makes one session too many: with a limit of 64, i runs from 0 to 64 and writes 65
  // tables. The numbered names keep the duplicate-name error from being the one reported.
  for (std::size_t i = 0; i <= kMaxSessions; ++i)
    many += "[[tunnel]]\nname = \"s" + std::to_string(i) + "\"\n";
  EXPECT_EQ(parseProject(many, "t.toml").error().text, "t.toml: more than 64 sessions");

  std::string routes = "[[tunnel]]\nname = \"a\"\n";
  // Again one too many, 257 routes for a limit of 256, each with its own path starting with a
  // slash so that no route is wrong by itself.
  for (std::size_t i = 0; i <= kMaxRoutes; ++i)
    routes += "[[tunnel.route]]\npath = \"/" + std::to_string(i) + "\"\n";
  EXPECT_EQ(parseProject(routes, "t.toml").error().text,
            "t.toml:3:1: [[tunnel]] \"a\" has more than 256 routes");
}

// Sweeps U+0080 to U+FFFF with one small file per code point, where the table above tries only a
// few.
TEST(ProjectBrokenFiles, EveryCharacterAfterAValueIsAnErrorNotACrash) {
  // Under the sanitizers a code point that reaches the parser's broken white-space test
  // stops the run; each is refused with a message that shows it as written.
  auto utf8 = [](char32_t c) {
    // Right only for the range the loop feeds it: below 0x80 it would give an overlong two-byte
    // form, and above 0xFFFF four bytes would be needed.
    std::string s;
    if (c < 0x800) {
      // Two bytes: U+00E9 gives 0xC3 here and 0xA9 from the shared last line.
      s += static_cast<char>(0xC0 | (c >> 6));
    } else {
      // Three bytes: U+3042 gives 0xE3, then 0x81 from the middle six bits, then 0x82.
      s += static_cast<char>(0xE0 | (c >> 12));
      s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    }
    s += static_cast<char>(0x80 | (c & 0x3F));
    return s;
  };
  for (char32_t c = 0x80; c <= 0xFFFF; ++c) {
    // Encoded surrogates are invalid UTF-8, which is a different error. U+E000 to U+EBFF are
    // refused with a message that gives the code point as a number, so the search for the quoted
    // character would fail. Private-use characters from U+EC00 up stay in the sweep.
    if ((c >= 0xD800 && c <= 0xDFFF) || (c >= 0xE000 && c < 0xEC00))
      continue; // surrogates are not text; the placeholders have their own row above
    const std::string ch = utf8(c);
    // Parsing comes before the white-space filter, so those characters go through the parser as
    // well; only the checks on the result are skipped for them.
    auto p = parseProject("[[tunnel]]\nname = \"a\" " + ch + "\n", "t.toml");
    // This list has to cover what the parser accepts as white space. A character it accepts but
    // which is absent here fails the assertion below, while a needless entry silently loses its
    // check.
    if (c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200B) || c == 0x202F || c == 0x205F ||
        c == 0x2060 || c == 0x3000 || c == 0xFEFF || c == 0x180E) {
      continue; // white space to the parser: the file may well be fine
    }
    // The code point is printed as a hex number, such as 3042, since the character itself may be
    // invisible in a log.
    ASSERT_FALSE(p.ok()) << std::hex << static_cast<unsigned>(c);
    // Looks for the character between single quotes, byte for byte, so an escaped or truncated
    // form fails. The rest of the wording is left open here; the table pins it for a few
    // characters.
    EXPECT_NE(p.error().text.find("'" + ch + "'"), std::string::npos)
        << std::hex << static_cast<unsigned>(c) << ": " << p.error().text;
  }
}
