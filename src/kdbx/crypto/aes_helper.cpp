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

AesCbc::~AesCbc() = default;

std::unique_ptr<AesCbc> AesHelper::createCbc(bool encrypt, const Botan::secure_vector<uint8_t>& key,
                                             QByteArrayView iv) {
  if (key.size() != 32) throw ArgumentError("AES-256 needs a 32-byte key.");
  if (iv.size() != kBlock) throw ArgumentError("AES-CBC needs a 16-byte IV.");
  auto mode = Botan::Cipher_Mode::create_or_throw(
      "AES-256/CBC/NoPadding", encrypt ? Botan::ENCRYPTION : Botan::DECRYPTION);
  mode->set_key(key);
  mode->start(reinterpret_cast<const uint8_t*>(iv.data()), static_cast<size_t>(iv.size()));
  return std::unique_ptr<AesCbc>(new AesCbc(encrypt, std::move(mode)));
}

QByteArray AesHelper::processBlocks(AesCbc& cipher, QByteArrayView data) {
  if (data.size() % kBlock != 0) {
    throw KdbxCorruptedFileException(
        QStringLiteral("Encrypted data length %1 is not a multiple of 16.").arg(data.size()));
  }
  QByteArray out(data.toByteArray());
  if (!out.isEmpty()) {
    // In place: update() on a block-aligned buffer processes every block and
    // keeps the chaining state for the next call.
    cipher._mode->process(reinterpret_cast<uint8_t*>(out.data()), static_cast<size_t>(out.size()));
  }
  return out;
}

QByteArray AesHelper::pad(QByteArrayView data) {
  const qsizetype n = kBlock - (data.size() % kBlock);
  QByteArray out;
  out.reserve(data.size() + n);
  out.append(data.data(), data.size());
  out.append(n, static_cast<char>(n));
  return out;
}

QByteArray AesHelper::unpad(QByteArrayView data) {
  if (data.isEmpty()) throw ArgumentError("Invalid or corrupted pad block");
  const auto n = static_cast<uint8_t>(data[data.size() - 1]);
  if (n < 1 || n > data.size()) throw ArgumentError("Invalid or corrupted pad block");
  for (qsizetype i = data.size() - n; i < data.size(); ++i) {
    if (static_cast<uint8_t>(data[i]) != n) throw ArgumentError("Invalid or corrupted pad block");
  }
  return data.first(data.size() - n).toByteArray();
}

QByteArray AesHelper::encryptCbc(const Botan::secure_vector<uint8_t>& key, QByteArrayView iv,
                                 QByteArrayView plaintext) {
  auto cipher = createCbc(true, key, iv);
  return processBlocks(*cipher, pad(plaintext));
}

QByteArray AesHelper::decryptCbc(const Botan::secure_vector<uint8_t>& key, QByteArrayView iv,
                                 QByteArrayView ciphertext) {
  auto cipher = createCbc(false, key, iv);
  return unpad(processBlocks(*cipher, ciphertext));
}

}  // namespace kdbx
