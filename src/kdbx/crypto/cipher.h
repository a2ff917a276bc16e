#pragma once

// The content ciphers of a KDBX file and their 16-byte identifiers.

#include <optional>

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <botan/secmem.h>

#include "kdbx/kdbx_uuid.h"

namespace kdbx {

enum class Cipher {
  aes,       // AES-256, CBC mode, PKCS#7 padding; 16-byte IV
  chaCha20,  // ChaCha20 (RFC 7539); 12-byte IV
};

// "Cipher.aes", "Cipher.chaCha20"
QString toString(Cipher cipher);

struct CryptoConsts {
  // 31c1f2e6bf714350be5805216afc5aff, "McHy5r9xQ1C+WAUhavxa/w=="
  static const KdbxUuid& aesUuid();
  // d6038a2b8b6f4cb5a524339a31dbb59a, "1gOKK4tvTLWlJDOaMdu1mg=="
  static const KdbxUuid& chaCha20Uuid();
  // The identifier of a cipher.
  static const KdbxUuid& uuidForCipher(Cipher cipher);
  // The cipher with that identifier, or none.
  static std::optional<Cipher> cipherByUuid(const KdbxUuid& uuid);
  // The cipher whose identifier these 16 bytes are, or none.
  static std::optional<Cipher> cipherFromBytes(QByteArrayView bytes);
  // 16 for aes, 12 for chaCha20.
  static qsizetype ivLength(Cipher cipher);
};

// Whole-payload content encryption with a 32-byte key.
struct ContentCipher {
  // aes: PKCS#7-pads and encrypts in CBC mode; chaCha20: XORs the keystream.
  static QByteArray encrypt(Cipher cipher, const Botan::secure_vector<uint8_t>& key,
                            QByteArrayView iv, QByteArrayView plaintext);
  // aes: decrypts in CBC mode and removes the padding (KdbxCorruptedFileException
  // when the length is not a multiple of 16, ArgumentError "Invalid or corrupted
  // pad block" on bad padding); chaCha20: XORs the keystream.
  static QByteArray decrypt(Cipher cipher, const Botan::secure_vector<uint8_t>& key,
                            QByteArrayView iv, QByteArrayView ciphertext);
  // The same on a buffer given over, decrypted where it is.
  static QByteArray decryptInPlace(Cipher cipher, const Botan::secure_vector<uint8_t>& key,
                                   QByteArrayView iv, QByteArray ciphertext);
};

}  // namespace kdbx
