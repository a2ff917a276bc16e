// The folded CRC-32 gives zlib's value for every length, alignment and
// starting value, and in pieces as in one go.

#include <zlib.h>

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "kdbx/internal/crc32.h"

namespace kdbx {
namespace {

// The seed fixes the sequence, so a failure can be repeated with the same bytes. Each 32-bit draw
// is cut to its low 8 bits.
std::vector<unsigned char> randomVector(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::vector<unsigned char> bytes(size);
  for (auto& b : bytes) b = static_cast<unsigned char>(random());
  return bytes;
}

uint32_t zlibCrc(uint32_t crc, const unsigned char* data, std::size_t size) {
  return uint32_t(crc32_z(uLong(crc), data, z_size_t(size)));
}

TEST(Crc32, MatchesZlibForEveryLengthOffsetAndStart) {
  const auto bytes = randomVector(600, 1);
  for (const uint32_t start : {0u, 0xffffffffu, 0x12345678u}) {
    for (const std::size_t offset : {0, 1, 7, 15}) {
      // Size 0 is included, and the bound keeps offset plus size at 580, inside the 600 bytes.
      for (std::size_t size = 0; size + offset <= 580; ++size)
        ASSERT_EQ(crc32Update(start, bytes.data() + offset, size), zlibCrc(start, bytes.data() + offset, size))
            << "start " << start << " offset " << offset << " size " << size;
    }
  }
}

TEST(Crc32, LargeAndPatternedDataInOneGoAndInPieces) {
  // 3 MiB and 77 bytes: long enough for the bulk path, with a remainder that is no multiple of 16.
  auto bytes = randomVector((std::size_t(3) << 20) + 77, 2);
  const uint32_t expected = zlibCrc(0, bytes.data(), bytes.size());
  EXPECT_EQ(crc32Update(0, bytes.data(), bytes.size()), expected);
  uint32_t pieces = 0;
  std::size_t at = 0;
  // The steps grow as 1, 8, 29, 92 and so on, so the pieces begin at uneven positions such as 1, 9
  // and 38. Each result is the starting value of the next call, and the last piece is cut to what
  // is left.
  for (std::size_t step = 1; at < bytes.size(); step = step * 3 + 5) {
    const std::size_t n = std::min(step, bytes.size() - at);
    pieces = crc32Update(pieces, bytes.data() + at, n);
    at += n;
  }
  EXPECT_EQ(pieces, expected);
  // All zeros and all ones: the carries-free folding has no data to hide behind.
  for (const unsigned char fill : {0x00, 0xff}) {
    std::fill(bytes.begin(), bytes.end(), fill);
    EXPECT_EQ(crc32Update(0, bytes.data(), bytes.size()), zlibCrc(0, bytes.data(), bytes.size())) << int(fill);
  }
}

TEST(Crc32, KnownCheckValue) {
  const char text[] = "123456789";
  // The length is 9 to leave out the terminating zero of the literal.
  EXPECT_EQ(crc32Update(0, text, 9), 0xcbf43926u);
  // With length 0 the pointer must not be read, and the starting value comes back unchanged.
  EXPECT_EQ(crc32Update(0, nullptr, 0), 0u);
}

}  // namespace
}  // namespace kdbx
