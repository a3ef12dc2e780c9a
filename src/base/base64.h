#pragma once
// Standard-alphabet base64 with padding.

#include <string>
#include <string_view>

#include "base/result.h"

namespace tarn::base64 {

std::string encode(std::string_view bytes);

struct Decoded {
  std::string bytes; // complete groups before the first faulty one
  bool ok = true;    // false when the input held a fault
  std::string error; // the fault, e.g. "illegal base64 data at input byte 4"
};

/// Lenient decode: CR and LF are skipped; on the first faulty group decoding stops and the
/// bytes of the complete groups before it are kept.
Decoded decodeLenient(std::string_view text);

} // namespace tarn::base64
