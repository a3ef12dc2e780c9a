// The AVX2 paths of base64: a relayed 1 MiB body is encoded or decoded on every hop, and one
// character at a time that is most of the CPU a large request costs. Each block maps 24 bytes
// to 32 characters and back with shuffles and multiplies instead of table look-ups; any block
// holding a character outside the alphabet is left to the byte-wise code.

#include "base/base64_wide.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define TARN_BASE64_WIDE 1
#endif

namespace tarn::base64::detail {

#ifdef TARN_BASE64_WIDE

namespace {

#define TARN_REPEAT_LANE(...) __VA_ARGS__, __VA_ARGS__

__attribute__((target("avx2"))) std::size_t encodeAvx2(const unsigned char* in, std::size_t n,
                                                       char* out) {
  // Each 32-bit word gets the bytes b, a, c, b of its group of three.
  const __m256i spread =
      _mm256_setr_epi8(TARN_REPEAT_LANE(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10));
  // What to add to a sextet to get its character, by the class the sextet falls in.
  const __m256i offsets = _mm256_setr_epi8(
      TARN_REPEAT_LANE('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                       '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0));
  std::size_t i = 0;
  for (; i + 28 <= n; i += 24) {
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 12));
    __m256i v = _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
    v = _mm256_shuffle_epi8(v, spread);
    // The four sextets of each word into its four bytes, in order.
    const __m256i first = _mm256_mulhi_epu16(_mm256_and_si256(v, _mm256_set1_epi32(0x0fc0fc00)),
                                             _mm256_set1_epi32(0x04000040));
    const __m256i second = _mm256_mullo_epi16(_mm256_and_si256(v, _mm256_set1_epi32(0x003f03f0)),
                                              _mm256_set1_epi32(0x01000010));
    const __m256i sextets = _mm256_or_si256(first, second);
    // Class: 0 for 26..51, 1..12 for 52..63, 13 for 0..25.
    __m256i cls = _mm256_subs_epu8(sextets, _mm256_set1_epi8(51));
    const __m256i upper = _mm256_cmpgt_epi8(_mm256_set1_epi8(26), sextets);
    cls = _mm256_or_si256(cls, _mm256_and_si256(upper, _mm256_set1_epi8(13)));
    const __m256i chars = _mm256_add_epi8(_mm256_shuffle_epi8(offsets, cls), sextets);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i / 3 * 4), chars);
  }
  return i;
}

__attribute__((target("avx2"))) std::size_t decodeAvx2(const unsigned char* in, std::size_t n,
                                                       unsigned char* out) {
  // A character is in the alphabet when the bits its low and its high nibble pick share none.
  const __m256i byLow =
      _mm256_setr_epi8(TARN_REPEAT_LANE(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                        0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A));
  const __m256i byHigh =
      _mm256_setr_epi8(TARN_REPEAT_LANE(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10,
                                        0x10, 0x10, 0x10, 0x10, 0x10, 0x10));
  // What to add to a character to get its sextet, by its high nibble ('/' moved to slot 1).
  const __m256i shifts =
      _mm256_setr_epi8(TARN_REPEAT_LANE(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0));
  const __m256i nibble = _mm256_set1_epi8(0x0f);
  // The three bytes of each word, high first, packed to the front of each lane.
  const __m256i pack =
      _mm256_setr_epi8(TARN_REPEAT_LANE(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1));
  const __m256i joinLanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);
  std::size_t si = 0;
  unsigned char* o = out;
  for (; si + 32 <= n; si += 32, o += 24) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + si));
    const __m256i high = _mm256_and_si256(_mm256_srli_epi32(v, 4), nibble);
    const __m256i low = _mm256_and_si256(v, nibble);
    if (!_mm256_testz_si256(_mm256_shuffle_epi8(byLow, low), _mm256_shuffle_epi8(byHigh, high)))
      break;
    const __m256i slash = _mm256_cmpeq_epi8(v, _mm256_set1_epi8('/'));
    const __m256i sextets =
        _mm256_add_epi8(v, _mm256_shuffle_epi8(shifts, _mm256_add_epi8(slash, high)));
    // Pairs of sextets into 12 bits, pairs of those into 24.
    const __m256i pairs = _mm256_maddubs_epi16(sextets, _mm256_set1_epi32(0x01400140));
    __m256i words = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
    words = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(words, pack), joinLanes);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm256_castsi256_si128(words));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(o + 16), _mm256_extracti128_si256(words, 1));
  }
  return si;
}

#undef TARN_REPEAT_LANE

} // namespace

bool wideAvailable() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return has;
}

std::size_t encodeWide(const unsigned char* in, std::size_t n, char* out) {
  return encodeAvx2(in, n, out);
}

std::size_t decodeWide(const unsigned char* in, std::size_t n, unsigned char* out) {
  return decodeAvx2(in, n, out);
}

#else

bool wideAvailable() {
  return false;
}
std::size_t encodeWide(const unsigned char*, std::size_t, char*) {
  return 0;
}
std::size_t decodeWide(const unsigned char*, std::size_t, unsigned char*) {
  return 0;
}

#endif

} // namespace tarn::base64::detail
