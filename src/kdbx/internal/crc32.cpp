#include "kdbx/internal/crc32.h"

#include <zlib.h>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define KDBX_CRC32_CLMUL 1
#endif

namespace kdbx {

namespace {

uint32_t tableCrc(uint32_t crc, const unsigned char* data, std::size_t size) {
  return uint32_t(crc32_z(uLong(crc), data, z_size_t(size)));
}

#ifdef KDBX_CRC32_CLMUL

// Folding constants for the reflected polynomial: x^(n) mod P for the fold
// distances used below (four blocks of 128 bits, one block, 64 and 32 bits),
// then P itself and its Barrett quotient, all bit-reflected.
constexpr long long kFold4Low = 0x154442bd4, kFold4High = 0x1c6e41596;
constexpr long long kFold1Low = 0x1751997d0, kFold1High = 0x0ccaa009e;
constexpr long long kFold32 = 0x163cd6124;
constexpr long long kPoly = 0x1db710641, kBarrett = 0x1f7011641;

#define KDBX_CLMUL_TARGET __attribute__((target("pclmul,sse4.1")))

KDBX_CLMUL_TARGET inline __m128i load(const unsigned char* at) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}

// Moves the 128 bits of `x` forward by the distance `k` stands for and adds
// them to the block found there.
KDBX_CLMUL_TARGET inline __m128i fold(__m128i x, __m128i k, __m128i next) {
  const __m128i low = _mm_clmulepi64_si128(x, k, 0x00);
  const __m128i high = _mm_clmulepi64_si128(x, k, 0x11);
  return _mm_xor_si128(_mm_xor_si128(low, high), next);
}

// `size` is at least 64 and a multiple of 16; `crc` is the bare register
// value (no pre- or post-inversion).
KDBX_CLMUL_TARGET uint32_t foldCrc(uint32_t crc, const unsigned char* p, std::size_t size) {
  __m128i x1 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(int(crc)));
  __m128i x2 = load(p + 16);
  __m128i x3 = load(p + 32);
  __m128i x4 = load(p + 48);
  p += 64;
  size -= 64;
  const __m128i k4 = _mm_set_epi64x(kFold4High, kFold4Low);
  while (size >= 64) {
    x1 = fold(x1, k4, load(p));
    x2 = fold(x2, k4, load(p + 16));
    x3 = fold(x3, k4, load(p + 32));
    x4 = fold(x4, k4, load(p + 48));
    p += 64;
    size -= 64;
  }
  const __m128i k1 = _mm_set_epi64x(kFold1High, kFold1Low);
  x1 = fold(x1, k1, x2);
  x1 = fold(x1, k1, x3);
  x1 = fold(x1, k1, x4);
  while (size >= 16) {
    x1 = fold(x1, k1, load(p));
    p += 16;
    size -= 16;
  }
  // 128 to 64 bits (which also appends the 32 zero bits a CRC implies).
  x1 = _mm_xor_si128(_mm_clmulepi64_si128(k1, x1, 0x01), _mm_srli_si128(x1, 8));
  // 64 to 32 bits.
  const __m128i mask32 = _mm_set_epi32(0, 0, 0, -1);
  __m128i x2r = _mm_clmulepi64_si128(_mm_and_si128(x1, mask32), _mm_set_epi64x(0, kFold32), 0x00);
  x1 = _mm_xor_si128(_mm_srli_si128(x1, 4), x2r);
  // Barrett reduction to the 32-bit remainder.
  const __m128i barrett = _mm_set_epi64x(kBarrett, kPoly);
  x2r = _mm_clmulepi64_si128(_mm_and_si128(x1, mask32), barrett, 0x10);
  x2r = _mm_clmulepi64_si128(_mm_and_si128(x2r, mask32), barrett, 0x00);
  x1 = _mm_xor_si128(x1, x2r);
  return uint32_t(_mm_extract_epi32(x1, 1));
}

bool detectClmul() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
}

#endif

}  // namespace

bool crc32UsesClmul() {
#ifdef KDBX_CRC32_CLMUL
  static const bool available = detectClmul();
  return available;
#else
  return false;
#endif
}

uint32_t crc32Update(uint32_t crc, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
#ifdef KDBX_CRC32_CLMUL
  if (size >= 64 && crc32UsesClmul()) {
    const std::size_t folded = size & ~std::size_t(15);
    crc = ~foldCrc(~crc, bytes, folded);
    bytes += folded;
    size -= folded;
  }
#endif
  return size == 0 ? crc : tableCrc(crc, bytes, size);
}

}  // namespace kdbx
