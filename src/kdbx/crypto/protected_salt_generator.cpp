/*
 * Encrypts and decrypts protected values by XOR with one continuous keystream, whose position
 * lives in the single cipher a generator owns. The stream kind only decides how that cipher is
 * keyed; the text and Base64 conversions are shared and all go through process(). XOR undoes
 * itself, so a reader recovers the values with a fresh generator made from the writer's stream
 * key. Skipping or repeating a value shifts the keystream and garbles the values after it.
 */
#include "kdbx/crypto/protected_salt_generator.h"

#include <botan/stream_cipher.h>

#include "base/logging.h"
#include "kdbx/crypto/digest.h"
#include "kdbx/kdbx_exceptions.h"
#include "kdbx/kdbx_header.h"
#include "kdbx/utils/byte_utils.h"

namespace kdbx {

namespace {

const zentrel::Logger& logger() {
  static const zentrel::Logger instance("protected_salt_generator");
  return instance;
}

std::unique_ptr<Botan::StreamCipher> salsa20(QByteArrayView streamKey) {
  auto cipher = Botan::StreamCipher::create_or_throw("Salsa20");
  cipher->set_key(sha256(streamKey));
  const QByteArray& nonce = ProtectedSaltGenerator::salsaNonce();
  cipher->set_iv(reinterpret_cast<const uint8_t*>(nonce.constData()),
                 static_cast<size_t>(nonce.size()));
  return cipher;
}

std::unique_ptr<Botan::StreamCipher> chacha(QByteArrayView streamKey) {
  const Botan::secure_vector<uint8_t> hash = sha512(streamKey);
  auto cipher = Botan::StreamCipher::create_or_throw("ChaCha(20)");
  // One 64-byte digest supplies both key and nonce; its last 20 bytes stay unused.
  cipher->set_key(hash.data(), 32);
  cipher->set_iv(hash.data() + 32, 12);
  return cipher;
}

}  // namespace

ProtectedSaltGenerator::ProtectedSaltGenerator(QByteArrayView streamKey)
    : _cipher(salsa20(streamKey)) {}

ProtectedSaltGenerator::ProtectedSaltGenerator(std::unique_ptr<Botan::StreamCipher> cipher)
    : _cipher(std::move(cipher)) {}

// Defined here because the header only forward-declares the cipher class, and the unique_ptr needs
// the complete type to delete it.
ProtectedSaltGenerator::~ProtectedSaltGenerator() = default;

// The nonce is constant, so equal stream keys give equal keystreams; that is what lets a reader
// repeat the writer's stream.
const QByteArray& ProtectedSaltGenerator::salsaNonce() {
  static const QByteArray nonce = QByteArray::fromHex("e830094b97205d2a");
  return nonce;
}

std::unique_ptr<ProtectedSaltGenerator> ProtectedSaltGenerator::chacha20(QByteArrayView streamKey) {
  return ChachaProtectedSaltGenerator::create(streamKey);
}

std::unique_ptr<ProtectedSaltGenerator> ProtectedSaltGenerator::forEncryption(
    ProtectedValueEncryption kind, QByteArrayView streamKey) {
  switch (kind) {
    case ProtectedValueEncryption::salsa20:
      return std::make_unique<ProtectedSaltGenerator>(streamKey);
    case ProtectedValueEncryption::chaCha20:
      return chacha20(streamKey);
    default:
      throw KdbxUnsupportedException(QStringLiteral("Inner encryption: ") + toString(kind));
  }
}

// An empty value leaves the keystream position unchanged, and the cipher never sees the possibly
// null pointer of an empty buffer.
void ProtectedSaltGenerator::process(uint8_t* data, size_t length) {
  if (length > 0) _cipher->cipher1(data, length);
}

// The keystream advances by UTF-8 bytes, not characters: "é" uses two. The UTF-8 copy is encrypted
// in place, so its clear bytes are overwritten.
QString ProtectedSaltGenerator::encryptToBase64(const QString& text) {
  QByteArray bytes = text.toUtf8();
  process(reinterpret_cast<uint8_t*>(bytes.data()), static_cast<size_t>(bytes.size()));
  return ByteUtils::encodeBase64(bytes);
}

std::optional<QString> ProtectedSaltGenerator::decryptBase64(const QString& base64) {
  QByteArray bytes = ByteUtils::decodeBase64(base64);
  if (bytes.isEmpty()) {
    logger().warning(QStringLiteral("decoded base64 data has length 0"));
    return std::nullopt;
  }
  process(reinterpret_cast<uint8_t*>(bytes.data()), static_cast<size_t>(bytes.size()));
  return ByteUtils::decodeUtf8(bytes);
}

QString ProtectedSaltGenerator::encryptProtectedValue(const ProtectedValue& value) {
  Botan::secure_vector<uint8_t> bytes = value.binaryValue();
  // binaryValue() returned a fresh vector, so encrypting in place leaves the value itself intact.
  process(bytes.data(), bytes.size());
  return ByteUtils::encodeBase64(ByteUtils::view(bytes));
}

std::optional<ProtectedValue> ProtectedSaltGenerator::decryptToProtectedValue(
    const QString& base64) {
  // Base64 is ASCII: any other character stays invalid in Latin-1.
  const QByteArray latin1 = base64.toLatin1();
  return decryptToProtectedValue(QByteArrayView(latin1));
}

std::optional<ProtectedValue> ProtectedSaltGenerator::decryptToProtectedValue(QByteArrayView base64) {
  // Four Base64 characters carry at most three bytes: 44 characters reserve 33, and with one
  // padding character n is 32, to which the resize below trims.
  Botan::secure_vector<uint8_t> bytes(size_t(base64.size() / 4 * 3));
  const qsizetype n = ByteUtils::decodeBase64Into(base64, bytes.data());
  if (n < 0) throw FormatException("Invalid Base64 data.");
  if (n == 0) {
    logger().warning(QStringLiteral("decoded base64 data has length 0"));
    return std::nullopt;
  }
  bytes.resize(size_t(n));
  process(bytes.data(), bytes.size());
  // Checked while the bytes are still clear, before masking. The keystream has already moved past
  // this value when this throws.
  if (!ByteUtils::isValidUtf8(ByteUtils::view(bytes))) {
    throw FormatException("Invalid UTF-8 data.");
  }
  return ProtectedValue::fromClearBytes(std::move(bytes));
}

ChachaProtectedSaltGenerator::ChachaProtectedSaltGenerator(
    std::unique_ptr<Botan::StreamCipher> cipher)
    : ProtectedSaltGenerator(std::move(cipher)) {}

std::unique_ptr<ChachaProtectedSaltGenerator> ChachaProtectedSaltGenerator::create(
    QByteArrayView streamKey) {
  // The constructor is private, so std::make_unique cannot reach it.
  return std::unique_ptr<ChachaProtectedSaltGenerator>(
      new ChachaProtectedSaltGenerator(chacha(streamKey)));
}

}  // namespace kdbx
