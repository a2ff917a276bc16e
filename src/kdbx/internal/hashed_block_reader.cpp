#include "kdbx/internal/hashed_block_reader.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <vector>

#include "kdbx/crypto/digest.h"
#include "kdbx/internal/run_parts.h"
#include "kdbx/kdbx_exceptions.h"
#include "kdbx/utils/byte_utils.h"

namespace kdbx {

std::optional<QByteArray> HashedBlockReader::readNextBlock(ReaderHelper& reader) {
  reader.readUint32();  // the block index is not checked
  const QByteArrayView storedHash = reader.readBytes(32);
  const uint32_t length = reader.readUint32();
  if (length == 0) return std::nullopt;
  const QByteArrayView data = reader.readBytes(static_cast<qsizetype>(length));
  if (!ByteUtils::constantTimeEq(ByteUtils::view(sha256(data)), storedHash)) {
    throw KdbxCorruptedFileException();
  }
  return data.toByteArray();
}

namespace {

struct StoredBlock {
  QByteArrayView hash;
  QByteArrayView data;
};

// Whether every block's data has the SHA-256 stored with it; large streams
// are checked on several threads (the blocks are independent).
bool hashesMatch(const std::vector<StoredBlock>& blocks, qsizetype total) {
  std::atomic<bool> mismatch{false};
  forEachPiece(blocks.size(), total, [&](std::size_t i) {
    if (!mismatch && !ByteUtils::constantTimeEq(ByteUtils::view(sha256(blocks[i].data)), blocks[i].hash)) mismatch = true;
  });
  return !mismatch;
}

}  // namespace

qsizetype HashedBlockReader::readBlocksInPlace(char* data, qsizetype size) {
  // The blocks up to the terminating one or up to where the stream breaks
  // off; a block whose hash does not match is reported before a break
  // after it, as when each block is checked as it is read.
  ReaderHelper reader(QByteArray::fromRawData(data, size));
  std::vector<StoredBlock> blocks;
  std::exception_ptr broken;
  try {
    for (;;) {
      reader.readUint32();  // the block index is not checked
      const QByteArrayView storedHash = reader.readBytes(32);
      const uint32_t length = reader.readUint32();
      if (length == 0) break;
      blocks.push_back({storedHash, reader.readBytes(static_cast<qsizetype>(length))});
    }
  } catch (const RangeError&) {
    broken = std::current_exception();
  }
  qsizetype total = 0;
  for (const StoredBlock& b : blocks) total += b.data.size();
  if (!hashesMatch(blocks, total)) throw KdbxCorruptedFileException();
  if (broken) std::rethrow_exception(broken);
  // Each block's data lies behind its own header: moving them to the front
  // in order never overwrites what is still to be moved.
  char* out = data;
  for (const StoredBlock& b : blocks) {
    std::memmove(out, b.data.data(), size_t(b.data.size()));
    out += b.data.size();
  }
  return total;
}

QByteArray HashedBlockReader::readBlocks(ReaderHelper& reader) {
  QByteArray result;
  while (const std::optional<QByteArray> block = readNextBlock(reader)) result.append(*block);
  return result;
}

void HashedBlockReader::writeBlocks(ReaderHelper& payload, WriterHelper& writer) {
  uint32_t index = 0;
  while (true) {
    const qsizetype n = std::min(payload.remainingLength(), blockSize);
    if (n == 0) break;
    const QByteArrayView slice = payload.readBytes(n);
    writer.writeUint32(index);
    writer.writeBytes(ByteUtils::view(sha256(slice)));
    writer.writeUint32(static_cast<uint64_t>(n));
    writer.writeBytes(slice);
    ++index;
  }
  writer.writeUint32(index);
  writer.writeBytes(QByteArray(32, '\0'));
  writer.writeUint32(0);
}

}  // namespace kdbx
