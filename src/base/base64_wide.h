#pragma once
// Base64 over 32 characters at a time with AVX2, where the processor has it. Internal to base:
// base64.cpp runs these first and finishes with its byte-wise code.

#include <cstddef>

namespace tarn::base64::detail {

/// True when the processor runs the wide paths (checked once).
bool wideAvailable();

/// Encodes whole 24-byte blocks of `in` while at least 28 bytes remain (a block is read 16
/// bytes at a time); returns the bytes consumed. `out` has room for their encoding.
std::size_t encodeWide(const unsigned char* in, std::size_t n, char* out);

/// Decodes 32-character blocks of `in` while every character of the next block is in the
/// alphabet (no padding, line break or fault); returns the characters consumed, 24 bytes
/// written to `out` per block. `out` has room for the decode of all of `in`.
std::size_t decodeWide(const unsigned char* in, std::size_t n, unsigned char* out);

} // namespace tarn::base64::detail
