#pragma once

// Where one database file lives, and how its bytes are read and written.
//
// A file source is one of exactly three kinds (FileSourceLocal, FileSourceUrl,
// FileSourceCloudStorage). Sources are shared objects (std::shared_ptr, made with
// std::make_shared); their identity is the uuid: two sources of any kinds with the
// same uuid are equal and hash alike. The only state that changes is the memory
// copy `lastContent`.

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

#include <qcoro/qcoroasyncgenerator.h>
#include <qcoro/qcorotask.h>

#include "app/storage/file_content.h"
#include "app/storage/file_source_icon.h"
#include "base/cancellation.h"

namespace zentrel {

// Ordered description of a source for logs: key, value (none reads "null").
using FileSourceDebugMap = QList<QPair<QString, std::optional<QString>>>;

// "{key: value, key: null, ...}"
QString debugMapText(const FileSourceDebugMap& map);

class FileSource : public std::enable_shared_from_this<FileSource> {
 public:
  virtual ~FileSource();
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;

  const QString& uuid() const { return _uuid; }
  const std::optional<QString>& databaseName() const { return _databaseName; }
  // The memory copy: the last copy read through content() or written through
  // contentWrite(). Once a reader took its bytes to decrypt them
  // (letGoOfMemoryCopy), it keeps only their digest and size.
  const std::optional<FileContent>& lastContent() const { return _lastContent; }

  // The copies of the file, oldest first: the memory copy (if it still has its
  // bytes), then the copies of load() (none when the memory copy is current,
  // see memoryCopyIsCurrent). Each copy taken from load() becomes the
  // memory copy (tagged memoryCache) as it is handed on. A load error ends the
  // stream after the copies already handed on. A reader may stop after any
  // copy; load() then stops too. A reader may move a copy out of the stream.
  // Keep the source alive while reading.
  QCoro::AsyncGenerator<FileContent> content();
  // A reader took the bytes of a copy it read from content() to decrypt them
  // where they lie (they are gone afterwards): when the memory copy holds
  // those very bytes (`bytes` is their first byte), it lets go of them and
  // keeps the rest, with `digest` as the digest of its bytes. Otherwise
  // nothing changes.
  void letGoOfMemoryCopy(const char* bytes, const QByteArray& digest);
  // Reads content() to its end; fails with its error, or with a state error
  // "No element" when it delivers no copy at all.
  QCoro::Task<void> contentPreCache();
  // Writes the bytes through write() with the memory copy's metadata as the
  // previous metadata; the result (bytes, new metadata, memoryCache) becomes the
  // memory copy. On error the memory copy stays and the error is passed on.
  QCoro::Task<FileContent> contentWrite(QByteArray bytes);
  // The same with the metadata of the copy the bytes were derived from (the
  // registry passes the copy an open database was read from or last wrote,
  // which may be older than the memory copy).
  QCoro::Task<FileContent> contentWrite(QByteArray bytes, std::optional<FileMetadata> previousMetadata);

  // Reads the source itself (per kind).
  virtual QCoro::AsyncGenerator<FileContent> load() = 0;
  // Writes the bytes to the source; returns the new metadata (or none).
  virtual QCoro::Task<std::optional<FileMetadata>> write(
      QByteArray bytes, std::optional<FileMetadata> previousMetadata) = 0;

  // databaseName when set, else displayNameFromPath().
  QString displayName() const;
  // How messages to the user name the file: the display name, and the display
  // path below it when it says more ("Passwords\n/home/u/Passwords.kdbx").
  QString userText() const;
  virtual QString displayNameFromPath() const = 0;
  virtual QString displayPath() const = 0;
  // Short kind text for logs and analytics ("FileSourceUrl", "FileSourceLocal:internal").
  virtual QString typeDebug() const = 0;
  // "FileSourceLocal", "FileSourceUrl" or "FileSourceCloudStorage".
  virtual QString kindName() const = 0;
  virtual FileSourceIcon displayIcon() const = 0;
  virtual bool supportsWrite() const = 0;
  // The same source (same uuid and location) under another database name.
  virtual std::shared_ptr<FileSource> copyWithDatabaseName(std::optional<QString> name) const = 0;

  // "type", "uuid", "databaseName", "displayPath" (and more per kind).
  virtual FileSourceDebugMap toDebugMap() const;
  // The text of toDebugMap().
  QString toString() const;

  std::size_t hash() const;

  // Aborts every load of this source that is in flight (their readers see
  // OperationCancelledException); later loads run as usual.
  void cancelLoads();

 protected:
  FileSource(QString uuid, std::optional<QString> databaseName,
             std::optional<FileContent> initialCachedContent);

  // The cancellation the loads started now answer to (cancelLoads() fires it).
  CancellationPtr loadCancellation();
  // Whether the memory copy is as new as load() would give now (a copy it
  // fetched a moment ago): content() then hands on the memory copy alone.
  virtual bool memoryCopyIsCurrent() const { return false; }

 private:
  CancellationPtr _loadCancellation;
  QString _uuid;
  std::optional<QString> _databaseName;
  std::optional<FileContent> _lastContent;
};

using FileSourcePtr = std::shared_ptr<FileSource>;

// Identity by uuid, across kinds.
inline bool operator==(const FileSource& a, const FileSource& b) { return a.uuid() == b.uuid(); }
std::size_t qHash(const FileSource& source, std::size_t seed = 0) noexcept;

// Hash and equality of shared sources by uuid, for maps and sets keyed by sources.
struct FileSourceHash {
  std::size_t operator()(const std::shared_ptr<const FileSource>& s) const noexcept {
    return s ? s->hash() : 0;
  }
};
struct FileSourceEqual {
  bool operator()(const std::shared_ptr<const FileSource>& a,
                  const std::shared_ptr<const FileSource>& b) const noexcept {
    if (!a || !b) return !a && !b;
    return *a == *b;
  }
};

}  // namespace zentrel
