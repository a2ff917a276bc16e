#include "app/cloud_storage/dropbox/dropbox_provider.h"

#include "app/bloc/kdbx/file_source_cloud_storage.h"
#include "app/env/env.h"
#include "app/bloc/app_data.h"

namespace zentrel {

namespace {

const Logger _logger("dropbox_provider");

std::optional<QString> redirectUriOf(const std::shared_ptr<Env>& env) {
  const auto* app = dynamic_cast<const EnvAppBase*>(env.get());
  return app ? app->oauthRedirectUri() : std::nullopt;
}

SearchResponse toResponse(const DropboxListing& listing) {
  return SearchResponse(std::vector<CloudStorageEntity>(listing.results.begin(), listing.results.end()), listing.hasMore);
}

}  // namespace

DropboxProvider::DropboxProvider(std::shared_ptr<CloudStorageHelper> helper, std::shared_ptr<Env> env,
                                 DropboxEndpoints endpoints, DropboxRegistration registration, OAuthClock clock)
    : CloudStorageProviderClientBase<OAuthClient>(std::move(helper), env),
      _endpoints(endpoints),
      _session(_logger, dropboxOAuthConfig(endpoints, registration, redirectUriOf(env), std::move(clock)),
               [this](QString text) { return storeCredentials(std::move(text)); }) {}

QCoro::Task<std::shared_ptr<OAuthClient>> DropboxProvider::clientFromAuthenticationFlow(PromptCallback prompt) {
  auto self = shared_from_this();
  auto signingIn = _session.signIn([this, prompt](QString url) { return oAuthTokenPrompt(prompt, url); });
  std::shared_ptr<OAuthClient> client = co_await signingIn;
  co_return client;
}

std::shared_ptr<OAuthClient> DropboxProvider::clientWithStoredCredentials(const QString& text) {
  return _session.clientWithStoredCredentials(text);
}

QCoro::Task<DropboxApi> DropboxProvider::api() {
  auto requiring = requireAuthenticatedClient();
  std::shared_ptr<OAuthClient> client = co_await requiring;
  co_return DropboxApi(std::move(client), _endpoints);
}

QCoro::Task<SearchResponse> DropboxProvider::list(std::optional<CloudStorageEntity> parent) {
  auto self = shared_from_this();
  auto getting = api();
  DropboxApi dbx = co_await getting;
  auto listing = dbx.listFolder(std::move(parent));
  const DropboxListing result = co_await listing;
  co_return toResponse(result);
}

QCoro::Task<SearchResponse> DropboxProvider::search(QString query) {
  auto self = shared_from_this();
  auto getting = api();
  DropboxApi dbx = co_await getting;
  auto searching = dbx.search(std::move(query));
  const DropboxListing result = co_await searching;
  co_return toResponse(result);
}

QCoro::Task<FileContent> DropboxProvider::loadEntity(CloudStorageEntity file) {
  auto self = shared_from_this();
  auto getting = api();
  DropboxApi dbx = co_await getting;
  try {
    auto downloading = dbx.download(std::move(file));
    FileContent content = co_await downloading;
    co_return content;
  } catch (const DropboxDownloadError& e) {
    throw LoadFileException(e.summary);
  }
}

QCoro::Task<FileMetadata> DropboxProvider::saveEntity(CloudStorageEntity file, QByteArray bytes,
                                                      std::optional<FileMetadata> previousMetadata) {
  auto self = shared_from_this();
  auto getting = api();
  DropboxApi dbx = co_await getting;
  auto uploading = dbx.upload(file.id(), std::move(bytes), std::move(previousMetadata), true);
  const auto stored = co_await uploading;
  co_return DropboxApi::metadataMap(stored);
}

QCoro::Task<std::shared_ptr<FileSourceCloudStorage>> DropboxProvider::createEntity(
    CloudStorageSelectorSaveResult saveResult, QByteArray bytes) {
  auto self = shared_from_this();
  auto getting = api();
  DropboxApi dbx = co_await getting;
  const QString path = (saveResult.parent ? saveResult.parent->id() : QString()) + QLatin1Char('/') + saveResult.fileName;
  auto uploading = dbx.upload(path, bytes, std::nullopt, false);
  const auto stored = co_await uploading;
  const CloudStorageEntity entity = dropboxEntityFromMetadata(stored);
  co_return toFileSource(entity.toSimpleFileInfo(),
                         FileContent(bytes, DropboxApi::metadataMap(stored), FileContentSource::origin),
                         AppDataBloc::createUuid());
}

}  // namespace zentrel
