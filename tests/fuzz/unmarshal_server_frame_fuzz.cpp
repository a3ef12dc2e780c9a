// Feeds arbitrary bytes to the server-frame decoder. Besides crashes, leaks and hangs it checks
// that every failure carries one of the decoder's own texts and that a decoded frame never holds
// more bytes than it was given (all strings are copies of input bytes).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "wire/wire.h"

namespace {

bool knownError(const std::string& text) {
  for (std::string_view k : tarn::wire::decodeErrorTexts())
    if (text == k)
      return true;
  return false;
}

std::size_t heldBytes(const tarn::wire::ServerFrame& f) {
  std::size_t n = 0;
  if (f.Registered) {
    const auto& r = *f.Registered;
    n += r.SessionId.size() + r.Subdomain.size() + r.PublicUrl.size() + r.PathUrl.size() +
         r.Transport.size() + r.Mode.size() + r.SourceId.size();
  }
  if (f.HttpRequest) {
    const auto& r = *f.HttpRequest;
    n += r.RequestId.size() + r.Method.size() + r.Path.size() + r.QueryString.size() +
         r.RawBody.size() + r.SourceId.size() + r.SignatureStatus.size();
    for (const auto& [k, v] : r.Headers)
      n += k.size() + v.size();
  }
  if (f.Error)
    n += f.Error->Code.size() + f.Error->Message.size();
  return n;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  tarn::wire::ServerFrame frame;
  tarn::Status st = tarn::wire::UnmarshalServerFrame(input, frame);
  if (!st.ok() && !knownError(st.error().text))
    std::abort();
  if (heldBytes(frame) > size)
    std::abort();

  // The codec path must agree with the direct call.
  tarn::wire::ServerFrame again;
  tarn::Status viaCodec = tarn::wire::RawCodec{}.Unmarshal(input, &again);
  if (viaCodec.ok() != st.ok() || (st.ok() && !(again == frame)))
    std::abort();
  return 0;
}
