#pragma once

// BLAKE2b (RFC 7693), unkeyed, with any digest length from 1 to 64 bytes, and
// the variable-length hash H' that Argon2 builds on it (RFC 9106, section 3.3).

#include <cstddef>
#include <cstdint>

namespace kessra {

class Blake2b {
 public:
  static constexpr size_t kBlockBytes = 128;
  static constexpr size_t kMaxDigest = 64;

  explicit Blake2b(size_t digestLength);
  ~Blake2b();
  Blake2b(const Blake2b&) = delete;
  Blake2b& operator=(const Blake2b&) = delete;

  void update(const void* data, size_t length);
  void updateLe32(uint32_t value);
  // Writes the digest (digestLength bytes); the object is spent afterwards.
  void final(uint8_t* out);

 private:
  void compress(const uint8_t* block, bool last);

  uint64_t _h[8];
  uint64_t _t[2] = {0, 0};
  uint8_t _buffer[kBlockBytes];
  size_t _buffered = 0;
  size_t _digestLength;
};

// H'^T: `outLength` bytes (at least 1) from the concatenation of `prefix`
// (may be empty) and `data`.
void blake2bLong(uint8_t* out, size_t outLength, const void* prefix, size_t prefixLength,
                 const void* data, size_t dataLength);

}  // namespace kessra
