#include "kdbx/internal/hashed_block_reader.h"

#include <algorithm>

#include "kdbx/crypto/digest.h"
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
