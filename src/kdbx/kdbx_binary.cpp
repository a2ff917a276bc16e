#include "kdbx/kdbx_binary.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <QHashFunctions>
#include <QString>

#include "kdbx/internal/build_budget.h"
#include "kdbx/internal/kdbx_envelope.h"
#include "kdbx/kdbx_exceptions.h"
#include "kdbx/kdbx_node.h"
#include "kdbx/kdbx_xml.h"
#include "kdbx/utils/byte_utils.h"

namespace kdbx {

KdbxBinary::KdbxBinary(QByteArray value, bool isProtected, bool isInline)
    : _isInline(isInline), _isProtected(isProtected), _storage(std::move(value)) {}

KdbxBinary::KdbxBinary(QByteArray storage, qsizetype offset, bool isProtected, bool isInline)
    : _isInline(isInline), _isProtected(isProtected), _storage(std::move(storage)),
      _offset(offset) {
  if (_offset < 0 || _offset > _storage.size()) throw RangeError("Binary offset out of range.");
}

QByteArray KdbxBinary::toByteArray() const {
  return _offset == 0 ? _storage : _storage.sliced(_offset);
}

namespace {

bool isAsciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The text without the ASCII white space at both ends (what QString::trimmed
// takes off an ASCII text).
QByteArrayView trimmedAscii(QByteArrayView text) {
  while (!text.isEmpty() && isAsciiSpace(text.front())) text = text.sliced(1);
  while (!text.isEmpty() && isAsciiSpace(text.back())) text.chop(1);
  return text;
}

// Whether the text, trimmed, may still begin or end with other white space
// (which QString::trimmed would take off too).
bool mayEndInOtherSpace(QByteArrayView trimmed) {
  return !trimmed.isEmpty() && (uint8_t(trimmed.front()) >= 0x80 || uint8_t(trimmed.back()) >= 0x80);
}

}  // namespace

std::shared_ptr<const KdbxBinary> KdbxBinary::readBinaryXml(pugi::xml_node element,
                                                            bool isInline) {
  const bool isProtected = XmlElementKdbx::getAttributeBool(element, "Protected");
  const bool compressed = XmlElementKdbx::getAttributeBool(element, "Compressed");
  QByteArray bytes;
  const char* text = xmlSingleText(element);
  const QByteArrayView base64 = text ? trimmedAscii(QByteArrayView(text)) : QByteArrayView();
  if (text && !mayEndInOtherSpace(base64)) {
    // One piece: decoded from the document's bytes (Base64 is ASCII; other
    // bytes are no Base64 either way).
    bytes.resize(base64.size() / 4 * 3);
    const qsizetype n = ByteUtils::decodeBase64Into(base64, reinterpret_cast<uint8_t*>(bytes.data()));
    if (n < 0) throw FormatException("Invalid Base64 data in an attachment.");
    bytes.truncate(n);
  } else {
    bytes = ByteUtils::decodeBase64(xmlInnerText(element).trimmed());
  }
  if (compressed) bytes = gunzip(bytes);
  countBuilt(kFieldBytes + bytes.size());
  return create(std::move(bytes), isProtected, isInline);
}

namespace {

// Gives the memory of a large text that is no longer read back to the
// system: the whole pages inside [data, data + size). What they held reads
// as zeros from then on (nothing reads it). The open's budget counts them no
// more.
void releaseText(char* data, std::size_t size) {
  constexpr std::size_t kWorthFrom = std::size_t(1) << 20;
  if (size < kWorthFrom) return;
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t from = (reinterpret_cast<uintptr_t>(data) + page - 1) & ~(page - 1);
  const uintptr_t to = (reinterpret_cast<uintptr_t>(data) + size) & ~(page - 1);
  if (to > from && madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED) == 0) {
    BuildBudget::giveBack(qsizetype(to - from));
  }
}

}  // namespace

std::shared_ptr<const KdbxBinary> KdbxBinary::takeBinaryXml(pugi::xml_node element, bool isInline) {
  // The document's own memory (the text it was parsed from, or its own copy).
  char* const text = const_cast<char*>(xmlSingleText(element));
  // A text in several pieces (or none) is read the plain way.
  const auto readPlainly = [&] {
    auto binary = readBinaryXml(element, isInline);
    xmlSetText(element, QString());
    return binary;
  };
  if (!text || !*text) return readPlainly();
  const bool isProtected = XmlElementKdbx::getAttributeBool(element, "Protected");
  const bool compressed = XmlElementKdbx::getAttributeBool(element, "Compressed");
  const std::size_t length = std::strlen(text);
  const QByteArrayView base64 = trimmedAscii(QByteArrayView(text, qsizetype(length)));
  if (mayEndInOtherSpace(base64)) return readPlainly();
  char* const begin = text + (base64.data() - text);
  const qsizetype decoded = ByteUtils::decodeBase64Into(base64, reinterpret_cast<uint8_t*>(begin));
  if (decoded < 0) throw FormatException("Invalid Base64 data in an attachment.");
  // The text behind the decoded bytes is no longer needed, and the rest once
  // they are inflated or copied out. The inflated document's budget gets
  // back what is let go.
  char* const decodedEnd = begin + decoded;
  releaseText(decodedEnd, std::size_t(text + length - decodedEnd));
  InflateBudget::giveBack(text + length - decodedEnd);
  QByteArray bytes = compressed ? gunzip(QByteArrayView(begin, decoded)) : QByteArray(begin, decoded);
  // What the pool holds of it: its bytes, and the attachment itself.
  countBuilt(kFieldBytes + bytes.size());
  releaseText(text, std::size_t(decodedEnd - text));
  InflateBudget::giveBack(decodedEnd - text);
  xmlSetText(element, QString());
  return create(std::move(bytes), isProtected, isInline);
}

void KdbxBinary::saveToXml(pugi::xml_node element) const {
  XmlElementKdbx::addAttributeBool(element, "Protected", _isProtected);
  XmlElementKdbx::addAttributeBool(element, "Compressed", true);
  const QByteArray packed = gzip(value());
  std::string text(size_t(ByteUtils::base64Length(packed.size())), '\0');
  ByteUtils::encodeBase64Into(packed, text.data());
  element.append_child(pugi::node_pcdata).set_value(text.c_str(), text.size());
}

std::shared_ptr<const KdbxBinary> KdbxBinary::readBinaryInnerHeader(
    const InnerHeaderField& field) {
  if (!field.bytes || field.bytes->isEmpty()) {
    throw RangeError("Attachment field of the inner header has no flags byte.");
  }
  const QByteArray& data = *field.bytes;
  const bool isProtected = (static_cast<uint8_t>(data.at(0)) & 0x01) != 0;
  countBuilt(kFieldBytes + data.size());
  // Shares the field's buffer instead of copying it.
  return std::make_shared<const KdbxBinary>(data, 1, isProtected, false);
}

InnerHeaderField KdbxBinary::writeToInnerHeader() const {
  const char flags = _isProtected ? 1 : 0;
  if (_offset == 1 && _storage.at(0) == flags) return InnerHeaderField{InnerHeaderFields::Binary, _storage};
  QByteArray data;
  data.reserve(size() + 1);
  data.append(static_cast<char>(_isProtected ? 1 : 0));
  data.append(value());
  return InnerHeaderField{InnerHeaderFields::Binary, std::move(data)};
}

std::size_t KdbxBinary::valueHashCode() const {
  if (!_hash) _hash = qHash(value());
  return *_hash;
}

bool KdbxBinary::valueEqual(const KdbxBinary& other) const {
  if (this == &other) return true;
  // Sizes first: a large attachment is not read to tell it from one of
  // another size.
  if (size() != other.size()) return false;
  if (value().data() == other.value().data()) return true;
  if (valueHashCode() != other.valueHashCode()) return false;
  return value() == other.value();
}

QByteArray KdbxBinary::gzip(QByteArrayView data, int level) { return gzipEncode(data, level); }

QByteArray KdbxBinary::gunzip(QByteArrayView data) {
  if (data.isEmpty()) return {};
  try {
    return gzipDecode(data);
  } catch (const KdbxCorruptedFileException&) {
    throw KdbxCorruptedFileException("Invalid gzip data in attachment.");
  }
}

}  // namespace kdbx
