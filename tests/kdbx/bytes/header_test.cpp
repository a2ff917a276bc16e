
/*
 * Tests reading, changing and writing of the KDBX header, the part in front of the encrypted
 * content, and of the inner header that version 4 keeps inside that content. Files made by
 * keepassxc show agreement with another program, while headers built here byte by byte reach cases
 * such a program would not write. Most tests go in a circle: bytes are parsed, the header is
 * perhaps changed, then written and compared or parsed again. A newly created header needs
 * generateSalts before either writer accepts it, because seeds and stream key are missing until
 * then. The version decides the width of the lengths, the fields that are expected and where the
 * stream key is kept.
 */
#include <gtest/gtest.h>

#include "log_capture.h"
#include "base/logging.h"
#include "kdbx/crypto/kdf_type.h"
#include "kdbx/kdbx_exceptions.h"
#include "kdbx/kdbx_header.h"
#include "kdbx/utils/byte_utils.h"
#include "keepassxc_peer.h"

namespace kdbx {
namespace {

QByteArray headerHex(const char* h) { return QByteArray::fromHex(h); }


const QByteArray kAesId = QByteArray::fromHex("31c1f2e6bf714350be5805216afc5aff");
const QByteArray kChaChaId = QByteArray::fromHex("d6038a2b8b6f4cb5a524339a31dbb59a");
const QByteArray kTwofishId = QByteArray::fromHex("ad68f29f576f4bb9a36ad47af965346c");

// A header in file form: signatures, version and the given (id, value)
// fields, closed by an end marker with the given value.
QByteArray headerBytes(KdbxVersion v, const std::vector<std::pair<int, QByteArray>>& fields,
                       const QByteArray& endValue = {}) {
  WriterHelper w;
  w.writeUint32(KdbxHeader::signature1);
  w.writeUint32(KdbxHeader::signature2);
  // The minor version comes before the major one, so 3.1 is written as 01 00 03 00. Together with
  // the signatures this makes a prefix of 12 bytes, and the first field starts at offset 12.
  w.writeUint16(static_cast<uint64_t>(v.minor));
  w.writeUint16(static_cast<uint64_t>(v.major));
  auto put = [&](int id, const QByteArray& value) {
    w.writeUint8(static_cast<uint64_t>(id));
    // Field lengths take four bytes from version 4 on and two before. A wrong width would make the
    // reader take length bytes for the value.
    if (v >= KdbxVersion::V4) {
      w.writeUint32(static_cast<uint64_t>(value.size()));
    } else {
      w.writeUint16(static_cast<uint64_t>(value.size()));
    }
    w.writeBytes(value);
  };
  for (const auto& [id, value] : fields) put(id, value);
  put(0, endValue);
  return w.takeBytes();
}

KdbxHeader parse(const QByteArray& bytes) {
  // The reader ends with this function, and callers often pass a temporary array, so the returned
  // header has to stand on its own without pointing into either.
  ReaderHelper r(bytes);
  return KdbxHeader::read(r);
}

QByteArray written(KdbxHeader& header) {
  WriterHelper w;
  header.write(w);
  return w.takeBytes();
}

std::vector<std::pair<int, QByteArray>> v3Fields(const QByteArray& cipherId = kAesId) {
  // A complete set for 3.1, in ascending order of ids from 2 to 10, so a field sits at index id -
  // 2. The seeds are filled with different letters to make a mix-up or a replacement visible. The
  // rounds 40 42 0f are 0x0f4240, which is 1000000.
  return {{2, cipherId},
          {3, headerHex("01000000")},
          {4, QByteArray(32, 'm')},
          {5, QByteArray(32, 't')},
          {6, headerHex("40420f0000000000")},
          {7, QByteArray(16, 'i')},
          {8, QByteArray(32, 'p')},
          {9, QByteArray(32, 's')},
          {10, headerHex("02000000")}};
}

// The log messages of one logger, collected while it lives.
struct ScopedCapture {
  // Must be created before the code whose messages are wanted, as it collects only during its own
  // lifetime.
  explicit ScopedCapture(const char* logger) : _logger(QString::fromUtf8(logger)) {}
  QStringList messages() const { return _scope.capture().messagesOf(_logger); }

 private:
  QString _logger;
  zentrel::test::ScopedLogCapture _scope;
};

class PeerHeaderTest : public ::testing::Test {
 protected:
  testing::KeepassxcPeer peer;
};

TEST_F(PeerHeaderTest, ReadsKdbx31FromKeepassxc) {
  const QByteArray file = peer.createV31(QStringLiteral("test"));
  // Stops here if the other program produced nothing; parsing an empty array would only report a
  // misleading range error.
  ASSERT_FALSE(file.isEmpty());
  ReaderHelper r(file);
  const KdbxHeader h = KdbxHeader::read(r);
  EXPECT_EQ(h.version(), KdbxVersion(3, 1));
  // The signatures are shown in decimal: 2594363651 is 0x9aa2d903 and 3041655655 is 0xb54bfb67.
  EXPECT_EQ(h.toString(), QStringLiteral("KdbxHeader{sig1: 2594363651, sig2: 3041655655, version: 3.1}"));
  ASSERT_TRUE(h.headerLength().has_value());
  // The header length is the number of bytes read up to and including the end marker, so the
  // encrypted content starts exactly there.
  EXPECT_EQ(*h.headerLength(), r.pos());
  EXPECT_EQ(h.fieldBytes(HeaderFields::CipherID), kAesId);
  EXPECT_EQ(h.cipher(), Cipher::aes);
  EXPECT_EQ(h.compression(), Compression::gzip);
  EXPECT_EQ(h.fieldBytes(HeaderFields::MasterSeed)->size(), 32);
  EXPECT_EQ(h.fieldBytes(HeaderFields::TransformSeed)->size(), 32);
  EXPECT_EQ(h.v3KdfTransformRounds(), 1000000);
  EXPECT_EQ(h.fieldBytes(HeaderFields::EncryptionIV)->size(), 16);
  EXPECT_EQ(h.protectedStreamKey().size(), 32);
  EXPECT_EQ(h.fieldBytes(HeaderFields::StreamStartBytes)->size(), 32);
  EXPECT_EQ(h.innerRandomStreamEncryption(), ProtectedValueEncryption::salsa20);
  EXPECT_FALSE(h.fields().count(HeaderFields::KdfParameters));
  // The end marker only stops the reading and is not kept as a field.
  EXPECT_FALSE(h.fields().count(HeaderFields::EndOfHeader));
}

TEST_F(PeerHeaderTest, ReadsKdbx40FromKeepassxc) {
  const QByteArray file = peer.createV40(QStringLiteral("test"));
  ASSERT_FALSE(file.isEmpty());
  const KdbxHeader h = parse(file);
  EXPECT_EQ(h.version(), KdbxVersion(4, 0));
  EXPECT_EQ(h.cipher(), Cipher::aes);
  EXPECT_EQ(h.compression(), Compression::gzip);
  EXPECT_EQ(h.fieldBytes(HeaderFields::MasterSeed)->size(), 32);
  EXPECT_EQ(h.fieldBytes(HeaderFields::EncryptionIV)->size(), 16);
  // In version 4 the seed and rounds for the key derivation are entries of the KDF parameters, and
  // the stream kind and key have moved to the inner header, so none of these may turn up among the
  // outer fields.
  for (HeaderFields absent : {HeaderFields::TransformSeed, HeaderFields::TransformRounds,
                              HeaderFields::ProtectedStreamKey, HeaderFields::StreamStartBytes,
                              HeaderFields::InnerRandomStreamID}) {
    EXPECT_FALSE(h.fields().count(absent)) << toString(absent).toStdString();
  }
  const VarDictionary kdf = h.readKdfParameters();
  const auto uuid = kdf.get<QByteArray>(QStringLiteral("$UUID"));
  ASSERT_TRUE(uuid.has_value());
  EXPECT_EQ(kdfTypeForUuid(KdbxUuid::fromBytes(*uuid)), KdfType::Aes);
  EXPECT_EQ(kdf.get<int64_t>(QStringLiteral("R")), 1000000);
  EXPECT_EQ(kdf.get<QByteArray>(QStringLiteral("S"))->size(), 32);
  // The inner header is inside the encrypted payload: not read yet.
  EXPECT_TRUE(h.innerHeader().innerFields.empty());
}

TEST_F(PeerHeaderTest, RewritesKeepassxcHeadersByteForByteExceptTheEndMarker) {
  for (const QByteArray& file : {peer.createV31(QStringLiteral("pw")), peer.createV40(QStringLiteral("pw"))}) {
    ASSERT_FALSE(file.isEmpty());
    KdbxHeader h = parse(file);
    const qsizetype length = *h.headerLength();
    const QByteArray original = file.left(length);
    // keepassxc-cli closes the header with an end marker whose value is "\r\n\r\n".
    const qsizetype sizeBytes = h.version() >= KdbxVersion::V4 ? 4 : 2;
    ASSERT_TRUE(original.endsWith("\r\n\r\n"));
    // The old end marker is one id byte, the length and four value bytes: 7 bytes in 3.1 and 9 in
    // 4.0. It is replaced by the same marker with an empty value, which is 3 or 5 zero bytes. The
    // header thus gets shorter by 4.
    const QByteArray expected = original.left(length - 4 - sizeBytes - 1) + QByteArray(1 + sizeBytes, '\0');
    EXPECT_EQ(written(h), expected) << h.version().toString().toStdString();
    // And the rewritten header reads back the same.
    KdbxHeader again = parse(expected);
    EXPECT_EQ(*again.headerLength(), length - 4);
    // Writing is stable after the first pass: once the end marker is empty, reading and writing
    // change nothing more.
    EXPECT_EQ(written(again), expected);
  }
}

TEST(KdbxHeaderTest, CreateV4GenerateSaltsWriteParsesBack) {
  KdbxHeader h = KdbxHeader::createV4();
  // A header that was created and not read has no length yet.
  EXPECT_FALSE(h.headerLength().has_value());
  h.generateSalts();
  const QByteArray bytes = written(h);
  KdbxHeader back = parse(bytes);
  EXPECT_EQ(back.version(), KdbxVersion::V4);
  EXPECT_EQ(*back.headerLength(), bytes.size());
  EXPECT_EQ(back.cipher(), Cipher::aes);
  EXPECT_EQ(back.compression(), Compression::gzip);
  EXPECT_EQ(back.fieldBytes(HeaderFields::MasterSeed)->size(), 32);
  EXPECT_EQ(back.fieldBytes(HeaderFields::EncryptionIV)->size(), 16);
  const VarDictionary kdf = back.readKdfParameters();
  EXPECT_EQ(kdf, h.readKdfParameters());
  EXPECT_EQ(kdf.get<QByteArray>(QStringLiteral("$UUID")), kdfUuidForType(KdfType::Argon2).toBytes());
  EXPECT_EQ(written(back), bytes);

  // Inner header: stream id (5 + 4), stream key (5 + 64) and end marker (5).
  EXPECT_EQ(h.innerRandomStreamEncryption(), ProtectedValueEncryption::chaCha20);
  EXPECT_EQ(h.protectedStreamKey().size(), 64);
  WriterHelper inner;
  h.writeInnerHeader(inner);
  EXPECT_EQ(inner.length(), 9 + 69 + 5);
  // The extra text stands for the XML that follows the inner header. Reading must stop right after
  // the end marker and leave it untouched.
  ReaderHelper r(inner.output() + "<xml");
  const InnerHeader readBack = KdbxHeader::readInnerHeaderFields(r, KdbxVersion::V4);
  EXPECT_EQ(r.pos(), inner.length());
  EXPECT_EQ(readBack.innerFields.at(InnerHeaderFields::InnerRandomStreamKey).bytes, h.protectedStreamKey());
  EXPECT_TRUE(readBack.binaries.empty());
}

TEST(KdbxHeaderTest, WrongSignature) {
  QByteArray bytes = headerBytes(KdbxVersion(4, 0), {});
  // The signature is stored with its lowest byte first, so byte 3 is the highest one: 9a becomes
  // 9b and the message shows 0x9ba2d903.
  bytes[3] = '\x9b';
  try {
    parse(bytes);
    FAIL() << "expected UnsupportedError";
  } catch (const UnsupportedError& e) {
    EXPECT_EQ(e.message(), QStringLiteral("Unsupported file structure. 0x9ba2d903, 0xb54bfb67"));
  }
  EXPECT_THROW(parse(QByteArray("PK\x03\x04 not a database")), UnsupportedError);
}

TEST(KdbxHeaderTest, FieldIdAbove12IsRangeError) {
  // Ids run up to 12. The next line shows that 12 itself is accepted, so the limit is tested from
  // both sides.
  EXPECT_THROW(parse(headerBytes(KdbxVersion(4, 0), {{13, "x"}})), RangeError);
  EXPECT_NO_THROW(parse(headerBytes(KdbxVersion(4, 0), {{12, "x"}})));
}

TEST(KdbxHeaderTest, TruncatedHeaderIsRangeError) {
  const QByteArray bytes = headerBytes(KdbxVersion(3, 1), v3Fields());
  // The cuts fall in different parts: 3 inside the first signature, 10 between minor and major
  // version, 20 inside the value of the first field, which starts at 15, and the last one inside
  // the length of the end marker.
  for (qsizetype cut : {qsizetype{3}, qsizetype{10}, qsizetype{20}, bytes.size() - 1}) {
    EXPECT_THROW(parse(bytes.left(cut)), RangeError) << cut;
  }
}

TEST(KdbxHeaderTest, MissingRequiredFieldWhenWriting) {
  KdbxHeader created = KdbxHeader::createV4();
  try {
    // generateSalts was left out on purpose, so there is no master seed and the writer has to
    // refuse.
    written(created);
    FAIL() << "expected KdbxCorruptedFileException";
  } catch (const KdbxCorruptedFileException& e) {
    EXPECT_EQ(e.message, QStringLiteral("Missing header HeaderFields.MasterSeed"));
  }
  auto fields = v3Fields();
  fields.erase(fields.begin() + 6);  // ProtectedStreamKey
  KdbxHeader v3 = parse(headerBytes(KdbxVersion(3, 1), fields));
  try {
    written(v3);
    FAIL() << "expected KdbxCorruptedFileException";
  } catch (const KdbxCorruptedFileException& e) {
    EXPECT_EQ(e.message, QStringLiteral("Missing header HeaderFields.ProtectedStreamKey"));
  }
  // Version 2.0 can be read but not written, so the error is expected from the writer and not from
  // the parser.
  KdbxHeader old = parse(headerBytes(KdbxVersion(2, 0), v3Fields()));
  try {
    written(old);
    FAIL() << "expected KdbxUnsupportedException";
  } catch (const KdbxUnsupportedException& e) {
    EXPECT_EQ(e.hint, QStringLiteral("Unsupported version: 2"));
  }
}

TEST(KdbxHeaderTest, FieldDetails) {
  // A repeated id keeps the later value; an empty Comment has no value; the
  // optional InnerRandomStreamID may be absent in 3.1.
  auto fields = v3Fields();
  // Removes the last field, id 10, which is the optional stream kind.
  fields.pop_back();
  fields.push_back({1, {}});
  fields.push_back({4, QByteArray(32, 'M')});
  KdbxHeader h = parse(headerBytes(KdbxVersion(3, 1), fields, "abcd"));
  EXPECT_EQ(h.fieldBytes(HeaderFields::MasterSeed), QByteArray(32, 'M'));
  ASSERT_TRUE(h.fields().count(HeaderFields::Comment));
  EXPECT_FALSE(h.fields().at(HeaderFields::Comment).bytes.has_value());
  const QByteArray out = written(h);
  // 16-bit lengths in 3.1; the minor version is kept.
  KdbxHeader back = parse(out);
  EXPECT_EQ(back.version(), KdbxVersion(3, 1));
  // The comment was added near the end but is written first: 01 with length 0, then 02 with length
  // 16. The output follows the ids, not the order of reading.
  EXPECT_EQ(out.mid(12, 6), headerHex("010000" "021000"));
  // The marker value "abcd" is not carried over; the output closes with id 0 and a 16-bit length
  // of 0.
  EXPECT_TRUE(out.endsWith(headerHex("000000")));
}

TEST(KdbxHeaderTest, FieldLengthWidthFollowsTheVersion) {
  KdbxHeader v41 = KdbxHeader::createV4();
  v41.generateSalts();
  // Takes the fields of a 4.0 header but declares 4.1, to show that the minor version reaches the
  // output and does not affect the width of the lengths.
  KdbxHeader h(KdbxHeader::signature1, KdbxHeader::signature2, KdbxVersion(4, 1), v41.fields());
  const QByteArray out = written(h);
  // First field after the 12-byte prefix: CipherID with a 32-bit length.
  EXPECT_EQ(out.mid(8, 4), headerHex("01000400"));
  // Id 02, then the length 16 in four bytes. The value therefore begins at 12 + 1 + 4 = 17.
  EXPECT_EQ(out.mid(12, 5), headerHex("0210000000"));
  EXPECT_EQ(out.mid(17, 16), kAesId);

  KdbxHeader v31 = parse(headerBytes(KdbxVersion(3, 1), v3Fields()));
  const QByteArray out3 = written(v31);
  EXPECT_EQ(out3.mid(12, 3), headerHex("021000"));
  // The fields were already in ascending order and the end marker was empty, so the output has to
  // equal the input in full.
  EXPECT_EQ(out3, headerBytes(KdbxVersion(3, 1), v3Fields()));
}

TEST(KdbxHeaderTest, RestrictedFieldsAreWrittenWithAWarning) {
  ScopedCapture log("kdbx.header");
  KdbxHeader h = KdbxHeader::createV4();
  h.generateSalts();
  // Rounds belong to the 3.x header. In version 4 the field is still written, and the value 1 can
  // be read back, but the log must mention it.
  h.setHeaderField(HeaderFields::TransformRounds, headerHex("0100000000000000"));
  const KdbxHeader back = parse(written(h));
  EXPECT_EQ(back.v3KdfTransformRounds(), 1);
  EXPECT_TRUE(log.messages().contains(
      QStringLiteral("Did not expect header field HeaderFields.TransformRounds in 4.0")));

  auto fields = v3Fields();
  // The opposite case: KDF parameters, id 11, in a 3.1 header.
  fields.push_back({11, VarDictionary().write()});
  KdbxHeader v3 = parse(headerBytes(KdbxVersion(3, 1), fields));
  written(v3);
  EXPECT_TRUE(log.messages().contains(
      QStringLiteral("Did not expect header field HeaderFields.KdfParameters in 3.1")));
}

TEST(KdbxHeaderTest, CipherAccessor) {
  // 3.x: the CipherID counts too; an unknown one is unsupported rather than
  // being decrypted as AES.
  EXPECT_EQ(parse(headerBytes(KdbxVersion(3, 1), v3Fields(kChaChaId))).cipher(), Cipher::chaCha20);
  try {
    parse(headerBytes(KdbxVersion(3, 1), v3Fields(kTwofishId))).cipher();
    FAIL() << "expected KdbxUnsupportedException";
  } catch (const KdbxUnsupportedException& e) {
    EXPECT_EQ(e.hint, QStringLiteral("Unsupported cipher rWjyn1dvS7mjatR6+WU0bA=="));
  }
  // 4.x: unknown yields none; the caller reports it.
  EXPECT_FALSE(parse(headerBytes(KdbxVersion(4, 0), {{2, kTwofishId}})).cipher().has_value());
  EXPECT_EQ(parse(headerBytes(KdbxVersion(4, 0), {{2, kChaChaId}})).cipher(), Cipher::chaCha20);
  try {
    // A cipher field that is absent counts as damage, unlike one whose value is unknown, which in
    // version 4 just gives no result.
    parse(headerBytes(KdbxVersion(4, 0), {})).cipher();
    FAIL() << "expected KdbxCorruptedFileException";
  } catch (const KdbxCorruptedFileException& e) {
    EXPECT_EQ(e.message, QStringLiteral("Invalid cipher. null"));
  }
}

TEST(KdbxHeaderTest, OtherAccessorErrors) {
  try {
    parse(headerBytes(KdbxVersion(4, 0), {{3, headerHex("07000000")}})).compression();
    FAIL();
  } catch (const KdbxUnsupportedException& e) {
    EXPECT_EQ(e.hint, QStringLiteral("invalid compression 7"));
  }
  EXPECT_EQ(parse(headerBytes(KdbxVersion(4, 0), {{3, headerHex("00000000")}})).compression(), Compression::none);
  // 4 lies outside the known stream kinds, and the error differs from that of an unknown
  // compression value above.
  EXPECT_THROW(parse(headerBytes(KdbxVersion(3, 1), {{10, headerHex("04000000")}})).innerRandomStreamEncryption(),
               RangeError);
  EXPECT_THROW(parse(headerBytes(KdbxVersion(4, 0), {})).compression(), KdbxCorruptedFileException);
  EXPECT_THROW(parse(headerBytes(KdbxVersion(4, 0), {})).readKdfParameters(), KdbxCorruptedFileException);
  EXPECT_THROW(parse(headerBytes(KdbxVersion(4, 0), {})).protectedStreamKey(), KdbxCorruptedFileException);
}

TEST(KdbxHeaderTest, GenerateSaltsRenewsSeedsAndKeepsKdfOrder) {
  KdbxHeader h = KdbxHeader::createV4();
  h.generateSalts();
  const VarDictionary before = h.readKdfParameters();
  const QByteArray seed = *h.fieldBytes(HeaderFields::MasterSeed);
  // The length of the initial vector depends on the cipher: 12 bytes for ChaCha20, 16 for AES.
  // After a change of cipher, generateSalts has to run again, or the old vector would have the
  // wrong size.
  h.setHeaderField(HeaderFields::CipherID, kChaChaId);
  h.generateSalts();
  EXPECT_EQ(h.fieldBytes(HeaderFields::EncryptionIV)->size(), 12);
  EXPECT_NE(*h.fieldBytes(HeaderFields::MasterSeed), seed);
  const VarDictionary after = h.readKdfParameters();
  // The sizes must agree before the loop indexes both lists with the same number.
  ASSERT_EQ(after.items().size(), before.items().size());
  for (size_t i = 0; i < after.items().size(); ++i) {
    EXPECT_EQ(after.items()[i].key, before.items()[i].key);
    // Only the salt "S" may change. The other parameters decide how the key is derived, so they
    // and the order of the entries stay as they were.
    if (after.items()[i].key == QStringLiteral("S")) {
      EXPECT_NE(after.items()[i].value, before.items()[i].value);
    } else {
      EXPECT_EQ(after.items()[i], before.items()[i]);
    }
  }
  h.setHeaderField(HeaderFields::CipherID, kAesId);
  h.generateSalts();
  EXPECT_EQ(h.fieldBytes(HeaderFields::EncryptionIV)->size(), 16);

  KdbxHeader v3 = parse(headerBytes(KdbxVersion(3, 1), v3Fields()));
  v3.generateSalts();
  for (HeaderFields f : {HeaderFields::TransformSeed, HeaderFields::StreamStartBytes,
                         HeaderFields::ProtectedStreamKey, HeaderFields::MasterSeed}) {
    EXPECT_EQ(v3.fieldBytes(f)->size(), 32);
  }
  // The seeds had 32 bytes before too, so the size alone proves nothing; the content must differ
  // from the filler letters.
  EXPECT_NE(*v3.fieldBytes(HeaderFields::TransformSeed), QByteArray(32, 't'));
  EXPECT_EQ(v3.fieldBytes(HeaderFields::EncryptionIV)->size(), 16);

  KdbxHeader v5 = parse(headerBytes(KdbxVersion(5, 0), {}));
  try {
    v5.generateSalts();
    FAIL();
  } catch (const KdbxUnsupportedException& e) {
    EXPECT_TRUE(e.hint.contains(QStringLiteral("5.0")));
  }
}

TEST(KdbxHeaderTest, UpgradeFrom31) {
  KdbxHeader h = parse(headerBytes(KdbxVersion(3, 1), v3Fields()));
  EXPECT_THROW(h.upgrade(3), ArgumentError);
  // The refused upgrade must leave the header as it was, and the test goes on with the same
  // object.
  EXPECT_EQ(h.version(), KdbxVersion(3, 1));
  h.upgrade(4);
  EXPECT_EQ(h.version(), KdbxVersion::V4);
  EXPECT_FALSE(h.fields().count(HeaderFields::TransformRounds));
  EXPECT_FALSE(h.fields().count(HeaderFields::InnerRandomStreamID));
  EXPECT_EQ(h.innerRandomStreamEncryption(), ProtectedValueEncryption::chaCha20);
  const VarDictionary kdf = h.readKdfParameters();
  EXPECT_EQ(kdf.get<QByteArray>(QStringLiteral("$UUID")), kdfUuidForType(KdfType::Argon2).toBytes());
  EXPECT_EQ(kdf.get<uint64_t>(QStringLiteral("M")), 1048576u);
  h.generateSalts();
  // These fields are checked after generateSalts, not right after upgrade: what matters is that no
  // 3.x seed or key is left by the time the header is written.
  for (HeaderFields gone : {HeaderFields::TransformSeed, HeaderFields::StreamStartBytes,
                            HeaderFields::ProtectedStreamKey}) {
    EXPECT_FALSE(h.fields().count(gone));
  }
  // The key now comes from the inner header and has 64 bytes instead of the 32 used in 3.1.
  EXPECT_EQ(h.protectedStreamKey().size(), 64);
  ScopedCapture log("kdbx.header");
  const KdbxHeader back = parse(written(h));
  EXPECT_EQ(back.version(), KdbxVersion::V4);
  // A 3.x field left behind would not stop the writer but only cause a warning, so the log is
  // searched for one.
  for (const QString& m : log.messages()) {
    EXPECT_FALSE(m.startsWith(QStringLiteral("Did not expect"))) << m.toStdString();
  }
}

TEST(KdbxHeaderTest, UpgradeOf4KeepsKdfParameters) {
  KdbxHeader h = parse(headerBytes(KdbxVersion(4, 1), {{11, VarDictionary({VarDictionaryItem(
                                                                 QStringLiteral("R"), ValueType::typeUInt64, uint64_t{5})})
                                                                 .write()}}));
  h.upgrade(4);
  // Upgrading to 4 also turns 4.1 into 4.0, while the KDF parameters are kept and not replaced by
  // the defaults given to a 3.1 file.
  EXPECT_EQ(h.version(), KdbxVersion::V4);
  EXPECT_EQ(h.readKdfParameters().get<int64_t>(QStringLiteral("R")), 5);
}

QByteArray innerField(int id, const QByteArray& value) {
  // Inner fields consist of an id byte, a length of four bytes and the value, so each costs 5
  // bytes on top of its content.
  WriterHelper w;
  w.writeUint8(static_cast<uint64_t>(id));
  w.writeUint32(static_cast<uint64_t>(value.size()));
  w.writeBytes(value);
  return w.takeBytes();
}

TEST(InnerHeaderTest, ReadKeepsBinariesInOrderAndLaterStreamId) {
  // Binaries are mixed with the other fields and the stream kind comes twice, 2 and then 3. Values
  // with a leading zero byte need an explicit length, as a plain C string would end at once.
  const QByteArray bytes = innerField(1, headerHex("02000000")) + innerField(3, "\x01one") +
                           innerField(2, QByteArray(64, 'k')) + innerField(3, QByteArray("\x00two", 4)) +
                           innerField(1, headerHex("03000000")) + innerField(3, QByteArray("\x00three", 6)) +
                           innerField(0, {}) + "<?xml";
  ReaderHelper r(bytes);
  const InnerHeader inner = KdbxHeader::readInnerHeaderFields(r, KdbxVersion::V4);
  EXPECT_EQ(r.readRemaining(), QByteArrayView("<?xml"));
  // The order must survive reading, because in KDBX 4 the XML refers to attachments by their
  // position.
  ASSERT_EQ(inner.binaries.size(), 3u);
  EXPECT_EQ(inner.binaries[0].bytes, QByteArray("\x01one"));
  EXPECT_EQ(inner.binaries[1].bytes, QByteArray("\x00two", 4));
  EXPECT_EQ(inner.binaries[2].bytes, QByteArray("\x00three", 6));

  KdbxHeader h = parse(headerBytes(KdbxVersion(4, 0), {}));
  h.innerHeader().updateFrom(inner);
  // 3 came later than 2 and wins, so the stream is ChaCha20.
  EXPECT_EQ(h.innerRandomStreamEncryption(), ProtectedValueEncryption::chaCha20);
  EXPECT_EQ(h.protectedStreamKey(), QByteArray(64, 'k'));

  // Written back: id, key, then the binaries, then the end marker.
  WriterHelper w;
  h.writeInnerHeader(w);
  // The mixed input comes out sorted: one stream kind, the key, then the binaries in the order
  // they were read.
  EXPECT_EQ(w.output(), innerField(1, headerHex("03000000")) + innerField(2, QByteArray(64, 'k')) +
                            innerField(3, "\x01one") + innerField(3, QByteArray("\x00two", 4)) +
                            innerField(3, QByteArray("\x00three", 6)) + innerField(0, {}));
}

TEST(InnerHeaderTest, Errors) {
  ReaderHelper r(innerField(4, "x") + innerField(0, {}));
  EXPECT_THROW(KdbxHeader::readInnerHeaderFields(r, KdbxVersion::V4), RangeError);
  // The field announces 64 bytes, but after its 5 bytes of id and length only 15 are left. Here
  // this counts as a damaged file, while a cut outer header gives a range error.
  ReaderHelper truncated(innerField(2, QByteArray(64, 'k')).left(20));
  EXPECT_THROW(KdbxHeader::readInnerHeaderFields(truncated, KdbxVersion::V4), KdbxCorruptedFileException);

  KdbxHeader created = KdbxHeader::createV4();
  WriterHelper w;
  try {
    // A created header already knows its stream kind but has no key before generateSalts, so the
    // key is what the message names.
    created.writeInnerHeader(w);
    FAIL();
  } catch (const KdbxCorruptedFileException& e) {
    EXPECT_EQ(e.message, QStringLiteral("Missing inner header InnerHeaderFields.InnerRandomStreamKey"));
  }
}

TEST(InnerHeaderTest, UpdateBinariesReplacesTheList) {
  KdbxHeader h = KdbxHeader::createV4();
  h.generateSalts();
  // The first byte belongs to the stored value and comes before the content. The literal is split
  // because "a" is a hex digit and would otherwise become part of the escape.
  h.innerHeader().updateBinaries({InnerHeaderField{InnerHeaderFields::Binary, QByteArray("\x00" "a", 2)}});
  h.innerHeader().updateBinaries({InnerHeaderField{InnerHeaderFields::Binary, QByteArray("\x01" "b", 2)}});
  ASSERT_EQ(h.innerHeader().binaries.size(), 1u);
  WriterHelper w;
  h.writeInnerHeader(w);
  // The binary adds 1 + 4 + 2 = 7 bytes to the stream kind, key and end marker. Had the first list
  // been kept as well, there would be 7 more.
  EXPECT_EQ(w.length(), 9 + 69 + 7 + 5);
}

}  // namespace
}  // namespace kdbx
