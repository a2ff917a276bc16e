// G with SSE2: the block as 64 registers of two words each. Every row and
// every column of the 8x8 matrix of 16-byte registers goes through the
// BLAKE2b round without message words, two G functions per instruction.

#include <emmintrin.h>

#include "kessra_block.h"

namespace kessra {

namespace {

inline __m128i rotr32(__m128i x) { return _mm_shuffle_epi32(x, _MM_SHUFFLE(2, 3, 0, 1)); }
inline __m128i rotr24(__m128i x) { return _mm_or_si128(_mm_srli_epi64(x, 24), _mm_slli_epi64(x, 40)); }
inline __m128i rotr16(__m128i x) {
  return _mm_shufflehi_epi16(_mm_shufflelo_epi16(x, _MM_SHUFFLE(0, 3, 2, 1)),
                             _MM_SHUFFLE(0, 3, 2, 1));
}
inline __m128i rotr63(__m128i x) { return _mm_xor_si128(_mm_srli_epi64(x, 63), _mm_add_epi64(x, x)); }

// x + y + 2 * lo32(x) * lo32(y), per 64-bit word.
inline __m128i blaMka(__m128i x, __m128i y) {
  const __m128i z = _mm_mul_epu32(x, y);
  return _mm_add_epi64(_mm_add_epi64(x, y), _mm_add_epi64(z, z));
}

inline void g(__m128i& a, __m128i& b, __m128i& c, __m128i& d) {
  a = blaMka(a, b);
  d = rotr32(_mm_xor_si128(d, a));
  c = blaMka(c, d);
  b = rotr24(_mm_xor_si128(b, c));
  a = blaMka(a, b);
  d = rotr16(_mm_xor_si128(d, a));
  c = blaMka(c, d);
  b = rotr63(_mm_xor_si128(b, c));
}

// The 16 words v0..v15 of one permutation sit in A0=(v0,v1), A1=(v2,v3),
// B0=(v4,v5), B1=(v6,v7), C0=(v8,v9), C1=(v10,v11), D0=(v12,v13), D1=(v14,v15).
// The diagonal step needs B=(v5,v6)(v7,v4), C=(v10,v11)(v8,v9), D=(v15,v12)(v13,v14).
inline void round(__m128i& a0, __m128i& a1, __m128i& b0, __m128i& b1, __m128i& c0, __m128i& c1,
                  __m128i& d0, __m128i& d1) {
  g(a0, b0, c0, d0);
  g(a1, b1, c1, d1);

  __m128i t0 = _mm_unpackhi_epi64(b0, _mm_unpacklo_epi64(b1, b1));
  __m128i t1 = _mm_unpackhi_epi64(b1, _mm_unpacklo_epi64(b0, b0));
  b0 = t0;
  b1 = t1;
  t0 = c0;
  c0 = c1;
  c1 = t0;
  t0 = _mm_unpackhi_epi64(d1, _mm_unpacklo_epi64(d0, d0));
  t1 = _mm_unpackhi_epi64(d0, _mm_unpacklo_epi64(d1, d1));
  d0 = t0;
  d1 = t1;

  g(a0, b0, c0, d0);
  g(a1, b1, c1, d1);

  t0 = _mm_unpackhi_epi64(b1, _mm_unpacklo_epi64(b0, b0));
  t1 = _mm_unpackhi_epi64(b0, _mm_unpacklo_epi64(b1, b1));
  b0 = t0;
  b1 = t1;
  t0 = c0;
  c0 = c1;
  c1 = t0;
  t0 = _mm_unpackhi_epi64(d0, _mm_unpacklo_epi64(d1, d1));
  t1 = _mm_unpackhi_epi64(d1, _mm_unpacklo_epi64(d0, d0));
  d0 = t0;
  d1 = t1;
}

}  // namespace

void fillBlockSse2(const Block* prev, const Block* ref, Block* next, bool withXor) {
  const __m128i* p = reinterpret_cast<const __m128i*>(prev->v);
  const __m128i* r = reinterpret_cast<const __m128i*>(ref->v);
  __m128i* n = reinterpret_cast<__m128i*>(next->v);
  __m128i s[64], keep[64];
  for (int i = 0; i < 64; ++i) {
    s[i] = _mm_xor_si128(_mm_load_si128(p + i), _mm_load_si128(r + i));
    keep[i] = withXor ? _mm_xor_si128(s[i], _mm_load_si128(n + i)) : s[i];
  }
  // Rows: row i is registers 8i..8i+7.
  for (int i = 0; i < 8; ++i) {
    __m128i* x = s + 8 * i;
    round(x[0], x[1], x[2], x[3], x[4], x[5], x[6], x[7]);
  }
  // Columns: column i is registers i, i+8, ..., i+56.
  for (int i = 0; i < 8; ++i) {
    round(s[i], s[i + 8], s[i + 16], s[i + 24], s[i + 32], s[i + 40], s[i + 48], s[i + 56]);
  }
  for (int i = 0; i < 64; ++i) _mm_store_si128(n + i, _mm_xor_si128(s[i], keep[i]));
}

}  // namespace kessra
