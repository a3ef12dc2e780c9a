#include "exchange/exchange.h"

#include <algorithm>

namespace tarn {

std::size_t Responder::fit(ForwardResult& r) const {
  if (limit_.maxBytes == 0 || !limit_.encodedSize)
    return 0;
  const std::size_t size = r.RawBody.size();
  std::size_t rest = r.RequestID.size() + r.Error.size() + 64;
  if (r.Headers)
    for (const auto& [name, value] : *r.Headers)
      rest += name.size() + value.size() + 16;
  if (size + rest <= limit_.maxBytes)
    return 0; // plainly fits: no need to size it exactly
  ForwardResult meta = r;
  meta.RawBody = Bytes();
  const auto sized = [&](std::size_t body) { return limit_.encodedSize(meta, body); };
  if (sized(size) <= limit_.maxBytes)
    return 0;
  // Encodings grow by a few bytes for a longer length prefix at most: start near the answer
  // and step down.
  std::size_t keep = size - std::min(size, sized(size) - limit_.maxBytes);
  while (keep > 0 && sized(keep) > limit_.maxBytes)
    --keep;
  r.RawBody = Bytes(std::string(r.RawBody.view().substr(0, keep)));
  r.Truncated = true;
  return size - keep;
}

void Responder::send(ForwardResult answer) {
  if (!send_)
    return;
  Send send = std::move(send_);
  send_ = nullptr;
  send(std::move(answer));
}

} // namespace tarn
