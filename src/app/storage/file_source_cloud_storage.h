#pragma once

// A database kept at a cloud storage provider, shown from an on-disk copy while
// the provider's copy is downloaded.
//
// The cache lives in the temporary directory's "cloud_storage_cache" folder: per
// source (by uuid) the bytes "<uuid>.kdbx" and the side file "<uuid>.kdbx.json"
// describing them. Cache writes of one uuid are serialised and each file is
// replaced atomically (mode 0600), so the side file always describes the bytes
// beside it.

#include <chrono>
#include <memory>
#include <optional>

#include <QByteArray>
#include <QString>

#include "app/storage/file_source.h"
#include "app/storage/cloud_file_store.h"

namespace zentrel {

class AsyncMutex;

// The side-file record of a cached copy.
struct FileContentCached {
  std::optional<FileMetadata> metadata;
  qint64 cacheDate = 0;  // milliseconds since the epoch, UTC
  std::optional<qint64> cacheSize;

  // {"metadata":…,"cacheDate":…,"cacheSize":…} (compact, in this order).
  QByteArray toJson() const;
  // "metadata" must be an object or null, "cacheDate" an integer, "cacheSize" an
  // integer or null; anything else raises kdbx::FormatException.
  static FileContentCached fromJson(const QByteArray& json);
  // "{metadata: …, cacheDate: …, cacheSize: …}"
  QString toString() const;
};

class FileSourceCloudStorage : public FileSource {
 public:
  FileSourceCloudStorage(CloudFileStorePtr provider, CloudStorageFileInfo fileInfo, QString uuid,
                         std::optional<QString> databaseName = std::nullopt,
                         std::optional<FileContent> initialCachedContent = std::nullopt);
  ~FileSourceCloudStorage() override;

  const CloudFileStorePtr& provider() const { return _provider; }
  const CloudStorageFileInfo& fileInfo() const { return _fileInfo; }

  // The cached copy when it is valid (tagged cache), then the provider's copy
  // (tagged origin), which is then written to the cache without waiting. A cache
  // that cannot be read is logged and skipped; a provider error ends the stream.
  //
  // The provider's copy serves the readers that come within a minute of its
  // download (the unlock screen fetches it while the password is typed, and
  // the open that follows reads it): while it is the memory copy, content()
  // hands on that copy without asking the provider again. A write ends that.
  QCoro::AsyncGenerator<FileContent> load() override;
  // Saves through the provider on condition of the previous metadata, then
  // rewrites the cache; returns the provider's new metadata. Provider errors
  // (StorageConflictException, ...) pass on and leave the cache as it was.
  QCoro::Task<std::optional<FileMetadata>> write(QByteArray bytes,
                                                 std::optional<FileMetadata> previousMetadata) override;

  QString displayNameFromPath() const override;
  QString displayPath() const override;
  // "FileSourceCloudStorage:" + the provider's id.
  QString typeDebug() const override;
  QString kindName() const override { return QStringLiteral("FileSourceCloudStorage"); }
  FileSourceIcon displayIcon() const override;
  bool supportsWrite() const override { return true; }
  // Keeps the memory copy.
  std::shared_ptr<FileSource> copyWithDatabaseName(std::optional<QString> name) const override;

  // The cache folder (resolved once per process, shared by all cloud sources).
  QCoro::Task<QString> cacheDirectory() const;
  // "<dir>/<uuid>.kdbx" and "<dir>/<uuid>.kdbx.json". A uuid that is no plain
  // file name raises kdbx::ArgumentError.
  QString cacheKdbxFile(const QString& dir) const;
  QString cacheMetadataFile(const QString& dir) const;
  // Rewrites both cache files with the copy; never fails (errors are logged).
  QCoro::Task<void> writeCache(FileContent copy) const;

  // How long a download stays the current copy for the readers after it.
  static constexpr std::chrono::seconds kDownloadServesFor{60};

 protected:
  bool memoryCopyIsCurrent() const override;

 private:
  // The last download, while it may serve later readers: its bytes (where
  // they lie, to tell them from any other copy), size, metadata and time.
  struct Download {
    const char* bytes = nullptr;
    qsizetype size = 0;
    std::optional<FileMetadata> metadata;
    std::chrono::steady_clock::time_point at;
  };
  std::optional<Download> _download;

  CloudFileStorePtr _provider;
  CloudStorageFileInfo _fileInfo;
  std::shared_ptr<AsyncMutex> _cacheLock;
};

}  // namespace zentrel
