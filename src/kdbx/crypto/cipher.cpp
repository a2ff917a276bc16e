/*
 * Maps the content ciphers to their ids and IV lengths, and encrypts or decrypts content with the
 * chosen one. ContentCipher sends ChaCha20 to the local stream cipher function and everything else
 * to AesHelper. The two differ in output: ChaCha20 keeps the length, while AES-CBC pads to whole
 * blocks.
 */
#include "kdbx/crypto/cipher.h"

#include <botan/stream_cipher.h>

#include "kdbx/crypto/aes_helper.h"
#include "kdbx/kdbx_exceptions.h"
#include "kdbx/utils/byte_utils.h"

namespace kdbx {

QString toString(Cipher cipher) {
  switch (cipher) {
    case Cipher::aes:
      return QStringLiteral("Cipher.aes");
    case Cipher::chaCha20:
      return QStringLiteral("Cipher.chaCha20");
  }
  return QStringLiteral("Cipher.?");
}

const KdbxUuid& CryptoConsts::aesUuid() {
  // Built on the first call; the returned reference stays valid from then on.
  static const KdbxUuid id(QStringLiteral("McHy5r9xQ1C+WAUhavxa/w=="));
  return id;
}

const KdbxUuid& CryptoConsts::chaCha20Uuid() {
  static const KdbxUuid id(QStringLiteral("1gOKK4tvTLWlJDOaMdu1mg=="));
  return id;
}

const KdbxUuid& CryptoConsts::uuidForCipher(Cipher cipher) {
  return cipher == Cipher::aes ? aesUuid() : chaCha20Uuid();
}

std::optional<Cipher> CryptoConsts::cipherByUuid(const KdbxUuid& uuid) {
  if (uuid == aesUuid()) return Cipher::aes;
  if (uuid == chaCha20Uuid()) return Cipher::chaCha20;
  return std::nullopt;
}

std::optional<Cipher> CryptoConsts::cipherFromBytes(QByteArrayView bytes) {
  // A wrong length is answered like an unknown id, with nullopt, and does not reach fromBytes().
  if (bytes.size() != 16) return std::nullopt;
  return cipherByUuid(KdbxUuid::fromBytes(bytes));
}

// Has to agree with the length checks in chaCha20() below and in AesHelper::createCbc().
qsizetype CryptoConsts::ivLength(Cipher cipher) { return cipher == Cipher::chaCha20 ? 12 : 16; }

namespace {

// Serves both directions, since a stream cipher XORs the data with its key stream and a second run
// restores it. The same key and nonce must therefore not encrypt two different contents.
QByteArray chaCha20(const Botan::secure_vector<uint8_t>& key, QByteArrayView iv, QByteArray data) {
  if (key.size() != 32) throw ArgumentError("ChaCha20 needs a 32-byte key.");
  if (iv.size() != 12) throw ArgumentError("ChaCha20 needs a 12-byte nonce.");
  auto cipher = Botan::StreamCipher::create_or_throw("ChaCha(20)");
  cipher->set_key(key);
  cipher->set_iv(reinterpret_cast<const uint8_t*>(iv.data()), static_cast<size_t>(iv.size()));
  // Reuses the buffer handed in; it is copied only if another QByteArray still shares it.
  QByteArray out = std::move(data);
  if (!out.isEmpty()) {
    cipher->cipher1(reinterpret_cast<uint8_t*>(out.data()), static_cast<size_t>(out.size()));
  }
  return out;
}

}  // namespace

QByteArray ContentCipher::encrypt(Cipher cipher, const Botan::secure_vector<uint8_t>& key,
                                  QByteArrayView iv, QByteArrayView plaintext) {
  if (cipher == Cipher::chaCha20) return chaCha20(key, iv, plaintext.toByteArray());
  return AesHelper::encryptCbc(key, iv, plaintext);
}

QByteArray ContentCipher::decrypt(Cipher cipher, const Botan::secure_vector<uint8_t>& key,
                                  QByteArrayView iv, QByteArrayView ciphertext) {
  // A wrong key goes unnoticed in this branch and yields meaningless bytes of the same length; the
  // AES branch usually throws on the padding instead.
  if (cipher == Cipher::chaCha20) return chaCha20(key, iv, ciphertext.toByteArray());
  return AesHelper::decryptCbc(key, iv, ciphertext);
}

QByteArray ContentCipher::decryptInPlace(Cipher cipher, const Botan::secure_vector<uint8_t>& key,
                                         QByteArrayView iv, QByteArray ciphertext) {
  // The move leaves chaCha20() as the sole owner if the caller moved its array too; passing a copy
  // would force a second buffer.
  if (cipher == Cipher::chaCha20) return chaCha20(key, iv, std::move(ciphertext));
  return AesHelper::decryptCbcInPlace(key, iv, std::move(ciphertext));
}

}  // namespace kdbx
