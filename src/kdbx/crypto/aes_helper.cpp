/*
 * Runs AES-256-CBC through Botan and handles the PKCS#7 padding itself. createCbc() yields a keyed
 * cipher whose chaining state lives on between calls, so long data can be fed in pieces, in order,
 * as long as each piece is whole blocks. The one-shot functions build a fresh cipher per call:
 * encryption pads first, decryption strips the padding last.
 */
#include "kdbx/crypto/aes_helper.h"

#include <botan/cipher_mode.h>

#include "kdbx/kdbx_exceptions.h"
#include "kdbx/utils/byte_utils.h"

namespace kdbx {

namespace {
constexpr qsizetype kBlock = 16;
}

AesCbc::AesCbc(bool encrypt, std::unique_ptr<Botan::Cipher_Mode> mode)
    : _encrypt(encrypt), _mode(std::move(mode)) {}

// Defined here because the header only forward-declares Cipher_Mode, and the unique_ptr needs the
// full type to delete it.
AesCbc::~AesCbc() = default;

std::unique_ptr<AesCbc> AesHelper::createCbc(bool encrypt, const Botan::secure_vector<uint8_t>& key,
                                             QByteArrayView iv) {
  if (key.size() != 32) throw ArgumentError("AES-256 needs a 32-byte key.");
  if (iv.size() != kBlock) throw ArgumentError("AES-CBC needs a 16-byte IV.");
  // NoPadding keeps output and input the same length, which is what allows working in place.
  auto mode = Botan::Cipher_Mode::create_or_throw(
      "AES-256/CBC/NoPadding", encrypt ? Botan::ENCRYPTION : Botan::DECRYPTION);
  // Botan wants the key before start(), which loads the IV as the first chaining value.
  mode->set_key(key);
  mode->start(reinterpret_cast<const uint8_t*>(iv.data()), static_cast<size_t>(iv.size()));
  // The constructor is private, so std::make_unique could not call it; AesHelper can, as a friend.
  return std::unique_ptr<AesCbc>(new AesCbc(encrypt, std::move(mode)));
}

namespace {

void requireWholeBlocks(qsizetype size) {
  if (size % kBlock != 0) {
    throw KdbxCorruptedFileException(
        QStringLiteral("Encrypted data length %1 is not a multiple of 16.").arg(size));
  }
}

}  // namespace

// The length of the data without its PKCS#7 padding.
qsizetype AesHelper::unpaddedLength(QByteArrayView data) {
  if (data.isEmpty()) throw ArgumentError("Invalid or corrupted pad block");
  // The last byte tells the padding length, and that many trailing bytes must all hold the same
  // value: 32 bytes ending in five bytes of 5 give 27.
  const auto n = static_cast<uint8_t>(data[data.size() - 1]);
  if (n < 1 || n > data.size()) throw ArgumentError("Invalid or corrupted pad block");
  for (qsizetype i = data.size() - n; i < data.size(); ++i) {
    if (static_cast<uint8_t>(data[i]) != n) throw ArgumentError("Invalid or corrupted pad block");
  }
  return data.size() - n;
}

void AesCbc::processInPlace(QByteArray& data) {
  if (!data.isEmpty()) processInPlace(data.data(), data.size());
}

void AesCbc::processInPlace(char* data, qsizetype size) {
  // update() on a block-aligned buffer processes every block and keeps the
  // chaining state for the next call.
  if (size > 0) _mode->process(reinterpret_cast<uint8_t*>(data), static_cast<size_t>(size));
}

void AesHelper::processInPlace(AesCbc& cipher, char* data, qsizetype size) {
  requireWholeBlocks(size);
  cipher.processInPlace(data, size);
}

QByteArray AesHelper::processBlocks(AesCbc& cipher, QByteArrayView data) {
  requireWholeBlocks(data.size());
  // Works on a copy, so the caller's bytes stay as they were.
  QByteArray out(data.toByteArray());
  cipher.processInPlace(out);
  return out;
}

QByteArray AesHelper::pad(QByteArrayView data) {
  // 20 bytes get 12 more, and 16 bytes get a full block of 16, so there is always a last byte for
  // unpaddedLength() to read.
  const qsizetype n = kBlock - (data.size() % kBlock);
  QByteArray out;
  out.reserve(data.size() + n);
  out.append(data.data(), data.size());
  out.append(n, static_cast<char>(n));
  return out;
}

QByteArray AesHelper::unpad(QByteArrayView data) {
  return data.first(unpaddedLength(data)).toByteArray();
}

QByteArray AesHelper::encryptCbc(const Botan::secure_vector<uint8_t>& key, QByteArrayView iv,
                                 QByteArrayView plaintext) {
  auto cipher = createCbc(true, key, iv);
  return processBlocks(*cipher, pad(plaintext));
}

void AesHelper::encryptCbcInPlace(const Botan::secure_vector<uint8_t>& key, QByteArrayView iv,
                                  QByteArray& buffer, qsizetype from) {
  auto cipher = createCbc(true, key, iv);
  // Only the part after `from` counts: with 100 bytes and `from` 40, 60 mod 16 is 12, so 4 bytes
  // are added and 64 are encrypted. `from` must lie within the buffer.
  const qsizetype n = kBlock - ((buffer.size() - from) % kBlock);
  buffer.append(n, static_cast<char>(n));
  // The pointer is taken after append(), which may have moved the buffer.
  cipher->processInPlace(buffer.data() + from, buffer.size() - from);
}

QByteArray AesHelper::decryptCbc(const Botan::secure_vector<uint8_t>& key, QByteArrayView iv,
                                 QByteArrayView ciphertext) {
  auto cipher = createCbc(false, key, iv);
  return unpad(processBlocks(*cipher, ciphertext));
}

QByteArray AesHelper::decryptCbcInPlace(const Botan::secure_vector<uint8_t>& key, QByteArrayView iv,
                                        QByteArray ciphertext) {
  auto cipher = createCbc(false, key, iv);
  requireWholeBlocks(ciphertext.size());
  // Avoids a copy only when the caller moved its array in; a QByteArray that is still shared
  // detaches here.
  cipher->processInPlace(ciphertext);
  ciphertext.truncate(unpaddedLength(ciphertext));
  return ciphertext;
}

}  // namespace kdbx
