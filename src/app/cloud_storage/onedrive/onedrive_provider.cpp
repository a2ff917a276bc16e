#include "app/cloud_storage/onedrive/onedrive_provider.h"

#include "app/bloc/kdbx/file_source_cloud_storage.h"
#include "app/env/env.h"
#include "app/utils/uuid_util.h"

namespace zentrel {

namespace {

const Logger _logger("onedrive_provider");

std::optional<QString> redirectUriOf(const std::shared_ptr<Env>& env) {
  const auto* app = dynamic_cast<const EnvAppBase*>(env.get());
  return app ? app->oauthRedirectUri() : std::nullopt;
}

}  // namespace

OneDriveProvider::OneDriveProvider(std::shared_ptr<CloudStorageHelper> helper, std::shared_ptr<Env> env,
                                   OneDriveEndpoints endpoints, OneDriveRegistration registration, OAuthClock clock)
    : CloudStorageProviderClientBase<OAuthClient>(std::move(helper), env),
      _endpoints(endpoints),
      _session(_logger, oneDriveOAuthConfig(endpoints, registration, redirectUriOf(env), std::move(clock)),
               [this](QString text) { return storeCredentials(std::move(text)); }) {}

QCoro::Task<std::shared_ptr<OAuthClient>> OneDriveProvider::clientFromAuthenticationFlow(PromptCallback prompt) {
  auto self = shared_from_this();
  auto signingIn = _session.signIn([this, prompt](QString url) { return oAuthTokenPrompt(prompt, url); });
  std::shared_ptr<OAuthClient> client = co_await signingIn;
  co_return client;
}

std::shared_ptr<OAuthClient> OneDriveProvider::clientWithStoredCredentials(const QString& text) {
  return _session.clientWithStoredCredentials(text);
}

QCoro::Task<OneDriveApi> OneDriveProvider::api() {
  auto requiring = requireAuthenticatedClient();
  std::shared_ptr<OAuthClient> client = co_await requiring;
  co_return OneDriveApi(std::move(client), _endpoints);
}

QCoro::Task<SearchResponse> OneDriveProvider::list(std::optional<CloudStorageEntity> parent) {
  auto self = shared_from_this();
  auto getting = api();
  OneDriveApi drive = co_await getting;
  auto listing = drive.listChildren(std::move(parent));
  const QList<CloudStorageEntity> result = co_await listing;
  co_return SearchResponse(std::vector<CloudStorageEntity>(result.begin(), result.end()), false);
}

QCoro::Task<FileContent> OneDriveProvider::loadEntity(CloudStorageEntity file) {
  auto self = shared_from_this();
  auto getting = api();
  OneDriveApi drive = co_await getting;
  auto downloading = drive.download(std::move(file));
  FileContent content = co_await downloading;
  co_return content;
}

QCoro::Task<FileMetadata> OneDriveProvider::saveEntity(CloudStorageEntity file, QByteArray bytes,
                                                       std::optional<FileMetadata> previousMetadata) {
  auto self = shared_from_this();
  auto getting = api();
  OneDriveApi drive = co_await getting;
  std::optional<QString> changeTag;
  if (previousMetadata && previousMetadata->contains(QStringLiteral("ctag")) &&
      !previousMetadata->value(QStringLiteral("ctag")).isNull()) {
    changeTag = previousMetadata->value(QStringLiteral("ctag")).toString();
  }
  auto uploading = drive.upload(std::move(bytes), file.id(), changeTag, std::nullopt);
  const auto stored = co_await uploading;
  co_return oneDriveMetadataOfItem(stored);
}

QCoro::Task<std::shared_ptr<FileSourceCloudStorage>> OneDriveProvider::createEntity(
    CloudStorageSelectorSaveResult saveResult, QByteArray bytes) {
  auto self = shared_from_this();
  auto getting = api();
  OneDriveApi drive = co_await getting;
  std::optional<QString> folder;
  if (saveResult.parent) folder = saveResult.parent->id();
  auto uploading = drive.upload(bytes, folder, std::nullopt, saveResult.fileName);
  const auto stored = co_await uploading;
  const CloudStorageEntity entity = oneDriveEntityFromItem(stored);
  co_return toFileSource(entity.toSimpleFileInfo(),
                         FileContent(bytes, oneDriveMetadataOfItem(stored), FileContentSource::origin),
                         UuidUtil::createUuid());
}

}  // namespace zentrel
