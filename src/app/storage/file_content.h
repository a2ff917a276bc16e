#pragma once

// One copy of a database file's bytes, with the metadata its source needs to
// write the next version safely and the place the copy came from.

#include <optional>

#include <QByteArray>
#include <QString>
#include <QVariantMap>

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

// Immutable value: the whole database file, its metadata (none after a write
// through the document picker) and its source tag.
class FileContent {
 public:
  // Empty bytes, empty metadata, origin.
  FileContent() = default;
  explicit FileContent(QByteArray content, std::optional<FileMetadata> metadata = FileMetadata{},
                       FileContentSource source = FileContentSource::origin)
      : _content(std::move(content)), _metadata(std::move(metadata)), _source(source) {}

  const QByteArray& content() const { return _content; }
  const std::optional<FileMetadata>& metadata() const { return _metadata; }
  FileContentSource source() const { return _source; }

  // The same bytes and metadata under another source tag.
  FileContent withSource(FileContentSource source) const {
    return FileContent(_content, _metadata, source);
  }

  friend bool operator==(const FileContent& a, const FileContent& b) {
    return a._source == b._source && a._content == b._content && a._metadata == b._metadata;
  }

 private:
  QByteArray _content;
  std::optional<FileMetadata> _metadata = FileMetadata{};
  FileContentSource _source = FileContentSource::origin;
};

}  // namespace zentrel
