/*
 * Checks the byte format of VarDictionary from both sides: dictionaries built through set() or the
 * KDF defaults are written and read back, and hand-made bytes are fed to the reader. The helpers
 * item() and dict() assemble those bytes separately from VarDictionary::write(), so a mistake
 * shared by its reader and writer would still show. readAll() turns bytes into a dictionary, and
 * the tests then look at item order, types, values, the rewritten bytes or the exception thrown.
 */
#include <gtest/gtest.h>

#include "kdbx/kdbx_exceptions.h"
#include "kdbx/kdbx_header.h"
#include "kdbx/kdbx_var_dictionary.h"
#include "kdbx/utils/byte_utils.h"

namespace kdbx {
namespace {

QByteArray dictHex(const char* h) { return QByteArray::fromHex(h); }


// Bytes left over after the dictionary raise no error here; a caller that cares passes endPos and
// compares it with the expected length.
VarDictionary readAll(const QByteArray& bytes, qsizetype* endPos = nullptr) {
  ReaderHelper r(bytes);
  VarDictionary d = VarDictionary::read(r);
  if (endPos) *endPos = r.pos();
  return d;
}

// One serialised item: type code, key, value length, value.
QByteArray item(uint8_t code, const QByteArray& key, const QByteArray& value) {
  // Lengths count bytes and are little-endian. Code 0x0c, key "i32" and a four-byte value give 0c,
  // 03000000, 693332, 04000000, then the value: 16 bytes in all.
  WriterHelper w;
  w.writeUint8(code);
  w.writeUint32(static_cast<uint64_t>(key.size()));
  w.writeBytes(key);
  w.writeUint32(static_cast<uint64_t>(value.size()));
  w.writeBytes(value);
  return w.takeBytes();
}

// Wraps items between the two leading bytes 00 01 and the closing 00 without checking them, so
// malformed items reach the reader unchanged.
QByteArray dict(const QByteArray& items) { return dictHex("0001") + items + dictHex("00"); }

TEST(VarDictionaryTest, DefaultArgon2ParametersRoundTripWithOrderAndTypes) {
  const VarDictionary original = KdbxHeader::createKdfDefaultParameters();
  const QByteArray bytes = original.write();
  qsizetype end = 0;
  const VarDictionary back = readAll(bytes + dictHex("ffff"), &end);
  EXPECT_EQ(end, bytes.size());  // reader stops behind the terminator

  const struct {
    const char* key;
    ValueType type;
  } expected[] = {{"$UUID", ValueType::typeBytes}, {"S", ValueType::typeBytes},
                  {"P", ValueType::typeUInt32},    {"I", ValueType::typeUInt64},
                  {"M", ValueType::typeUInt64},    {"V", ValueType::typeUInt32}};
  // Must be an ASSERT: the loop below indexes items() by position and would run past the end of a
  // shorter list.
  ASSERT_EQ(back.items().size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    EXPECT_EQ(back.items()[i].key, QString::fromLatin1(expected[i].key));
    EXPECT_EQ(back.items()[i].type, expected[i].type) << expected[i].key;
  }
  EXPECT_EQ(back, original);
  EXPECT_EQ(back.get<QByteArray>(QStringLiteral("$UUID")), dictHex("ef636ddf8c29444b91f7a9a403e30a0c"));
  EXPECT_EQ(back.get<QByteArray>(QStringLiteral("S"))->size(), 32);
  EXPECT_EQ(back.get<uint32_t>(QStringLiteral("P")), 1u);
  EXPECT_EQ(back.get<uint64_t>(QStringLiteral("I")), 2u);
  EXPECT_EQ(back.get<uint64_t>(QStringLiteral("M")), 1048576u);
  EXPECT_EQ(back.get<uint32_t>(QStringLiteral("V")), 0x13u);
  EXPECT_EQ(back.write(), bytes);
}

TEST(VarDictionaryTest, AllTypesRoundTrip) {
  VarDictionary d;
  // The unsigned values lie above the signed maximum of their width, so handling them as signed
  // would not go unnoticed.
  d.set(ValueType::typeUInt32, QStringLiteral("u32"), uint32_t{0xfffffffe});
  d.set(ValueType::typeUInt64, QStringLiteral("u64"), uint64_t{0xfffffffffffffffe});
  d.set(ValueType::typeBool, QStringLiteral("b"), true);
  d.set(ValueType::typeInt32, QStringLiteral("i32"), int32_t{-5});
  d.set(ValueType::typeInt64, QStringLiteral("i64"), int64_t{-6});
  d.set(ValueType::typeString, QStringLiteral("s"), QString::fromUtf8("h\xc3\xa9"));
  d.set(ValueType::typeBytes, QStringLiteral("y"), dictHex("00ff"));
  const QByteArray bytes = d.write();
  EXPECT_EQ(readAll(bytes), d);
  // The string item: code 0x18, key "s", length 3, UTF-8 bytes.
  EXPECT_TRUE(bytes.contains(item(0x18, "s", "h\xc3\xa9")));
  // -5 is fffffffb in two's complement, stored lowest byte first.
  EXPECT_TRUE(bytes.contains(item(0x0c, "i32", dictHex("fbffffff"))));
}

TEST(VarDictionaryTest, EmptyDictionary) {
  EXPECT_EQ(VarDictionary().write(), dictHex("000100"));
  EXPECT_TRUE(readAll(dictHex("000100")).items().empty());
}

TEST(VarDictionaryTest, UnknownTypeCodeIsStateError) {
  EXPECT_THROW(readAll(dict(item(0x07, "X", dictHex("00")))), StateError);
  EXPECT_THROW(ValueType::typeByCode(0x41), StateError);
}

TEST(VarDictionaryTest, MalformedInputErrors) {
  // c3 opens a two-byte UTF-8 sequence, but 28 is no continuation byte. The next case shows that
  // keys are decoded as strictly as values.
  EXPECT_THROW(readAll(dict(item(0x18, "k", dictHex("c328")))), FormatException);
  EXPECT_THROW(readAll(dict(item(0x18, dictHex("ff"), "v"))), FormatException);
  // Ends inside an item, or without the terminator.
  EXPECT_THROW(readAll(dictHex("0001") + item(0x42, "k", "value").left(12)), RangeError);
  EXPECT_THROW(readAll(dictHex("0001") + item(0x42, "k", "v")), RangeError);
  // Negative length for a variable-size type.
  EXPECT_THROW(readAll(dictHex("0001" "42" "01000000" "6b" "ffffffff" "00")), RangeError);
}

TEST(VarDictionaryTest, BoolAnyNonZeroIsTrueAndWritesOne) {
  const VarDictionary d = readAll(dict(item(0x08, "b", dictHex("02"))));
  EXPECT_EQ(d.get<bool>(QStringLiteral("b")), true);
  // Reading normalises the value, so such input does not come back byte for byte.
  EXPECT_EQ(d.write(), dict(item(0x08, "b", dictHex("01"))));
}

TEST(VarDictionaryTest, FixedSizeTypeIgnoresStoredLength) {
  // UInt32 "a" claims 8 bytes: 4 are the value, the next 4 start the next
  // item (type 0x04, then a key length of 01 00 00 ...).
  QByteArray bytes = dictHex("0001" "04" "01000000" "61" "08000000" "2a000000" "04010000");
  // The leading 00 completes the key length 01000000 begun above; then come key "b", length 4,
  // value 7 and the terminator. A reader that skipped the claimed 8 bytes would take this 00 for
  // the terminator and return only "a".
  bytes += dictHex("00" "62" "04000000" "07000000" "00");
  const VarDictionary d = readAll(bytes);
  ASSERT_EQ(d.items().size(), 2u);
  EXPECT_EQ(d.get<uint32_t>(QStringLiteral("a")), 42u);
  EXPECT_EQ(d.get<uint32_t>(QStringLiteral("b")), 7u);
}

TEST(VarDictionaryTest, DuplicateKeysLastWinsBothWritten) {
  const QByteArray bytes = dict(item(0x04, "S", dictHex("01000000")) + item(0x04, "S", dictHex("02000000")));
  const VarDictionary d = readAll(bytes);
  EXPECT_EQ(d.get<uint32_t>(QStringLiteral("S")), 2u);
  // Items stay a list and are not merged by key, so rewriting keeps the shadowed first value too.
  EXPECT_EQ(d.write(), bytes);
}

TEST(VarDictionaryTest, SetReplacesInPlaceOrAppends) {
  VarDictionary d = KdbxHeader::createKdfDefaultParameters();
  const QByteArray salt(32, 'x');
  d.set(ValueType::typeBytes, QStringLiteral("S"), salt);
  d.set(ValueType::typeInt64, QStringLiteral("R"), 10);  // an int literal is converted
  // Six default items plus the appended "R"; "S" keeps index 1 because replacing does not move it.
  ASSERT_EQ(d.items().size(), 7u);
  EXPECT_EQ(d.items()[1].key, QStringLiteral("S"));
  EXPECT_EQ(d.items()[6].key, QStringLiteral("R"));
  const VarDictionary back = readAll(d.write());
  EXPECT_EQ(back.get<QByteArray>(QStringLiteral("S")), salt);
  EXPECT_EQ(back.get<int64_t>(QStringLiteral("R")), 10);
}

TEST(VarDictionaryTest, GetAcceptsAnyIntegerKindButChecksOtherKinds) {
  VarDictionary d;
  d.set(ValueType::typeUInt64, QStringLiteral("R"), uint64_t{1000000});
  d.set(ValueType::typeString, QStringLiteral("s"), QStringLiteral("x"));
  EXPECT_EQ(d.get<int64_t>(QStringLiteral("R")), 1000000);
  EXPECT_EQ(d.get<uint64_t>(QStringLiteral("R")), 1000000u);
  // An absent key gives an empty optional, whereas a present key of another kind throws.
  EXPECT_FALSE(d.get<int64_t>(QStringLiteral("missing")).has_value());
  EXPECT_THROW(d.get<QByteArray>(QStringLiteral("R")), TypeError);
  EXPECT_THROW(d.get<int64_t>(QStringLiteral("s")), TypeError);
  EXPECT_THROW(d.set(ValueType::typeBytes, QStringLiteral("b"), QStringLiteral("text")), TypeError);
}

}  // namespace
}  // namespace kdbx
