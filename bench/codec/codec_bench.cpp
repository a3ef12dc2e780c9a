// Throughput of the hand-written frame codec next to the protocol-buffer library's generated
// classes on the same frames: encoding a response frame and decoding a request frame, each
// carrying a 1 MiB body and a dozen headers.

#include <benchmark/benchmark.h>

#include <random>

#include "proto/tunnel.pb.h"
#include "wire/wire.h"

namespace {

namespace pb = tarn::tunnel::v1;
using namespace tarn::wire;

// Times two encoders and two decoders on equal content. The builders make each input before the
// timed loop: the two response builders set the same values in each library's own type, while both
// decoders read the byte string that protobuf serialized in requestBytes(). Each benchmark then
// creates its result afresh in every iteration and reports bytes per second from the encoded size,
// not from the body size alone.
constexpr std::size_t kBody = 1 << 20;

// The fixed seed makes every call return the same bytes, so both encoders get an identical body.
// The cast keeps the low 8 bits of each 64-bit draw, so zero bytes can occur and the length has to
// come from the string's size.
std::string randomBody() {
  std::mt19937_64 rng(42);
  std::string s(kBody, '\0');
  for (auto& c : s)
    c = static_cast<char>(rng());
  return s;
}

// The loop gives x-header-0 to x-header-11; with content-type the map holds 13 entries.
HeaderMap headers() {
  HeaderMap h;
  for (int i = 0; i < 12; ++i)
    h["x-header-" + std::to_string(i)] = "value number " + std::to_string(i);
  h["content-type"] = "application/json";
  return h;
}

ClientFrame responseFrame() {
  return ClientFrame{.HttpResponse = HttpResponseFrame{.RequestId = "req_0123456789abcdef",
                                                       .StatusCode = 200,
                                                       .Headers = headers(),
                                                       .RawBody = randomBody(),
                                                       .LatencyMs = 12}};
}

// Must carry the same values as responseFrame(), or the two encode figures no longer describe the
// same frame.
pb::ClientFrame responseProto() {
  pb::ClientFrame f;
  auto* r = f.mutable_http_response();
  r->set_request_id("req_0123456789abcdef");
  r->set_status_code(200);
  for (const auto& [k, v] : headers())
    (*r->mutable_headers())[k] = v;
  r->set_raw_body(randomBody());
  r->set_latency_ms(12);
  return f;
}

std::string requestBytes() {
  pb::ServerFrame f;
  auto* r = f.mutable_http_request();
  r->set_request_id("req_0123456789abcdef");
  r->set_method("POST");
  r->set_path("/webhooks/incoming");
  r->set_query_string("a=1&b=2");
  for (const auto& [k, v] : headers())
    (*r->mutable_headers())[k] = v;
  r->set_raw_body(randomBody());
  r->set_source_id("src_1");
  r->set_signature_status("valid");
  return f.SerializeAsString();
}

void EncodeResponse_Tarn(benchmark::State& state) {
  const ClientFrame frame = responseFrame();
  std::size_t size = 0;
  for (auto _ : state) {
    // The string is built and freed inside the loop, so the time includes its allocation; size
    // lives outside because this string is gone when the total is computed.
    std::string bytes = MarshalClientFrame(frame);
    size = bytes.size();
    benchmark::DoNotOptimize(bytes.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void EncodeResponse_Protobuf(benchmark::State& state) {
  const pb::ClientFrame frame = responseProto();
  std::size_t size = 0;
  for (auto _ : state) {
    std::string bytes;
    frame.SerializeToString(&bytes);
    size = bytes.size();
    benchmark::DoNotOptimize(bytes.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void DecodeRequest_Tarn(benchmark::State& state) {
  const std::string bytes = requestBytes();
  for (auto _ : state) {
    // A new frame per iteration keeps storage from an earlier decode from being reused.
    ServerFrame frame;
    if (!UnmarshalServerFrame(bytes, frame).ok())
      state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(frame.HttpRequest->RawBody.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void DecodeRequest_Protobuf(benchmark::State& state) {
  const std::string bytes = requestBytes();
  for (auto _ : state) {
    pb::ServerFrame frame;
    if (!frame.ParseFromString(bytes))
      state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(frame.http_request().raw_body().data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

BENCHMARK(EncodeResponse_Tarn);
BENCHMARK(EncodeResponse_Protobuf);
BENCHMARK(DecodeRequest_Tarn);
BENCHMARK(DecodeRequest_Protobuf);

} // namespace

BENCHMARK_MAIN();
