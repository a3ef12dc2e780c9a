// tarn sign run as a program: the headers it prints verify for the body it read, and every
// way it can fail says why with the right status and without the secret.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "signature/signature.h"
#include "support/process.h"

namespace tarn {
namespace {

using testing::ProcessOptions;
using testing::ProcessResult;
using testing::runProcess;

constexpr const char* kSecret = "whsec_MfKQ9r8GKYqrTwjUPD8ILPZIo2LaLaSw";
constexpr const char* kSecretBody = "MfKQ9r8GKYqrTwjUPD8ILPZIo2LaLaSw";

class SignCommand : public ::testing::Test {
protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tarn-sign-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string file(const std::string& name, const std::string& bytes) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  ProcessResult sign(const std::vector<std::string>& args, std::string stdinData = {}) {
    ProcessOptions o;
    o.setEnv["HOME"] = dir_;
    o.setEnv["HOOK_SECRET"] = kSecret;
    o.setEnv["HOOK_PUBLIC"] = "whpk_11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";
    o.setEnv["EMPTY"] = "";
    o.setEnv["WRONG_FORM"] = "whsec_MfKQ9r8GKYqrTwjUPD8ILPZIo2LaLaSw!";
    o.unsetEnv = {"UNSET_SECRET"};
    o.stdinData = std::move(stdinData);
    std::vector<std::string> all = {"sign"};
    all.insert(all.end(), args.begin(), args.end());
    return runProcess(TARN_BINARY, all, o);
  }

  std::string dir_;
};

/// The printed "Name: value" lines as the request's headers.
IncomingRequest requestOf(const std::string& out, std::string body) {
  IncomingRequest req;
  req.Headers = HeaderMap{};
  std::size_t at = 0;
  while (at < out.size()) {
    const auto end = out.find('\n', at);
    const std::string line = out.substr(at, end - at);
    const auto colon = line.find(": ");
    if (colon != std::string::npos)
      (*req.Headers)[line.substr(0, colon)] = line.substr(colon + 2);
    at = end == std::string::npos ? out.size() : end + 1;
  }
  req.RawBody = std::move(body);
  return req;
}

TEST_F(SignCommand, PrintedHeadersVerifyForTheBody) {
  std::string binary;
  for (int i = 0; i < 256; ++i)
    binary.push_back(static_cast<char>(i));
  const std::string utf8 = "{\"text\":\"na\xc3\xafve \xe2\x9c\x93\"}";
  const auto now = std::chrono::system_clock::now();
  for (const char* word :
       {"stripe", "standard-webhooks", "svix", "github", "slack", "shopify", "hmac:X-Sig:sha1"}) {
    for (const auto& body : {utf8, binary}) {
      SCOPED_TRACE(word);
      ProcessResult r = sign({word, "--secret-env", "HOOK_SECRET", "--body", file("b", body)});
      ASSERT_EQ(r.exitStatus, 0) << r.err;
      EXPECT_EQ(r.err, "");
      const auto scheme = signature::parseScheme(word).value();
      const auto key = signature::Secret::parse(scheme, kSecret).value();
      const auto v = signature::verify(requestOf(r.out, body), scheme, key, now);
      EXPECT_EQ(v.outcome, signature::Outcome::Valid) << r.out << v.text();
    }
  }
}

TEST_F(SignCommand, BodyFromStandardInputAndAFixedTimeAndId) {
  ProcessResult r = sign({"standard-webhooks", "--secret-env=HOOK_SECRET", "--timestamp",
                          "1614265330", "--id", "msg_p5jXN8AQM9LWM0D4loKWxJek"},
                         R"({"test": 2432232314})");
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  // The Svix documentation's example, signed afresh.
  EXPECT_EQ(r.out, "webhook-id: msg_p5jXN8AQM9LWM0D4loKWxJek\n"
                   "webhook-timestamp: 1614265330\n"
                   "webhook-signature: v1,g0hM9SsE+OTPJTGt/tmIKtSyZlE3uFJELVlNIOLJ1OE=\n");
}

TEST_F(SignCommand, FailuresSayWhyAndNeverShowTheSecret) {
  const std::string body = file("body.json", "{}");
  const struct {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* err; // a part of standard error
  } rows[] = {
      {"no scheme", {"--secret-env", "HOOK_SECRET"}, 1, "a signature scheme is required"},
      {"unknown scheme", {"paypal", "--secret-env", "HOOK_SECRET"}, 1, "unknown"},
      {"no --secret-env", {"stripe", "--body", body}, 1, "--secret-env is required"},
      {"variable not set",
       {"stripe", "--secret-env", "UNSET_SECRET", "--body", body},
       1,
       "UNSET_SECRET is not set"},
      {"variable empty", {"stripe", "--secret-env", "EMPTY", "--body", body}, 1, "empty"},
      {"not a variable name",
       {"stripe", "--secret-env", "A-B", "--body", body},
       1,
       "not an environment variable"},
      {"secret of the wrong form",
       {"svix", "--secret-env", "WRONG_FORM", "--body", body},
       1,
       "the secret in WRONG_FORM does not fit svix: the secret must be base64"},
      {"a public key cannot sign",
       {"standard-webhooks", "--secret-env", "HOOK_PUBLIC", "--body", body},
       1,
       "public key"},
      {"body file missing",
       {"stripe", "--secret-env", "HOOK_SECRET", "--body", dir_ + "/none"},
       1,
       "No such file"},
      {"body is a directory",
       {"stripe", "--secret-env", "HOOK_SECRET", "--body", dir_},
       1,
       "Is a directory"},
      {"unknown flag", {"stripe", "--secret", kSecret}, 2, "flag provided but not defined"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ProcessResult r = sign(row.args);
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitStatus, row.status) << r.err;
    EXPECT_NE(r.err.find(row.err), std::string::npos) << r.err;
    if (row.status != 0) {
      EXPECT_EQ(r.out, "");
    }
    if (std::string(row.name) != "unknown flag") { // that one echoes its own argument
      EXPECT_EQ(r.err.find(kSecretBody), std::string::npos);
      EXPECT_EQ(r.out.find(kSecretBody), std::string::npos);
    }
  }
}

} // namespace
} // namespace tarn
