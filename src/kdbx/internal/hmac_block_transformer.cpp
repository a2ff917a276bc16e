#include "kdbx/internal/hmac_block_transformer.h"

#include <algorithm>

#include <botan/hash.h>
#include <botan/mac.h>

#include "kdbx/kdbx_exceptions.h"
#include "kdbx/utils/byte_utils.h"

namespace kdbx {

namespace {

void appendLe(uint8_t* out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace

Botan::secure_vector<uint8_t> HmacBlockTransformer::hmacKeyForBlockIndex(
    const Botan::secure_vector<uint8_t>& hmacKey, uint64_t index) {
  uint8_t indexBytes[8];
  appendLe(indexBytes, index, 8);
  auto sha = Botan::HashFunction::create_or_throw("SHA-512");
  sha->update(indexBytes, sizeof indexBytes);
  sha->update(hmacKey);
  return sha->final();
}

QByteArray HmacBlockTransformer::hmacHashForBlock(const Botan::secure_vector<uint8_t>& hmacKey,
                                                  uint64_t index, QByteArrayView data) {
  auto mac = Botan::MessageAuthenticationCode::create_or_throw("HMAC(SHA-256)");
  mac->set_key(hmacKeyForBlockIndex(hmacKey, index));
  uint8_t prefix[12];
  appendLe(prefix, index, 8);
  appendLe(prefix + 8, static_cast<uint64_t>(data.size()), 4);
  mac->update(prefix, sizeof prefix);
  mac->update(reinterpret_cast<const uint8_t*>(data.data()), static_cast<size_t>(data.size()));
  QByteArray out(32, Qt::Uninitialized);
  mac->final(reinterpret_cast<uint8_t*>(out.data()));
  return out;
}

QByteArray HmacBlockTransformer::headerHmac(const Botan::secure_vector<uint8_t>& hmacKey,
                                            QByteArrayView headerBytes) {
  auto mac = Botan::MessageAuthenticationCode::create_or_throw("HMAC(SHA-256)");
  mac->set_key(hmacKeyForBlockIndex(hmacKey, headerIndex));
  mac->update(reinterpret_cast<const uint8_t*>(headerBytes.data()),
              static_cast<size_t>(headerBytes.size()));
  QByteArray out(32, Qt::Uninitialized);
  mac->final(reinterpret_cast<uint8_t*>(out.data()));
  return out;
}

QByteArray HmacBlockTransformer::read(const Botan::secure_vector<uint8_t>& hmacKey,
                                      ReaderHelper& reader) {
  QByteArray result;
  // The blocks take less than what is left of the file.
  result.reserve(reader.remainingLength());
  for (uint64_t index = 0;; ++index) {
    const QByteArrayView storedMac = reader.readBytes(32);
    const uint32_t length = reader.readUint32();
    const QByteArrayView data = reader.readBytes(static_cast<qsizetype>(length));
    if (!ByteUtils::constantTimeEq(hmacHashForBlock(hmacKey, index, data), storedMac)) {
      throw KdbxCorruptedFileException("Invalid hash block.");
    }
    if (length == 0) break;
    result.append(data.data(), data.size());
  }
  return result;
}

QByteArray HmacBlockTransformer::write(const Botan::secure_vector<uint8_t>& hmacKey,
                                       QByteArrayView data) {
  WriterHelper writer;
  qsizetype offset = 0;
  for (uint64_t index = 0;; ++index) {
    const qsizetype n = std::min(data.size() - offset, blockSize);
    const QByteArrayView slice = data.sliced(offset, n);
    writer.writeBytes(hmacHashForBlock(hmacKey, index, slice));
    writer.writeUint32(static_cast<uint64_t>(n));
    if (n == 0) break;
    writer.writeBytes(slice);
    offset += n;
  }
  return writer.takeBytes();
}

}  // namespace kdbx
