/*
 * Pins down the helpers that turn bytes into numbers, text, hex and Base64 and back, along with
 * the identifier type and the exception texts built on them. Fixed byte strings go through
 * ReaderHelper or WriterHelper and are compared with values worked out by hand, so byte order,
 * cut-offs and positions are tested without a database file. The decoding tests walk tables in
 * which each row carries its own verdict; the try form must return nothing where the plain form
 * throws. The identifier tests then use Base64 text and raw bytes as two forms of the same value.
 */
#include <QSet>

#include <gtest/gtest.h>

#include "kdbx/kdbx_exceptions.h"
#include "kdbx/kdbx_uuid.h"
#include "kdbx/utils/byte_utils.h"

namespace kdbx {
namespace {

QByteArray hex(const char* h) { return QByteArray::fromHex(h); }

TEST(ReaderHelperTest, ReadsLittleEndianIntegers) {
  // Only the first four of the twelve bytes are taken: 01 02 03 04 with the lowest byte first
  // gives 0x04030201, and the position moves by the width of the read.
  ReaderHelper r(hex("01020304ffffffffffffffff"));
  EXPECT_EQ(r.readUint32(), 0x04030201u);
  EXPECT_EQ(r.pos(), 4);
  // The same four bytes are -1 or 4294967295 depending only on the signedness of the read.
  ReaderHelper s(hex("ffffffff"));
  EXPECT_EQ(s.readInt32(), -1);
  ReaderHelper u(hex("ffffffff"));
  EXPECT_EQ(u.readUint32(), 4294967295u);
  EXPECT_EQ(ReaderHelper::singleUint64(hex("ffffffffffffffff")), UINT64_MAX);
  // The single-value readers look at the start of the data and ignore what follows: 2a 00 00 00 is
  // 42, and the trailing ff does not count. Too few bytes are still an error, as the next test
  // checks.
  EXPECT_EQ(ReaderHelper::singleUint32(hex("2a000000ff")), 42u);
  ReaderHelper w(hex("3412"));
  EXPECT_EQ(w.readUint16(), 0x1234);
}

TEST(ReaderHelperTest, ReadPastEndIsRangeErrorAndKeepsPosition) {
  ReaderHelper r(hex("010203"));
  // The bounds check has to come before the position moves. Three bytes cannot fill a 32-bit
  // value, so the position stays at 0 and the following readBytes(3) still gets all three.
  EXPECT_THROW(r.readUint32(), RangeError);
  EXPECT_EQ(r.pos(), 0);
  EXPECT_EQ(r.readBytes(3), QByteArrayView(hex("010203")));
  EXPECT_TRUE(r.readBytes(0).isEmpty());  // count 0 at the end is fine
  EXPECT_THROW(r.readUint8(), RangeError);
  // A negative count must be refused by itself; a check that merely compares position plus count
  // with the size would let it pass.
  EXPECT_THROW(r.readBytes(-1), RangeError);
  EXPECT_THROW(ReaderHelper::singleUint32(hex("0102")), RangeError);
}

TEST(ReaderHelperTest, ViewsPointIntoTheData) {
  ReaderHelper r(hex("aabbccdd"));
  r.readUint8();
  const QByteArrayView v = r.readRemaining();
  // The view starts one byte into the reader's own array, so nothing was copied. It is valid only
  // as long as that array lives unchanged.
  EXPECT_EQ(v.data(), r.data().constData() + 1);
  EXPECT_EQ(v.size(), 3);
  EXPECT_EQ(r.remainingLength(), 0);
}

TEST(ReaderHelperTest, ReadStringIsStrictUtf8) {
  ReaderHelper ok(QByteArray("\xc3\xa9x"));
  EXPECT_EQ(ok.readString(2), QString::fromUtf8("\xc3\xa9"));
  // c3 announces a two-byte character, but 28 is not a continuation byte, so the read throws
  // instead of putting in a replacement character.
  ReaderHelper bad(hex("c328"));
  EXPECT_THROW(bad.readString(2), FormatException);
}

TEST(WriterHelperTest, WritesLittleEndianAndTruncates) {
  WriterHelper w;
  // The arguments are wider than the fields and only the low bits are kept: 2^32 + 1 is written as
  // 1, and 0x1ff further down as ff.
  w.writeUint32((uint64_t{1} << 32) + 1);
  w.writeUint16(0x1234);
  w.writeUint8(0x1ff);
  w.writeUint64(0x0102030405060708ull);
  EXPECT_EQ(w.output(), hex("01000000" "3412" "ff" "0807060504030201"));
  EXPECT_EQ(WriterHelper::singleUint32Bytes(0xdeadbeef), hex("efbeadde"));
}

TEST(WriterHelperTest, LengthCallbackRunsBeforeTheBytes) {
  // The array starts with one byte to show that the writer appends to the caller's array and that
  // the callback can watch it grow.
  QByteArray builder("x");
  WriterHelper w(builder);
  std::vector<std::pair<qsizetype, qsizetype>> calls;  // (length, bytes written so far)
  const LengthWriter cb = [&](qsizetype n) { calls.emplace_back(n, builder.size()); };
  // The returned length counts UTF-8 bytes, not characters: one accented letter gives 2.
  EXPECT_EQ(w.writeString(QString::fromUtf8("\xc3\xa9"), cb), 2);
  w.writeUint32(7, cb);
  w.writeBytes(hex("0102"), cb);
  EXPECT_EQ(builder, QByteArray("x\xc3\xa9") + hex("07000000" "0102"));
  ASSERT_EQ(calls.size(), 3u);
  // The second number is the array size when the callback ran: 1 for the initial "x", 3 after the
  // two-byte string, 7 after the four-byte integer. A length prefix written from the callback
  // therefore lands in front of its value.
  EXPECT_EQ(calls[0], std::make_pair(qsizetype{2}, qsizetype{1}));
  EXPECT_EQ(calls[1], std::make_pair(qsizetype{4}, qsizetype{3}));
  EXPECT_EQ(calls[2], std::make_pair(qsizetype{2}, qsizetype{7}));
}

TEST(ByteUtilsTest, HexForms) {
  // A small value keeps its leading zero, so a byte shows as two digits.
  EXPECT_EQ(ByteUtils::toHex(0x0a), QStringLiteral("0x0a"));
  EXPECT_EQ(ByteUtils::toHex(0x9aa2d903), QStringLiteral("0x9aa2d903"));
  EXPECT_EQ(ByteUtils::toHexList(QByteArrayView(hex("0aff"))), QStringLiteral("0x0a 0xff"));
  EXPECT_EQ(ByteUtils::toHexList(std::nullopt), QStringLiteral("(null)"));
}

TEST(ByteUtilsTest, Equality) {
  EXPECT_TRUE(ByteUtils::eq(hex("0102"), hex("0102")));
  EXPECT_FALSE(ByteUtils::eq(hex("0102"), hex("0103")));
  // A common prefix is not enough; the extra zero byte makes the arrays unequal.
  EXPECT_FALSE(ByteUtils::eq(hex("0102"), hex("010200")));
  EXPECT_TRUE(ByteUtils::constantTimeEq(QByteArrayView(), QByteArrayView()));
  EXPECT_TRUE(ByteUtils::constantTimeEq(hex("0102"), hex("0102")));
  // This pair differs in the first byte, while the pair given to eq above differs in the last, so
  // both ends of the data are compared.
  EXPECT_FALSE(ByteUtils::constantTimeEq(hex("0102"), hex("0002")));
  EXPECT_FALSE(ByteUtils::constantTimeEq(hex("0102"), hex("01")));
}

TEST(ByteUtilsTest, RandomBytesHaveTheRequestedLengthAndDiffer) {
  EXPECT_EQ(ByteUtils::randomBytes(0).size(), 0);
  const QByteArray a = ByteUtils::randomBytes(32);
  const QByteArray b = ByteUtils::randomBytes(32);
  EXPECT_EQ(a.size(), 32);
  // Two honest draws of 32 bytes agree with a chance of 1 in 2^256, so equality here would mean
  // that the source repeats itself.
  EXPECT_NE(a, b);
  EXPECT_EQ(ByteUtils::randomSecureBytes(64).size(), 64u);
}

// One row of a decoding table. The expected hex is null for invalid rows and may be read only when
// the row is valid.
struct DecodeCase {
  const char* input;
  bool valid;
  const char* expectedHex;
};

TEST(ByteUtilsTest, StrictBase64) {
  // Each character carries six bits. "AAE=" holds 18 bits, of which 16 make the bytes 00 01 and
  // the last two must be zero. In "AB==" the B leaves 0001 in the four spare bits, so it is
  // rejected although a lenient decoder would return 00 for it.
  const DecodeCase cases[] = {
      {"", true, ""},
      {"AA==", true, "00"},
      {"AAE=", true, "0001"},
      {"AAEC", true, "000102"},
      {"McHy5r9xQ1C+WAUhavxa/w==", true, "31c1f2e6bf714350be5805216afc5aff"},
      {"AA=", false, nullptr},         // wrong length
      {"AAE", false, nullptr},         // missing padding
      {"AA==AA==", false, nullptr},    // padding in the middle
      {"A A=", false, nullptr},        // whitespace
      {"AB==", false, nullptr},        // non-zero bits after the last byte
      {"AA-_", false, nullptr},        // URL alphabet
      {"****", false, nullptr},
      {"=AAA", false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto decoded = ByteUtils::tryDecodeBase64(QString::fromLatin1(c.input));
    EXPECT_EQ(decoded.has_value(), c.valid);
    if (c.valid) {
      EXPECT_EQ(*decoded, hex(c.expectedHex));
      // Encoding must give back the very text that was decoded. This can hold for each valid row
      // because the decoder accepts just one spelling of a byte string.
      EXPECT_EQ(ByteUtils::encodeBase64(*decoded), QString::fromLatin1(c.input));
    } else {
      EXPECT_THROW(ByteUtils::decodeBase64(QString::fromLatin1(c.input)), FormatException);
    }
  }
}

TEST(ByteUtilsTest, StrictHex) {
  // Both letter cases are accepted on input. Encoding gives lower case, so "AbCd" would not come
  // back as written, and unlike the Base64 test this one does not encode the rows again.
  const DecodeCase cases[] = {
      {"", true, ""},
      {"00ff", true, "00ff"},
      {"AbCd", true, "abcd"},
      {"0", false, nullptr},
      {"0g", false, nullptr},
      {"0x00", false, nullptr},
      {"00 ff", false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto decoded = ByteUtils::tryDecodeHex(QString::fromLatin1(c.input));
    EXPECT_EQ(decoded.has_value(), c.valid);
    if (c.valid) {
      EXPECT_EQ(*decoded, hex(c.expectedHex));
    } else {
      EXPECT_THROW(ByteUtils::decodeHex(QString::fromLatin1(c.input)), FormatException);
    }
  }
  EXPECT_EQ(ByteUtils::encodeHex(hex("00ab")), QStringLiteral("00ab"));
}

TEST(ByteUtilsTest, StrictUtf8) {
  // The invalid rows cover separate rules of UTF-8. For example, c0 af would decode to 2f, a
  // slash, in two bytes where one is enough, and eda080 would be a lone surrogate.
  const struct {
    const char* hexBytes;
    bool valid;
  } cases[] = {
      {"", true},
      {"41", true},
      {"c3a9", true},                // é
      {"e282ac", true},              // €
      {"f09f9880", true},            // U+1F600
      {"efbbbf41", true},            // BOM is kept
      {"c3", false},                 // truncated
      {"80", false},                 // lone continuation byte
      {"c0af", false},               // overlong '/'
      {"e080af", false},             // overlong
      {"f08fbfbf", false},           // overlong
      {"eda080", false},             // surrogate U+D800
      {"f4908080", false},           // above U+10FFFF
      {"f5808080", false},
      {"c328", false},               // bad continuation
      {"ff", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hexBytes);
    const QByteArray bytes = hex(c.hexBytes);
    EXPECT_EQ(ByteUtils::isValidUtf8(bytes), c.valid);
    if (c.valid) {
      // Encoding again and comparing bytes shows that nothing was dropped or replaced, which
      // matters most for the row with the byte-order mark.
      EXPECT_EQ(ByteUtils::decodeUtf8(bytes).toUtf8(), bytes);
    } else {
      EXPECT_THROW(ByteUtils::decodeUtf8(bytes), FormatException);
      EXPECT_FALSE(ByteUtils::tryDecodeUtf8(bytes).has_value());
    }
  }
}

// UTF-8 cut short ends before a character it would split, and nowhere else.
TEST(ByteUtilsTest, WholeUtf8PrefixNeverSplitsACharacter) {
  struct Case {
    QByteArray bytes;
    qsizetype whole;
  };
  const QByteArray euro("\xE2\x82\xAC");     // 3 bytes
  const QByteArray key("\xF0\x9F\x94\x91");  // 4 bytes
  // The second number is how many leading bytes can be kept. "a" plus two of the three euro bytes
  // gives 1, since the unfinished character is dropped as a whole, while "a" plus all three gives
  // 4. A lone first byte gives 0.
  const std::vector<Case> cases = {
      {QByteArray(), 0},
      {QByteArray("abc"), 3},
      {QByteArray("a\xC3\xA9"), 3},
      {QByteArray("a\xC3"), 1},
      {"a" + euro, 4},
      {"a" + euro.left(2), 1},
      {"a" + euro.left(1), 1},
      {"a" + key, 5},
      {"a" + key.left(3), 1},
      {key.left(1), 0},
      // Not UTF-8: a stray continuation byte is taken as it stands.
      {QByteArray("ab\x80"), 3},
      {QByteArray("\x80\x80\x80\x80"), 4},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ByteUtils::wholeUtf8Prefix(c.bytes), c.whole) << c.bytes.toHex().toStdString();
  }
}

TEST(KdbxUuidTest, NilAndEquality) {
  EXPECT_TRUE(KdbxUuid::nil().isNil());
  EXPECT_TRUE(KdbxUuid().isNil());
  EXPECT_TRUE(KdbxUuid(QStringLiteral("AAAAAAAAAAAAAAAAAAAAAA==")).isNil());
  // The final Q puts a 1 in the lowest bit of the sixteenth byte, so a single set bit at the very
  // end is enough to make the value not nil.
  EXPECT_FALSE(KdbxUuid(QStringLiteral("AAAAAAAAAAAAAAAAAAAAAQ==")).isNil());
  EXPECT_EQ(KdbxUuid::nil().toBytes(), QByteArray(16, '\0'));

  const KdbxUuid a(QStringLiteral("eMormBjUSbaaVsctMVQEGQ=="));
  const KdbxUuid b(QStringLiteral("eMormBjUSbaaVsctMVQEGQ=="));
  // Base64 is case-sensitive, so the lowercased text is another identifier and not a second
  // spelling of the same one.
  const KdbxUuid lower(QStringLiteral("emormbjusbaavsctmvqegq=="));
  EXPECT_EQ(a, b);
  // Equal values must have equal hashes in both the Qt and the standard form, or lookups in either
  // kind of container would miss them.
  EXPECT_EQ(qHash(a), qHash(b));
  EXPECT_EQ(std::hash<KdbxUuid>{}(a), std::hash<KdbxUuid>{}(b));
  EXPECT_NE(a, lower);
  EXPECT_EQ(KdbxUuid::fromBytes(a.toBytes()), a);
  EXPECT_THROW(KdbxUuid::fromBytes(hex("0102")), ArgumentError);
  EXPECT_THROW(KdbxUuid(QStringLiteral("not base64!")).toBytes(), FormatException);
}

TEST(KdbxUuidTest, RandomIsVersion4) {
  QSet<KdbxUuid> seen;
  for (int i = 0; i < 50; ++i) {
    const KdbxUuid id = KdbxUuid::random();
    const QByteArray bytes = id.toBytes();
    ASSERT_EQ(bytes.size(), 16);
    EXPECT_EQ(id.uuid().size(), 24);
    // The high half of byte 6 holds the version, 4, and the top two bits of byte 8 are binary 10,
    // which is 2. The casts are needed because byte 8 is at least 0x80: as a signed char it would
    // be negative, and the shift would give -2.
    EXPECT_EQ(static_cast<uint8_t>(bytes[6]) >> 4, 4);
    EXPECT_EQ(static_cast<uint8_t>(bytes[8]) >> 6, 2);
    seen.insert(id);
  }
  // A set drops duplicates, so a size of 50 means that no identifier came twice.
  EXPECT_EQ(seen.size(), 50);
}

TEST(ExceptionsTest, TextForms) {
  EXPECT_STREQ(KdbxCorruptedFileException().what(), "KdbxCorruptedFileException{message: null}");
  EXPECT_FALSE(KdbxCorruptedFileException().message.has_value());
  EXPECT_EQ(KdbxCorruptedFileException("Invalid hash block.").toString(),
            QStringLiteral("KdbxCorruptedFileException{message: Invalid hash block.}"));
  EXPECT_EQ(KdbxUnsupportedException("x").toString(),
            QStringLiteral("KdbxUnsupportedException{hint: x}"));
  EXPECT_EQ(KdbxUnsupportedException("x").hint, QStringLiteral("x"));
  EXPECT_EQ(StateError("Bad state").message(), QStringLiteral("Bad state"));
}

}  // namespace
}  // namespace kdbx
