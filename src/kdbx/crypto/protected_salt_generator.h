#pragma once

// The inner random stream: the keystream that encrypts protected values inside
// the XML document. One generator serves one load or save of one file; values
// must be processed in document order on both sides.

#include <memory>
#include <optional>

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <botan/secmem.h>

#include "kdbx/crypto/protected_value.h"

namespace Botan {
class StreamCipher;
}

namespace kdbx {

enum class ProtectedValueEncryption;

// Salsa20 (20 rounds): key = SHA-256(stream key), nonce E8 30 09 4B 97 20 5D 2A.
class ProtectedSaltGenerator {
 public:
  explicit ProtectedSaltGenerator(QByteArrayView streamKey);
  virtual ~ProtectedSaltGenerator();
  ProtectedSaltGenerator(const ProtectedSaltGenerator&) = delete;
  ProtectedSaltGenerator& operator=(const ProtectedSaltGenerator&) = delete;

  static const QByteArray& salsaNonce();

  // A ChaCha20 generator (ChachaProtectedSaltGenerator::create).
  static std::unique_ptr<ProtectedSaltGenerator> chacha20(QByteArrayView streamKey);
  // The generator for a stream kind: salsa20 and chaCha20 have one; the others
  // throw KdbxUnsupportedException "Inner encryption: <kind>".
  static std::unique_ptr<ProtectedSaltGenerator> forEncryption(ProtectedValueEncryption kind,
                                                               QByteArrayView streamKey);

  // UTF-8 of the text XOR the next keystream bytes, as Base64.
  QString encryptToBase64(const QString& text);
  // Base64-decodes (FormatException on bad Base64), XORs with the next keystream
  // bytes and decodes UTF-8 (FormatException). No bytes: warning "decoded base64
  // data has length 0", none, and no keystream consumed.
  std::optional<QString> decryptBase64(const QString& base64);

  // The same without the clear text passing through a QString.
  QString encryptProtectedValue(const ProtectedValue& value);
  std::optional<ProtectedValue> decryptToProtectedValue(const QString& base64);
  // The same for Base64 held as single-byte text (the document's own bytes).
  std::optional<ProtectedValue> decryptToProtectedValue(QByteArrayView base64);

  // XORs the bytes in place with the next keystream bytes.
  void process(uint8_t* data, size_t length);

 protected:
  explicit ProtectedSaltGenerator(std::unique_ptr<Botan::StreamCipher> cipher);

 private:
  std::unique_ptr<Botan::StreamCipher> _cipher;
};

// ChaCha20 (RFC 7539, 96-bit nonce, counter from 0): from SHA-512(stream key),
// bytes 0..31 are the key and bytes 32..43 the nonce.
class ChachaProtectedSaltGenerator : public ProtectedSaltGenerator {
 public:
  static std::unique_ptr<ChachaProtectedSaltGenerator> create(QByteArrayView streamKey);

 private:
  explicit ChachaProtectedSaltGenerator(std::unique_ptr<Botan::StreamCipher> cipher);
};

}  // namespace kdbx
