#pragma once

// The KDBX 3.x hashed block stream: blocks of index, SHA-256 and data, closed
// by an empty block. It lies inside the AES encryption, after the stream start
// bytes.

#include <optional>

#include <QByteArray>

namespace kdbx {

class ReaderHelper;
class WriterHelper;

struct HashedBlockReader {
  static constexpr qsizetype blockSize = 1048576;

  // The data of all blocks up to the terminating block. A hash mismatch throws
  // KdbxCorruptedFileException (no message); truncated input RangeError.
  static QByteArray readBlocks(ReaderHelper& reader);
  // The same for the stream in [data, data + size), where it is: the joined
  // data is moved to the front of the range; returns its length. Large
  // streams have their blocks checked on several threads. The same errors;
  // nothing useful is left in the range after one.
  static qsizetype readBlocksInPlace(char* data, qsizetype size);
  // Reads and verifies one block; none at the terminating block.
  static std::optional<QByteArray> readNextBlock(ReaderHelper& reader);
  // Appends the block stream of the whole payload, terminating block included.
  static void writeBlocks(ReaderHelper& payload, WriterHelper& writer);
};

}  // namespace kdbx
