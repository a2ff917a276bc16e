/*
 * Lists, loads, saves and creates files on OneDrive for the storage interface. Each operation
 * awaits api() for an authenticated client wrapped in a OneDriveApi, then makes one call on it.
 * Change tags travel in the file metadata: the answer to an upload supplies the tag that a later
 * save can send as its condition. Operations hold a reference to the provider while they are
 * suspended.
 */
#include "app/cloud_storage/onedrive/onedrive_provider.h"

#include "app/storage/file_source_cloud_storage.h"
#include "app/env/env.h"
#include "app/utils/uuid_util.h"

namespace zentrel {

namespace {

const Logger _logger("onedrive_provider");

}  // namespace

// The base is constructed before _endpoints, so the OAuth config reads endpoints before it is
// moved from.
OneDriveProvider::OneDriveProvider(std::shared_ptr<CloudStorageHelperBase> helper, std::shared_ptr<Env> env,
                                   OneDriveEndpoints endpoints, OneDriveRegistration registration, OAuthClock clock)
    : OAuthStorageProvider(std::move(helper), _logger,
                           oneDriveOAuthConfig(endpoints, registration, redirectUriOf(env), std::move(clock)),
                           QStringLiteral("OneDriveProvider")),
      _endpoints(std::move(endpoints)) {}

// The result shares ownership of the OAuth client, so it stays usable after the local ClientPtr is
// gone.
QCoro::Task<OneDriveApi> OneDriveProvider::api() {
  QCoro::Task<ClientPtr> requiring = requireAuthenticatedClient();
  ClientPtr client = co_await std::move(requiring);
  co_return OneDriveApi(client->oauth(), _endpoints);
}

QCoro::Task<SearchResponse> OneDriveProvider::list(std::optional<CloudStorageEntity> parent) {
  auto keepAlive = weak_from_this().lock();
  QCoro::Task<OneDriveApi> getting = api();
  // drive has to outlive the listing, which runs as a coroutine on this object.
  OneDriveApi drive = co_await std::move(getting);
  QCoro::Task<QList<CloudStorageEntity>> listing = drive.listChildren(std::move(parent));
  QList<CloudStorageEntity> result = co_await std::move(listing);
  co_return SearchResponse{std::move(result), false};
}

QCoro::Task<FileContent> OneDriveProvider::loadEntity(CloudStorageEntity file, CancellationPtr cancellation) {
  auto keepAlive = weak_from_this().lock();
  QCoro::Task<OneDriveApi> getting = api();
  OneDriveApi drive = co_await std::move(getting);
  QCoro::Task<FileContent> downloading = drive.download(std::move(file), std::move(cancellation));
  FileContent content = co_await std::move(downloading);
  co_return content;
}

QCoro::Task<FileMetadata> OneDriveProvider::saveEntity(CloudStorageEntity file, QByteArray bytes,
                                                       std::optional<FileMetadata> previousMetadata) {
  auto keepAlive = weak_from_this().lock();
  QCoro::Task<OneDriveApi> getting = api();
  OneDriveApi drive = co_await std::move(getting);
  std::optional<QString> changeTag;
  const QString ctagKey = QStringLiteral("ctag");
  // The entry can be present but null when the server gave no tag. Without the isNull() test,
  // toString() would make that an empty change tag instead of none.
  if (previousMetadata && previousMetadata->contains(ctagKey) && !previousMetadata->value(ctagKey).isNull()) {
    changeTag = previousMetadata->value(ctagKey).toString();
  }
  // Passing no file name selects the replacing form of upload.
  QCoro::Task<nlohmann::ordered_json> uploading = drive.upload(std::move(bytes), file.id(), changeTag, std::nullopt);
  const nlohmann::ordered_json stored = co_await std::move(uploading);
  co_return oneDriveMetadataOfItem(stored);
}

QCoro::Task<std::shared_ptr<FileSourceCloudStorage>> OneDriveProvider::createEntity(
    CloudStorageSelectorSaveResult saveResult, QByteArray bytes) {
  auto keepAlive = weak_from_this().lock();
  QCoro::Task<OneDriveApi> getting = api();
  OneDriveApi drive = co_await std::move(getting);
  std::optional<QString> folder;  // none: the root of the drive
  if (saveResult.parent) folder = saveResult.parent->id();
  // bytes is copied rather than moved because the returned file source needs it too; QByteArray
  // shares its data, so the copy is cheap.
  QCoro::Task<nlohmann::ordered_json> uploading = drive.upload(bytes, folder, std::nullopt, saveResult.fileName);
  const nlohmann::ordered_json stored = co_await std::move(uploading);
  const CloudStorageEntity entity = oneDriveEntityFromItem(stored);
  // The new source starts with the uploaded bytes and the stored item's tags, so it needs no
  // download first.
  co_return toFileSource(entity.toSimpleFileInfo(),
                         FileContent(bytes, oneDriveMetadataOfItem(stored), FileContentSource::origin),
                         UuidUtil::createUuid());
}

}  // namespace zentrel
