/*
 * Holds the encryption code to published or independently computed results, then to its own
 * inverse. Block and stream ciphers for the file content come first, then the identifiers that
 * choose a cipher or key derivation, then the inner stream that hides single values, and last the
 * in-memory wrapper for secrets. The inner stream is stateful: its keystream moves on with each
 * value, so the tests use a new generator whenever they need to start from the beginning. Wrong
 * arguments, damaged data and unsupported kinds are expected as different exception types, which
 * callers can tell apart.
 */
#include <QCryptographicHash>

#include <algorithm>

#include <gtest/gtest.h>

#include "kdbx/crypto/aes_helper.h"
#include "kdbx/crypto/cipher.h"
#include "kdbx/crypto/kdf_type.h"
#include "kdbx/crypto/protected_salt_generator.h"
#include "kdbx/crypto/protected_value.h"
#include "kdbx/kdbx_exceptions.h"
#include "kdbx/kdbx_header.h"
#include "kdbx/utils/byte_utils.h"

namespace kdbx {
namespace {

QByteArray cipherHex(const char* h) { return QByteArray::fromHex(h); }

// Keys are passed in Botan's secure vector, which wipes its memory when it is released; nonces and
// data stay ordinary byte arrays.
Botan::secure_vector<uint8_t> key(const char* h) { return ByteUtils::toSecure(cipherHex(h)); }

const char* kNistKey = "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";
const char* kNistIv = "000102030405060708090a0b0c0d0e0f";

TEST(AesHelperTest, Aes256CbcKnownAnswer) {
  // NIST SP 800-38A F.2.5, first two blocks.
  const QByteArray plain = cipherHex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51");
  const QByteArray cipher = cipherHex("f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d");
  // The first argument chooses the direction: true encrypts, false decrypts. No padding is
  // involved at this level, so the input has to be whole blocks.
  auto enc = AesHelper::createCbc(true, key(kNistKey), cipherHex(kNistIv));
  EXPECT_EQ(AesHelper::processBlocks(*enc, plain), cipher);

  // Consecutive calls continue the chain.
  auto dec = AesHelper::createCbc(false, key(kNistKey), cipherHex(kNistIv));
  EXPECT_EQ(AesHelper::processBlocks(*dec, QByteArrayView(cipher).first(16)), plain.left(16));
  // Decrypting the second block needs the first ciphertext block, which the cipher object has to
  // remember from the call before. Starting again from the initial vector would give wrong
  // plaintext here.
  EXPECT_EQ(AesHelper::processBlocks(*dec, QByteArrayView(cipher).sliced(16)), plain.mid(16));
}

TEST(AesHelperTest, CbcWithPkcs7Padding) {
  // "abc" padded with thirteen 0x0d bytes.
  const QByteArray expected = cipherHex("83286afe49594ce405a251bdb203750f");
  EXPECT_EQ(AesHelper::encryptCbc(key(kNistKey), cipherHex(kNistIv), "abc"), expected);
  EXPECT_EQ(AesHelper::decryptCbc(key(kNistKey), cipherHex(kNistIv), expected), QByteArray("abc"));
  // 100 bytes are six blocks and 4 bytes, so 12 bytes of padding are added on encryption and must
  // be gone again after decryption.
  EXPECT_EQ(ContentCipher::decrypt(Cipher::aes, key(kNistKey), cipherHex(kNistIv),
                                   ContentCipher::encrypt(Cipher::aes, key(kNistKey), cipherHex(kNistIv),
                                                          QByteArray(100, 'z'))),
            QByteArray(100, 'z'));
}

TEST(AesHelperTest, BadPadAfterDecryptionFails) {
  // Two blocks of plain zeros encrypted without padding: decrypting and
  // unpadding finds a last byte of 0.
  auto enc = AesHelper::createCbc(true, key(kNistKey), cipherHex(kNistIv));
  const QByteArray c = AesHelper::processBlocks(*enc, QByteArray(32, '\0'));
  try {
    AesHelper::decryptCbc(key(kNistKey), cipherHex(kNistIv), c);
    // FAIL records the failure and returns from the test; it does not throw, so the handler below
    // cannot swallow it.
    FAIL() << "expected ArgumentError";
  } catch (const ArgumentError& e) {
    EXPECT_EQ(e.message(), QStringLiteral("Invalid or corrupted pad block"));
  }
}

TEST(AesHelperTest, PadAndUnpad) {
  // Data that already fills its last block gets a whole further block of padding. Without it,
  // unpadding could not tell data from padding, since it takes the count from the last byte.
  EXPECT_EQ(AesHelper::pad(QByteArray(16, 'a')), QByteArray(16, 'a') + QByteArray(16, '\x10'));
  EXPECT_EQ(AesHelper::pad(QByteArray()), QByteArray(16, '\x10'));
  EXPECT_EQ(AesHelper::unpad(QByteArray(16, '\x10')), QByteArray());
  EXPECT_EQ(AesHelper::pad("abcdefghijklmno"), QByteArray("abcdefghijklmno\x01"));
  // Each input breaks the padding in its own way: a count of 0; a count of 3 where the last three
  // bytes are 03 02 03; a count of 5 in a single byte; no bytes at all; and a count of 17, more
  // than a block.
  for (const QByteArray& bad : {cipherHex("414200"), cipherHex("41030203"), cipherHex("05"), QByteArray(),
                                QByteArray(16, '\x11')}) {
    SCOPED_TRACE(bad.toHex().toStdString());
    EXPECT_THROW(AesHelper::unpad(bad), ArgumentError);
  }
}

TEST(AesHelperTest, LengthNotMultipleOfBlockIsCorruptedFile) {
  auto dec = AesHelper::createCbc(false, key(kNistKey), cipherHex(kNistIv));
  // 17 bytes are one block and one byte over. A bad data length counts as damage to the file,
  // whereas the key of the wrong size below is the caller's mistake and gives ArgumentError.
  EXPECT_THROW(AesHelper::processBlocks(*dec, QByteArray(17, 'x')), KdbxCorruptedFileException);
  EXPECT_THROW(ContentCipher::decrypt(Cipher::aes, key(kNistKey), cipherHex(kNistIv), QByteArray(15, 'x')),
               KdbxCorruptedFileException);
  EXPECT_THROW(AesHelper::createCbc(false, key("00"), cipherHex(kNistIv)), ArgumentError);
}

TEST(ContentCipherTest, ChaCha20Rfc7539Vector) {
  // RFC 7539 section 2.4.2; the vector starts at block counter 1, our stream at
  // 0, so one block of zeros goes first.
  const auto k = key("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  const QByteArray nonce = cipherHex("000000000000004a00000000");
  const QByteArray plain(
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
      "sunscreen would be it.");
  const QByteArray expected = cipherHex(
      "6e2e359a2568f98041ba0728dd0d6981e97e7aec1d4360c20a27afccfd9fae0bf91b65c5524733ab8f593dabcd62b357"
      "1639d624e65152ab8f530c359f0861d807ca0dbf500d6a6156a38e088a22b65e52bc514d16ccf806818ce91ab7793736"
      "5af90bbf74a35be6b40b8eedf2785e42874d");
  // The 64 zeros use up block 0, so the text meets the keystream from counter 1 on. ChaCha20 adds
  // no padding, so positions in the output match those in the input and mid(64) is exactly the
  // encrypted text.
  const QByteArray out = ContentCipher::encrypt(Cipher::chaCha20, k, nonce, QByteArray(64, '\0') + plain);
  EXPECT_EQ(out.mid(64), expected);
  EXPECT_EQ(ContentCipher::decrypt(Cipher::chaCha20, k, nonce, out).mid(64), plain);
  EXPECT_THROW(ContentCipher::encrypt(Cipher::chaCha20, k, cipherHex("00"), plain), ArgumentError);
}

TEST(CipherTableTest, Identifiers) {
  EXPECT_EQ(CryptoConsts::cipherFromBytes(cipherHex("31c1f2e6bf714350be5805216afc5aff")), Cipher::aes);
  EXPECT_EQ(CryptoConsts::cipherFromBytes(cipherHex("d6038a2b8b6f4cb5a524339a31dbb59a")), Cipher::chaCha20);
  // Twofish, and anything else, is unknown.
  EXPECT_FALSE(CryptoConsts::cipherFromBytes(cipherHex("ad68f29f576f4bb9a36ad47af965346c")).has_value());
  EXPECT_FALSE(CryptoConsts::cipherFromBytes(cipherHex("0102")).has_value());
  // The same sixteen bytes as in the lookup above, now as Base64, so table and lookup cannot drift
  // apart unnoticed.
  EXPECT_EQ(CryptoConsts::aesUuid().uuid(), QStringLiteral("McHy5r9xQ1C+WAUhavxa/w=="));
  EXPECT_EQ(CryptoConsts::chaCha20Uuid().uuid(), QStringLiteral("1gOKK4tvTLWlJDOaMdu1mg=="));
  EXPECT_EQ(toString(Cipher::chaCha20), QStringLiteral("Cipher.chaCha20"));
  EXPECT_EQ(kdfTypeForUuid(KdbxUuid::fromBytes(cipherHex("ef636ddf8c29444b91f7a9a403e30a0c"))), KdfType::Argon2);
  EXPECT_EQ(kdfTypeForUuid(KdbxUuid::fromBytes(cipherHex("c9d9f39a628a4460bf740d08c18a4fea"))), KdfType::Aes);
  // Argon2id has an identifier of its own but no KdfType, so the lookup returns nothing instead of
  // treating it as the Argon2 entry above.
  EXPECT_FALSE(kdfTypeForUuid(KdfIds::argon2id()).has_value());
  EXPECT_EQ(kdfUuidForType(KdfType::Aes).uuid(), QStringLiteral("ydnzmmKKRGC/dA0IwYpP6g=="));
}

// Keystream of a generator: the XOR of zeros.
QByteArray keystream(ProtectedSaltGenerator& g, qsizetype n) {
  QByteArray zeros(n, '\0');
  // The generator XORs in place. Zero XOR k is k, so the buffer ends up holding the raw keystream,
  // and the generator has moved on by n bytes.
  g.process(reinterpret_cast<uint8_t*>(zeros.data()), static_cast<size_t>(n));
  return zeros;
}

const QByteArray kStreamKey = QByteArray::fromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");

TEST(ProtectedSaltGeneratorTest, Salsa20KnownAnswer) {
  // Salsa20/20, key SHA-256(stream key), nonce e830094b97205d2a, from an
  // independent reference implementation (which reproduces eSTREAM set 1
  // vector 0).
  ProtectedSaltGenerator g(kStreamKey);
  const QByteArray expected = cipherHex(
      "f9beb52962838a2c3c8227ceed909273277197ffafe66de4599f4ad62da69c1d1d257176ef84bf30437d0f072d1db132"
      "c70af1bf836ccc081918a236194ca6aebe69c2e9e661f0915f19ca1e03913c74");
  // Across a 64-byte block boundary, in two calls.
  const QByteArray first = keystream(g, 50);
  const QByteArray second = keystream(g, 30);
  EXPECT_EQ(first + second, expected);
}

TEST(ProtectedSaltGeneratorTest, ChaCha20KnownAnswer) {
  // Key and nonce from SHA-512(stream key); counter from 0.
  auto g = ProtectedSaltGenerator::chacha20(kStreamKey);
  const QByteArray expected = cipherHex(
      "e8080ee79b4a687c31d80e46924ff67da9ce6496402f1227741ee6553847125388770f637d4a899de43d077367b55a3c"
      "7606ff7eda85065c306a71fa1ec3c14c4ddcd34bcb300a4efaef5a232704f305");
  // Here the first call itself crosses the boundary and ends 6 bytes into the second block, where
  // the next call has to resume.
  const QByteArray first = keystream(*g, 70);
  const QByteArray second = keystream(*g, 10);
  EXPECT_EQ(first + second, expected);
}

// Runs its tests once for each kind of inner stream. Each call of make returns a generator at the
// start of the same keystream, so one can encrypt and another decrypt; a single object could not
// do both, having already moved on.
class InnerStreamTest : public ::testing::TestWithParam<ProtectedValueEncryption> {
 protected:
  std::unique_ptr<ProtectedSaltGenerator> make() {
    return ProtectedSaltGenerator::forEncryption(GetParam(), kStreamKey);
  }
};

TEST_P(InnerStreamTest, DecryptsInTheOrderOfEncryption) {
  auto enc = make();
  // The values take 1, 3, 0 and 6 bytes of keystream, so they start at offsets 0, 1, 4 and 4.
  // Decryption must visit them in the same order to meet the same offsets.
  const QString a = enc->encryptToBase64(QStringLiteral("a"));
  const QString b = enc->encryptToBase64(QString::fromUtf8("b\xc3\xa9"));
  const QString empty = enc->encryptToBase64(QString());
  const QString c = enc->encryptProtectedValue(ProtectedValue::fromString(QStringLiteral("secret")));
  EXPECT_TRUE(empty.isEmpty());

  auto dec = make();
  EXPECT_EQ(dec->decryptBase64(a), QStringLiteral("a"));
  EXPECT_EQ(dec->decryptBase64(b), QString::fromUtf8("b\xc3\xa9"));
  // An empty value yields none and consumes no keystream.
  EXPECT_FALSE(dec->decryptBase64(empty).has_value());
  // This also shows that the empty value left the position alone: the secret was encrypted from
  // offset 4 and is readable only if decryption is there too.
  auto value = dec->decryptToProtectedValue(c);
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(value->getText(), QStringLiteral("secret"));

  // Out of order the keystream no longer lines up: garbage or invalid UTF-8.
  auto wrongOrder = make();
  std::optional<QString> garbled;
  try {
    // This value was encrypted from offset 1 but now meets the keystream from offset 0. If
    // decoding throws, the variable stays empty and the comparison below still holds, so both
    // outcomes count.
    garbled = wrongOrder->decryptBase64(b);
  } catch (const FormatException&) {
  }
  EXPECT_NE(garbled.value_or(QString()), QString::fromUtf8("b\xc3\xa9"));
}

TEST_P(InnerStreamTest, BadInputIsFormatError) {
  auto dec = make();
  EXPECT_THROW(dec->decryptBase64(QStringLiteral("%%%")), FormatException);
  // A ciphertext whose decryption is not UTF-8: keystream XOR 0xff.
  auto probe = make();
  // With k as the first keystream byte, the ciphertext k XOR ff decrypts to ff, a byte that never
  // occurs in UTF-8. The sum works out only while dec is still at its start, so the malformed text
  // above must not have used any keystream.
  QByteArray bytes = keystream(*probe, 1);
  bytes[0] = static_cast<char>(bytes[0] ^ '\xff');
  EXPECT_THROW(dec->decryptBase64(ByteUtils::encodeBase64(bytes)), FormatException);
}

INSTANTIATE_TEST_SUITE_P(BothGenerators, InnerStreamTest,
                         ::testing::Values(ProtectedValueEncryption::salsa20,
                                           ProtectedValueEncryption::chaCha20),
                         [](const auto& info) {
                           // The names become part of the test names, for which gtest allows only
                           // letters and digits, and they must differ from each other.
                           return info.param == ProtectedValueEncryption::salsa20 ? std::string("salsa20")
                                                                                   : std::string("chaCha20");
                         });

TEST(ProtectedSaltGeneratorTest, OtherStreamKindsAreUnsupported) {
  try {
    ProtectedSaltGenerator::forEncryption(ProtectedValueEncryption::arc4variant, kStreamKey);
    FAIL();
  } catch (const KdbxUnsupportedException& e) {
    // The hint names the stream kind in full, so the message says which kind the program could not
    // handle.
    EXPECT_EQ(e.hint, QStringLiteral("Inner encryption: ProtectedValueEncryption.arc4variant"));
  }
  EXPECT_THROW(ProtectedSaltGenerator::forEncryption(ProtectedValueEncryption::plainText, kStreamKey),
               KdbxUnsupportedException);
}

TEST(ProtectedValueTest, MaskedEqualityAndHash) {
  const ProtectedValue a = ProtectedValue::fromString(QStringLiteral("pässword"));
  const ProtectedValue b = ProtectedValue::fromString(QStringLiteral("pässword"));
  const ProtectedValue c = ProtectedValue::fromString(QStringLiteral("other"));
  const PlainValue plain(QStringLiteral("pässword"));
  EXPECT_EQ(a.getText(), QStringLiteral("pässword"));
  EXPECT_TRUE(a == b);
  EXPECT_EQ(a.hashCode(), b.hashCode());
  EXPECT_FALSE(a == c);
  // Both directions are checked because the comparison crosses two types: a protected and a plain
  // value with the same text are unequal whichever stands on the left.
  EXPECT_FALSE(a == plain);
  EXPECT_FALSE(plain == a);
  EXPECT_TRUE(plain == PlainValue(QStringLiteral("pässword")));
  EXPECT_EQ(ByteUtils::fromSecure(a.binaryValue()), QStringLiteral("pässword").toUtf8());
  EXPECT_EQ(ByteUtils::fromSecure(a.hash()),
            QCryptographicHash::hash(QStringLiteral("pässword").toUtf8(), QCryptographicHash::Sha256));
}

TEST(ProtectedValueTest, TextFormsNeverShowTheSecretOrItsDigest) {
  const ProtectedValue a = ProtectedValue::fromString(QStringLiteral("hunter2"));
  EXPECT_EQ(a.toString(), QStringLiteral("ProtectedValue{***}"));
  // The digest is checked as well as the text, since the hash of a short password could be matched
  // against guesses.
  EXPECT_FALSE(a.toString().contains(ByteUtils::encodeBase64(ByteUtils::fromSecure(a.hash()))));
  EXPECT_EQ(PlainValue(QStringLiteral("x")).toString(), QStringLiteral("PlainValue{text: x}"));
}

TEST(ProtectedValueTest, TextOfSecretsOfEveryLengthComesBackWhole) {
  // Short secrets are unmasked on the stack, long ones on the heap: both
  // sides of the boundary, multi-byte characters across it and a leading
  // byte-order mark, which stays.
  for (const int length : {0, 1, 255, 256, 257, 1000}) {
    QString text;
    // The byte-order mark takes three bytes in UTF-8. For length 1 the text is therefore already 3
    // bytes long, which is why the size check below uses the larger of the two.
    if (length > 0) text += QChar(0xFEFF);
    while (text.toUtf8().size() < length) text += text.toUtf8().size() + 2 <= length ? QStringLiteral("ä") : QStringLiteral("a");
    // The loop adds two-byte letters while they fit and a single "a" for a last odd byte. For 256
    // that is 3 + 126 * 2 + 1; for 255 it is 3 + 126 * 2 with no "a". Size 257 therefore has a
    // two-byte letter lying across byte 256.
    ASSERT_EQ(text.toUtf8().size(), std::max(length, length > 0 ? 3 : 0));
    SCOPED_TRACE(length);
    EXPECT_EQ(ProtectedValue::fromString(text).getText(), text);
    QByteArray invalid = text.toUtf8();
    // ff is never valid in UTF-8, and it comes last, so the whole secret has to be checked. It
    // also makes the secret one byte longer, which takes 255 to 256 and 256 to 257.
    invalid.append('\xff');
    EXPECT_THROW(ProtectedValue::fromBinary(invalid).getText(), FormatException);
  }
}

TEST(ProtectedValueTest, BinarySecretsThatAreNotUtf8) {
  const QByteArray keyBytes = cipherHex("ff00fe01");
  const ProtectedValue a = ProtectedValue::fromBinary(keyBytes);
  // The same bytes arrive once as an ordinary array and once as a secure vector; the two must give
  // equal values.
  const ProtectedValue b = ProtectedValue::fromBinary(ByteUtils::toSecure(keyBytes));
  EXPECT_EQ(ByteUtils::fromSecure(a.binaryValue()), keyBytes);
  EXPECT_EQ(a.hash().size(), 32u);
  EXPECT_THROW(a.getText(), FormatException);
  // Equality and hashing work on the bytes.
  EXPECT_TRUE(a == b);
  EXPECT_EQ(a.hashCode(), b.hashCode());
  EXPECT_EQ(ProtectedValue::fromString(QString()).length(), 0);
  // A null string and an empty array both stand for a secret of length 0 and must be equal.
  EXPECT_TRUE(ProtectedValue::fromString(QString()) == ProtectedValue::fromBinary(QByteArray()));
}

}  // namespace
}  // namespace kdbx
