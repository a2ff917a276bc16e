#include "kdbx/kdbx_binary.h"

#include <QHashFunctions>
#include <QString>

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

std::shared_ptr<const KdbxBinary> KdbxBinary::readBinaryXml(pugi::xml_node element,
                                                            bool isInline) {
  const bool isProtected = XmlElementKdbx::getAttributeBool(element, "Protected");
  const bool compressed = XmlElementKdbx::getAttributeBool(element, "Compressed");
  QByteArray bytes = ByteUtils::decodeBase64(xmlInnerText(element).trimmed());
  if (compressed) bytes = gunzip(bytes);
  return create(std::move(bytes), isProtected, isInline);
}

void KdbxBinary::saveToXml(pugi::xml_node element) const {
  XmlElementKdbx::addAttributeBool(element, "Protected", _isProtected);
  XmlElementKdbx::addAttributeBool(element, "Compressed", true);
  element.append_child(pugi::node_pcdata)
      .set_value(ByteUtils::encodeBase64(gzip(value())).toLatin1().constData());
}

std::shared_ptr<const KdbxBinary> KdbxBinary::readBinaryInnerHeader(
    const InnerHeaderField& field) {
  if (!field.bytes || field.bytes->isEmpty()) {
    throw RangeError("Attachment field of the inner header has no flags byte.");
  }
  const QByteArray& data = *field.bytes;
  const bool isProtected = (static_cast<uint8_t>(data.at(0)) & 0x01) != 0;
  // Shares the field's buffer instead of copying it.
  return std::make_shared<const KdbxBinary>(data, 1, isProtected, false);
}

InnerHeaderField KdbxBinary::writeToInnerHeader() const {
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
  if (valueHashCode() != other.valueHashCode()) return false;
  return value() == other.value();
}

QByteArray KdbxBinary::gzip(QByteArrayView data, int level) { return gzipEncode(data, level); }

QByteArray KdbxBinary::gunzip(const QByteArray& data) {
  if (data.isEmpty()) return {};
  try {
    return gzipDecode(data);
  } catch (const KdbxCorruptedFileException&) {
    throw KdbxCorruptedFileException("Invalid gzip data in attachment.");
  }
}

}  // namespace kdbx
