#pragma once

// Little-endian byte cursor and appender used by every binary structure of the
// KDBX format, plus small byte utilities and strict text decoders.

#include <cstdint>
#include <functional>
#include <optional>

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringView>

#include <botan/secmem.h>

namespace kdbx {

// Called with the number of bytes a value is about to occupy, before the bytes
// are appended (used to emit a length prefix).
using LengthWriter = std::function<void(qsizetype)>;

// A forward cursor over a byte array. Reads past the end throw RangeError and
// leave the position unchanged. Views returned by readBytes/readRemaining point
// into the data held by the reader (an implicitly shared QByteArray): they stay
// valid while this reader, or the array it was built from, lives. Copy what you
// keep (QByteArrayView::toByteArray()).
class ReaderHelper {
 public:
  explicit ReaderHelper(QByteArray data);

  const QByteArray& data() const { return _data; }
  qsizetype pos() const { return _pos; }
  qsizetype remainingLength() const { return _data.size() - _pos; }

  uint8_t readUint8();
  uint16_t readUint16();
  uint32_t readUint32();
  int32_t readInt32();
  uint64_t readUint64();
  int64_t readInt64();
  QByteArrayView readBytes(qsizetype count);
  QByteArrayView readRemaining();
  // The next `count` bytes decoded as strict UTF-8 (FormatException on bad input).
  QString readString(qsizetype count);

  // The value of the first four / eight bytes of `bytes` (RangeError when shorter).
  static uint32_t singleUint32(QByteArrayView bytes);
  static uint64_t singleUint64(QByteArrayView bytes);

 private:
  const char* advance(qsizetype count);

  QByteArray _data;
  qsizetype _pos = 0;
};

// Appends little-endian values to a byte builder: the caller's (which must
// outlive the writer) or one of its own. Values wider than the field are cut to
// the field's low bits.
class WriterHelper {
 public:
  WriterHelper();
  explicit WriterHelper(QByteArray& builder);
  WriterHelper(const WriterHelper&) = delete;
  WriterHelper& operator=(const WriterHelper&) = delete;

  void writeUint8(uint64_t value, const LengthWriter& lengthWriter = {});
  void writeUint16(uint64_t value);
  void writeUint32(uint64_t value, const LengthWriter& lengthWriter = {});
  void writeUint64(uint64_t value, const LengthWriter& lengthWriter = {});
  void writeBytes(QByteArrayView bytes, const LengthWriter& lengthWriter = {});
  // Appends the UTF-8 bytes of `text`; returns their count.
  qsizetype writeString(const QString& text, const LengthWriter& lengthWriter);

  // The bytes written so far (the builder).
  const QByteArray& output() const { return *_builder; }
  qsizetype length() const { return _builder->size(); }
  // Moves the bytes out of the builder, leaving it empty.
  QByteArray takeBytes();

  static QByteArray singleUint32Bytes(uint64_t value);

 private:
  QByteArray _own;
  QByteArray* _builder;
};

class ByteUtils {
 public:
  // Same length and same bytes. Not constant-time: use constantTimeEq for MACs,
  // hashes and anything derived from a secret.
  static bool eq(QByteArrayView a, QByteArrayView b);
  // Same length and same bytes, comparing the bytes in constant time.
  static bool constantTimeEq(QByteArrayView a, QByteArrayView b);
  static bool constantTimeEq(const Botan::secure_vector<uint8_t>& a,
                             const Botan::secure_vector<uint8_t>& b);

  // "0x" and the lower-case hex digits, at least two ("0x0a", "0x9aa2d903").
  static QString toHex(uint64_t value);
  // toHex of every byte joined by one blank; "(null)" for no array.
  static QString toHexList(std::optional<QByteArrayView> bytes);

  // n bytes from the process-wide cryptographically secure random source.
  static QByteArray randomBytes(qsizetype count);
  static Botan::secure_vector<uint8_t> randomSecureBytes(qsizetype count);

  // Standard Base64 (RFC 4648 alphabet, with padding).
  static QString encodeBase64(QByteArrayView bytes);
  // The same into `out`, which has room for base64Length(bytes.size()) bytes
  // and does not overlap the bytes; returns that length.
  static qsizetype encodeBase64Into(QByteArrayView bytes, char* out);
  static constexpr qsizetype base64Length(qsizetype size) { return (size + 2) / 3 * 4; }
  // The Base64 of the `size` bytes at `data`, written over them: the buffer
  // has room for base64Length(size) bytes. Returns that length.
  static qsizetype encodeBase64InPlace(char* data, qsizetype size);

  // Strict decoders. The plain forms throw FormatException; the try forms
  // return none on bad input.
  // Base64: standard alphabet with correct padding; any other character
  // (including whitespace) is an error.
  static QByteArray decodeBase64(QStringView text);
  static std::optional<QByteArray> tryDecodeBase64(QStringView text);
  // The same decoding of single-byte text straight into `out`, which has room
  // for text.size() / 4 * 3 bytes: the number of bytes, or -1 when the text is
  // no valid Base64. `out` may be the text's own first byte (the bytes are
  // then written over it).
  static qsizetype decodeBase64Into(QByteArrayView text, uint8_t* out);
  // Hex: an even number of [0-9a-fA-F] characters.
  static QByteArray decodeHex(QStringView text);
  static std::optional<QByteArray> tryDecodeHex(QStringView text);
  // Lower-case hex digits without prefix or separators.
  static QString encodeHex(QByteArrayView bytes);
  // UTF-8: rejects truncated and overlong sequences, surrogates and code points
  // above U+10FFFF. A leading byte-order mark is kept as U+FEFF.
  static bool isValidUtf8(QByteArrayView bytes);
  static QString decodeUtf8(QByteArrayView bytes);
  static std::optional<QString> tryDecodeUtf8(QByteArrayView bytes);
  // UTF-8 without validation (a bad sequence gives U+FFFD), every character
  // kept: a leading U+FEFF is text here, not a byte-order mark.
  static QString fromUtf8Exact(QByteArrayView bytes);
  // The length of the longest start of `bytes` that holds whole characters
  // only: where UTF-8 cut short ends, so that no character is split.
  static qsizetype wholeUtf8Prefix(QByteArrayView bytes);

  // Conversions between Qt byte arrays and secure vectors.
  static Botan::secure_vector<uint8_t> toSecure(QByteArrayView bytes);
  static QByteArray fromSecure(const Botan::secure_vector<uint8_t>& bytes);
  static QByteArrayView view(const Botan::secure_vector<uint8_t>& bytes) {
    return QByteArrayView(reinterpret_cast<const char*>(bytes.data()),
                          static_cast<qsizetype>(bytes.size()));
  }
};

}  // namespace kdbx
