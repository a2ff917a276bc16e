/*
 * Reads, holds and writes the two headers of a KDBX file: the outer one with signatures, version
 * and numbered fields, and the inner one with the stream cipher, its key and the attachments.
 * Reading runs through readFields, which takes id, length and value until the end marker and lets
 * addField pass them to a map or list. Values are kept as raw bytes, and accessors such as cipher
 * and compression decode them on request. A header from createV4 has no seeds yet, so
 * generateSalts must run before write and writeInnerHeader, which refuse a header with a required
 * field missing. The version decides the width of lengths and which header holds the stream key.
 */
#include "kdbx/kdbx_header.h"

#include <type_traits>
#include <vector>

#include "base/logging.h"
#include "kdbx/crypto/kdf_type.h"
#include "kdbx/kdbx_exceptions.h"
#include "kdbx/utils/byte_sink.h"
#include "kdbx/utils/byte_utils.h"

namespace kdbx {

namespace {

const zentrel::Logger& logger() {
  static const zentrel::Logger instance("kdbx.header");
  return instance;
}

// Bounds both the ids accepted on reading and the loop in write: a field with a higher id would be
// refused in the first case and left out in the second. The name table in toString(HeaderFields)
// ends at the same id.
constexpr int kMaxHeaderFieldId = 12;
// The same double role for the inner header, in readInnerHeaderFields and writeInnerHeader.
constexpr int kMaxInnerFieldId = 3;
// Shared by createKdfDefaultParameters and generateSalts, so that the new salt replaces the
// default one instead of standing beside it under another key.
const QString kSaltKey = QStringLiteral("S");

// Hands a field read to `add` (member, bytes or none); false for the end
// marker (id 0), whose value is dropped.
template <typename Id, typename Add>
bool addField(const Add& add, uint8_t id, uint32_t length, int maxId, QByteArray value) {
  if (id == 0) {
    if (logger().isLoggable(zentrel::LogLevel::FINEST)) logger().finest(QStringLiteral("EndOfHeader ") + toString(Id{0}));
    return false;
  }
  // The check stands before the cast, so an unknown id does not become an enum value.
  if (id > maxId) {
    throw RangeError(QStringLiteral("Header field id %1 is not in the range 0..%2.")
                         .arg(id)
                         .arg(maxId));
  }
  const Id member = static_cast<Id>(id);
  // Formatted only when it is written: an inner header may hold millions of fields.
  if (logger().isLoggable(zentrel::LogLevel::FINEST)) {
    logger().finest(QStringLiteral("Reading header %1 (%2) (size: %3)}")
                        .arg(toString(member))
                        .arg(id)
                        .arg(length));
  }
  // A field of length 0 is kept, but without bytes. fieldBytes then answers as if it were absent,
  // and requireField reports it as missing.
  add(member, length == 0 ? std::nullopt : std::optional<QByteArray>(std::move(value)));
  return true;
}

// What an inner header field may claim: a length the rest of the payload
// can hold, and (counting attachments in `binaries`) no more attachments
// than `mostBinaries` (none when negative).
KdbxCorruptedFileException claimPastTheEnd(uint32_t length) {
  return KdbxCorruptedFileException(
      QStringLiteral("a field of its inner header claims %1 bytes, more than the rest of the file holds").arg(length));
}

// Runs after the length is read and before the value is, so a false length is refused before
// memory is set aside for it.
void checkInnerField(uint8_t id, uint32_t length, qsizetype restBytes, qsizetype mostBinaries, qsizetype& binaries) {
  // The counter goes up just for attachments, and just when there is a limit. With mostBinaries 2
  // the third attachment raises it to 3 and is refused.
  if (id == static_cast<uint8_t>(InnerHeaderFields::Binary) && mostBinaries >= 0 && ++binaries > mostBinaries) {
    throw KdbxCorruptedFileException(
        QStringLiteral("its inner header lists more attachments than a file of its size can hold"));
  }
  if (qsizetype(length) > restBytes) throw claimPastTheEnd(length);
}

// Reads fields until the end marker. Field lengths are 32-bit from 4.0 on,
// 16-bit before.
template <typename Id, typename Add>
void readFields(ReaderHelper& reader, KdbxVersion version, int maxId, const Add& add, qsizetype mostBinaries = -1) {
  qsizetype binaries = 0;
  while (true) {
    const uint8_t id = reader.readUint8();
    const uint32_t length = version >= KdbxVersion::V4 ? reader.readUint32() : reader.readUint16();
    // One template serves both headers. An inner field is measured against what is left of the
    // payload; an outer one against a fixed limit for the whole header, counted from the reader's
    // position.
    if constexpr (std::is_same_v<Id, InnerHeaderFields>) {
      checkInnerField(id, length, reader.remainingLength(), mostBinaries, binaries);
    } else if (reader.pos() + qsizetype(length) > KdbxHeader::kMostHeaderBytes) {
      // Thousands of comments, millions of parameters: no program writes
      // such a header.
      throw KdbxCorruptedFileException(QStringLiteral("its header is larger than the header of a database can be"));
    }
    // The value is read even for the end marker, which moves the reader past it: KdbxHeader::read
    // takes the position after this loop as the header's length. The view is copied into an array
    // of its own for real fields alone.
    const QByteArrayView value = reader.readBytes(static_cast<qsizetype>(length));
    if (!addField<Id>(add, id, length, maxId, id == 0 ? QByteArray() : value.toByteArray())) break;
  }
}

// The same for a payload read piece by piece. A field whose length is more
// than the rest of the payload can hold, or more attachments than the
// payload has bytes, make a damaged file, refused as soon as they are met.
template <typename Id, typename Add>
void readFields(InnerHeaderSource& source, KdbxVersion version, int maxId, const Add& add) {
  // Asked once, before the first field, so the limit stays the same for the whole header.
  const qsizetype mostBinaries = source.mostBinaries();
  qsizetype binaries = 0;
  while (true) {
    // Room for the id and the longest length: one byte and four.
    char head[5];
    source.read(head, 1);
    const uint8_t id = static_cast<uint8_t>(head[0]);
    const qsizetype lengthSize = version >= KdbxVersion::V4 ? 4 : 2;
    source.read(head + 1, lengthSize);
    // Lengths are little-endian. For 16 bits the bytes 0x20 0x01 give 32 + 256 = 288. The casts to
    // uint8_t keep a byte of 0x80 or more from turning negative where char is signed.
    const uint32_t length = lengthSize == 4 ? ReaderHelper::singleUint32(QByteArrayView(head + 1, 4))
                                            : uint32_t(uint8_t(head[1])) | uint32_t(uint8_t(head[2])) << 8;
    checkInnerField(id, length, source.mostValueBytes(), mostBinaries, binaries);
    QByteArray value;
    // The check above goes by what the payload may still hold at most, so the data can still run
    // out while the value is read.
    try {
      value = source.readValue(static_cast<qsizetype>(length));
    } catch (const RangeError&) {
      // The payload ended inside the value: the same words as a claim
      // refused up front.
      throw claimPastTheEnd(length);
    }
    if (!addField<Id>(add, id, length, maxId, std::move(value))) break;
  }
}

// The widths have to match those readFields expects for the same version, or each following field
// would be read from the wrong place.
void writeFieldSize(WriterHelper& writer, KdbxVersion version, qsizetype size) {
  if (version >= KdbxVersion::V4) {
    writer.writeUint32(static_cast<uint64_t>(size));
  } else {
    writer.writeUint16(static_cast<uint64_t>(size));
  }
}

// No bytes and empty bytes are written alike, with length 0, and both come back as no bytes. The
// end marker thus takes five zero bytes from 4.0 on and three before.
void writeRaw(WriterHelper& writer, KdbxVersion version, uint8_t id,
              const std::optional<QByteArray>& bytes) {
  writer.writeUint8(id);
  const qsizetype size = bytes ? bytes->size() : 0;
  writeFieldSize(writer, version, size);
  if (bytes) writer.writeBytes(*bytes);
}

// The same into a sink: the id and the length, then the value as it is.
void writeRawTo(ByteSink& sink, KdbxVersion version, uint8_t id, const std::optional<QByteArray>& bytes) {
  // Just the id and the length are gathered here; the value goes to the sink directly, so a large
  // attachment is not copied into this buffer.
  QByteArray head;
  WriterHelper writer(head);
  writer.writeUint8(id);
  writeFieldSize(writer, version, bytes ? bytes->size() : 0);
  sink.write(head);
  if (bytes && !bytes->isEmpty()) sink.write(*bytes);
}

// The major version a field is limited to, or 0 when it is allowed in any.
int restrictedToMajor(HeaderFields field) {
  // Used for a warning in write, not to drop a field.
  switch (field) {
    case HeaderFields::TransformSeed:
    case HeaderFields::TransformRounds:
    case HeaderFields::ProtectedStreamKey:
    case HeaderFields::StreamStartBytes:
    case HeaderFields::InnerRandomStreamID:
      return 3;
    case HeaderFields::KdfParameters:
    case HeaderFields::PublicCustomData:
      return 4;
    default:
      return 0;
  }
}

// A missing field among these makes write refuse the header. Major version 3 needs eight fields, a
// later one five. Anything above 3 is held to the list of version 4.
std::vector<HeaderFields> requiredFields(int major) {
  if (major < 3) {
    throw KdbxUnsupportedException(QStringLiteral("Unsupported version: %1").arg(major));
  }
  std::vector<HeaderFields> fields{HeaderFields::CipherID, HeaderFields::CompressionFlags,
                                   HeaderFields::MasterSeed, HeaderFields::EncryptionIV};
  if (major > 3) {
    fields.push_back(HeaderFields::KdfParameters);
  } else {
    fields.insert(fields.end(), {HeaderFields::TransformSeed, HeaderFields::TransformRounds,
                                 HeaderFields::ProtectedStreamKey, HeaderFields::StreamStartBytes});
  }
  return fields;
}

}  // namespace

// Major comes first here and in the constructor, while the file stores the minor version first.
const KdbxVersion KdbxVersion::V3{3, 0};
const KdbxVersion KdbxVersion::V4{4, 0};

QString KdbxVersion::toString() const { return QStringLiteral("%1.%2").arg(major).arg(minor); }

QString toString(HeaderFields field) {
  // Indexed by the field's id, so the order of the names must follow the enum.
  static const char* const names[] = {
      "EndOfHeader",      "Comment",        "CipherID",           "CompressionFlags",
      "MasterSeed",       "TransformSeed",  "TransformRounds",    "EncryptionIV",
      "ProtectedStreamKey", "StreamStartBytes", "InnerRandomStreamID", "KdfParameters",
      "PublicCustomData"};
  const auto id = static_cast<size_t>(field);
  // Ids outside the table are shown as a number rather than read past its end.
  if (id >= std::size(names)) return QStringLiteral("HeaderFields.%1").arg(id);
  return QStringLiteral("HeaderFields.") + QLatin1String(names[id]);
}

QString toString(Compression compression) {
  return compression == Compression::gzip ? QStringLiteral("Compression.gzip")
                                          : QStringLiteral("Compression.none");
}

QString toString(ProtectedValueEncryption encryption) {
  switch (encryption) {
    case ProtectedValueEncryption::plainText:
      return QStringLiteral("ProtectedValueEncryption.plainText");
    case ProtectedValueEncryption::arc4variant:
      return QStringLiteral("ProtectedValueEncryption.arc4variant");
    case ProtectedValueEncryption::salsa20:
      return QStringLiteral("ProtectedValueEncryption.salsa20");
    case ProtectedValueEncryption::chaCha20:
      return QStringLiteral("ProtectedValueEncryption.chaCha20");
  }
  // Reached when an integer that matches no enumerator was cast to the type.
  return QStringLiteral("ProtectedValueEncryption.%1").arg(static_cast<int>(encryption));
}

// The header length is known just for a header that was read; createV4 passes none.
KdbxHeader::KdbxHeader(uint32_t sig1, uint32_t sig2, KdbxVersion version,
                       std::map<HeaderFields, HeaderField> fields,
                       std::map<InnerHeaderFields, InnerHeaderField> innerFields,
                       std::optional<qsizetype> headerLength)
    : _sig1(sig1),
      _sig2(sig2),
      _version(version),
      _fields(std::move(fields)),
      _innerHeader(std::move(innerFields)),
      _headerLength(headerLength) {}

// Leaves the reader right behind the end marker of the outer header. The inner header starts out
// empty, since it is read separately with readInnerHeaderFields.
KdbxHeader KdbxHeader::read(ReaderHelper& reader) {
  const uint32_t sig1 = reader.readUint32();
  const uint32_t sig2 = reader.readUint32();
  // Tested before the version and the fields, so that a file of another kind is turned down before
  // its bytes are taken for lengths.
  if (sig1 != signature1 || sig2 != signature2) {
    throw UnsupportedError(QStringLiteral("Unsupported file structure. ") + ByteUtils::toHex(sig1) +
                           QStringLiteral(", ") + ByteUtils::toHex(sig2));
  }
  // The bytes 01 00 04 00 give minor 1 and major 4, that is version 4.1. The two reads must stay
  // in this order.
  const uint16_t minor = reader.readUint16();
  const uint16_t major = reader.readUint16();
  const KdbxVersion version(major, minor);
  logger().finer(QStringLiteral("Reading version: ") + version.toString());

  std::map<HeaderFields, HeaderField> fields;
  readFields<HeaderFields>(reader, version, kMaxHeaderFieldId,
                           [&fields](HeaderFields id, std::optional<QByteArray> bytes) {
                             // When an id occurs more than once, the last value wins.
                             fields.insert_or_assign(id, HeaderField{id, std::move(bytes)});
                           });
  return KdbxHeader(sig1, sig2, version, std::move(fields), {}, reader.pos());
}

VarDictionary KdbxHeader::createKdfDefaultParameters() {
  return VarDictionary({
      VarDictionaryItem(QStringLiteral("$UUID"), ValueType::typeBytes,
                        kdfUuidForType(KdfType::Argon2).toBytes()),
      VarDictionaryItem(kSaltKey, ValueType::typeBytes, ByteUtils::randomBytes(32)),
      VarDictionaryItem(QStringLiteral("P"), ValueType::typeUInt32, uint32_t{1}),
      VarDictionaryItem(QStringLiteral("I"), ValueType::typeUInt64, uint64_t{2}),
      VarDictionaryItem(QStringLiteral("M"), ValueType::typeUInt64, uint64_t{1024 * 1024}),
      VarDictionaryItem(QStringLiteral("V"), ValueType::typeUInt32, uint32_t{0x13}),
  });
}

// Sets the choices of a new file: AES, gzip, Argon2 and ChaCha20 for protected values. MasterSeed,
// EncryptionIV and the inner stream key are still missing, so the header cannot be written until
// generateSalts has run.
KdbxHeader KdbxHeader::createV4() {
  std::map<HeaderFields, HeaderField> fields;
  // Stores the field under the same id that the HeaderField itself carries, as setHeaderField
  // does.
  auto put = [&](HeaderFields f, QByteArray bytes) {
    fields.insert_or_assign(f, HeaderField{f, std::move(bytes)});
  };
  put(HeaderFields::CipherID, CryptoConsts::aesUuid().toBytes());
  // Four bytes wide, because compression() decodes the field as a 32-bit number.
  put(HeaderFields::CompressionFlags,
      WriterHelper::singleUint32Bytes(static_cast<uint32_t>(Compression::gzip)));
  put(HeaderFields::KdfParameters, createKdfDefaultParameters().write());
  std::map<InnerHeaderFields, InnerHeaderField> inner;
  inner.insert_or_assign(
      InnerHeaderFields::InnerRandomStreamID,
      InnerHeaderField{InnerHeaderFields::InnerRandomStreamID,
                       WriterHelper::singleUint32Bytes(
                           static_cast<uint32_t>(ProtectedValueEncryption::chaCha20))});
  return KdbxHeader(signature1, signature2, KdbxVersion::V4, std::move(fields), std::move(inner));
}

void KdbxHeader::write(WriterHelper& writer) {
  // All required fields are checked before the first byte goes out, so a refused header leaves the
  // writer untouched.
  for (HeaderFields required : requiredFields(_version.major)) {
    if (!fieldBytes(required)) {
      throw KdbxCorruptedFileException(QStringLiteral("Missing header ") + kdbx::toString(required));
    }
  }
  writer.writeUint32(signature1);
  writer.writeUint32(signature2);
  writer.writeUint16(static_cast<uint64_t>(_version.minor));
  writer.writeUint16(static_cast<uint64_t>(_version.major));
  // Fields go out in ascending order of their ids, whatever order they were read or set in. The
  // end marker, id 0, is left to the last line.
  for (int id = 1; id <= kMaxHeaderFieldId; ++id) {
    const auto member = static_cast<HeaderFields>(id);
    auto it = _fields.find(member);
    if (it == _fields.end()) continue;
    const int restricted = restrictedToMajor(member);
    // A field of another major version is reported and still written, so a reader of the result
    // will meet it.
    if (restricted != 0 && restricted != _version.major) {
      logger().warning(QStringLiteral("Did not expect header field ") + kdbx::toString(member) +
                       QStringLiteral(" in ") + _version.toString());
    }
    const qsizetype size = it->second.bytes ? it->second.bytes->size() : 0;
    logger().finer(QStringLiteral("Writing header %1 (%2)").arg(kdbx::toString(member)).arg(size));
    writeRaw(writer, _version, static_cast<uint8_t>(id), it->second.bytes);
  }
  // Recorded so that the map matches what was written, which is why write is not const. The loop
  // starts at 1, so a second write does not put this marker out twice.
  _fields.insert_or_assign(HeaderFields::EndOfHeader,
                           HeaderField{HeaderFields::EndOfHeader, std::nullopt});
  writeRaw(writer, _version, 0, std::nullopt);
}

// Draws fresh seeds, keys and IV for the next write. Anything derived from the old values has to
// be derived again afterwards, and the outer and inner header written must both come from after
// this call.
void KdbxHeader::generateSalts() {
  // An unsupported version is refused before a field is changed.
  if (_version.major != 3 && _version.major != 4) {
    throw KdbxUnsupportedException(QStringLiteral("Unsupported version ") + _version.toString());
  }
  setHeaderField(HeaderFields::MasterSeed, ByteUtils::randomBytes(32));
  // Removed for both versions: after an upgrade from 3 to 4 this clears the version 3 fields that
  // upgrade leaves in place. What the current version needs is set again below.
  for (HeaderFields f : {HeaderFields::TransformSeed, HeaderFields::StreamStartBytes,
                         HeaderFields::ProtectedStreamKey, HeaderFields::EncryptionIV}) {
    _fields.erase(f);
  }
  qsizetype ivLength = 16;
  if (_version.major == 3) {
    setHeaderField(HeaderFields::TransformSeed, ByteUtils::randomBytes(32));
    setHeaderField(HeaderFields::StreamStartBytes, ByteUtils::randomBytes(32));
    setHeaderField(HeaderFields::ProtectedStreamKey, ByteUtils::randomBytes(32));
  } else {
    setInnerHeaderField(InnerHeaderFields::InnerRandomStreamKey, ByteUtils::randomBytes(64));
    // The parameters are read, changed and written back, so the chosen function and its costs
    // survive and the salt alone is new.
    VarDictionary kdf = readKdfParameters();
    kdf.set(ValueType::typeBytes, kSaltKey, ByteUtils::randomBytes(32));
    writeKdfParameters(kdf);
    // ChaCha20 takes a 12-byte nonce, the other cases keep 16. From 4.0 on cipher() gives nothing
    // for a cipher it does not know; that compares unequal here and leaves the length at 16.
    if (cipher() == Cipher::chaCha20) ivLength = 12;
  }
  setHeaderField(HeaderFields::EncryptionIV, ByteUtils::randomBytes(ivLength));
}

// Changes the version, the key derivation and the inner stream, but draws no seeds. Call
// generateSalts next: it supplies the inner stream key that innerHeaderToWrite demands and clears
// TransformSeed, StreamStartBytes and ProtectedStreamKey.
void KdbxHeader::upgrade(int majorVersion) {
  if (majorVersion != 4) throw ArgumentError("Can only upgrade to 4");
  logger().info(QStringLiteral("Upgrading header to %1").arg(majorVersion));
  _version = KdbxVersion::V4;
  // Parameters already there are kept, so defaults do not replace costs that were chosen before.
  if (!fieldBytes(HeaderFields::KdfParameters)) {
    logger().fine(QStringLiteral("Creating kdf parameters."));
    writeKdfParameters(createKdfDefaultParameters());
  }
  _fields.erase(HeaderFields::TransformRounds);
  _fields.erase(HeaderFields::InnerRandomStreamID);
  // The stream's id moves from the outer header to the inner one, where
  // innerRandomStreamEncryption looks for it from 4.0 on.
  setInnerHeaderField(InnerHeaderFields::InnerRandomStreamID,
                      WriterHelper::singleUint32Bytes(
                          static_cast<uint32_t>(ProtectedValueEncryption::chaCha20)));
}

namespace {

// Puts the fields read into an inner header as InnerHeader::fromFields
// does, as they are read.
struct InnerHeaderFiller {
  // Refers to the caller's header, which must outlive the filler. Being a reference, it can be
  // filled even though operator() is const.
  InnerHeader& header;
  void operator()(InnerHeaderFields id, std::optional<QByteArray> bytes) const {
    // Attachments share one id, so they go to a list that keeps all of them in file order. In the
    // map each would replace the one before it, as happens with a repeated field of another kind.
    if (id == InnerHeaderFields::Binary) {
      header.binaries.push_back(InnerHeaderField{id, std::move(bytes)});
    } else {
      header.innerFields.insert_or_assign(id, InnerHeaderField{id, std::move(bytes)});
    }
  }
};

}  // namespace

// A negative mostBinaries sets no limit on attachments. The version has to be that of the outer
// header, since the inner one carries none and the width of its lengths depends on it.
InnerHeader KdbxHeader::readInnerHeaderFields(ReaderHelper& reader, KdbxVersion version, qsizetype mostBinaries) {
  InnerHeader header;
  readFields<InnerHeaderFields>(reader, version, kMaxInnerFieldId, InnerHeaderFiller{header}, mostBinaries);
  return header;
}

// Takes the limit on attachments from the source itself.
InnerHeader KdbxHeader::readInnerHeaderFields(InnerHeaderSource& source, KdbxVersion version) {
  InnerHeader header;
  readFields<InnerHeaderFields>(source, version, kMaxInnerFieldId, InnerHeaderFiller{header});
  return header;
}

// Gathers the whole inner header in memory, attachments included, before the writer gets it; the
// overload for a sink passes it on field by field.
void KdbxHeader::writeInnerHeader(WriterHelper& writer) {
  QByteArray out;
  ByteArraySink sink(out);
  writeInnerHeader(sink);
  writer.writeBytes(out);
}

void KdbxHeader::writeInnerHeader(ByteSink& sink) { writeInnerHeader(sink, _version, innerHeaderToWrite()); }

// Returns a copy, so later changes to this header do not reach the one being written. Attachment
// bytes are shared between the two until one side changes, as QByteArray copies on write.
InnerHeader KdbxHeader::innerHeaderToWrite() {
  for (InnerHeaderFields required :
       {InnerHeaderFields::InnerRandomStreamID, InnerHeaderFields::InnerRandomStreamKey}) {
    // Called for its exception; the bytes it returns are not needed.
    requireInnerField(required);
  }
  _innerHeader.innerFields.insert_or_assign(InnerHeaderFields::EndOfHeader,
                                            InnerHeaderField{InnerHeaderFields::EndOfHeader, std::nullopt});
  return _innerHeader;
}

// Works from its arguments alone, so it can write what innerHeaderToWrite returned without looking
// at the header again.
void KdbxHeader::writeInnerHeader(ByteSink& sink, KdbxVersion version, const InnerHeader& innerHeader) {
  auto writeInner = [&](const InnerHeaderField& f) {
    const qsizetype size = f.bytes ? f.bytes->size() : 0;
    logger().finer(QStringLiteral("Writing header %1 (%2) (%3)")
                       .arg(kdbx::toString(f.field))
                       .arg(static_cast<int>(f.field))
                       .arg(size));
    writeRawTo(sink, version, static_cast<uint8_t>(f.field), f.bytes);
  };
  // The end marker (id 0) comes last, after the attachments.
  for (int id = 1; id <= kMaxInnerFieldId; ++id) {
    // A missing id is passed over: the required ones were checked by innerHeaderToWrite. An end
    // marker held in the map is not met here, as the loop starts at 1.
    auto it = innerHeader.innerFields.find(static_cast<InnerHeaderFields>(id));
    if (it != innerHeader.innerFields.end()) writeInner(it->second);
  }
  for (const InnerHeaderField& binary : innerHeader.binaries) writeInner(binary);
  writeRawTo(sink, version, 0, std::nullopt);
}

// Gives nothing both for an absent field and for one that is present without bytes; callers cannot
// tell the two apart.
std::optional<QByteArray> KdbxHeader::fieldBytes(HeaderFields field) const {
  auto it = _fields.find(field);
  if (it == _fields.end()) return std::nullopt;
  return it->second.bytes;
}

std::optional<QByteArray> KdbxHeader::innerFieldBytes(InnerHeaderFields field) const {
  auto it = _innerHeader.innerFields.find(field);
  if (it == _innerHeader.innerFields.end()) return std::nullopt;
  return it->second.bytes;
}

// Replaces an earlier value. An empty array still counts as present here, but it is written with
// length 0 and is without bytes when read back.
void KdbxHeader::setHeaderField(HeaderFields field, QByteArray bytes) {
  _fields.insert_or_assign(field, HeaderField{field, std::move(bytes)});
}

void KdbxHeader::setInnerHeaderField(InnerHeaderFields field, QByteArray bytes) {
  _innerHeader.innerFields.insert_or_assign(field, InnerHeaderField{field, std::move(bytes)});
}

// For fields the caller cannot do without: absent and empty both end in the exception, so the
// result has at least been given by the file or a setter.
QByteArray KdbxHeader::requireField(HeaderFields field) const {
  auto bytes = fieldBytes(field);
  if (!bytes) throw KdbxCorruptedFileException(QStringLiteral("Missing header ") + kdbx::toString(field));
  return *std::move(bytes);
}

QByteArray KdbxHeader::requireInnerField(InnerHeaderFields field) const {
  auto bytes = innerFieldBytes(field);
  if (!bytes) {
    throw KdbxCorruptedFileException(QStringLiteral("Missing inner header ") + kdbx::toString(field));
  }
  return *std::move(bytes);
}

// There are three outcomes to handle: an exception when the field is missing, an exception for an
// unknown cipher before 4.0, and an empty result for an unknown cipher from 4.0 on, which the
// caller must check.
std::optional<Cipher> KdbxHeader::cipher() const {
  const auto bytes = fieldBytes(HeaderFields::CipherID);
  if (!bytes) {
    logger().warning(QStringLiteral("Unable to find cipher. null"));
    throw KdbxCorruptedFileException("Invalid cipher. null");
  }
  const std::optional<Cipher> found = CryptoConsts::cipherFromBytes(*bytes);
  if (!found && _version < KdbxVersion::V4) {
    // A 3.x file with a cipher we lack must not be decrypted as AES: that
    // would look like a wrong password.
    throw KdbxUnsupportedException(QStringLiteral("Unsupported cipher ") +
                                   (bytes->size() == 16 ? ByteUtils::encodeBase64(*bytes)
                                                        : ByteUtils::toHexList(*bytes)));
  }
  return found;
}

// Both a missing field and a number other than 0 or 1 throw, so a caller gets one of the two known
// values.
Compression KdbxHeader::compression() const {
  const uint32_t id = ReaderHelper::singleUint32(requireField(HeaderFields::CompressionFlags));
  switch (id) {
    case 0:
      return Compression::none;
    case 1:
      return Compression::gzip;
    default:
      throw KdbxUnsupportedException(QStringLiteral("invalid compression %1").arg(id));
  }
}

VarDictionary KdbxHeader::readKdfParameters() const {
  // Stands outside the try block, so a missing field keeps its own message.
  ReaderHelper reader(requireField(HeaderFields::KdfParameters));
  // The parameters are the file's: a value of an unknown type or a key that
  // is not UTF-8 is a damaged file (as is an item cut short, told by the
  // reader of the file).
  try {
    // The item count is capped at kMostKdfParameters. The handlers below turn the reader's general
    // errors into the one for a damaged file, so callers need not know how the dictionary is
    // parsed.
    return VarDictionary::read(reader, kMostKdfParameters);
  } catch (const VarDictionaryTooLargeError&) {
    throw KdbxCorruptedFileException(
        QStringLiteral("its key derivation parameters hold more items than any key derivation has"));
  } catch (const StateError&) {
    throw KdbxCorruptedFileException("The key derivation parameters hold a value of an unknown type.");
  } catch (const FormatException&) {
    throw KdbxCorruptedFileException("The key derivation parameters hold text that is not UTF-8.");
  }
}

// Replaces the whole field, so pass the complete set, as generateSalts does after reading it
// first.
void KdbxHeader::writeKdfParameters(const VarDictionary& parameters) {
  setHeaderField(HeaderFields::KdfParameters, parameters.write());
}

ProtectedValueEncryption KdbxHeader::innerRandomStreamEncryption() const {
  // From 4.0 on the id is in the inner header, which must have been read or set by then; before
  // that it is an outer field.
  const QByteArray bytes = _version >= KdbxVersion::V4
                               ? requireInnerField(InnerHeaderFields::InnerRandomStreamID)
                               : requireField(HeaderFields::InnerRandomStreamID);
  const uint32_t id = ReaderHelper::singleUint32(bytes);
  // Checked before the cast, so the result is one of the four known values.
  if (id > 3) {
    throw RangeError(QStringLiteral("Inner random stream id %1 is not in the range 0..3.").arg(id));
  }
  return static_cast<ProtectedValueEncryption>(id);
}

// Follows the same split by version as innerRandomStreamEncryption; the two belong together when
// the stream is set up.
QByteArray KdbxHeader::protectedStreamKey() const {
  return _version >= KdbxVersion::V4 ? requireInnerField(InnerHeaderFields::InnerRandomStreamKey)
                                     : requireField(HeaderFields::ProtectedStreamKey);
}

// Meant for version 3 headers: upgrade removes this field, and asking afterwards throws as for any
// missing field.
int64_t KdbxHeader::v3KdfTransformRounds() const {
  return static_cast<int64_t>(ReaderHelper::singleUint64(requireField(HeaderFields::TransformRounds)));
}

QString KdbxHeader::toString() const {
  // The signatures appear in decimal here, but in hexadecimal in the error that read throws.
  return QStringLiteral("KdbxHeader{sig1: %1, sig2: %2, version: %3}")
      .arg(_sig1)
      .arg(_sig2)
      .arg(_version.toString());
}

}  // namespace kdbx
