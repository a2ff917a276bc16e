#pragma once

// AES-256-CBC block processing with our own PKCS#7 padding.

#include <memory>

#include <QByteArray>
#include <QByteArrayView>

#include <botan/secmem.h>

namespace Botan {
class Cipher_Mode;
}

namespace kdbx {

class AesCbc;

struct AesHelper {
  // A CBC cipher (no padding) for one direction, keyed with a 32-byte key and a
  // 16-byte IV (ArgumentError for other lengths).
  static std::unique_ptr<AesCbc> createCbc(bool encrypt, const Botan::secure_vector<uint8_t>& key,
                                           QByteArrayView iv);
  // Encrypts or decrypts (as the cipher was set up) every 16-byte block;
  // consecutive calls continue the chain. A length that is not a multiple of 16
  // throws KdbxCorruptedFileException.
  static QByteArray processBlocks(AesCbc& cipher, QByteArrayView data);
  // The same where the data is.
  static void processInPlace(AesCbc& cipher, char* data, qsizetype size);
  // Appends n = 16 - (length mod 16) bytes of value n (1..16).
  static QByteArray pad(QByteArrayView data);
  // Removes PKCS#7 padding; ArgumentError "Invalid or corrupted pad block".
  static QByteArray unpad(QByteArrayView data);
  // The length of the data without its padding (the same error).
  static qsizetype unpaddedLength(QByteArrayView data);

  // pad + encrypt, and decrypt + unpad, in one go.
  static QByteArray encryptCbc(const Botan::secure_vector<uint8_t>& key, QByteArrayView iv,
                               QByteArrayView plaintext);
  static QByteArray decryptCbc(const Botan::secure_vector<uint8_t>& key, QByteArrayView iv,
                               QByteArrayView ciphertext);
  // Pads the bytes of `buffer` from `from` on and encrypts them where they are.
  static void encryptCbcInPlace(const Botan::secure_vector<uint8_t>& key, QByteArrayView iv,
                                QByteArray& buffer, qsizetype from);
  // The same on a buffer given over: decrypted and unpadded where it is.
  static QByteArray decryptCbcInPlace(const Botan::secure_vector<uint8_t>& key, QByteArrayView iv,
                                      QByteArray ciphertext);
};

// An AES-256-CBC cipher set up for one direction; holds the chaining state.
class AesCbc {
 public:
  ~AesCbc();
  AesCbc(const AesCbc&) = delete;
  AesCbc& operator=(const AesCbc&) = delete;
  bool isEncryption() const { return _encrypt; }
  // Processes the whole blocks of the buffer where they are (its length is a
  // multiple of 16).
  void processInPlace(QByteArray& data);
  void processInPlace(char* data, qsizetype size);

 private:
  friend struct AesHelper;
  AesCbc(bool encrypt, std::unique_ptr<Botan::Cipher_Mode> mode);
  bool _encrypt;
  std::unique_ptr<Botan::Cipher_Mode> _mode;
};

}  // namespace kdbx
