#pragma once

// The abstraction every cloud storage backend implements, as far as the file
// sources use it: identity, display, loading a file with its revision metadata
// and saving it on condition that the remote file is still that revision.

#include <memory>
#include <optional>

#include <QByteArray>
#include <QMap>
#include <QString>

#include <qcoro/qcorotask.h>

#include "app/bloc/kdbx/file_content.h"
#include "app/bloc/kdbx/file_source_icon.h"

namespace zentrel {

class FileSourceCloudStorage;
class PathUtils;

// The persistable form of a remote file: exactly the keys "id", "name" and
// "path" (text or none).
using CloudStorageFileInfo = QMap<QString, std::optional<QString>>;

enum class CloudStorageEntityType { directory, file, unknown };

// One remote file or folder.
class CloudStorageEntity {
 public:
  CloudStorageEntity(QString id, std::optional<CloudStorageEntityType> type = std::nullopt,
                     std::optional<QString> name = std::nullopt, std::optional<QString> path = std::nullopt);

  const QString& id() const { return _id; }
  const std::optional<CloudStorageEntityType>& type() const { return _type; }
  const std::optional<QString>& name() const { return _name; }
  const std::optional<QString>& path() const { return _path; }

  // {"id", "name", "path"}; the type is not kept.
  CloudStorageFileInfo toSimpleFileInfo() const;
  // The entity of a file-info map, always of type file. A map without "id"
  // raises kdbx::ArgumentError naming "CloudStorageEntity" and "id".
  static CloudStorageEntity fromSimpleFileInfo(const CloudStorageFileInfo& fileInfo);

  friend bool operator==(const CloudStorageEntity&, const CloudStorageEntity&) = default;

 private:
  QString _id;
  std::optional<CloudStorageEntityType> _type;
  std::optional<QString> _name;
  std::optional<QString> _path;
};

// Where a new file goes: the target folder (none: the root folder) and the
// file name as the user typed it.
struct CloudStorageSelectorSaveResult {
  std::optional<CloudStorageEntity> parent;
  QString fileName;
};

class CloudStorageProvider : public std::enable_shared_from_this<CloudStorageProvider> {
 public:
  // pathUtils: the directory service shared by the registry (it also gives the
  // cloud content cache folder).
  explicit CloudStorageProvider(PathUtils& pathUtils) : _pathUtils(pathUtils) {}
  virtual ~CloudStorageProvider();
  CloudStorageProvider(const CloudStorageProvider&) = delete;
  CloudStorageProvider& operator=(const CloudStorageProvider&) = delete;

  // The provider's type name ("DropboxProvider", "WebDavProvider", ...): the key
  // of recent-file records. Never localised.
  virtual QString id() const = 0;
  virtual QString displayName() const = 0;
  virtual FileSourceIcon displayIcon() const = 0;

  // Downloads the file: its bytes, the provider's metadata (revision, change
  // tag or entity tag) and the source origin.
  virtual QCoro::Task<FileContent> loadEntity(CloudStorageEntity file) = 0;
  // Uploads new bytes over the file on condition that it still matches the
  // previous metadata; the new metadata. A changed remote file raises
  // StorageConflictException, an unexpected answer StorageUnknownException,
  // rejected credentials AuthenticationException.
  virtual QCoro::Task<FileMetadata> saveEntity(CloudStorageEntity file, QByteArray bytes,
                                               std::optional<FileMetadata> previousMetadata) = 0;

  // Creates a new file with the bytes at the chosen place. The result is a
  // file source of the new file with a new uuid; its memory copy is the
  // uploaded bytes with the new file's metadata.
  virtual QCoro::Task<std::shared_ptr<FileSourceCloudStorage>> createEntity(
      CloudStorageSelectorSaveResult saveResult, QByteArray bytes) = 0;

  // loadEntity / saveEntity of the entity rebuilt from the file-info map.
  QCoro::Task<FileContent> loadFile(CloudStorageFileInfo fileInfo);
  QCoro::Task<FileMetadata> saveFile(CloudStorageFileInfo fileInfo, QByteArray bytes,
                                     std::optional<FileMetadata> previousMetadata);

  // A file source of this provider's file. Never fails.
  std::shared_ptr<FileSourceCloudStorage> toFileSource(CloudStorageFileInfo fileInfo,
                                                       std::optional<FileContent> initialContent,
                                                       QString uuid,
                                                       std::optional<QString> databaseName = std::nullopt);

  // The entity's path, else its name, else its id.
  virtual QString displayPath(const CloudStorageFileInfo& fileInfo) const;
  // The last path segment of displayPath, extension kept.
  virtual QString displayNameFromPath(const CloudStorageFileInfo& fileInfo) const;

  PathUtils& pathUtils() const { return _pathUtils; }

 private:
  PathUtils& _pathUtils;
};

using CloudStorageProviderPtr = std::shared_ptr<CloudStorageProvider>;

}  // namespace zentrel
