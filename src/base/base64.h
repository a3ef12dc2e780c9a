#pragma once
// Standard-alphabet base64 with padding.

#include <string>
#include <string_view>

#include "base/result.h"

namespace tarn::base64 {

std::string encode(std::string_view bytes);
/// Appends the encoding of `bytes` to `out`, written in place.
void encodeAppend(std::string& out, std::string_view bytes);

struct Decoded {
  std::string bytes; // complete groups before the first faulty one
  bool ok = true;    // false when the input held a fault
  std::string error; // the fault, e.g. "illegal base64 data at input byte 4"
};

/// Lenient decode: CR and LF are skipped anywhere; each group of four characters must be
/// standard base64, padded with "=" only in the last group. On the first faulty group
/// decoding stops and the bytes of the complete groups before it are kept; a well-formed
/// padded group followed by more text keeps its bytes and reports the trailing text.
/// Unused low bits in the last group are not checked.
Decoded decodeLenient(std::string_view text);

} // namespace tarn::base64
