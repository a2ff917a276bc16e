#pragma once

// The unencrypted outer header of a KDBX file (and, for 4.x, the inner header
// it owns): parsing, typed accessors, validation and writing, seed renewal,
// the default 4.0 header and the upgrade from 3.x.

#include <compare>
#include <cstdint>
#include <map>
#include <optional>

#include <QByteArray>
#include <QHashFunctions>
#include <QString>

#include "kdbx/crypto/cipher.h"
#include "kdbx/kdbx_inner_header.h"
#include "kdbx/kdbx_var_dictionary.h"

namespace kdbx {

class ReaderHelper;
class WriterHelper;

struct KdbxVersion {
  int major = 0;
  int minor = 0;

  constexpr KdbxVersion() = default;
  constexpr KdbxVersion(int majorVersion, int minorVersion)
      : major(majorVersion), minor(minorVersion) {}

  static const KdbxVersion V3;  // 3.0
  static const KdbxVersion V4;  // 4.0

  // "4.0"
  QString toString() const;

  friend constexpr bool operator==(const KdbxVersion&, const KdbxVersion&) = default;
  friend constexpr std::strong_ordering operator<=>(const KdbxVersion& a, const KdbxVersion& b) {
    if (auto c = a.major <=> b.major; c != 0) return c;
    return a.minor <=> b.minor;
  }
};

inline size_t qHash(const KdbxVersion& v, size_t seed = 0) noexcept {
  return qHashMulti(seed, v.major, v.minor);
}

// On-disk ids are the positions.
enum class HeaderFields : uint8_t {
  EndOfHeader = 0,
  Comment = 1,
  CipherID = 2,
  CompressionFlags = 3,
  MasterSeed = 4,
  TransformSeed = 5,
  TransformRounds = 6,
  EncryptionIV = 7,
  ProtectedStreamKey = 8,
  StreamStartBytes = 9,
  InnerRandomStreamID = 10,
  KdfParameters = 11,
  PublicCustomData = 12,
};

// "HeaderFields.MasterSeed" ...
QString toString(HeaderFields field);

struct HeaderField {
  HeaderFields field;
  // Absent when the stored length was 0.
  std::optional<QByteArray> bytes;
};

enum class Compression : uint32_t {
  none = 0,
  gzip = 1,
};

// "Compression.gzip" ...
QString toString(Compression compression);

// Inner random stream ids, by position.
enum class ProtectedValueEncryption {
  plainText = 0,
  arc4variant = 1,
  salsa20 = 2,
  chaCha20 = 3,
};

// "ProtectedValueEncryption.chaCha20" ...
QString toString(ProtectedValueEncryption encryption);

class ByteSink;

// Where an inner header is read from piece by piece (the payload of a 4.x
// file, as it is inflated).
class InnerHeaderSource {
 public:
  virtual ~InnerHeaderSource() = default;
  // The next `size` bytes into `out`; RangeError when the payload ends first.
  virtual void read(char* out, qsizetype size) = 0;
  // The next `size` bytes as a buffer of their own (a field's value);
  // RangeError when the payload ends first.
  virtual QByteArray readValue(qsizetype size) = 0;
  // The most attachments the payload can hold (one per byte of it, as it is
  // stored: each one that a program writes costs at least that).
  virtual qsizetype mostBinaries() const = 0;
  // The most bytes the rest of the payload can give (a field claiming more is
  // a damaged file).
  virtual qsizetype mostValueBytes() const = 0;
};

class KdbxHeader {
 public:
  static constexpr uint32_t signature1 = 0x9AA2D903;
  static constexpr uint32_t signature2 = 0xB54BFB67;

  KdbxHeader(uint32_t sig1, uint32_t sig2, KdbxVersion version,
             std::map<HeaderFields, HeaderField> fields,
             std::map<InnerHeaderFields, InnerHeaderField> innerFields = {},
             std::optional<qsizetype> headerLength = std::nullopt);

  // Parses the header at the reader's position (the start of the file) and
  // leaves the reader behind the end marker. Wrong signature: UnsupportedError
  // "Unsupported file structure. 0x.., 0x.."; field id above 12: RangeError;
  // truncated input: RangeError; a header longer than kMostHeaderBytes:
  // KdbxCorruptedFileException, raised at the first field that passes it.
  static KdbxHeader read(ReaderHelper& reader);
  // What a real outer header may take: its fixed fields take a few hundred
  // bytes, the key derivation parameters and public custom data a few more.
  static constexpr qsizetype kMostHeaderBytes = qsizetype(1) << 20;
  // The most key derivation parameters a file may list: Argon2 has eight.
  static constexpr qsizetype kMostKdfParameters = 64;
  // The default header of a new 4.0 database (AES, gzip, Argon2d defaults,
  // inner stream ChaCha20); seeds, IV and stream key come with generateSalts.
  static KdbxHeader createV4();
  // The default Argon2d parameters, with a new random salt: "$UUID", "S",
  // "P" = 1, "I" = 2, "M" = 1 MiB, "V" = 0x13.
  static VarDictionary createKdfDefaultParameters();

  // Validates and appends the header (KdbxUnsupportedException "Unsupported
  // version: N" for a major below 3; KdbxCorruptedFileException "Missing header
  // HeaderFields.X" for an absent required field).
  void write(WriterHelper& writer);
  // Renews the master seed, IV, KDF salt and stream keys.
  void generateSalts();
  // Converts the header to 4.0 (ArgumentError "Can only upgrade to 4").
  void upgrade(int majorVersion);

  // Inner header (4.x).
  // A field claiming more bytes than the reader has left, or (with
  // `mostBinaries` set) more attachments than that: KdbxCorruptedFileException
  // in words.
  static InnerHeader readInnerHeaderFields(ReaderHelper& reader, KdbxVersion version, qsizetype mostBinaries = -1);
  // The same from a payload read piece by piece, each field's value into a
  // buffer of its own.
  static InnerHeader readInnerHeaderFields(InnerHeaderSource& source, KdbxVersion version);
  void writeInnerHeader(WriterHelper& writer);
  // The same bytes handed to `sink` piece by piece: a field's value goes
  // through as it is, without a copy.
  void writeInnerHeader(ByteSink& sink);
  // What writeInnerHeader writes, checked (the required fields) and taken
  // apart from the header: its values are shared, never changed, so that
  // another thread may write them (the static writeInnerHeader) while this
  // header changes.
  InnerHeader innerHeaderToWrite();
  static void writeInnerHeader(ByteSink& sink, KdbxVersion version, const InnerHeader& innerHeader);

  uint32_t sig1() const { return _sig1; }
  uint32_t sig2() const { return _sig2; }
  KdbxVersion version() const { return _version; }
  const std::map<HeaderFields, HeaderField>& fields() const { return _fields; }
  InnerHeader& innerHeader() { return _innerHeader; }
  const InnerHeader& innerHeader() const { return _innerHeader; }
  // For a header read from a file: the byte count up to and including the end
  // marker's value.
  std::optional<qsizetype> headerLength() const { return _headerLength; }

  // The value of a field, or none when absent or empty.
  std::optional<QByteArray> fieldBytes(HeaderFields field) const;
  std::optional<QByteArray> innerFieldBytes(InnerHeaderFields field) const;
  // The value of a field; KdbxCorruptedFileException "Missing header <member>"
  // ("Missing inner header <member>") when absent or empty.
  QByteArray requireField(HeaderFields field) const;
  QByteArray requireInnerField(InnerHeaderFields field) const;
  void setHeaderField(HeaderFields field, QByteArray bytes);
  void setInnerHeaderField(InnerHeaderFields field, QByteArray bytes);

  // Typed accessors. An absent field throws KdbxCorruptedFileException
  // "Missing header <member>".
  // The content cipher; none for an unknown CipherID in a 4.x header. In a 3.x
  // header an unknown CipherID throws KdbxUnsupportedException. A missing
  // CipherID throws KdbxCorruptedFileException "Invalid cipher. null".
  std::optional<Cipher> cipher() const;
  // KdbxUnsupportedException "invalid compression N" for an unknown id.
  Compression compression() const;
  VarDictionary readKdfParameters() const;
  void writeKdfParameters(const VarDictionary& parameters);
  // The inner (4.x) or outer (3.x) InnerRandomStreamID; RangeError above 3.
  ProtectedValueEncryption innerRandomStreamEncryption() const;
  // The inner InnerRandomStreamKey (4.x) or the outer ProtectedStreamKey (3.x).
  QByteArray protectedStreamKey() const;
  int64_t v3KdfTransformRounds() const;

  // "KdbxHeader{sig1: 2594363651, sig2: 3041655655, version: 4.0}"
  QString toString() const;

 private:
  uint32_t _sig1;
  uint32_t _sig2;
  KdbxVersion _version;
  std::map<HeaderFields, HeaderField> _fields;
  InnerHeader _innerHeader;
  std::optional<qsizetype> _headerLength;
};

}  // namespace kdbx
