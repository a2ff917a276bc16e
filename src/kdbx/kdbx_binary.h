#pragma once

// One attachment: its bytes and flags, in its three stored forms (the 3.x
// pool in Meta/Binaries, an entry's inline Value, the 4.x inner header).
// Immutable; share as std::shared_ptr<const KdbxBinary>.

#include <cstddef>
#include <memory>
#include <optional>

#include <QByteArray>
#include <QByteArrayView>

#include <pugixml.hpp>

#include "kdbx/kdbx_inner_header.h"

namespace kdbx {

class KdbxBinary {
 public:
  // The bytes are held as given (QByteArray shares them, it does not copy).
  KdbxBinary(QByteArray value, bool isProtected, bool isInline);
  // The bytes of `storage` from `offset` on, sharing its buffer.
  KdbxBinary(QByteArray storage, qsizetype offset, bool isProtected, bool isInline);
  static std::shared_ptr<const KdbxBinary> create(QByteArray value, bool isProtected = false,
                                                  bool isInline = false) {
    return std::make_shared<const KdbxBinary>(std::move(value), isProtected, isInline);
  }

  // From a Meta/Binaries/Binary or an entry's Binary/Value element: Protected and
  // Compressed count when, lower-cased, they are "true"; the text, trimmed, is
  // standard Base64, gunzipped when compressed. Bad Base64: FormatException; bad
  // gzip: KdbxCorruptedFileException.
  static std::shared_ptr<const KdbxBinary> readBinaryXml(pugi::xml_node element, bool isInline);
  // The same, taking the text out of the element: it is decoded where it is
  // and the element is left without text (a large text's memory goes back to
  // the system at once). For elements read once, when a file is loaded.
  static std::shared_ptr<const KdbxBinary> takeBinaryXml(pugi::xml_node element, bool isInline);
  // Adds Protected="True|False", Compressed="True" and the Base64 of the
  // gzip-compressed bytes (level 6) to `element`.
  void saveToXml(pugi::xml_node element) const;

  // From an inner-header Binary field: bit 0 of the first byte is the protected
  // flag, the rest the bytes (shared with the field). RangeError for a field
  // without any data byte.
  static std::shared_ptr<const KdbxBinary> readBinaryInnerHeader(const InnerHeaderField& field);
  // A Binary field: flags byte (1 when protected, else 0), then the bytes. A
  // binary read from such a field with that flags byte shares its buffer.
  InnerHeaderField writeToInnerHeader() const;

  bool isInline() const { return _isInline; }
  bool isProtected() const { return _isProtected; }
  // The bytes; the view is valid while this binary lives.
  QByteArrayView value() const { return QByteArrayView(_storage).sliced(_offset); }
  // The bytes as an array of their own (shared, not copied, when they fill
  // the whole buffer).
  QByteArray toByteArray() const;
  qsizetype size() const { return _storage.size() - _offset; }

  // A hash of the bytes alone, computed on first use.
  std::size_t valueHashCode() const;
  // Same bytes (sizes compared first, then hashes, then every byte); flags are
  // not compared.
  bool valueEqual(const KdbxBinary& other) const;

  // gzip helpers of the attachment forms (the codec of the file payload).
  static QByteArray gzip(QByteArrayView data, int level = 6);
  // KdbxCorruptedFileException for data that is not gzip.
  static QByteArray gunzip(QByteArrayView data);

 private:
  friend struct KdbxBinaryTestAccess;

  bool _isInline;
  bool _isProtected;
  QByteArray _storage;
  qsizetype _offset = 0;
  mutable std::optional<std::size_t> _hash;
};

using KdbxBinaryPtr = std::shared_ptr<const KdbxBinary>;

}  // namespace kdbx
