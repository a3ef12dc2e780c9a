// Randomised agreement with the protocol-buffer library's generated classes: what we encode they
// parse to the same values, what they serialise we decode to the same values.

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <gtest/gtest.h>

#include <climits>
#include <random>

#include "proto/tunnel.pb.h"
#include "wire/wire.h"

namespace tarn::wire {
namespace {

namespace pb = tarn::tunnel::v1;

// Compares the wire code with the protobuf library on kIterations random frames in each direction.
// Gen supplies the values; randomClientFrame builds our structs, which are encoded and then parsed
// by the library, while fill builds library messages, which are serialised and then decoded by
// UnmarshalServerFrame. The two expectSame overloads compare presence and fields. Where the header
// entries allow it, the client direction also compares the encoded bytes with the library's
// deterministic output.
constexpr int kIterations = 3000;

class Gen {
public:
  // A fixed seed makes the sequence repeatable, but each draw advances rng_, so adding or
  // reordering one changes the values of the frames that follow.
  explicit Gen(std::uint64_t seed) : rng_(seed) {}

  bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }
  std::size_t upTo(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n)(rng_); }

  /// Valid UTF-8 (the library insists on it for string fields), mixing 1- to 4-byte characters.
  std::string text() {
    if (chance(0.2))
      return "";
    std::string s;
    // 80 characters of up to 4 bytes can reach 320 bytes, past the 127 that fit a one-byte length.
    const std::size_t n = chance(0.8) ? upTo(12) : upTo(80);
    for (std::size_t i = 0; i < n; ++i)
      appendUtf8(s, codePoint());
    return s;
  }

  /// Any bytes at all, NULs and invalid UTF-8 included.
  std::string bytes() {
    std::size_t n = 0;
    // About 2% of bodies may reach 1 MiB; of the rest a fifth stay empty and the others have up to
    // 300 bytes.
    if (chance(0.02)) {
      n = upTo(1 << 20);
    } else if (!chance(0.2)) {
      n = upTo(300);
    }
    std::string s(n, '\0');
    for (auto& c : s)
      c = static_cast<char>(rng_());
    return s;
  }

  HeaderMap headers() {
    HeaderMap m;
    std::size_t n = 0;
    // Asks for 50 to 300 entries in 5% of cases, otherwise none in 30% and 1 to 8 in the rest.
    // Repeated names overwrite each other, so the map may end up smaller than n.
    if (chance(0.05)) {
      n = 50 + upTo(250);
    } else if (!chance(0.3)) {
      n = 1 + upTo(7);
    }
    for (std::size_t i = 0; i < n; ++i)
      m[text()] = text();
    return m;
  }

  std::int32_t int32() {
    static constexpr std::int32_t special[] = {0, 1, -1, 200, 502, INT32_MIN, INT32_MAX};
    // Half the draws take listed values such as the limits, which uniform 32-bit numbers would
    // hardly ever hit.
    if (chance(0.5))
      return special[upTo(std::size(special) - 1)];
    return static_cast<std::int32_t>(rng_());
  }

  std::int64_t int64() {
    static constexpr std::int64_t special[] = {0, 1, -1, 1700000000000, INT64_MIN, INT64_MAX};
    if (chance(0.5))
      return special[upTo(std::size(special) - 1)];
    return static_cast<std::int64_t>(rng_());
  }

private:
  char32_t codePoint() {
    // Picks the encoded length first, one case each for 1 to 4 bytes; a uniform draw over all code
    // points would give mostly 4-byte characters.
    switch (upTo(3)) {
    case 0:
      return static_cast<char32_t>(upTo(0x7f));
    case 1:
      return static_cast<char32_t>(0x80 + upTo(0x7ff - 0x80));
    case 2: {
      char32_t c = static_cast<char32_t>(0x800 + upTo(0xffff - 0x800));
      // Surrogates have no valid UTF-8 form, so the library would refuse the string; the euro
      // sign, also 3 bytes, takes their place.
      return (c >= 0xd800 && c <= 0xdfff) ? U'\u20ac' : c; // no surrogates
    }
    default:
      return static_cast<char32_t>(0x10000 + upTo(0x10ffff - 0x10000));
    }
  }

  // Puts the top bits in the lead byte and six bits in each following byte: U+20AC becomes e2 82
  // ac. The caller must not pass surrogates or values above 0x10ffff, as there is no check here.
  static void appendUtf8(std::string& s, char32_t c) {
    if (c < 0x80) {
      s += static_cast<char>(c);
    } else if (c < 0x800) {
      s += static_cast<char>(0xc0 | (c >> 6));
      s += static_cast<char>(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
      s += static_cast<char>(0xe0 | (c >> 12));
      s += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
      s += static_cast<char>(0x80 | (c & 0x3f));
    } else {
      s += static_cast<char>(0xf0 | (c >> 18));
      s += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
      s += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
      s += static_cast<char>(0x80 | (c & 0x3f));
    }
  }

  std::mt19937_64 rng_;
};

// Copying into a HeaderMap takes the library map's unspecified iteration order out of the
// comparison.
template <class ProtoMap> HeaderMap toMap(const ProtoMap& m) {
  return HeaderMap(m.begin(), m.end());
}

// The members are drawn independently, so a frame can hold none, one or several. Braced
// initialisers evaluate left to right, which keeps the order of draws fixed.
ClientFrame randomClientFrame(Gen& g) {
  ClientFrame f;
  if (g.chance(0.5))
    f.Register = RegisterRequest{g.text(), g.text(), g.text(), g.text(), g.text()};
  if (g.chance(0.6)) {
    f.HttpResponse =
        HttpResponseFrame{g.text(), g.int32(), g.headers(), g.bytes(), g.int32(), g.text()};
  }
  if (g.chance(0.5))
    f.Ping = PingFrame{g.int64()};
  return f;
}

// ASSERT only returns from this function, so the calling loop has to check HasFatalFailure() to
// stop.
void expectSame(const ClientFrame& ours, const pb::ClientFrame& theirs) {
  ASSERT_EQ(ours.Register.has_value(), theirs.has_register_());
  if (ours.Register) {
    const auto& t = theirs.register_();
    EXPECT_EQ(ours.Register->ApiKey, t.api_key());
    EXPECT_EQ(ours.Register->Mode, t.mode());
    EXPECT_EQ(ours.Register->Subdomain, t.subdomain());
    EXPECT_EQ(ours.Register->SourceId, t.source_id());
    EXPECT_EQ(ours.Register->LocalTarget, t.local_target());
  }
  ASSERT_EQ(ours.HttpResponse.has_value(), theirs.has_http_response());
  if (ours.HttpResponse) {
    const auto& t = theirs.http_response();
    EXPECT_EQ(ours.HttpResponse->RequestId, t.request_id());
    EXPECT_EQ(ours.HttpResponse->StatusCode, t.status_code());
    EXPECT_EQ(ours.HttpResponse->Headers, toMap(t.headers()));
    // EXPECT_TRUE avoids printing a body of up to 1 MiB on a mismatch.
    EXPECT_TRUE(ours.HttpResponse->RawBody == t.raw_body());
    EXPECT_EQ(ours.HttpResponse->LatencyMs, t.latency_ms());
    EXPECT_EQ(ours.HttpResponse->Error, t.error());
  }
  ASSERT_EQ(ours.Ping.has_value(), theirs.has_ping());
  if (ours.Ping) {
    EXPECT_EQ(ours.Ping->TimestampMs, theirs.ping().timestamp_ms());
  }
}

/// The library writes empty map keys and values where we leave them out; otherwise, with
/// entries sorted, the two encodings must be the same bytes.
bool everyEntryFull(const ClientFrame& f) {
  if (!f.HttpResponse)
    return true;
  for (const auto& [k, v] : f.HttpResponse->Headers)
    if (k.empty() || v.empty())
      return false;
  return true;
}

std::string deterministic(const google::protobuf::MessageLite& m) {
  std::string out;
  {
    // The inner block destroys coded before stream, and both before the return, since out is
    // trimmed to the bytes really written only when the coded stream finishes.
    google::protobuf::io::StringOutputStream stream(&out);
    google::protobuf::io::CodedOutputStream coded(&stream);
    // Sorts map entries by key; otherwise their order is unspecified and the byte comparison would
    // be unreliable.
    coded.SetSerializationDeterministic(true);
    m.SerializeToCodedStream(&coded);
  }
  return out;
}

TEST(RoundTrip, OurClientFramesParseWithTheLibrary) {
  Gen g(0x7a4e);
  int compared = 0;
  for (int i = 0; i < kIterations; ++i) {
    const ClientFrame ours = randomClientFrame(g);
    const std::string bytes = MarshalClientFrame(ours);
    pb::ClientFrame theirs;
    ASSERT_TRUE(theirs.ParseFromString(bytes)) << "iteration " << i;
    expectSame(ours, theirs);
    if (everyEntryFull(ours)) {
      ASSERT_TRUE(bytes == deterministic(theirs)) << "iteration " << i;
      ++compared;
    }
    if (HasFatalFailure())
      FAIL() << "iteration " << i;
  }
  EXPECT_GT(compared, kIterations / 4); // the byte comparison really ran
}

void fill(Gen& g, pb::ServerFrame& f) {
  if (g.chance(0.5)) {
    auto* r = f.mutable_registered();
    r->set_session_id(g.text());
    r->set_subdomain(g.text());
    r->set_public_url(g.text());
    r->set_path_url(g.text());
    r->set_is_static(g.chance(0.5));
    r->set_transport(g.text());
    r->set_mode(g.text());
    r->set_source_id(g.text());
  }
  if (g.chance(0.6)) {
    auto* r = f.mutable_http_request();
    r->set_request_id(g.text());
    r->set_method(g.text());
    r->set_path(g.text());
    r->set_query_string(g.text());
    // The temporary map lives until the loop ends, so k and v stay valid.
    for (const auto& [k, v] : g.headers())
      (*r->mutable_headers())[k] = v;
    r->set_raw_body(g.bytes());
    r->set_source_id(g.text());
    r->set_signature_status(g.text());
  }
  if (g.chance(0.5))
    f.mutable_pong()->set_timestamp_ms(g.int64());
  if (g.chance(0.4)) {
    f.mutable_error()->set_code(g.text());
    f.mutable_error()->set_message(g.text());
  }
}

void expectSame(const pb::ServerFrame& theirs, const ServerFrame& ours) {
  ASSERT_EQ(theirs.has_registered(), ours.Registered.has_value());
  if (ours.Registered) {
    const auto& t = theirs.registered();
    EXPECT_EQ(*ours.Registered,
              (RegisteredFrame{t.session_id(), t.subdomain(), t.public_url(), t.path_url(),
                               t.is_static(), t.transport(), t.mode(), t.source_id()}));
  }
  ASSERT_EQ(theirs.has_http_request(), ours.HttpRequest.has_value());
  if (ours.HttpRequest) {
    const auto& t = theirs.http_request();
    EXPECT_TRUE(
        *ours.HttpRequest ==
        (HttpRequestFrame{t.request_id(), t.method(), t.path(), t.query_string(),
                          toMap(t.headers()), t.raw_body(), t.source_id(), t.signature_status()}));
  }
  ASSERT_EQ(theirs.has_pong(), ours.Pong.has_value());
  if (ours.Pong) {
    EXPECT_EQ(ours.Pong->TimestampMs, theirs.pong().timestamp_ms());
  }
  ASSERT_EQ(theirs.has_error(), ours.Error.has_value());
  if (ours.Error) {
    EXPECT_EQ(*ours.Error, (ErrorFrame{theirs.error().code(), theirs.error().message()}));
  }
}

TEST(RoundTrip, LibraryServerFramesDecodeToTheSameValues) {
  Gen g(0x5e1f);
  for (int i = 0; i < kIterations; ++i) {
    pb::ServerFrame theirs;
    fill(g, theirs);
    // The bytes appended below are field 9 as the varint 150 (96 01) and field 10 as the 2-byte
    // string zz, both outside the four members a server frame has; the decoded values must still
    // match.
    std::string bytes = theirs.SerializeAsString();
    // Fields from a newer relay must not disturb the known ones.
    if (g.chance(0.3))
      bytes += "\x48\x96\x01\x52\x02zz";
    ServerFrame ours;
    Status st = UnmarshalServerFrame(bytes, ours);
    ASSERT_TRUE(st.ok()) << "iteration " << i << ": " << st.error().text;
    expectSame(theirs, ours);
    if (HasFatalFailure())
      FAIL() << "iteration " << i;
  }
}

} // namespace
} // namespace tarn::wire
