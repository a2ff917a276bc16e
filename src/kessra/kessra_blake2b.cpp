/*
 * Hashes a byte stream with BLAKE2b and stretches the result to any length for Argon2. Input
 * collects in a 128-byte buffer; each full block is folded into the eight state words together
 * with a running byte count, and the final call pads what is left and writes the digest. An object
 * serves one message: any number of updates, then one final. The long form chains such objects,
 * feeding each digest into the next. State, message words and digests are wiped after use.
 */
#include "kessra_blake2b.h"

#include <algorithm>
#include <cstring>

#include "kessra_argon2.h"

namespace kessra {

namespace {

constexpr uint64_t kIv[8] = {0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL,
                             0xa54ff53a5f1d36f1ULL, 0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL,
                             0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL};

// Each row gives the order of the message words in one round. The last two rows repeat the first
// two, so the twelve rounds can index the table directly.
constexpr uint8_t kSigma[12][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4},
    {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13},
    {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11},
    {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5},
    {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3}};

// n must lie in 1..63, because a shift by 64 is undefined.
inline uint64_t rotr(uint64_t x, int n) { return (x >> n) | (x << (64 - n)); }

inline uint64_t loadLe64(const uint8_t* p) {
  uint64_t v;
  // Copying, unlike a pointer cast, allows input at any alignment.
  std::memcpy(&v, p, 8);
#if __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
  v = __builtin_bswap64(v);
#endif
  return v;
}

inline void storeLe64(uint8_t* p, uint64_t v) {
#if __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
  v = __builtin_bswap64(v);
#endif
  std::memcpy(p, &v, 8);
}

}  // namespace

Blake2b::Blake2b(size_t digestLength) : _digestLength(digestLength) {
  for (int i = 0; i < 8; ++i) _h[i] = kIv[i];
  // The digest length is mixed into the starting state (0x01010040 for 64 bytes), so a short
  // digest is not the beginning of a longer one.
  _h[0] ^= 0x01010000ULL ^ uint64_t(digestLength);
}

Blake2b::~Blake2b() {
  secureWipe(_h, sizeof(_h));
  secureWipe(_buffer, sizeof(_buffer));
}

void Blake2b::compress(const uint8_t* block, bool last) {
  uint64_t m[16], v[16];
  for (int i = 0; i < 16; ++i) m[i] = loadLe64(block + 8 * i);
  for (int i = 0; i < 8; ++i) {
    v[i] = _h[i];
    v[i + 8] = kIv[i];
  }
  // The count must already include this block, so callers raise _t before they call.
  v[12] ^= _t[0];
  v[13] ^= _t[1];
  if (last) v[14] = ~v[14];
  // r picks the round's row in kSigma, i the pair of message words taken from it, and a to d are
  // indexes into v.
  auto g = [&v, &m](int r, int i, int a, int b, int c, int d) {
    v[a] = v[a] + v[b] + m[kSigma[r][2 * i]];
    v[d] = rotr(v[d] ^ v[a], 32);
    v[c] = v[c] + v[d];
    v[b] = rotr(v[b] ^ v[c], 24);
    v[a] = v[a] + v[b] + m[kSigma[r][2 * i + 1]];
    v[d] = rotr(v[d] ^ v[a], 16);
    v[c] = v[c] + v[d];
    v[b] = rotr(v[b] ^ v[c], 63);
  };
  for (int r = 0; r < 12; ++r) {
    // Seen as a 4x4 matrix, the first four calls mix the columns of v and the other four its
    // diagonals.
    g(r, 0, 0, 4, 8, 12);
    g(r, 1, 1, 5, 9, 13);
    g(r, 2, 2, 6, 10, 14);
    g(r, 3, 3, 7, 11, 15);
    g(r, 4, 0, 5, 10, 15);
    g(r, 5, 1, 6, 11, 12);
    g(r, 6, 2, 7, 8, 13);
    g(r, 7, 3, 4, 9, 14);
  }
  for (int i = 0; i < 8; ++i) _h[i] ^= v[i] ^ v[i + 8];
  secureWipe(m, sizeof(m));
  secureWipe(v, sizeof(v));
}

void Blake2b::update(const void* data, size_t length) {
  const uint8_t* in = static_cast<const uint8_t*>(data);
  while (length > 0) {
    // A full buffer is compressed only once more input follows: the last
    // block must be compressed with the final flag.
    if (_buffered == kBlockBytes) {
      _t[0] += kBlockBytes;
      // Unsigned addition wraps, so a sum smaller than what was added means a carry into the high
      // word.
      if (_t[0] < kBlockBytes) ++_t[1];
      compress(_buffer, false);
      _buffered = 0;
    }
    // With an empty buffer and 200 bytes, 128 are copied first, then compressed because 72 more
    // follow; those 72 stay buffered.
    const size_t take = std::min(length, kBlockBytes - _buffered);
    std::memcpy(_buffer + _buffered, in, take);
    _buffered += take;
    in += take;
    length -= take;
  }
}

void Blake2b::updateLe32(uint32_t value) {
  // Shifting gives little-endian bytes on any host.
  const uint8_t bytes[4] = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16),
                            uint8_t(value >> 24)};
  update(bytes, 4);
}

void Blake2b::final(uint8_t* out) {
  // Only message bytes are counted, not the zero padding: a last block of 3 bytes adds 3. Empty
  // input still compresses one zero block, with a count of 0.
  _t[0] += _buffered;
  if (_t[0] < _buffered) ++_t[1];
  std::memset(_buffer + _buffered, 0, kBlockBytes - _buffered);
  compress(_buffer, true);
  // The state always yields 64 bytes, but `out` need only hold the digest length, so the cut is
  // made from a local copy.
  uint8_t digest[kMaxDigest];
  for (int i = 0; i < 8; ++i) storeLe64(digest + 8 * i, _h[i]);
  std::memcpy(out, digest, _digestLength);
  secureWipe(digest, sizeof(digest));
}

void blake2bLong(uint8_t* out, size_t outLength, const void* prefix, size_t prefixLength,
                 const void* data, size_t dataLength) {
  const uint32_t lengthField = static_cast<uint32_t>(outLength);
  if (outLength <= Blake2b::kMaxDigest) {
    Blake2b h(outLength);
    // The requested length is hashed ahead of the input, so it affects every output byte.
    h.updateLe32(lengthField);
    if (prefixLength) h.update(prefix, prefixLength);
    if (dataLength) h.update(data, dataLength);
    h.final(out);
    return;
  }
  // V1 = H^64(T || A); each further V is H^64 of the previous one. The first
  // 32 bytes of each V go out, and the last V is as long as what remains.
  uint8_t v[Blake2b::kMaxDigest];
  {
    Blake2b h(Blake2b::kMaxDigest);
    h.updateLe32(lengthField);
    if (prefixLength) h.update(prefix, prefixLength);
    if (dataLength) h.update(data, dataLength);
    h.final(v);
  }
  std::memcpy(out, v, 32);
  out += 32;
  // For 100 bytes, 32 are out now and 68 remain; one pass of the loop writes 32 more, and the last
  // hash supplies the other 36.
  size_t remaining = outLength - 32;
  while (remaining > Blake2b::kMaxDigest) {
    Blake2b h(Blake2b::kMaxDigest);
    h.update(v, sizeof(v));
    // Overwriting v is fine here because the update above has already copied it into the hash's
    // buffer.
    h.final(v);
    std::memcpy(out, v, 32);
    out += 32;
    remaining -= 32;
  }
  // Between 33 and 64 bytes remain here, which is a valid digest length.
  Blake2b h(remaining);
  h.update(v, sizeof(v));
  h.final(out);
  secureWipe(v, sizeof(v));
}

}  // namespace kessra
