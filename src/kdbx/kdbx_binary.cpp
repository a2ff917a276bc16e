#include "kdbx/kdbx_binary.h"

#include <cstring>

#include <QHashFunctions>
#include <QString>

#include <zlib.h>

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

QByteArray KdbxBinary::gzip(QByteArrayView data, int level) {
  z_stream zs{};
  // 15 window bits + 16: a gzip wrapper.
  if (deflateInit2(&zs, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw StateError("Unable to start gzip compression.");
  }
  QByteArray out;
  out.resize(static_cast<qsizetype>(deflateBound(&zs, static_cast<uLong>(data.size())) + 32));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.constData()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  const auto written = static_cast<qsizetype>(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw StateError("gzip compression failed.");
  out.resize(written);
  return out;
}

QByteArray KdbxBinary::gunzip(const QByteArray& data) {
  QByteArray out;
  if (data.isEmpty()) return out;
  const auto* in = reinterpret_cast<const Bytef*>(data.constData());
  qsizetype offset = 0;
  // One or more concatenated gzip members.
  do {
    z_stream zs{};
    if (inflateInit2(&zs, 15 + 16) != Z_OK) throw StateError("Unable to start gzip decompression.");
    zs.next_in = const_cast<Bytef*>(in + offset);
    zs.avail_in = static_cast<uInt>(data.size() - offset);
    int rc = Z_OK;
    char buffer[64 * 1024];
    while (rc == Z_OK) {
      zs.next_out = reinterpret_cast<Bytef*>(buffer);
      zs.avail_out = sizeof buffer;
      rc = inflate(&zs, Z_NO_FLUSH);
      if (rc == Z_OK || rc == Z_STREAM_END) {
        out.append(buffer, static_cast<qsizetype>(sizeof buffer - zs.avail_out));
      }
      if (rc == Z_BUF_ERROR && zs.avail_in == 0) break;
    }
    offset += static_cast<qsizetype>(zs.total_in);
    inflateEnd(&zs);
    if (rc != Z_STREAM_END) {
      throw KdbxCorruptedFileException("Invalid gzip data in attachment.");
    }
  } while (offset < data.size());
  return out;
}

}  // namespace kdbx
