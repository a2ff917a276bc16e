// G with AVX2: the block as 32 registers of four words each. A row is four
// registers and runs four G functions per instruction; for the columns every
// 256-bit register carries the same two words of two neighbouring columns, so
// one pass over eight registers permutes two columns at once.

#include <immintrin.h>

#include "kessra_block.h"

namespace kessra {

namespace {

inline __m256i rotr32(__m256i x) { return _mm256_shuffle_epi32(x, _MM_SHUFFLE(2, 3, 0, 1)); }
inline __m256i rotr24(__m256i x) {
  const __m256i m = _mm256_setr_epi8(3, 4, 5, 6, 7, 0, 1, 2, 11, 12, 13, 14, 15, 8, 9, 10, 3, 4,
                                     5, 6, 7, 0, 1, 2, 11, 12, 13, 14, 15, 8, 9, 10);
  return _mm256_shuffle_epi8(x, m);
}
inline __m256i rotr16(__m256i x) {
  const __m256i m = _mm256_setr_epi8(2, 3, 4, 5, 6, 7, 0, 1, 10, 11, 12, 13, 14, 15, 8, 9, 2, 3,
                                     4, 5, 6, 7, 0, 1, 10, 11, 12, 13, 14, 15, 8, 9);
  return _mm256_shuffle_epi8(x, m);
}
inline __m256i rotr63(__m256i x) {
  return _mm256_xor_si256(_mm256_srli_epi64(x, 63), _mm256_add_epi64(x, x));
}

inline __m256i blaMka(__m256i x, __m256i y) {
  const __m256i z = _mm256_mul_epu32(x, y);
  return _mm256_add_epi64(_mm256_add_epi64(x, y), _mm256_add_epi64(z, z));
}

inline void g(__m256i& a, __m256i& b, __m256i& c, __m256i& d) {
  a = blaMka(a, b);
  d = rotr32(_mm256_xor_si256(d, a));
  c = blaMka(c, d);
  b = rotr24(_mm256_xor_si256(b, c));
  a = blaMka(a, b);
  d = rotr16(_mm256_xor_si256(d, a));
  c = blaMka(c, d);
  b = rotr63(_mm256_xor_si256(b, c));
}

// One row: a=(v0..v3), b=(v4..v7), c=(v8..v11), d=(v12..v15).
inline void rowRound(__m256i& a, __m256i& b, __m256i& c, __m256i& d) {
  g(a, b, c, d);
  b = _mm256_permute4x64_epi64(b, _MM_SHUFFLE(0, 3, 2, 1));  // v5 v6 v7 v4
  c = _mm256_permute4x64_epi64(c, _MM_SHUFFLE(1, 0, 3, 2));  // v10 v11 v8 v9
  d = _mm256_permute4x64_epi64(d, _MM_SHUFFLE(2, 1, 0, 3));  // v15 v12 v13 v14
  g(a, b, c, d);
  b = _mm256_permute4x64_epi64(b, _MM_SHUFFLE(2, 1, 0, 3));
  c = _mm256_permute4x64_epi64(c, _MM_SHUFFLE(1, 0, 3, 2));
  d = _mm256_permute4x64_epi64(d, _MM_SHUFFLE(0, 3, 2, 1));
}

// Two columns: in each 128-bit half, a0=(v0,v1), a1=(v2,v3), ..., d1=(v14,v15)
// of that half's column; the diagonal step works within each half.
inline void columnRound(__m256i& a0, __m256i& a1, __m256i& b0, __m256i& b1, __m256i& c0,
                        __m256i& c1, __m256i& d0, __m256i& d1) {
  g(a0, b0, c0, d0);
  g(a1, b1, c1, d1);

  __m256i t0 = _mm256_alignr_epi8(b1, b0, 8);  // v5 v6
  __m256i t1 = _mm256_alignr_epi8(b0, b1, 8);  // v7 v4
  b0 = t0;
  b1 = t1;
  t0 = c0;
  c0 = c1;
  c1 = t0;
  t0 = _mm256_alignr_epi8(d0, d1, 8);  // v15 v12
  t1 = _mm256_alignr_epi8(d1, d0, 8);  // v13 v14
  d0 = t0;
  d1 = t1;

  g(a0, b0, c0, d0);
  g(a1, b1, c1, d1);

  t0 = _mm256_alignr_epi8(b0, b1, 8);  // v4 v5
  t1 = _mm256_alignr_epi8(b1, b0, 8);  // v6 v7
  b0 = t0;
  b1 = t1;
  t0 = c0;
  c0 = c1;
  c1 = t0;
  t0 = _mm256_alignr_epi8(d1, d0, 8);  // v12 v13
  t1 = _mm256_alignr_epi8(d0, d1, 8);  // v14 v15
  d0 = t0;
  d1 = t1;
}

}  // namespace

void fillBlockAvx2(const Block* prev, const Block* ref, Block* next, bool withXor) {
  const __m256i* p = reinterpret_cast<const __m256i*>(prev->v);
  const __m256i* r = reinterpret_cast<const __m256i*>(ref->v);
  __m256i* n = reinterpret_cast<__m256i*>(next->v);
  __m256i s[32], keep[32];
  for (int i = 0; i < 32; ++i) {
    s[i] = _mm256_xor_si256(_mm256_load_si256(p + i), _mm256_load_si256(r + i));
    keep[i] = withXor ? _mm256_xor_si256(s[i], _mm256_load_si256(n + i)) : s[i];
  }
  // Rows: row i is registers 4i..4i+3.
  for (int i = 0; i < 8; ++i) rowRound(s[4 * i], s[4 * i + 1], s[4 * i + 2], s[4 * i + 3]);
  // Columns 2j and 2j+1 are registers j, j+4, ..., j+28.
  for (int j = 0; j < 4; ++j) {
    columnRound(s[j], s[j + 4], s[j + 8], s[j + 12], s[j + 16], s[j + 20], s[j + 24], s[j + 28]);
  }
  for (int i = 0; i < 32; ++i) _mm256_store_si256(n + i, _mm256_xor_si256(s[i], keep[i]));
}

}  // namespace kessra
