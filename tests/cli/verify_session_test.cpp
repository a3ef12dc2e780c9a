// --verify end to end: a verdict on every request in the log and the inspector, the request
// forwarded as it came whatever the verdict, replays signed afresh (or not, when asked), and
// the secret in nothing the process writes or serves.

#include <csignal>
#include <sstream>

#include <boost/json.hpp>

#include "signature/signature.h"
#include "tarn_fixture.h"

using namespace std::chrono_literals;
using namespace tarn::testing;

namespace {

constexpr const char* kSecret = "whsec_MfKQ9r8GKYqrTwjUPD8ILPZIo2LaLaSw";
constexpr const char* kSecretBase64 = "MfKQ9r8GKYqrTwjUPD8ILPZIo2LaLaSw";

tarn::signature::Scheme standardScheme() {
  return tarn::signature::parseScheme("standard-webhooks").value();
}
tarn::signature::Secret standardSecret() {
  return tarn::signature::Secret::parse(standardScheme(), kSecret).value();
}

tarn::http::HeaderList signedHeaders(const std::string& body) {
  tarn::http::HeaderList h;
  const auto fresh = tarn::signature::sign(body, standardScheme(), standardSecret(),
                                           std::chrono::system_clock::now());
  for (const auto& [k, v] : fresh.value())
    h.emplace_back(k, v);
  return h;
}

boost::json::array events(const std::string& inspector) {
  auto snap = sendExpectingAnswer("GET", inspector + "/api/requests");
  return boost::json::parse(snap.body).as_object().at("events").as_array();
}

/// The target's view of one request, as the signature module checks it.
tarn::IncomingRequest asReceived(const RecordedRequest& r) {
  tarn::IncomingRequest req;
  req.Headers = tarn::HeaderMap{};
  for (const auto& [k, v] : r.headers)
    (*req.Headers)[k] = v;
  req.RawBody = r.body;
  return req;
}

tarn::signature::Outcome verdictAtTarget(const RecordedRequest& r) {
  return tarn::signature::verify(asReceived(r), standardScheme(), standardSecret(),
                                 std::chrono::system_clock::now())
      .outcome;
}

class VerifySession : public TarnSession {
protected:
  std::unique_ptr<Process> startVerifying(const std::vector<std::string>& extra) {
    inspectorPort_ = restartablePort();
    std::vector<std::string> flags = {"--port",           std::to_string(target_.port()),
                                      "--inspector-port", std::to_string(inspectorPort_),
                                      "--api-key",        kSessionKey,
                                      "--verify",         "standard-webhooks:HOOK_SECRET"};
    flags.insert(flags.end(), extra.begin(), extra.end());
    return start("tunnel", flags, {{"HOOK_SECRET", kSecret}});
  }
};

TEST_F(VerifySession, VerdictPerRequestReplaysSignedAfreshAndTheSecretNowhere) {
  target_.setHandler([](const RecordedRequest&) {
    Reply rep;
    rep.status = 200;
    rep.body = "ok";
    return rep;
  });
  auto tarn = startVerifying({"--log-format", "json"});
  ASSERT_TRUE(tarn->waitForOutput("\"type\":\"session\"", 15s)) << tarn->err();
  const std::string pathUrl = [&] {
    std::istringstream in(tarn->out());
    std::string line;
    std::getline(in, line);
    return std::string(boost::json::parse(line).as_object().at("pathUrl").as_string());
  }();
  const std::string inspector = inspectorBase();

  const std::string body = "{\"amount\":4200,\"note\":\"caf\xc3\xa9\"}";
  auto good = signedHeaders(body);
  std::string tampered = body;
  tampered[3] = 'A';
  struct Sent {
    const char* name;
    std::string body;
    tarn::http::HeaderList headers;
    const char* outcome;
    const char* problem;
  } sent[] = {
      {"valid", body, good, "valid", nullptr},
      {"one body byte changed", tampered, good, "invalid", "no matching signature"},
      {"unsigned", body, {}, "unsigned", nullptr},
  };
  for (const auto& s : sent) {
    auto res = sendRequest("POST", pathUrl + "/hooks", s.body, s.headers);
    ASSERT_TRUE(res.ok()) << s.name;
    EXPECT_EQ(res->status, 200) << s.name; // never refused for its signature
  }
  ASSERT_TRUE(target_.waitForRequests(3, 5s));
  ASSERT_TRUE(eventually([&] { return requestLines(tarn->out()).size() == 3; }));

  // Forwarded as received: the bytes and the signature headers the sender sent.
  auto seen = target_.requests();
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(sent[i].name);
    EXPECT_EQ(seen[i].body, sent[i].body);
    for (const auto& [k, v] : sent[i].headers)
      EXPECT_EQ(seen[i].header(k), v) << k;
  }

  auto lines = requestLines(tarn->out());
  auto evs = events(inspector); // newest first
  ASSERT_EQ(evs.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(sent[i].name);
    const auto& sig = lines[i].at("signature").as_object();
    EXPECT_EQ(sig.at("scheme").as_string(), "standard-webhooks");
    EXPECT_EQ(sig.at("outcome").as_string(), sent[i].outcome);
    EXPECT_EQ(sig.contains("problem"), sent[i].problem != nullptr);
    if (sent[i].problem) {
      EXPECT_EQ(sig.at("problem").as_string(), sent[i].problem);
    }
    const auto& check = evs[2 - i].at("signatureCheck").as_object();
    EXPECT_EQ(check.at("outcome").as_string(), sent[i].outcome);
    EXPECT_NE(check.at("checked").as_string().find("webhook-signature"), std::string::npos);
  }
  auto snap = boost::json::parse(sendExpectingAnswer("GET", inspector + "/api/requests").body);
  EXPECT_EQ(snap.at("meta").at("signatureScheme").as_string(), "standard-webhooks");

  // Replays of the tampered request: signed afresh by default, as they came when asked.
  const std::string tamperedId(evs[1].at("id").as_string());
  const std::string edited = "{\"amount\":1,\"note\":\"\xe2\x9c\x93\"}";
  const struct {
    const char* name;
    std::string overrides;
    const char* outcome;
    bool resigned;
    std::string bodyAtTarget;
  } replays[] = {
      {"replay", "{}", "valid", true, tampered},
      {"original headers", R"({"signature":"original"})", "invalid", false, tampered},
      {"edit and replay", R"({"bodyBase64":")" + tarn::base64::encode(edited) + "\"}", "valid",
       true, edited},
  };
  std::size_t expected = 3;
  for (const auto& r : replays) {
    SCOPED_TRACE(r.name);
    auto res = sendRequest("POST", inspector + "/api/requests/" + tamperedId + "/replay",
                           r.overrides, {{"Content-Type", "application/json"}});
    ASSERT_TRUE(res.ok());
    ASSERT_EQ(res->status, 200) << res->body;
    auto ev = boost::json::parse(res->body).as_object();
    const auto& check = ev.at("signatureCheck").as_object();
    EXPECT_EQ(check.at("outcome").as_string(), r.outcome);
    EXPECT_EQ(check.contains("resigned"), r.resigned);
    ASSERT_TRUE(target_.waitForRequests(++expected, 5s));
    const RecordedRequest got = target_.requests().back();
    EXPECT_EQ(got.body, r.bodyAtTarget);
    EXPECT_EQ(verdictAtTarget(got) == tarn::signature::Outcome::Valid, r.resigned);
    // The message id stays the sender's.
    EXPECT_EQ(got.header("webhook-id"), seen[1].header("webhook-id"));
  }

  // Nothing the process writes or serves holds the secret.
  std::string served;
  for (const char* path : {"/", "/api/requests", "/api/har"})
    served += sendExpectingAnswer("GET", inspector + path).body;
  tarn->signal(SIGINT);
  auto done = tarn->wait(10s);
  EXPECT_EQ(done.exitStatus, 0) << done.err;
  for (const std::string& text : {done.out, done.err, served}) {
    EXPECT_EQ(text.find(kSecretBase64), std::string::npos);
    EXPECT_EQ(text.find("HOOK_SECRET="), std::string::npos);
  }
}

TEST_F(VerifySession, TextLogLineEndsWithTheVerdict) {
  auto tarn = startVerifying({});
  ASSERT_TRUE(tarn->waitForOutput("Press Ctrl+C", 15s)) << tarn->err();
  auto res = sendExpectingAnswer("POST", bannerValue(tarn->out(), "Path URL") + "/hooks", "{}");
  EXPECT_EQ(res.status, 200);
  ASSERT_TRUE(tarn->waitForOutput("raw bytes) [standard-webhooks: unsigned]\n", 5s)) << tarn->out();
  tarn->signal(SIGINT);
  EXPECT_EQ(tarn->wait(10s).exitStatus, 0);
}

TEST_F(VerifySession, BadVerifyValuesStopBeforeConnecting) {
  const struct {
    const char* name;
    std::string value;
    std::map<std::string, std::string> vars;
    int status;
    const char* err;
  } rows[] = {
      {"no colon", "stripe", {}, 2, "invalid value \"stripe\" for flag -verify"},
      {"unknown scheme", "paypal:HOOK_SECRET", {}, 2, "unknown"},
      {"variable not set",
       "stripe:NOT_SET_ANYWHERE",
       {},
       1,
       "Error: --verify: the environment variable NOT_SET_ANYWHERE is not set"},
      {"secret of the wrong form",
       "svix:HOOK_SECRET",
       {{"HOOK_SECRET", "whsec_@@@@"}},
       1,
       "the secret in HOOK_SECRET does not fit svix"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto tarn = start("tunnel", {"--api-key", kSessionKey, "--verify", r.value}, r.vars);
    auto done = tarn->wait(10s);
    EXPECT_EQ(done.exitStatus, r.status);
    EXPECT_NE(done.err.find(r.err), std::string::npos) << done.err;
    EXPECT_EQ(done.err.find("@@@@"), std::string::npos);
  }
}

} // namespace
