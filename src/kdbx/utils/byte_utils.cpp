/*
 * Turns numbers, text and raw bytes into one another for reading and writing binary data. All
 * reads of the cursor go through one bounds check that moves the position, and the number writers
 * share one little-endian appender, which works on the writer's own array or the caller's. The
 * Base64 code pairs a table of symbol pairs for encoding with a table of digit values for
 * decoding; a single template decodes both UTF-16 and single-byte text. The UTF-8 decoders
 * validate first and convert afterwards, since the conversion itself does not report errors.
 * Random bytes come from the operating system's generator.
 */
#include "kdbx/utils/byte_utils.h"

#include <array>
#include <type_traits>

#include <cstring>

#include <botan/mem_ops.h>
#include <botan/system_rng.h>

#include "kdbx/kdbx_exceptions.h"

namespace kdbx {

namespace {

// Goes from the last byte, the most significant, to the first: 34 12 gives 0x12, then 0x1234. The
// caller has checked that `bytes` bytes are there, and `bytes` is at most 8.
uint64_t readLe(const char* p, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) {
    // Without the cast to uint8_t, a signed char such as 0x80 would be sign-extended and set all
    // the higher bits of v.
    v = (v << 8) | static_cast<uint8_t>(p[i]);
  }
  return v;
}

// `bytes` is at most 8, the size of buf. Higher bytes of the value are dropped: 0x1234 written as
// one byte gives 34.
void appendLe(QByteArray& out, uint64_t value, int bytes) {
  char buf[8];
  for (int i = 0; i < bytes; ++i) {
    buf[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  }
  out.append(buf, bytes);
}

Botan::RandomNumberGenerator& secureRandom() {
  // The operating system's generator; thread-safe and created on first use.
  return Botan::system_rng();
}

int hexValue(QChar c) {
  const char16_t u = c.unicode();
  if (u >= '0' && u <= '9') return u - '0';
  if (u >= 'a' && u <= 'f') return u - 'a' + 10;
  if (u >= 'A' && u <= 'F') return u - 'A' + 10;
  return -1;
}

}  // namespace

// ---------------------------------------------------------------- ReaderHelper

ReaderHelper::ReaderHelper(QByteArray data) : _data(std::move(data)) {}

// Checks the whole count before moving, so a failed read leaves _pos where it was. The pointer
// returned is good for exactly `count` bytes.
const char* ReaderHelper::advance(qsizetype count) {
  // Comparing with what is left, rather than adding count to _pos, cannot overflow when a huge
  // count comes from the data. A negative count would move the cursor backwards, so it is refused
  // too.
  if (count < 0 || count > _data.size() - _pos) {
    throw RangeError(QStringLiteral("Read of %1 bytes at offset %2 exceeds the data length %3.")
                         .arg(count)
                         .arg(_pos)
                         .arg(_data.size()));
  }
  const char* p = _data.constData() + _pos;
  _pos += count;
  return p;
}

uint8_t ReaderHelper::readUint8() { return static_cast<uint8_t>(*advance(1)); }
uint16_t ReaderHelper::readUint16() { return static_cast<uint16_t>(readLe(advance(2), 2)); }
uint32_t ReaderHelper::readUint32() { return static_cast<uint32_t>(readLe(advance(4), 4)); }
// Reads the unsigned value and reinterprets its bits as two's complement: FF FF FF FF gives -1.
int32_t ReaderHelper::readInt32() { return static_cast<int32_t>(readUint32()); }
uint64_t ReaderHelper::readUint64() { return readLe(advance(8), 8); }
int64_t ReaderHelper::readInt64() { return static_cast<int64_t>(readUint64()); }

QByteArrayView ReaderHelper::readBytes(qsizetype count) {
  const char* p = advance(count);
  return QByteArrayView(p, count);
}

// Asks for exactly what is left, so this does not throw; at the end of the data it gives an empty
// view.
QByteArrayView ReaderHelper::readRemaining() { return readBytes(_data.size() - _pos); }

QString ReaderHelper::readString(qsizetype count) {
  // readBytes moves the cursor before the text is decoded, so the start is kept to go back to when
  // the bytes are not valid UTF-8. A caller can then read the same bytes in another way.
  const qsizetype start = _pos;
  QByteArrayView bytes = readBytes(count);
  try {
    return ByteUtils::decodeUtf8(bytes);
  } catch (...) {
    _pos = start;
    throw;
  }
}

uint32_t ReaderHelper::singleUint32(QByteArrayView bytes) {
  if (bytes.size() < 4) throw RangeError("Expected at least 4 bytes for an unsigned 32-bit value.");
  return static_cast<uint32_t>(readLe(bytes.data(), 4));
}

uint64_t ReaderHelper::singleUint64(QByteArrayView bytes) {
  if (bytes.size() < 8) throw RangeError("Expected at least 8 bytes for an unsigned 64-bit value.");
  return readLe(bytes.data(), 8);
}

// ---------------------------------------------------------------- WriterHelper

WriterHelper::WriterHelper() : _builder(&_own) {}
WriterHelper::WriterHelper(QByteArray& builder) : _builder(&builder) {}

void WriterHelper::writeUint8(uint64_t value, const LengthWriter& lengthWriter) {
  // The length goes out before the value, so a callback that writes to this same builder puts its
  // prefix directly in front of the value.
  if (lengthWriter) lengthWriter(1);
  appendLe(*_builder, value, 1);
}

void WriterHelper::writeUint16(uint64_t value) { appendLe(*_builder, value, 2); }

void WriterHelper::writeUint32(uint64_t value, const LengthWriter& lengthWriter) {
  if (lengthWriter) lengthWriter(4);
  appendLe(*_builder, value, 4);
}

void WriterHelper::writeUint64(uint64_t value, const LengthWriter& lengthWriter) {
  if (lengthWriter) lengthWriter(8);
  appendLe(*_builder, value, 8);
}

void WriterHelper::writeBytes(QByteArrayView bytes, const LengthWriter& lengthWriter) {
  // When the callback appends to the builder, its buffer may move; `bytes` must then not be a view
  // into that builder.
  if (lengthWriter) lengthWriter(bytes.size());
  _builder->append(bytes.data(), bytes.size());
}

qsizetype WriterHelper::writeString(const QString& text, const LengthWriter& lengthWriter) {
  // The length is that of the encoded bytes, not text.size(): "é" is one UTF-16 unit but two
  // bytes.
  const QByteArray utf8 = text.toUtf8();
  writeBytes(utf8, lengthWriter);
  return utf8.size();
}

QByteArray WriterHelper::takeBytes() {
  // For a writer built on a caller's array, this empties that array. Further writes start again
  // from length 0.
  QByteArray out = std::move(*_builder);
  *_builder = QByteArray();
  return out;
}

QByteArray WriterHelper::singleUint32Bytes(uint64_t value) {
  QByteArray out;
  appendLe(out, value, 4);
  return out;
}

// ------------------------------------------------------------------- ByteUtils

bool ByteUtils::eq(QByteArrayView a, QByteArrayView b) {
  if (a.size() != b.size()) return false;
  for (qsizetype i = a.size() - 1; i >= 0; --i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

bool ByteUtils::constantTimeEq(QByteArrayView a, QByteArrayView b) {
  // Only the contents are compared in constant time; a difference in length shows at once.
  if (a.size() != b.size()) return false;
  // An empty view may hold a null pointer, so it does not reach the comparison.
  if (a.isEmpty()) return true;
  return Botan::constant_time_compare(reinterpret_cast<const uint8_t*>(a.data()),
                                      reinterpret_cast<const uint8_t*>(b.data()),
                                      static_cast<size_t>(a.size()));
}

bool ByteUtils::constantTimeEq(const Botan::secure_vector<uint8_t>& a,
                               const Botan::secure_vector<uint8_t>& b) {
  return constantTimeEq(view(a), view(b));
}

QString ByteUtils::toHex(uint64_t value) {
  return QStringLiteral("0x") + QStringLiteral("%1").arg(value, 2, 16, QLatin1Char('0'));
}

QString ByteUtils::toHexList(std::optional<QByteArrayView> bytes) {
  if (!bytes) return QStringLiteral("(null)");
  QString out;
  // Five characters for each byte: four such as "0x0a" and one blank.
  out.reserve(bytes->size() * 5);
  for (qsizetype i = 0; i < bytes->size(); ++i) {
    if (i > 0) out += QLatin1Char(' ');
    // The cast keeps a byte from 0x80 up from being sign-extended into a 64-bit number of sixteen
    // digits.
    out += toHex(static_cast<uint8_t>((*bytes)[i]));
  }
  return out;
}

QByteArray ByteUtils::randomBytes(qsizetype count) {
  QByteArray out(count, Qt::Uninitialized);
  if (count > 0) {
    secureRandom().randomize(reinterpret_cast<uint8_t*>(out.data()), static_cast<size_t>(count));
  }
  return out;
}

Botan::secure_vector<uint8_t> ByteUtils::randomSecureBytes(qsizetype count) {
  // The count must not be negative: as a size_t it would become an enormous size.
  Botan::secure_vector<uint8_t> out(static_cast<size_t>(count));
  if (count > 0) secureRandom().randomize(out.data(), out.size());
  return out;
}

QString ByteUtils::encodeBase64(QByteArrayView bytes) {
  return QString::fromLatin1(bytes.toByteArray().toBase64());
}

namespace {

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The two symbols of every 12-bit value: a group of three bytes is two
// lookups.
constexpr std::array<std::array<char, 2>, 4096> kBase64Pairs = [] {
  std::array<std::array<char, 2>, 4096> t{};
  // The upper six bits choose the first symbol and the lower six the second: 0x4D6 gives 19 and
  // 22, "TW".
  for (int i = 0; i < 4096; ++i) t[size_t(i)] = {kBase64Alphabet[i >> 6], kBase64Alphabet[i & 63]};
  return t;
}();

}  // namespace

qsizetype ByteUtils::encodeBase64Into(QByteArrayView bytes, char* out) {
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  const qsizetype n = bytes.size();
  char* o = out;
  qsizetype i = 0;
  for (; i + 3 <= n; i += 3) {
    // "Man" is 0x4D616E: its upper half 0x4D6 gives "TW" and its lower half 0x16E gives "Fu".
    const uint32_t v = uint32_t(p[i]) << 16 | uint32_t(p[i + 1]) << 8 | uint32_t(p[i + 2]);
    std::memcpy(o, kBase64Pairs[v >> 12].data(), 2);
    std::memcpy(o + 2, kBase64Pairs[v & 0xfff].data(), 2);
    o += 4;
  }
  // One or two bytes are left over, with the missing ones taken as zero. "M" becomes 0x4D0000 and
  // gives "TQ==", "Ma" gives "TWE=".
  if (const qsizetype rest = n - i; rest > 0) {
    const uint32_t v = uint32_t(p[i]) << 16 | (rest > 1 ? uint32_t(p[i + 1]) << 8 : 0u);
    *o++ = kBase64Alphabet[v >> 18];
    *o++ = kBase64Alphabet[(v >> 12) & 63];
    *o++ = rest > 1 ? kBase64Alphabet[(v >> 6) & 63] : '=';
    *o++ = '=';
  }
  return o - out;
}

qsizetype ByteUtils::encodeBase64InPlace(char* data, qsizetype size) {
  // From the last group to the first: group g is read from 3g on and written
  // from 4g on, so no group is written over one still to be read.
  const auto* p = reinterpret_cast<const uint8_t*>(data);
  const qsizetype whole = size / 3;
  // The incomplete group lies last, so it must be encoded first, before the whole groups below it
  // spread over its bytes.
  if (const qsizetype rest = size - whole * 3; rest > 0) {
    const qsizetype i = whole * 3;
    const uint32_t v = uint32_t(p[i]) << 16 | (rest > 1 ? uint32_t(p[i + 1]) << 8 : 0u);
    char* o = data + whole * 4;
    o[0] = kBase64Alphabet[v >> 18];
    o[1] = kBase64Alphabet[(v >> 12) & 63];
    o[2] = rest > 1 ? kBase64Alphabet[(v >> 6) & 63] : '=';
    o[3] = '=';
  }
  for (qsizetype g = whole - 1; g >= 0; --g) {
    // All three bytes are taken into v before anything is written, because the first three groups
    // overlap their own output: group 2 is read from 6 to 8 and written from 8 to 11.
    const uint32_t v = uint32_t(p[3 * g]) << 16 | uint32_t(p[3 * g + 1]) << 8 | uint32_t(p[3 * g + 2]);
    std::memcpy(data + 4 * g, kBase64Pairs[v >> 12].data(), 2);
    std::memcpy(data + 4 * g + 2, kBase64Pairs[v & 0xfff].data(), 2);
  }
  return base64Length(size);
}

namespace {

// The value of each byte as a Base64 symbol, -1 for anything else.
constexpr std::array<int8_t, 256> kBase64Digits = [] {
  std::array<int8_t, 256> t{};
  for (int i = 0; i < 256; ++i) {
    t[size_t(i)] = i >= 'A' && i <= 'Z'   ? int8_t(i - 'A')
                   : i >= 'a' && i <= 'z' ? int8_t(i - 'a' + 26)
                   : i >= '0' && i <= '9' ? int8_t(i - '0' + 52)
                   : i == '+'             ? int8_t(62)
                   : i == '/'             ? int8_t(63)
                                          : int8_t(-1);
  }
  return t;
}();

// Going through the unsigned type and testing against 256 keeps the index inside the table: a
// UTF-16 character such as U+0141 gives -1 and is not cut down to 0x41, "A".
template <typename Ch>
int base64Digit(Ch c) {
  const auto u = static_cast<std::make_unsigned_t<Ch>>(c);
  return u < 256 ? kBase64Digits[u] : -1;
}

// Standard Base64 with correct padding into `out` (room for n / 4 * 3 bytes):
// the number of bytes written, or -1 for anything else.
template <typename Ch>
qsizetype decodeBase64To(const Ch* text, qsizetype n, uint8_t* out) {
  // Text without its padding is refused here; empty text passes and decodes to 0 bytes.
  if (n % 4 != 0) return -1;
  qsizetype padding = 0;
  if (n > 0 && text[n - 1] == Ch('=')) ++padding;
  // This also counts the "=" in "ab=c", but that "=" then falls among the symbols decoded below,
  // where it has no digit value and the text is refused.
  if (n > 1 && text[n - 2] == Ch('=')) ++padding;
  uint8_t* const begin = out;
  // Whole groups of four symbols first.
  const qsizetype whole = (n - padding) / 4 * 4;
  for (qsizetype i = 0; i < whole; i += 4) {
    const int a = base64Digit(text[i]), b = base64Digit(text[i + 1]), c = base64Digit(text[i + 2]),
              d = base64Digit(text[i + 3]);
    // Digits are 0 to 63 and -1 has every bit set, so the OR is negative exactly when at least one
    // of the four is invalid.
    if ((a | b | c | d) < 0) return -1;
    // The four symbols are read before their three bytes are written, and the output advances more
    // slowly than the input. This is what lets `out` be the start of the text itself.
    const uint32_t group = uint32_t(a) << 18 | uint32_t(b) << 12 | uint32_t(c) << 6 | uint32_t(d);
    *out++ = static_cast<uint8_t>(group >> 16);
    *out++ = static_cast<uint8_t>(group >> 8);
    *out++ = static_cast<uint8_t>(group);
  }
  // Collects the two or three symbols in front of the padding, six bits each; without padding
  // there is nothing left to collect.
  uint32_t acc = 0;
  for (qsizetype i = whole; i < n - padding; ++i) {
    const int v = base64Digit(text[i]);
    if (v < 0) return -1;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    if (i % 4 == 3) {
      *out++ = static_cast<uint8_t>((acc >> 16) & 0xFF);
      *out++ = static_cast<uint8_t>((acc >> 8) & 0xFF);
      *out++ = static_cast<uint8_t>(acc & 0xFF);
      acc = 0;
    }
  }
  // "TWE=" collects 0x13584, which gives 4D and 61. "TWF=" would give the same two bytes but has a
  // leftover bit set, so it is refused: each byte sequence has just one accepted spelling.
  if (padding == 1) {
    // Three symbols carry 18 bits: two bytes and two zero bits.
    if (acc & 0x3) return -1;
    *out++ = static_cast<uint8_t>((acc >> 10) & 0xFF);
    *out++ = static_cast<uint8_t>((acc >> 2) & 0xFF);
  } else if (padding == 2) {
    // Two symbols carry 12 bits: one byte and four zero bits.
    if (acc & 0xF) return -1;
    *out++ = static_cast<uint8_t>((acc >> 4) & 0xFF);
  }
  return out - begin;
}

}  // namespace

std::optional<QByteArray> ByteUtils::tryDecodeBase64(QStringView text) {
  // Room for the text as if it had no padding; the truncate below cuts it to the real count, for
  // "TQ==" from 3 to 1. Text shorter than one group gets no room, but is refused or empty before a
  // write.
  QByteArray out(text.size() / 4 * 3, Qt::Uninitialized);
  const qsizetype n = decodeBase64To(text.utf16(), text.size(), reinterpret_cast<uint8_t*>(out.data()));
  if (n < 0) return std::nullopt;
  out.truncate(n);
  return out;
}

// On -1 the groups before the bad one have already been written, so a text decoded over itself is
// no longer intact.
qsizetype ByteUtils::decodeBase64Into(QByteArrayView text, uint8_t* out) {
  return decodeBase64To(reinterpret_cast<const unsigned char*>(text.data()), text.size(), out);
}

QByteArray ByteUtils::decodeBase64(QStringView text) {
  auto out = tryDecodeBase64(text);
  if (!out) throw FormatException("Invalid Base64 data.");
  return *std::move(out);
}

std::optional<QByteArray> ByteUtils::tryDecodeHex(QStringView text) {
  if (text.size() % 2 != 0) return std::nullopt;
  QByteArray out;
  out.reserve(text.size() / 2);
  for (qsizetype i = 0; i < text.size(); i += 2) {
    const int hi = hexValue(text[i]);
    const int lo = hexValue(text[i + 1]);
    // One bad digit discards the bytes decoded so far; a partial result is not returned. The even
    // length checked above keeps text[i + 1] in range.
    if (hi < 0 || lo < 0) return std::nullopt;
    out.append(static_cast<char>((hi << 4) | lo));
  }
  return out;
}

QByteArray ByteUtils::decodeHex(QStringView text) {
  auto out = tryDecodeHex(text);
  if (!out) throw FormatException("Invalid hexadecimal data.");
  return *std::move(out);
}

QString ByteUtils::encodeHex(QByteArrayView bytes) {
  return QString::fromLatin1(bytes.toByteArray().toHex());
}

bool ByteUtils::isValidUtf8(QByteArrayView bytes) {
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  const qsizetype n = bytes.size();
  qsizetype i = 0;
  while (i < n) {
    // Runs of ASCII, 32 and then eight bytes at a time.
    while (n - i >= 32) {
      uint64_t w[4];
      // memcpy reads the words at any alignment; a cast pointer would require p + i to be aligned.
      std::memcpy(w, p + i, sizeof w);
      // A byte outside ASCII has its top bit set, so one test covers all 32 bytes. On a hit, i
      // stays put and the smaller steps below find the byte.
      if ((w[0] | w[1] | w[2] | w[3]) & 0x8080808080808080ULL) break;
      i += 32;
    }
    while (n - i >= 8) {
      uint64_t word;
      std::memcpy(&word, p + i, sizeof word);
      if (word & 0x8080808080808080ULL) break;
      i += 8;
    }
    // The fast loops can end exactly at n, where p[i] would lie past the data.
    if (i >= n) break;
    const uint8_t c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    int len;
    uint32_t cp;
    // The lead byte gives the length and the top bits of the code point, and each continuation
    // byte adds six more: E2 82 AC gives 2, then 0x82, then 0x20AC.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;  // continuation byte, overlong lead (C0, C1) or beyond F4
    }
    // A character cut off by the end of the data is invalid, and this test must come before its
    // continuation bytes are read.
    if (n - i < len) return false;
    for (int k = 1; k < len; ++k) {
      const uint8_t cc = p[i + k];
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // E0 80 80 would be U+0000 in three bytes. Two-byte forms need no test here, as leads C0 and
    // C1 are refused above.
    if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000)) return false;  // overlong
    if (cp >= 0xD800 && cp <= 0xDFFF) return false;                              // surrogate
    // Lead F4 still reaches too far: F4 90 80 80 is 0x110000.
    if (cp > 0x10FFFF) return false;
    i += len;
  }
  return true;
}

// QString::fromUtf8 drops a leading byte-order mark; keep every leading U+FEFF
// so that decoding loses nothing (the rest begins with none, so fromUtf8
// drops nothing of it).
qsizetype ByteUtils::wholeUtf8Prefix(QByteArrayView bytes) {
  // Without this, lead would start at -1.
  if (bytes.isEmpty()) return 0;
  // The start of the last character (at most three continuation bytes
  // before it), and whether all of it is there.
  qsizetype lead = bytes.size() - 1;
  for (int back = 0; back < 3 && lead > 0 && (uint8_t(bytes[lead]) & 0xC0) == 0x80; ++back) --lead;
  const uint8_t b = uint8_t(bytes[lead]);
  // The lead byte tells how many bytes the character needs. For 41 E2 82, lead is 1 and 3 bytes
  // are needed but 2 are there, so the result is 1. A stray continuation byte counts as one whole
  // character and stays in the prefix: this finds cuts, it does not validate.
  const qsizetype need = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
  return lead + need > bytes.size() ? lead : bytes.size();
}

QString ByteUtils::fromUtf8Exact(QByteArrayView bytes) {
  constexpr QByteArrayView mark("\xEF\xBB\xBF");
  qsizetype marks = 0;
  while (bytes.sliced(marks * mark.size()).startsWith(mark)) ++marks;
  if (marks == 0) return QString::fromUtf8(bytes);
  // EF BB BF 41 has one mark: "A" is decoded alone and U+FEFF is put back in front, giving two
  // characters.
  QString text = QString::fromUtf8(bytes.sliced(marks * mark.size()));
  text.prepend(QString(marks, QChar(0xFEFF)));
  return text;
}

std::optional<QString> ByteUtils::tryDecodeUtf8(QByteArrayView bytes) {
  if (!isValidUtf8(bytes)) return std::nullopt;
  return fromUtf8Exact(bytes);
}

QString ByteUtils::decodeUtf8(QByteArrayView bytes) {
  // Must come before the conversion, which would quietly replace bad sequences with U+FFFD.
  if (!isValidUtf8(bytes)) throw FormatException("Invalid UTF-8 data.");
  return fromUtf8Exact(bytes);
}

// Copies into memory that Botan wipes when it is released; the source bytes stay as they are and
// remain the caller's to clear.
Botan::secure_vector<uint8_t> ByteUtils::toSecure(QByteArrayView bytes) {
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  return Botan::secure_vector<uint8_t>(p, p + bytes.size());
}

// The copy is an ordinary array, which is not wiped when released, so secrets should stay in it no
// longer than needed.
QByteArray ByteUtils::fromSecure(const Botan::secure_vector<uint8_t>& bytes) {
  return QByteArray(reinterpret_cast<const char*>(bytes.data()),
                    static_cast<qsizetype>(bytes.size()));
}

}  // namespace kdbx
