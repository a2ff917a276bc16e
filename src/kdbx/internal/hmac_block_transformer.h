#pragma once

// The KDBX 4.x HMAC block stream: blocks of HMAC-SHA-256, length and data,
// closed by an empty block; each MAC is keyed from the file's 64-byte HMAC key
// and the block's position. It lies outside the encryption, after the header
// MAC.

#include <cstdint>

#include <QByteArray>
#include <QByteArrayView>

#include <botan/secmem.h>

namespace kdbx {

class ReaderHelper;

struct HmacBlockTransformer {
  static constexpr qsizetype blockSize = 1048576;
  // The block index whose key authenticates the header.
  static constexpr uint64_t headerIndex = UINT64_MAX;

  // SHA-512(index as u64 LE || hmacKey): 64 bytes.
  static Botan::secure_vector<uint8_t> hmacKeyForBlockIndex(
      const Botan::secure_vector<uint8_t>& hmacKey, uint64_t index);
  // HMAC-SHA-256 keyed with the block key over index (u64) || length (u32) || data.
  static QByteArray hmacHashForBlock(const Botan::secure_vector<uint8_t>& hmacKey, uint64_t index,
                                     QByteArrayView data);
  // The header MAC: HMAC-SHA-256 with the block key of index 2^64-1 over the
  // header bytes.
  static QByteArray headerHmac(const Botan::secure_vector<uint8_t>& hmacKey,
                               QByteArrayView headerBytes);

  // Verifies every block (constant-time) and returns the joined data up to the
  // final empty block. A MAC mismatch throws KdbxCorruptedFileException
  // "Invalid hash block."; truncated input (also a missing final block) RangeError.
  static QByteArray read(const Botan::secure_vector<uint8_t>& hmacKey, ReaderHelper& reader);
  // The same for the stream from `from` on in [buffer, buffer + size), where
  // it is: the joined data is moved to the front of the buffer, over what
  // comes before the stream; returns its length. The same errors (offsets
  // count from the buffer's start); nothing useful is left after one.
  static qsizetype readInPlace(const Botan::secure_vector<uint8_t>& hmacKey, char* buffer, qsizetype from,
                               qsizetype size);
  // The complete block stream of the data, final empty block included.
  static QByteArray write(const Botan::secure_vector<uint8_t>& hmacKey, QByteArrayView data);
};

}  // namespace kdbx
