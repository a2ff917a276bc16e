/*
 * Checks the two block framings of a KDBX payload, hashed blocks (V3) and HMAC blocks (V4), by
 * writing streams, altering, cutting or reordering them at computed offsets and reading them back.
 * A V3 block has 40 bytes before its data (index 4, SHA-256 32, length 4), a V4 block 36 (MAC 32,
 * length 4), and a block of length 0 ends either stream; the offsets in the tests are sums of
 * these sizes. The last test holds the in-place readers against the copying ones.
 */
#include <functional>
#include <string>

#include <QCryptographicHash>
#include <QMessageAuthenticationCode>

#include <gtest/gtest.h>

#include "kdbx/internal/hashed_block_reader.h"
#include "kdbx/internal/hmac_block_transformer.h"
#include "kdbx/kdbx_exceptions.h"
#include "kdbx/utils/byte_utils.h"

namespace kdbx {
namespace {

// Both writers cut a payload into blocks of this size, and the offsets below count on it.
constexpr qsizetype MiB = 1048576;

// The bytes run 7, 38, 69 and so on, and repeat after 256. A block of 1 MiB is a multiple of that,
// so all full blocks of one payload hold the same data.
QByteArray pattern(qsizetype n) {
  QByteArray out(n, Qt::Uninitialized);
  for (qsizetype i = 0; i < n; ++i) out[i] = static_cast<char>((i * 31 + 7) & 0xff);
  return out;
}

QByteArray writeV3(const QByteArray& payload) {
  ReaderHelper r(payload);
  WriterHelper w;
  HashedBlockReader::writeBlocks(r, w);
  return w.takeBytes();
}

QByteArray readV3(const QByteArray& stream) {
  ReaderHelper r(stream);
  return HashedBlockReader::readBlocks(r);
}

// Builds one block by hand, so a test can choose an index or hash that the writer would not
// produce. Without a hash the real SHA-256 of the data is used, for empty data too, where the
// writer puts zeros.
QByteArray v3Block(uint32_t index, const QByteArray& data, std::optional<QByteArray> hash = {}) {
  WriterHelper w;
  w.writeUint32(index);
  w.writeBytes(hash ? *hash : QCryptographicHash::hash(data, QCryptographicHash::Sha256));
  w.writeUint32(static_cast<uint64_t>(data.size()));
  w.writeBytes(data);
  return w.takeBytes();
}

const Botan::secure_vector<uint8_t> kHmacKey = ByteUtils::toSecure(QByteArray(64, '\x5a'));

QByteArray readV4(const QByteArray& stream) {
  ReaderHelper r(stream);
  return HmacBlockTransformer::read(kHmacKey, r);
}

TEST(HashedBlockStreamTest, EmptyPayloadIsOnlyTheTerminator) {
  const QByteArray stream = writeV3({});
  EXPECT_EQ(stream.size(), 40);
  EXPECT_EQ(stream, QByteArray(40, '\0'));  // index 0, zero hash, length 0
  EXPECT_EQ(readV3(stream), QByteArray());
}

TEST(HashedBlockStreamTest, FullBlockAndTerminator) {
  const QByteArray payload = pattern(MiB);
  const QByteArray stream = writeV3(payload);
  ASSERT_EQ(stream.size(), 40 + MiB + 40);
  EXPECT_EQ(ReaderHelper::singleUint32(stream), 0u);
  // The length field lies at 36, after the index (4) and the hash (32).
  EXPECT_EQ(ReaderHelper::singleUint32(QByteArrayView(stream).sliced(36)), static_cast<uint32_t>(MiB));
  const QByteArrayView terminator = QByteArrayView(stream).sliced(40 + MiB);
  // The terminator takes the next index, 1 after a single block; its hash and length stay zero.
  EXPECT_EQ(ReaderHelper::singleUint32(terminator), 1u);
  EXPECT_EQ(terminator.sliced(4).toByteArray(), QByteArray(36, '\0'));
  EXPECT_EQ(readV3(stream), payload);

  const QByteArray longer = pattern(MiB + 5);
  EXPECT_EQ(writeV3(longer).size(), 40 + MiB + 40 + 5 + 40);
  EXPECT_EQ(readV3(writeV3(longer)), longer);
}

TEST(HashedBlockStreamTest, AlteredDataIsCorruptedWithoutMessage) {
  QByteArray stream = writeV3(pattern(100));
  // Byte 10 of the data: the header stays whole, so only the hash comparison can notice.
  stream[40 + 10] = static_cast<char>(stream[40 + 10] ^ 1);
  try {
    readV3(stream);
    FAIL() << "expected KdbxCorruptedFileException";
  } catch (const KdbxCorruptedFileException& e) {
    EXPECT_FALSE(e.message.has_value());
    EXPECT_STREQ(e.what(), "KdbxCorruptedFileException{message: null}");
  }
}

TEST(HashedBlockStreamTest, IndexesAreNotCheckedAndTrailingBytesIgnored) {
  // Three blocks share index 7, and the last has a hash that fits no data. Its length 0 ends the
  // stream all the same, and what follows is not read.
  const QByteArray stream = v3Block(7, "abc") + v3Block(7, "def") +
                            v3Block(7, {}, QByteArray(32, '\x01')) + QByteArray("trailing");
  EXPECT_EQ(readV3(stream), QByteArray("abcdef"));
}

TEST(HashedBlockStreamTest, TruncatedStreamIsRangeError) {
  const QByteArray stream = writeV3(pattern(100));
  EXPECT_THROW(readV3(stream.left(40 + 50)), RangeError);  // inside the data
  // The cut falls exactly between two blocks: running out of bytes there is an error, not an end
  // of the data.
  EXPECT_THROW(readV3(stream.left(40 + 100)), RangeError);  // no terminator
}

TEST(HashedBlockStreamTest, LazyBlockReading) {
  // Each call takes one block and leaves the reader at the next. The third block carries the real
  // hash of empty data instead of zeros and still ends the stream.
  ReaderHelper r(v3Block(0, "ab") + v3Block(1, "c") + v3Block(2, {}));
  EXPECT_EQ(HashedBlockReader::readNextBlock(r), QByteArray("ab"));
  EXPECT_EQ(HashedBlockReader::readNextBlock(r), QByteArray("c"));
  EXPECT_FALSE(HashedBlockReader::readNextBlock(r).has_value());
}

TEST(HmacBlockStreamTest, EmptyPayloadIsOneEmptyBlock) {
  const QByteArray stream = HmacBlockTransformer::write(kHmacKey, {});
  ASSERT_EQ(stream.size(), 36);
  // No index is stored in a V4 block; it enters through the MAC, which the empty block carries as
  // well.
  EXPECT_EQ(stream.left(32), HmacBlockTransformer::hmacHashForBlock(kHmacKey, 0, {}));
  EXPECT_EQ(stream.mid(32), QByteArray(4, '\0'));
  EXPECT_EQ(readV4(stream), QByteArray());
}

TEST(HmacBlockStreamTest, BlockMacFollowsTheFormat) {
  // HMAC-SHA-256 keyed with SHA-512(index LE64 || key) over index || length || data.
  const QByteArray keyBytes = ByteUtils::fromSecure(kHmacKey);
  const QByteArray index = QByteArray::fromHex("0300000000000000");
  const QByteArray blockKey = QCryptographicHash::hash(index + keyBytes, QCryptographicHash::Sha512);
  EXPECT_EQ(ByteUtils::fromSecure(HmacBlockTransformer::hmacKeyForBlockIndex(kHmacKey, 3)), blockKey);
  const QByteArray message = index + QByteArray::fromHex("03000000") + "xyz";
  EXPECT_EQ(HmacBlockTransformer::hmacHashForBlock(kHmacKey, 3, "xyz"),
            QMessageAuthenticationCode::hash(message, blockKey, QCryptographicHash::Sha256));
  // The header's key is made with eight 0xff bytes in the place of a block index, and its MAC
  // covers the header bytes alone, without index or length.
  const QByteArray headerKey = QCryptographicHash::hash(QByteArray(8, '\xff') + keyBytes,
                                                        QCryptographicHash::Sha512);
  EXPECT_EQ(HmacBlockTransformer::headerHmac(kHmacKey, "header"),
            QMessageAuthenticationCode::hash("header", headerKey, QCryptographicHash::Sha256));
}

TEST(HmacBlockStreamTest, FullBlockThenEmptyBlock) {
  const QByteArray payload = pattern(MiB);
  const QByteArray stream = HmacBlockTransformer::write(kHmacKey, payload);
  ASSERT_EQ(stream.size(), 36 + MiB + 36);
  EXPECT_EQ(ReaderHelper::singleUint32(QByteArrayView(stream).sliced(32)), static_cast<uint32_t>(MiB));
  EXPECT_EQ(stream.mid(36 + MiB, 32), HmacBlockTransformer::hmacHashForBlock(kHmacKey, 1, {}));
  EXPECT_EQ(readV4(stream), payload);
}

TEST(HmacBlockStreamTest, AlteredSwappedOrTruncatedBlocks) {
  // Gives four blocks: two full ones, one of 10 bytes at 2 * block, and the empty one at 2 * block
  // + 46.
  const QByteArray payload = pattern(2 * MiB + 10);
  const QByteArray stream = HmacBlockTransformer::write(kHmacKey, payload);
  ASSERT_EQ(readV4(stream), payload);
  const qsizetype block = 36 + MiB;

  auto expectInvalid = [](const QByteArray& s) {
    try {
      readV4(s);
      FAIL() << "expected KdbxCorruptedFileException";
    } catch (const KdbxCorruptedFileException& e) {
      EXPECT_EQ(e.message, QStringLiteral("Invalid hash block."));
    }
  };
  QByteArray altered = stream;
  altered[block + 36 + 5] = static_cast<char>(altered[block + 36 + 5] ^ 0x80);
  expectInvalid(altered);

  // The first two blocks have the same length; swapping them fails at block 0.
  const QByteArray swapped = stream.mid(block, block) + stream.left(block) + stream.mid(2 * block);
  expectInvalid(swapped);

  // A different key fails the same way.
  ReaderHelper r(stream);
  EXPECT_THROW(HmacBlockTransformer::read(ByteUtils::toSecure(QByteArray(64, 'x')), r),
               KdbxCorruptedFileException);

  // Without the final empty block, or cut inside a block: range error.
  EXPECT_THROW(readV4(stream.left(stream.size() - 36)), RangeError);
  EXPECT_THROW(readV4(stream.left(block + 100)), RangeError);

  // Every block is checked, whichever thread takes it: the short last one and
  // the empty one that ends the stream too.
  for (const qsizetype at : {2 * block + 36 + 3, 2 * block + 36 + 10 + 1}) {
    QByteArray late = stream;
    late[at] = static_cast<char>(late[at] ^ 0x01);
    expectInvalid(late);
  }
  // An altered block before the place where the stream breaks off is what
  // is reported, as when each block is checked as it is read.
  QByteArray first = stream;
  first[36 + 5] = static_cast<char>(first[36 + 5] ^ 0x01);
  // The cut lies 100 bytes into the second block. A RangeError would pass through expectInvalid
  // uncaught and fail the test.
  expectInvalid(first.left(block + 100));
}

// The block streams read where their bytes lie (the data joined at the front
// of the buffer, in 4.x over what comes before the stream) give what the
// copying readers give: the same data, and the same error with the same text
// for altered, cut and altered-then-cut streams.
TEST(BlockStreamInPlaceTest, AgreesWithTheCopyingReaders) {
  const QByteArray payload = pattern(3 * MiB + 10);
  const QByteArray v3 = writeV3(payload);
  const QByteArray prefix(100, 'h');  // the header, in a 4.x file
  const QByteArray v4 = prefix + HmacBlockTransformer::write(kHmacKey, payload);
  const auto flipped = [](QByteArray s, qsizetype at) {
    s[at] = static_cast<char>(s[at] ^ 0x01);
    return s;
  };
  // What a reader gives: the data, or the type and text of its error.
  const auto outcome = [](const std::function<QByteArray()>& read) -> std::string {
    try {
      // Calls read twice, so each reader passed in must start from a fresh buffer or ReaderHelper.
      // Only the first 32 bytes (64 hex digits) and the size are compared here.
      return "data " + read().toHex().left(64).toStdString() + " " + std::to_string(read().size());
    } catch (const KdbxCorruptedFileException& e) {
      return "corrupted " + e.message.value_or(QStringLiteral("null")).toStdString();
    } catch (const RangeError& e) {
      return "range " + e.message().toStdString();
    }
  };
  const qsizetype block3 = 40 + MiB, block4 = 36 + MiB;
  // In 4.x every offset is 100 higher for the prefix. The flips hit data, not headers: 2 * block3
  // + 50 is data byte 10 of the third block, and 60 is data byte 20 of the first.
  const struct {
    const char* name;
    QByteArray v3;
    QByteArray v4;
  } cases[] = {
      {"whole", v3, v4},
      {"altered in the third block", flipped(v3, 2 * block3 + 50), flipped(v4, 100 + 2 * block4 + 50)},
      {"cut in the second block", v3.left(block3 + 500), v4.left(100 + block4 + 500)},
      {"altered, then cut", flipped(v3, 60).left(block3 + 500), flipped(v4, 100 + 60).left(100 + block4 + 500)},
      {"without its end", v3.left(v3.size() - 40), v4.left(v4.size() - 36)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome([&] {
                QByteArray buffer = c.v3;
                // Returns the length of the joined data, which now lies at the front of the
                // buffer. The non-const data() detaches the buffer from c.v3, so the case itself
                // stays unchanged for the next read.
                return buffer.left(HashedBlockReader::readBlocksInPlace(buffer.data(), buffer.size()));
              }),
              outcome([&] { return readV3(c.v3); }));
    EXPECT_EQ(outcome([&] {
                QByteArray buffer = c.v4;
                // The stream starts at 100, but the data is joined from 0, over the prefix.
                return buffer.left(HmacBlockTransformer::readInPlace(kHmacKey, buffer.data(), 100, buffer.size()));
              }),
              outcome([&] {
                ReaderHelper r(c.v4);
                // Skips the prefix, so that reading starts at the MAC of the first block.
                r.readBytes(100);
                return HmacBlockTransformer::read(kHmacKey, r);
              }));
  }
  QByteArray buffer = v4;
  ASSERT_EQ(HmacBlockTransformer::readInPlace(kHmacKey, buffer.data(), 100, buffer.size()), payload.size());
  // Compares the whole payload, where outcome() looks at no more than its start and size.
  EXPECT_TRUE(buffer.left(payload.size()) == payload);
}

}  // namespace
}  // namespace kdbx
