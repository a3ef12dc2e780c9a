// The fallback cascade, with fake connectors in place of the real transports.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "transport/detail.h"

namespace tarn::transport {
namespace {

// A connected transport that carries nothing but its name. The table reads that name back from
// Session().Transport to learn which connector won.
class FakeTransport : public ActiveTransport {
public:
  explicit FakeTransport(std::string name) { info_.Transport = std::move(name); }
  Status Close() override { return {}; }
  SessionInfo Session() const override { return info_; }

private:
  SessionInfo info_;
};

// Per candidate: nullopt connects, a text fails with that text.
using Outcomes = std::map<std::string, std::optional<std::string>>;

// What one pass through the cascade left behind: its result, the connectors called in order, and
// the lines given to OnLog.
struct CascadeRun {
  Result<TransportPtr> result = Error{"not run"};
  std::vector<std::string> calls;
  std::vector<std::string> logs;
};

CascadeRun runCascade(const std::string& preference, const Outcomes& outcomes,
                      bool withLog = true) {
  CascadeRun run;
  auto fake = [&](const std::string& name) -> ConnectFn {
    return [&run, &outcomes, name](const Context&, Options) -> Result<TransportPtr> {
      run.calls.push_back(name);
      auto it = outcomes.find(name);
      if (it == outcomes.end() || !it->second)
        return TransportPtr(std::make_unique<FakeTransport>(name));
      return Error{*it->second, *it->second}; // as a relay's refusal reads
    };
  };
  detail::ScopedConnectors scoped({fake("grpc"), fake("ws"), fake("poll")});
  Options opts;
  opts.Preference = preference;
  if (withLog)
    opts.OnLog = [&run](const std::string& line) { run.logs.push_back(line); };
  run.result = ConnectWithFallback(Context::background(), opts);
  return run;
}

// The exact line expected when a candidate fails and the cascade moves on, with the connector's
// error text in the parentheses.
std::string notice(const std::string& name, const std::string& err) {
  return "Transport [" + name + "] unavailable (" + err + ") \u2014 falling back...";
}

// One row: the preference and the failures go in, and the other fields are what must come out.
// When winner is set, error is not compared.
struct Case {
  const char* name;
  std::string preference;
  Outcomes outcomes;
  std::optional<std::string> winner; // transport returned, or nullopt for an error
  std::string error;                 // the exact error text when there is no winner
  std::vector<std::string> calls;
  std::vector<std::string> logs;
};

TEST(Cascade, Table) {
  const std::string down = "connection refused";
  const std::vector<Case> cases = {
      {"empty preference tries grpc first", "", {}, "grpc", "", {"grpc"}, {}},
      {"auto falls back to poll",
       "auto",
       {{"grpc", down}, {"ws", "bad handshake"}},
       "poll",
       "",
       {"grpc", "ws", "poll"},
       {notice("grpc", down), notice("ws", "bad handshake")}},
      {"all three fail: three notices, poll's too, joined error in order",
       "",
       {{"grpc", "g down"}, {"ws", "w down"}, {"poll", "p down"}},
       std::nullopt,
       "all tunnel transports failed:\n  - grpc: g down\n  - ws: w down\n  - poll: p down",
       {"grpc", "ws", "poll"},
       {notice("grpc", "g down"), notice("ws", "w down"), notice("poll", "p down")}},
      {"single candidate failing sends no notice",
       "ws",
       {{"ws", down}},
       std::nullopt,
       "all tunnel transports failed:\n  - ws: " + down,
       {"ws"},
       {}},
      {"single candidate connects", "poll", {}, "poll", "", {"poll"}, {}},
      {"AUTO in capitals is an unknown single candidate",
       "AUTO",
       {},
       std::nullopt,
       "all tunnel transports failed:\n  - AUTO: unknown transport \"AUTO\"",
       {},
       {}},
      {"unknown name is quoted with escapes",
       "we\"b",
       {},
       std::nullopt,
       "all tunnel transports failed:\n  - we\"b: unknown transport \"we\\\"b\"",
       {},
       {}},
      {"unauthorized in any case stops at once, unchanged",
       "",
       {{"grpc", "rpc error: code = UnAuthoRized desc = nope"}},
       std::nullopt,
       "rpc error: code = UnAuthoRized desc = nope",
       {"grpc"},
       {}},
      {"revoked key from ws stops before poll",
       "auto",
       {{"grpc", down}, {"ws", "Invalid Or Revoked API Key"}},
       std::nullopt,
       "Invalid Or Revoked API Key",
       {"grpc", "ws"},
       {notice("grpc", down)}},
      {"reserved subdomain is fatal",
       "",
       {{"grpc", "subdomain \"x\" is RESERVED BY ANOTHER WORKSPACE"}},
       std::nullopt,
       "subdomain \"x\" is RESERVED BY ANOTHER WORKSPACE",
       {"grpc"},
       {}},
      {"a quoted not-found page is fatal too",
       "poll",
       {{"poll", "HTTP poll register failed (HTTP 404): <h1>Page Not Found</h1>"}},
       std::nullopt,
       "HTTP poll register failed (HTTP 404): <h1>Page Not Found</h1>",
       {"poll"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CascadeRun run = runCascade(c.preference, c.outcomes);
    EXPECT_EQ(run.calls, c.calls);
    EXPECT_EQ(run.logs, c.logs);
    if (c.winner) {
      ASSERT_TRUE(run.result.ok()) << run.result.error().text;
      EXPECT_EQ((*run.result)->Session().Transport, *c.winner);
    } else {
      ASSERT_FALSE(run.result.ok());
      EXPECT_EQ(run.result.error().text, c.error);
    }
  }
}

// The joined error must carry all the failures by itself, because without OnLog there is no other
// trace of them.
TEST(Cascade, WithoutOnLogBehavesTheSame) {
  CascadeRun run = runCascade("", {{"grpc", "a"}, {"ws", "b"}, {"poll", "c"}}, /*withLog=*/false);
  EXPECT_EQ(run.calls, (std::vector<std::string>{"grpc", "ws", "poll"}));
  EXPECT_TRUE(run.logs.empty());
  ASSERT_FALSE(run.result.ok());
  EXPECT_EQ(run.result.error().text,
            "all tunnel transports failed:\n  - grpc: a\n  - ws: b\n  - poll: c");
}

TEST(Cascade, CallsEachCandidateWithTheCallersOptions) {
  Options seen;
  auto capture = [&seen](const Context&, Options o) -> Result<TransportPtr> {
    seen = std::move(o);
    return Error{"down"};
  };
  detail::ScopedConnectors scoped({capture, capture, capture});
  Options opts;
  opts.APIKey = "k";
  opts.Mode = "listen";
  opts.SourceID = "src_1";
  opts.Preference = "grpc";
  ASSERT_FALSE(ConnectWithFallback(Context::background(), opts).ok());
  EXPECT_EQ(seen.APIKey, "k");
  EXPECT_EQ(seen.Mode, "listen");
  EXPECT_EQ(seen.SourceID, "src_1");
}

// The refusal texts count only in what the relay said: a client's own failure that happens
// to hold one (a name lookup's "Host not found") falls back like any other.
TEST(Cascade, RefusalTextsCountOnlyInTheRelaysWords) {
  struct Row {
    const char* name;
    Error wsError;
    bool fatal;
  } rows[] = {
      {"a failed name lookup", Error{"Host not found (authoritative)"}, false},
      {"a client error naming a key", Error{"unauthorized proxy tunnel"}, false},
      {"the relay's refusal",
       Error{"websocket: bad handshake (status 401): invalid or revoked api key",
             "invalid or revoked api key"},
       true},
      {"the relay's words without a refusal text",
       Error{"HTTP 500: internal error", "internal error"}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> calls;
    auto fake = [&](const std::string& name) -> ConnectFn {
      return [&calls, &row, name](const Context&, Options) -> Result<TransportPtr> {
        calls.push_back(name);
        if (name == "ws")
          return row.wsError;
        if (name == "poll")
          return TransportPtr(std::make_unique<FakeTransport>(name));
        return Error{"connection refused"};
      };
    };
    detail::ScopedConnectors scoped({fake("grpc"), fake("ws"), fake("poll")});
    Result<TransportPtr> r = ConnectWithFallback(Context::background(), Options{});
    if (row.fatal) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text, row.wsError.text);
      EXPECT_EQ(calls, (std::vector<std::string>{"grpc", "ws"}));
    } else {
      ASSERT_TRUE(r.ok()) << r.error().text;
      EXPECT_EQ(calls, (std::vector<std::string>{"grpc", "ws", "poll"}));
    }
  }
}

// Matching ignores case and accepts the phrase anywhere in the text. The false rows are near
// misses: "invalid api key" lacks "or revoked", "reserved" lacks the rest of its phrase, and
// "notfound" lacks the space.
TEST(Cascade, FatalTextTable) {
  const std::vector<std::pair<std::string, bool>> rows = {
      {"invalid or revoked api key", true},
      {"relay said: INVALID OR REVOKED API KEY.", true},
      {"subdomain is reserved by another workspace", true},
      {"source \"src_9\" not found", true},
      {"401 Unauthorized", true},
      {"invalid api key", false},
      {"reserved", false},
      {"notfound", false},
      {"connection refused", false},
      {"", false},
  };
  for (const auto& [text, fatal] : rows)
    EXPECT_EQ(isAuthOrOwnershipErr(text), fatal) << text;
}

} // namespace
} // namespace tarn::transport
