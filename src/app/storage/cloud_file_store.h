#pragma once

// What a cloud file source needs of the cloud account its file lives in: the
// account's identity and icon, how a file is named to the user, where the
// content cache goes, and loading and saving one file. Cloud storage providers
// implement it; the file source knows nothing else of them.

#include <memory>
#include <optional>

#include <QByteArray>
#include <QMap>
#include <QString>

#include <qcoro/qcorotask.h>

#include "app/storage/file_content.h"
#include "app/storage/file_source_icon.h"
#include "base/cancellation.h"

namespace zentrel {

class PathUtils;

// The persistable form of a remote file: exactly the keys "id", "name" and
// "path" (text or none).
using CloudStorageFileInfo = QMap<QString, std::optional<QString>>;

class CloudFileStore {
 public:
  virtual ~CloudFileStore() = default;

  // The provider's type name ("DropboxProvider", "WebDavProvider", ...).
  virtual QString id() const = 0;
  virtual FileSourceIcon displayIcon() const = 0;
  virtual QString displayPath(const CloudStorageFileInfo& fileInfo) const = 0;
  virtual QString displayNameFromPath(const CloudStorageFileInfo& fileInfo) const = 0;
  // Gives the temporary directory the content cache lives in.
  virtual PathUtils& pathUtils() const = 0;

  // The file's bytes with the provider's metadata. Cancelling aborts the
  // request in flight (OperationCancelledException).
  virtual QCoro::Task<FileContent> loadFile(CloudStorageFileInfo fileInfo, CancellationPtr cancellation = nullptr) = 0;
  // Saves on condition that the remote file still matches the previous
  // metadata; the new metadata.
  virtual QCoro::Task<FileMetadata> saveFile(CloudStorageFileInfo fileInfo, QByteArray bytes,
                                             std::optional<FileMetadata> previousMetadata) = 0;
};

using CloudFileStorePtr = std::shared_ptr<CloudFileStore>;

}  // namespace zentrel
