#include "app/cloud_storage/cloud_storage_provider.h"

#include "app/bloc/kdbx/file_source_cloud_storage.h"
#include "kdbx/kdbx_exceptions.h"

namespace zentrel {

CloudStorageEntity::CloudStorageEntity(QString id, std::optional<CloudStorageEntityType> type,
                                       std::optional<QString> name, std::optional<QString> path)
    : _id(std::move(id)), _type(type), _name(std::move(name)), _path(std::move(path)) {}

CloudStorageFileInfo CloudStorageEntity::toSimpleFileInfo() const {
  CloudStorageFileInfo info;
  info.insert(QStringLiteral("id"), _id);
  info.insert(QStringLiteral("name"), _name);
  info.insert(QStringLiteral("path"), _path);
  return info;
}

CloudStorageEntity CloudStorageEntity::fromSimpleFileInfo(const CloudStorageFileInfo& fileInfo) {
  const auto id = fileInfo.value(QStringLiteral("id"));
  if (!id) {
    throw kdbx::ArgumentError("Tried to construct CloudStorageEntity with a null for field id.");
  }
  return CloudStorageEntity(*id, CloudStorageEntityType::file, fileInfo.value(QStringLiteral("name")),
                            fileInfo.value(QStringLiteral("path")));
}

CloudStorageProvider::~CloudStorageProvider() = default;

QCoro::Task<FileContent> CloudStorageProvider::loadFile(CloudStorageFileInfo fileInfo) {
  auto keepAlive = weak_from_this().lock();
  CloudStorageEntity entity = CloudStorageEntity::fromSimpleFileInfo(fileInfo);
  QCoro::Task<FileContent> loading = loadEntity(std::move(entity));
  const FileContent content = co_await std::move(loading);
  co_return content;
}

QCoro::Task<FileMetadata> CloudStorageProvider::saveFile(CloudStorageFileInfo fileInfo, QByteArray bytes,
                                                         std::optional<FileMetadata> previousMetadata) {
  auto keepAlive = weak_from_this().lock();
  CloudStorageEntity entity = CloudStorageEntity::fromSimpleFileInfo(fileInfo);
  QCoro::Task<FileMetadata> saving = saveEntity(std::move(entity), std::move(bytes), std::move(previousMetadata));
  const FileMetadata metadata = co_await std::move(saving);
  co_return metadata;
}

std::shared_ptr<FileSourceCloudStorage> CloudStorageProvider::toFileSource(
    CloudStorageFileInfo fileInfo, std::optional<FileContent> initialContent, QString uuid,
    std::optional<QString> databaseName) {
  return std::make_shared<FileSourceCloudStorage>(shared_from_this(), std::move(fileInfo), std::move(uuid),
                                                  std::move(databaseName), std::move(initialContent));
}

QString CloudStorageProvider::displayPath(const CloudStorageFileInfo& fileInfo) const {
  for (const char* key : {"path", "name", "id"}) {
    const auto value = fileInfo.value(QString::fromLatin1(key));
    if (value) {
      return *value;
    }
  }
  return QString();
}

QString CloudStorageProvider::displayNameFromPath(const CloudStorageFileInfo& fileInfo) const {
  const QString path = displayPath(fileInfo);
  return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
}

}  // namespace zentrel
