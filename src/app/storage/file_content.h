#pragma once

// One copy of a database file's bytes, with the metadata its source needs to
// write the next version safely and the place the copy came from.

#include <optional>

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QVariantMap>

#include "base/cancellation.h"

namespace zentrel {

// Where a copy of a database file came from.
enum class FileContentSource {
  origin,       // read from the source itself: the file, the URL or the provider
  cache,        // read from the on-disk cache of a cloud source
  memoryCache,  // the source's memory copy
};

// "FileContentSource.origin" and so on.
QString fileContentSourceText(FileContentSource source);

// Metadata of a copy: text keys, any JSON-compatible value (for a cloud copy the
// provider's revision, change tag or entity tag; for a local copy the file's
// stamp, LocalFileStamp).
using FileMetadata = QVariantMap;

// A value: the whole database file, its metadata (none after a write through
// the document picker) and its source tag. A copy may also know the digest of
// its bytes (the hex SHA-256), and a copy whose bytes were handed on to be
// decrypted keeps only that digest and their size: enough to tell another
// copy from it.
class FileContent {
 public:
  // Empty bytes, empty metadata, origin.
  FileContent() = default;
  explicit FileContent(QByteArray content, std::optional<FileMetadata> metadata = FileMetadata{},
                       FileContentSource source = FileContentSource::origin, QByteArray digest = {})
      : _content(std::move(content)),
        _metadata(std::move(metadata)),
        _source(source),
        _digest(std::move(digest)),
        _size(_content.size()) {}

  // The bytes (empty once handed on).
  const QByteArray& content() const { return _content; }
  const std::optional<FileMetadata>& metadata() const { return _metadata; }
  FileContentSource source() const { return _source; }
  // Whether the copy still holds its bytes.
  bool hasBytes() const { return _hasBytes; }
  // How many bytes the file has (also once they were handed on).
  qsizetype size() const { return _size; }
  // The hex SHA-256 of the bytes when known (empty when not).
  const QByteArray& digest() const { return _digest; }

  // The same bytes and metadata under another source tag.
  FileContent withSource(FileContentSource source) const {
    FileContent copy = *this;
    copy._source = source;
    return copy;
  }
  // The same copy, knowing the digest of its bytes.
  FileContent withDigest(QByteArray digest) const {
    FileContent copy = *this;
    copy._digest = std::move(digest);
    return copy;
  }
  // The same copy without its bytes (its digest must be known).
  FileContent withoutBytes() const {
    FileContent copy = *this;
    copy._content = QByteArray();
    copy._hasBytes = false;
    return copy;
  }
  // Hands the bytes on: the copy keeps the rest, as withoutBytes().
  QByteArray takeBytes() {
    QByteArray bytes = std::move(_content);
    _content = QByteArray();
    _hasBytes = false;
    return bytes;
  }

  // The hex SHA-256 of the bytes (computed here when not known).
  static QByteArray digestOf(QByteArrayView bytes);
  // The same, taken a MiB at a time: a set `cancel` ends it between two
  // pieces with OperationCancelledException (a digest of hundreds of MiB
  // takes seconds).
  static QByteArray digestOf(QByteArrayView bytes, const CancelFlag& cancel);

  // Whether both hold the same bytes: compared byte for byte while both have
  // them, else by their digests.
  bool sameBytes(const FileContent& other) const;

  friend bool operator==(const FileContent& a, const FileContent& b) {
    return a._source == b._source && a._metadata == b._metadata && a.sameBytes(b);
  }

 private:
  QByteArray _content;
  std::optional<FileMetadata> _metadata = FileMetadata{};
  FileContentSource _source = FileContentSource::origin;
  QByteArray _digest;
  qsizetype _size = 0;
  bool _hasBytes = true;
};

}  // namespace zentrel
