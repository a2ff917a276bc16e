#include "kdbx/internal/hmac_block_transformer.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <vector>

#include <botan/hash.h>
#include <botan/mac.h>

#include "kdbx/internal/run_parts.h"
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

namespace {

struct StoredBlock {
  QByteArrayView mac;
  QByteArrayView data;
};

// Whether every block carries its own MAC. Large files check their blocks on
// several threads (each block has a key of its own, so they are independent).
bool macsMatch(const Botan::secure_vector<uint8_t>& hmacKey, const std::vector<StoredBlock>& blocks,
               qsizetype total) {
  std::atomic<bool> mismatch{false};
  forEachPiece(blocks.size(), total, [&](std::size_t i) {
    if (!mismatch &&
        !ByteUtils::constantTimeEq(HmacBlockTransformer::hmacHashForBlock(hmacKey, i, blocks[i].data), blocks[i].mac))
      mismatch = true;
  });
  return !mismatch;
}

}  // namespace

namespace {

// The blocks as stored, up to the empty one that ends them or up to where the
// stream breaks off; checked: a block whose MAC does not match is reported
// before a break after it, as when each block is checked as it is read.
std::vector<StoredBlock> checkedBlocks(const Botan::secure_vector<uint8_t>& hmacKey, ReaderHelper& reader,
                                       qsizetype& total) {
  std::vector<StoredBlock> blocks;
  std::exception_ptr broken;
  try {
    for (;;) {
      const QByteArrayView storedMac = reader.readBytes(32);
      const uint32_t length = reader.readUint32();
      const QByteArrayView data = reader.readBytes(static_cast<qsizetype>(length));
      blocks.push_back({storedMac, data});
      if (length == 0) break;
    }
  } catch (...) {
    broken = std::current_exception();
  }
  total = 0;
  for (const StoredBlock& b : blocks) total += b.data.size();
  if (!macsMatch(hmacKey, blocks, total)) throw KdbxCorruptedFileException("Invalid hash block.");
  if (broken) std::rethrow_exception(broken);
  return blocks;
}

}  // namespace

QByteArray HmacBlockTransformer::read(const Botan::secure_vector<uint8_t>& hmacKey,
                                      ReaderHelper& reader) {
  qsizetype total = 0;
  const std::vector<StoredBlock> blocks = checkedBlocks(hmacKey, reader, total);
  QByteArray result;
  result.reserve(total);
  for (const StoredBlock& b : blocks) result.append(b.data.data(), b.data.size());
  return result;
}

qsizetype HmacBlockTransformer::readInPlace(const Botan::secure_vector<uint8_t>& hmacKey, char* buffer,
                                            qsizetype from, qsizetype size) {
  ReaderHelper reader(QByteArray::fromRawData(buffer, size));
  reader.readBytes(from);
  qsizetype total = 0;
  const std::vector<StoredBlock> blocks = checkedBlocks(hmacKey, reader, total);
  // Each block's data lies behind its own MAC and length: moving them to the
  // front in order never overwrites what is still to be moved.
  char* out = buffer;
  for (const StoredBlock& b : blocks) {
    std::memmove(out, b.data.data(), size_t(b.data.size()));
    out += b.data.size();
  }
  return total;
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
