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

// New token sets go straight to the credential entry: the hook may run after
// a request that no longer holds the provider.
OAuthProviderSession::Store storeIn(std::shared_ptr<CloudStorageHelperBase> helper, QString providerId) {
  return [helper = std::move(helper), providerId = std::move(providerId)](QString text) {
    return helper->saveCredentials(providerId, std::move(text));
  };
}

}  // namespace

OneDriveProvider::OneDriveProvider(std::shared_ptr<CloudStorageHelperBase> helper, std::shared_ptr<Env> env,
                                   OneDriveEndpoints endpoints, OneDriveRegistration registration, OAuthClock clock)
    : CloudStorageProviderClientBase(helper),
      _endpoints(std::move(endpoints)),
      _session(_logger, oneDriveOAuthConfig(_endpoints, registration, redirectUriOf(env), std::move(clock)),
               storeIn(helper, QStringLiteral("OneDriveProvider"))) {}

QCoro::Task<OneDriveProvider::ClientPtr> OneDriveProvider::clientFromAuthenticationFlow(PromptUserCallback prompt) {
  auto keepAlive = weak_from_this().lock();
  OAuthCodePrompt askCode = [this, prompt = std::move(prompt)](QString url) {
    return oAuthTokenPrompt(prompt, std::move(url));
  };
  QCoro::Task<std::shared_ptr<OAuthClient>> signingIn = _session.signIn(std::move(askCode));
  std::shared_ptr<OAuthClient> client = co_await std::move(signingIn);
  if (!client) co_return ClientPtr();
  co_return std::make_shared<OAuthStorageClient>(std::move(client));
}

OneDriveProvider::ClientPtr OneDriveProvider::clientWithStoredCredentials(const QString& stored) {
  return std::make_shared<OAuthStorageClient>(_session.clientWithStoredCredentials(stored));
}

QCoro::Task<void> OneDriveProvider::logout() {
  auto keepAlive = weak_from_this().lock();
  _session.forgetPendingGrant();
  QCoro::Task<void> signingOut = CloudStorageProviderClientBase::logout();
  co_await std::move(signingOut);
}

QCoro::Task<OneDriveApi> OneDriveProvider::api() {
  QCoro::Task<ClientPtr> requiring = requireAuthenticatedClient();
  ClientPtr client = co_await std::move(requiring);
  co_return OneDriveApi(client->oauth(), _endpoints);
}

QCoro::Task<SearchResponse> OneDriveProvider::list(std::optional<CloudStorageEntity> parent) {
  auto keepAlive = weak_from_this().lock();
  QCoro::Task<OneDriveApi> getting = api();
  OneDriveApi drive = co_await std::move(getting);
  QCoro::Task<QList<CloudStorageEntity>> listing = drive.listChildren(std::move(parent));
  QList<CloudStorageEntity> result = co_await std::move(listing);
  co_return SearchResponse{std::move(result), false};
}

QCoro::Task<FileContent> OneDriveProvider::loadEntity(CloudStorageEntity file) {
  auto keepAlive = weak_from_this().lock();
  QCoro::Task<OneDriveApi> getting = api();
  OneDriveApi drive = co_await std::move(getting);
  QCoro::Task<FileContent> downloading = drive.download(std::move(file));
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
  if (previousMetadata && previousMetadata->contains(ctagKey) && !previousMetadata->value(ctagKey).isNull()) {
    changeTag = previousMetadata->value(ctagKey).toString();
  }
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
  QCoro::Task<nlohmann::ordered_json> uploading = drive.upload(bytes, folder, std::nullopt, saveResult.fileName);
  const nlohmann::ordered_json stored = co_await std::move(uploading);
  const CloudStorageEntity entity = oneDriveEntityFromItem(stored);
  co_return toFileSource(entity.toSimpleFileInfo(),
                         FileContent(bytes, oneDriveMetadataOfItem(stored), FileContentSource::origin),
                         UuidUtil::createUuid());
}

}  // namespace zentrel
