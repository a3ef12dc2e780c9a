// Against the providers' own libraries (tests/signature/oracle, installed by scripts/setup):
// the library signs, the request goes through the stand-in relay and tarn --verify, and
// tarn's verdict must be "valid" (and "invalid" for one byte changed); then tarn signs an
// edited body (tarn sign, and the inspector's Edit and replay) and the library must accept it.

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <boost/json.hpp>

#include "cli/tarn_fixture.h"

using namespace std::chrono_literals;
using namespace tarn::testing;

namespace {

struct OracleCase {
  const char* name;
  const char* verify;       // tarn's scheme word
  const char* oracle;       // the oracle's scheme
  const char* secret;       // what tarn verifies (and signs) with
  const char* signSecret;   // what the oracle signs with
  const char* verifySecret; // what the oracle verifies tarn's signatures with
  bool binary;              // the library signs bytes, not UTF-8 text
};

// RFC 8032's first key, as Standard Webhooks writes ed25519 keys.
constexpr const char* kEdPrivate = "whsk_nWGxne/9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A=";
constexpr const char* kEdPublic = "whpk_11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";
constexpr const char* kWhsec = "whsec_MfKQ9r8GKYqrTwjUPD8ILPZIo2LaLaSw";

const OracleCase kCases[] = {
    {"stripe", "stripe", "stripe", "whsec_stripe_oracle", "whsec_stripe_oracle",
     "whsec_stripe_oracle", false},
    {"standardwebhooks", "standard-webhooks", "standard-webhooks", kWhsec, kWhsec, kWhsec, true},
    {"svix", "svix", "svix", kWhsec, kWhsec, kWhsec, false},
    {"octokit", "github", "github", "It's a Secret to Everybody", "It's a Secret to Everybody",
     "It's a Secret to Everybody", false},
    // Verified with the public key; tarn signs with the private one.
    {"ed25519 v1a", "standard-webhooks", "v1a", kEdPublic, kEdPrivate, kEdPublic, true},
};

class Oracle : public TarnSession {
protected:
  void SetUp() override {
    TarnSession::SetUp();
    if (!std::filesystem::exists(std::string(TARN_ORACLE_DIR) + "/node_modules/stripe"))
      GTEST_FAIL() << "the oracle's node modules are missing: run scripts/setup";
  }

  std::string file(const std::string& name, const std::string& bytes) {
    const std::string path = (home_ / name).string();
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  ProcessResult node(const std::vector<std::string>& args, const std::string& secret) {
    ProcessOptions o;
    o.setEnv["ORACLE_SECRET"] = secret;
    o.cwd = TARN_ORACLE_DIR;
    std::vector<std::string> all = {std::string(TARN_ORACLE_DIR) + "/oracle.cjs"};
    all.insert(all.end(), args.begin(), args.end());
    return runProcess(TARN_NODE, all, o, 60s);
  }

  /// The library's headers for `body`, signed now.
  tarn::http::HeaderList librarySigned(const OracleCase& c, const std::string& body) {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    auto r = node({"sign", c.oracle, file("body", body), std::to_string(now)}, c.signSecret);
    EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
    tarn::http::HeaderList h;
    const boost::json::value parsed = boost::json::parse(r.out);
    for (const auto& [k, v] : parsed.as_object())
      h.emplace_back(std::string(k), std::string(v.as_string()));
    return h;
  }

  /// "ok" when the library accepts `headers` for `body`.
  std::string libraryVerdict(const OracleCase& c, const std::string& body,
                             const boost::json::object& headers) {
    auto r = node({"verify", c.oracle, file("checked-body", body),
                   file("headers.json", boost::json::serialize(headers))},
                  c.verifySecret);
    return r.out;
  }
};

std::vector<std::string> bodiesFor(const OracleCase& c) {
  std::vector<std::string> bodies = {"{\"customer\":\"Zo\xc3\xab\",\"note\":\"\xe6\x97\xa5\xe6\x9c"
                                     "\xac \xf0\x9f\x8e\x89\"}"};
  std::string big = "{\"pad\":\"";
  big.append(1024 * 1024 - 10, 'x');
  big += "\"}";
  bodies.push_back(big); // 1 MiB
  if (c.binary) {
    std::string binary;
    for (int i = 0; i < 256; ++i)
      binary.push_back(static_cast<char>(i));
    bodies.push_back(binary);
  }
  return bodies;
}

TEST_F(Oracle, LibrarySignedRequestsAreValidAndTarnsSignaturesAreAccepted) {
  target_.setHandler([](const RecordedRequest&) {
    Reply rep;
    rep.status = 200;
    return rep;
  });
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    inspectorPort_ = restartablePort();
    auto tarn = start("tunnel",
                      {"--port", std::to_string(target_.port()), "--inspector-port",
                       std::to_string(inspectorPort_), "--api-key", kSessionKey, "--log-format",
                       "json", "--verify", std::string(c.verify) + ":HOOK_SECRET"},
                      {{"HOOK_SECRET", c.secret}});
    ASSERT_TRUE(tarn->waitForOutput("\"type\":\"session\"", 15s)) << tarn->err();
    std::istringstream first(tarn->out());
    std::string line;
    std::getline(first, line);
    const std::string pathUrl(boost::json::parse(line).at("pathUrl").as_string());

    // The library signs; tarn says valid, and invalid for one byte changed.
    std::size_t sent = 0;
    for (const auto& body : bodiesFor(c)) {
      auto headers = librarySigned(c, body);
      std::string tampered = body;
      tampered[tampered.size() / 2] ^= 0x01;
      for (const std::string* b : {&body, const_cast<const std::string*>(&tampered)}) {
        auto res = sendRequest("POST", pathUrl + "/hooks", *b, headers, 30s);
        ASSERT_TRUE(res.ok()) << res.error().text;
        ++sent;
      }
    }
    ASSERT_TRUE(eventually([&] { return requestLines(tarn->out()).size() == sent; }, 20s))
        << tarn->out();
    auto lines = requestLines(tarn->out());
    for (std::size_t i = 0; i < lines.size(); ++i) {
      SCOPED_TRACE(i);
      const auto& sig = lines[i].at("signature").as_object();
      EXPECT_EQ(sig.at("outcome").as_string(), i % 2 == 0 ? "valid" : "invalid")
          << boost::json::serialize(sig);
    }

    // tarn signs an edited body; the library accepts it.
    const std::string edited = "{\"customer\":\"\xc3\x89lodie\",\"amount\":1}";
    ProcessOptions env = tarnEnv(home_.string(), {{"HOOK_SECRET", c.signSecret}});
    const char* word = std::string(c.oracle) == "v1a" ? "standard-webhooks" : c.verify;
    auto signedByTarn =
        runProcess(TARN_BINARY,
                   {"sign", word, "--secret-env", "HOOK_SECRET", "--body", file("e", edited)}, env);
    ASSERT_EQ(signedByTarn.exitStatus, 0) << signedByTarn.err;
    boost::json::object fromSign;
    std::istringstream signLines(signedByTarn.out);
    while (std::getline(signLines, line))
      fromSign[line.substr(0, line.find(": "))] = line.substr(line.find(": ") + 2);
    EXPECT_EQ(libraryVerdict(c, edited, fromSign), "ok\n") << signedByTarn.out;

    // Edit and replay in the inspector signs afresh, where tarn holds a signing secret.
    if (std::string(c.oracle) != "v1a") {
      auto evs =
          boost::json::parse(sendExpectingAnswer("GET", inspectorBase() + "/api/requests").body);
      const std::string id(evs.at("events").as_array()[0].at("id").as_string());
      const std::size_t before = target_.requests().size();
      auto res = sendRequest("POST", inspectorBase() + "/api/requests/" + id + "/replay",
                             R"({"bodyBase64":")" + tarn::base64::encode(edited) + "\"}",
                             {{"Content-Type", "application/json"}});
      ASSERT_TRUE(res.ok());
      ASSERT_EQ(res->status, 200) << res->body;
      ASSERT_TRUE(target_.waitForRequests(before + 1, 5s));
      const RecordedRequest got = target_.requests().back();
      EXPECT_EQ(got.body, edited);
      boost::json::object atTarget;
      for (const auto& [k, v] : got.headers)
        atTarget[k] = v;
      EXPECT_EQ(libraryVerdict(c, got.body, atTarget), "ok\n");
    }
    tarn->signal(SIGINT);
    EXPECT_EQ(tarn->wait(10s).exitStatus, 0);
  }
}

} // namespace
