#pragma once

// The Dropbox backend of the cloud provider interface: OAuth sign-in with
// PKCE, folder listing, name search, download and revision-checked upload
// through Dropbox's HTTP API v2.

#include <memory>
#include <optional>

#include "app/cloud_storage/cloud_storage_provider.h"
#include "app/cloud_storage/dropbox/dropbox_api.h"
#include "app/cloud_storage/dropbox/dropbox_settings.h"
#include "app/cloud_storage/oauth/oauth_storage_provider.h"

namespace zentrel {

class Env;

class DropboxProvider : public OAuthStorageProvider {
 public:
  // Endpoints and registration default to Dropbox's and this build's; the
  // redirect URI is sent only where the environment supports one.
  DropboxProvider(std::shared_ptr<CloudStorageHelperBase> helper, std::shared_ptr<Env> env,
                  DropboxEndpoints endpoints = DropboxEndpoints::published(),
                  DropboxRegistration registration = DropboxRegistration::fromBuild(),
                  OAuthClock clock = oauthSystemClock);

  QString id() const override { return QStringLiteral("DropboxProvider"); }
  QString displayName() const override { return QStringLiteral("Dropbox"); }
  FileSourceIcon displayIcon() const override { return FileSourceIcon::dropbox; }


  QCoro::Task<SearchResponse> list(std::optional<CloudStorageEntity> parent = std::nullopt) override;
  QCoro::Task<SearchResponse> search(QString query) override;
  QCoro::Task<FileContent> loadEntity(CloudStorageEntity file, CancellationPtr cancellation = nullptr) override;
  QCoro::Task<FileMetadata> saveEntity(CloudStorageEntity file, QByteArray bytes,
                                       std::optional<FileMetadata> previousMetadata) override;
  QCoro::Task<std::shared_ptr<FileSourceCloudStorage>> createEntity(CloudStorageSelectorSaveResult saveResult,
                                                                    QByteArray bytes) override;

 private:
  QCoro::Task<DropboxApi> api();

  DropboxEndpoints _endpoints;
};

}  // namespace zentrel
