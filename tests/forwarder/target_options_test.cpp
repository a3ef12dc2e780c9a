// The forwarding options: TLS verification of an https target, the Host it is sent, headers
// added and removed, and what the result reports about it.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "certs.h"
#include "forwarder/forwarder.h"
#include "support/http_server.h"
#include "support/tls_front.h"

namespace tarn::forwarder {
namespace {

using testing::Fields;
using testing::HttpServer;
using testing::RecordedRequest;
using testing::TlsFront;

// These tests send requests through ForwardRaw to a local backend, then compare what the backend
// recorded with the status, error, body and Sent report in the result. Every forwarded request is
// the same POST with a fixed body, differing only in path and relayed headers, so a row's outcome
// depends on its options and headers. The last two tests forward nothing and instead check the
// parsers and the CA file check that guard values on their way into the options. Most cases are
// table rows run under SCOPED_TRACE, which names the failing row.
IncomingRequest request(std::string path, std::optional<HeaderMap> headers = std::nullopt) {
  IncomingRequest r;
  r.RequestID = "req-1";
  r.Method = "POST";
  r.Path = std::move(path);
  r.Headers = std::move(headers);
  r.RawBody = "payload";
  return r;
}

/// A file in the temporary directory holding `text`, removed with the object.
struct TempFile {
  // The process id keeps parallel test processes apart, but within one process only the tag tells
  // files apart, so objects alive together need different tags. The unnamed stream closes at the
  // end of its statement, so the file is complete once the constructor returns.
  explicit TempFile(const std::string& text, const std::string& tag) {
    path = (std::filesystem::temp_directory_path() /
            ("tarn-fwd-" + std::to_string(::getpid()) + "-" + tag))
               .string();
    std::ofstream(path) << text;
  }
  ~TempFile() { std::filesystem::remove(path); }
  std::string path;
};

/// The values of every header line named `name` (any case), in arrival order.
std::vector<std::string> values(const RecordedRequest& r, std::string_view name) {
  // Gives one entry per header line rather than a joined value, so callers can tell a header sent
  // twice from one sent once with a combined value. An absent header gives an empty vector, while
  // a header with an empty value gives one empty string.
  std::vector<std::string> out;
  for (const auto& [k, v] : r.headers)
    if (asciiLower(k) == asciiLower(name))
      out.push_back(v);
  return out;
}

TEST(ForwardRawTls, VerificationFollowsTheOptions) {
  HttpServer backend;
  const auto pki = testing::makeTestPki({"IP:127.0.0.1", "DNS:localhost"});
  // A second authority whose root has another name. Only its CA text is used; the front keeps
  // presenting the certificate from the first one.
  const auto stranger = testing::makeTestPki({"IP:127.0.0.1"}, "another root");
  TlsFront front(pki.certPem, pki.keyPem, backend.port());
  TempFile ownCa(pki.caPem, "own-ca.pem");
  TempFile otherCa(stranger.caPem, "other-ca.pem");

  ForwardOptions insecure;
  insecure.insecure = true;
  ForwardOptions trusted;
  trusted.caFile = ownCa.path;
  ForwardOptions otherAuthority;
  otherAuthority.caFile = otherCa.path;
  struct Row {
    const char* name;
    ForwardOptions options;
    bool answered;
  } rows[] = {
      {"system roots refuse the test authority", {}, false},
      {"insecure skips the check", insecure, true},
      // After an unverified exchange with the same origin, its connection is not reused for
      // a request that must be verified.
      {"verified again after an insecure call", {}, false},
      {"the test authority's bundle", trusted, true},
      {"another authority's bundle", otherAuthority, false},
  };
  // Row order matters: the third row repeats the first one's default options straight after the
  // insecure exchange, so it would be answered if that connection were picked up again.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto res = ForwardRaw(Context::background(), front.url(), request("/tls"), row.options);
    if (row.answered) {
      EXPECT_EQ(res.StatusCode, 200) << res.RawBody;
      EXPECT_TRUE(res.Error.empty()) << res.Error;
    } else {
      EXPECT_EQ(res.StatusCode, 502);
      EXPECT_NE(res.Error.find("SSL certificate problem"), std::string::npos) << res.Error;
      // A search from the end limited to position 0 makes this a prefix test: the body must begin
      // with this JSON and the full target URL, while the TLS library's wording after it stays
      // open.
      EXPECT_EQ(res.RawBody.view().rfind(
                    "{\"error\":\"local target unreachable (" + front.url() + "/tls): ", 0),
                0u)
          << res.RawBody;
    }
  }
  // Five rows ran, but only the insecure one and the one with the right bundle count here. The
  // three refused rows must fail before any HTTP request reaches the backend.
  EXPECT_EQ(backend.requestCount(), 2u);
}

TEST(ForwardRawHostHeader, RewritePreserveOrLiteral) {
  HttpServer server;
  // The target's own host and port, expected whenever no other Host is chosen, including when
  // preserve finds none to keep.
  const std::string own = "127.0.0.1:" + std::to_string(server.port());
  const HeaderMap relayed{{"Host", "hooks.example.net"}, {"x-a", "1"}};
  struct Row {
    const char* name;
    std::string flag;
    std::optional<HeaderMap> headers;
    std::string seen;
    bool reported;   // the result says what was sent
    bool markedHost; // the Host counts as rewritten or added
  } rows[] = {
      {"rewrite", "rewrite", relayed, own, false, false},
      {"preserve", "preserve", relayed, "hooks.example.net", true, false},
      {"preserve without a relayed Host", "preserve", HeaderMap{{"x-a", "1"}}, own, false, false},
      {"literal", "app.test:8080", relayed, "app.test:8080", true, true},
      {"literal without a relayed Host", "[::1]:3000", std::nullopt, "[::1]:3000", true, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ForwardOptions o;
    ASSERT_TRUE(parseHostHeader(row.flag, o).ok());
    auto res = ForwardRaw(Context::background(), server.url(), request("/h", row.headers), o);
    ASSERT_EQ(res.StatusCode, 200) << res.RawBody;
    const auto got = server.requests().back();
    // Comparing the whole vector also proves that exactly one Host line was sent, not the relayed
    // one beside the target's own.
    EXPECT_EQ(values(got, "host"), std::vector<std::string>{row.seen});
    // Sent is null when the options changed nothing, as with rewrite. This is an ASSERT because
    // the checks below read through the pointer.
    ASSERT_EQ(res.Sent != nullptr, row.reported);
    if (!res.Sent)
      continue;
    EXPECT_TRUE(res.Sent->HostChosen);
    EXPECT_EQ(res.Sent->Headers.at("host"), row.seen);
    // A preserved Host is reported as chosen yet carries no edit mark; only a literal one is
    // marked.
    EXPECT_EQ(headerEdit(*res.Sent, "Host").empty(), !row.markedHost);
    EXPECT_TRUE(res.Sent->Removed.empty());
  }
}

TEST(ForwardRawHeaderEdits, RemovedThenAddedInOrder) {
  HttpServer server;
  ForwardOptions o;
  // Of these three names x-absent is not relayed, so it must not show up later in Removed.
  for (const char* name : {"Cookie", "x-absent", "X-Drop"})
    o.removeHeaders.push_back(*parseRemoveHeader(name));
  // The flags cover a repeated name in two spellings, a replacement for a relayed header, a name
  // that is also on the removal list, and an empty value. Space around a value is trimmed, so "
  // Bearer local " arrives as "Bearer local".
  for (const char* flag : {"X-Gateway: one", "authorization:  Bearer local ", "x-gateway:two",
                           "X-Drop: back", "X-Empty:"})
    o.addHeaders.push_back(*parseAddHeader(flag));
  const HeaderMap relayed{
      {"cookie", "c=1"}, {"authorization", "Bearer public"}, {"x-drop", "gone"}, {"x-kept", "k"}};
  auto res = ForwardRaw(Context::background(), server.url(), request("/e", relayed), o);
  ASSERT_EQ(res.StatusCode, 200) << res.RawBody;
  const auto got = server.requests().back();
  EXPECT_TRUE(values(got, "cookie").empty());
  EXPECT_EQ(values(got, "authorization"), std::vector<std::string>{"Bearer local"});
  EXPECT_EQ(values(got, "x-gateway"), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(values(got, "x-drop"), std::vector<std::string>{"back"});
  EXPECT_EQ(values(got, "x-kept"), std::vector<std::string>{"k"});
  EXPECT_EQ(values(got, "x-empty"), std::vector<std::string>{""});
  EXPECT_EQ(values(got, "host"),
            std::vector<std::string>{"127.0.0.1:" + std::to_string(server.port())});

  ASSERT_TRUE(res.Sent);
  const SentHeaders& s = *res.Sent;
  EXPECT_FALSE(s.HostChosen);
  // Names are reported in lower case and once each: x-gateway went out on two lines but is listed
  // once, and x-empty comes first although its flag was given last.
  EXPECT_EQ(s.Added, (std::vector<std::string>{"x-empty", "x-gateway"}));
  // x-drop was relayed, removed and then added back, which counts as a rewrite, so it is missing
  // from Removed below.
  EXPECT_EQ(s.Rewritten, (std::vector<std::string>{"authorization", "x-drop"}));
  EXPECT_EQ(s.Removed, std::vector<std::string>{"cookie"});
  // The report joins repeated lines with a comma, whereas the backend saw two separate ones.
  EXPECT_EQ(s.Headers.at("x-gateway"), "one, two");
  EXPECT_EQ(s.Headers.count("cookie"), 0u);
  EXPECT_EQ(headerEdit(s, "X-Gateway"), "added");
  EXPECT_EQ(headerEdit(s, "Authorization"), "rewritten");
  EXPECT_EQ(headerEdit(s, "COOKIE"), "removed");
  EXPECT_EQ(headerEdit(s, "x-kept"), "");

  // Options that change nothing in this request report nothing.
  ForwardOptions idle;
  idle.removeHeaders = {"X-Absent"};
  auto plain = ForwardRaw(Context::background(), server.url(), request("/p", relayed), idle);
  EXPECT_EQ(plain.StatusCode, 200);
  EXPECT_EQ(plain.Sent, nullptr);
}

TEST(ForwardOptionsParse, FlagValues) {
  // For accepted rows name and value must match exactly and error is unused; for refused rows
  // error is a fragment to find in the message. The name ends at the first colon, so "X-Colon:
  // a:b" keeps "a:b" as its value.
  struct Row {
    const char* text;
    bool ok;
    std::string name, value, error;
  } adds[] = {
      {"X-Api-Key: secret", true, "X-Api-Key", "secret", ""},
      {"x:  spaced value\t", true, "x", "spaced value", ""},
      {"X-Colon: a:b", true, "X-Colon", "a:b", ""},
      {"X-Empty:", true, "X-Empty", "", ""},
      {"no colon", false, "", "", "found no colon"},
      {": value", false, "", "", "is not a valid HTTP token"},
      {"Bad Name: v", false, "", "", "is not a valid HTTP token"},
      {"X-Inject: a\r\nEvil: 1", false, "", "", "control character"},
      {"X-Lf: a\nb", false, "", "", "control character"},
      {"X-Trailing-Cr: a\r", false, "", "", "control character"}, // not trimmed away
      {"Connection: close", false, "", "", "hop-by-hop header \"Connection\" cannot be added"},
      {"transfer-encoding: chunked", false, "", "", "cannot be added"},
      {"Host: x", false, "", "", "--host-header"},
  };
  for (const auto& row : adds) {
    SCOPED_TRACE(row.text);
    auto r = parseAddHeader(row.text);
    // Must stop the test on a mismatch, since the next lines read either the value or the error,
    // and only one of them exists.
    ASSERT_EQ(r.ok(), row.ok);
    if (row.ok)
      EXPECT_EQ(*r, (std::pair<std::string, std::string>{row.name, row.value}));
    else
      EXPECT_NE(r.error().text.find(row.error), std::string::npos) << r.error().text;
  }
  EXPECT_TRUE(parseRemoveHeader("X-Forwarded-For").ok());
  // Removal refuses hop-by-hop names and Host just as adding does, whatever their case, along with
  // text that is not a bare header name.
  for (const char* bad : {"", "a b", "x:", "Keep-Alive", "host"})
    EXPECT_FALSE(parseRemoveHeader(bad).ok()) << bad;

  ForwardOptions o;
  for (const char* good : {"rewrite", "preserve", "app.test", "app.test:8080", "10.0.0.1:1",
                           "[::1]", "[::1]:443", "my_host.local"})
    EXPECT_TRUE(parseHostHeader(good, o).ok()) << good;
  // Refused forms include an empty port, a port above 65535, a port with no host, a URL or path,
  // an unclosed or non-address bracket, and line breaks.
  for (const char* bad : {"", "a b", "app.test:", "app.test:99999", "http://x", "x/y", ":80",
                          "[::1", "[zz]", "a\r\nb"})
    EXPECT_FALSE(parseHostHeader(bad, o).ok()) << bad;
  ASSERT_TRUE(parseHostHeader("app.test:8080", o).ok());
  EXPECT_EQ(o.host, HostHeader::Literal);
  EXPECT_EQ(o.hostLiteral, "app.test:8080");
  // Parsing into the same object again must replace the earlier Literal mode.
  ASSERT_TRUE(parseHostHeader("rewrite", o).ok());
  EXPECT_EQ(o.host, HostHeader::Rewrite);
}

TEST(ForwardOptionsParse, CaFileIsCheckedBeforeUse) {
  const auto pki = testing::makeTestPki({"IP:127.0.0.1"});
  TempFile good(pki.caPem, "good.pem");
  TempFile notPem("just text\n", "text.pem");
  EXPECT_TRUE(checkCaFile(good.path).ok());
  // A FIFO nobody writes to would block a plain read for ever.
  const std::string fifo = good.path + ".fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Each path fails for a different reason, and the expected fragment makes sure it was refused
  // for that one and not another.
  struct Row {
    std::string path, error;
  } rows[] = {
      {good.path + ".missing", "No such file or directory"},
      {std::filesystem::temp_directory_path().string(), "Is a directory"},
      {notPem.path, "holds no PEM certificate"},
      {fifo, "not a regular file"},
  };
  for (const auto& row : rows) {
    auto st = checkCaFile(row.path);
    ASSERT_FALSE(st.ok()) << row.path;
    EXPECT_NE(st.error().text.find(row.error), std::string::npos) << st.error().text;
  }
  ::unlink(fifo.c_str());
}

} // namespace
} // namespace tarn::forwarder
