/*
 * Fits DropboxApi to the cloud provider interface. Each operation obtains an authenticated client,
 * builds a DropboxApi on it, awaits one API call and converts the result for the caller. The
 * metadata returned by loading, saving or creating holds the file's revision, and it has to be
 * handed back to the next save for that save to be revision-checked.
 */
#include "app/cloud_storage/dropbox/dropbox_provider.h"

#include "app/utils/uuid_util.h"
#include "app/storage/file_source_cloud_storage.h"
#include "app/env/env.h"

namespace zentrel {

namespace {

const Logger _logger("dropbox_provider");

SearchResponse toResponse(const DropboxListing& listing) { return SearchResponse{listing.results, listing.hasMore}; }

}  // namespace

// The base class is initialised before the member, so the settings are built from `endpoints`
// before it is moved into _endpoints. The environment serves only to find the redirect URI.
DropboxProvider::DropboxProvider(std::shared_ptr<CloudStorageHelperBase> helper, std::shared_ptr<Env> env,
                                 DropboxEndpoints endpoints, DropboxRegistration registration, OAuthClock clock)
    : OAuthStorageProvider(std::move(helper), _logger,
                           dropboxOAuthConfig(endpoints, registration, redirectUriOf(env), std::move(clock)),
                           QStringLiteral("DropboxProvider")),
      _endpoints(std::move(endpoints)) {}

// Made anew for each operation, so no DropboxApi here outlasts the call that asked for it. The
// returned object shares ownership of the OAuth client.
QCoro::Task<DropboxApi> DropboxProvider::api() {
  QCoro::Task<ClientPtr> requiring = requireAuthenticatedClient();
  ClientPtr client = co_await std::move(requiring);
  co_return DropboxApi(client->oauth(), _endpoints);
}

QCoro::Task<SearchResponse> DropboxProvider::list(std::optional<CloudStorageEntity> parent) {
  // The coroutine may be suspended when the caller drops its last pointer. This reference, held in
  // the coroutine's frame, keeps the provider and its members alive until the operation ends; the
  // other operations do the same.
  auto keepAlive = weak_from_this().lock();
  QCoro::Task<DropboxApi> getting = api();
  DropboxApi dbx = co_await std::move(getting);
  QCoro::Task<DropboxListing> listing = dbx.listFolder(std::move(parent));
  const DropboxListing result = co_await std::move(listing);
  co_return toResponse(result);
}

QCoro::Task<SearchResponse> DropboxProvider::search(QString query) {
  auto keepAlive = weak_from_this().lock();
  QCoro::Task<DropboxApi> getting = api();
  DropboxApi dbx = co_await std::move(getting);
  QCoro::Task<DropboxListing> searching = dbx.search(std::move(query));
  const DropboxListing result = co_await std::move(searching);
  co_return toResponse(result);
}

QCoro::Task<FileContent> DropboxProvider::loadEntity(CloudStorageEntity file, CancellationPtr cancellation) {
  auto keepAlive = weak_from_this().lock();
  QCoro::Task<DropboxApi> getting = api();
  DropboxApi dbx = co_await std::move(getting);
  std::optional<QString> summary;
  try {
    QCoro::Task<FileContent> downloading = dbx.download(std::move(file), std::move(cancellation));
    FileContent content = co_await std::move(downloading);
    co_return content;
  } catch (const DropboxDownloadError& e) {
    // Only the summary leaves the handler, and the throw below turns it into LoadFileException.
    // Other exceptions pass through unchanged.
    summary = e.summary;
  }
  throw LoadFileException(*summary);
}

QCoro::Task<FileMetadata> DropboxProvider::saveEntity(CloudStorageEntity file, QByteArray bytes,
                                                      std::optional<FileMetadata> previousMetadata) {
  auto keepAlive = weak_from_this().lock();
  QCoro::Task<DropboxApi> getting = api();
  DropboxApi dbx = co_await std::move(getting);
  QCoro::Task<nlohmann::ordered_json> uploading =
      dbx.upload(file.id(), std::move(bytes), std::move(previousMetadata), true);
  const nlohmann::ordered_json stored = co_await std::move(uploading);
  co_return DropboxApi::metadataMap(stored);
}

// Parent id "id:a1" and file name "vault.kdbx" give the path "id:a1/vault.kdbx"; without a parent
// it is "/vault.kdbx".
QCoro::Task<std::shared_ptr<FileSourceCloudStorage>> DropboxProvider::createEntity(
    CloudStorageSelectorSaveResult saveResult, QByteArray bytes) {
  auto keepAlive = weak_from_this().lock();
  QCoro::Task<DropboxApi> getting = api();
  DropboxApi dbx = co_await std::move(getting);
  // "/" separates on every operating system.
  const QString path =
      (saveResult.parent ? saveResult.parent->id() : QString()) + QLatin1Char('/') + saveResult.fileName;
  // The bytes are copied, not moved, because the new file source needs them again below. Passing
  // false selects mode "add", so an existing file is not overwritten.
  QCoro::Task<nlohmann::ordered_json> uploading = dbx.upload(path, bytes, std::nullopt, false);
  const nlohmann::ordered_json stored = co_await std::move(uploading);
  const CloudStorageEntity entity = dropboxEntityFromMetadata(stored);
  co_return toFileSource(entity.toSimpleFileInfo(),
                         FileContent(bytes, DropboxApi::metadataMap(stored), FileContentSource::origin),
                         UuidUtil::createUuid());
}

}  // namespace zentrel
