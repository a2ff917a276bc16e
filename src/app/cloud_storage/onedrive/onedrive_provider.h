#pragma once

// The OneDrive backend of the cloud provider interface: OAuth sign-in as a
// public client with PKCE, folder listing, download and uploads through
// upload sessions of the Microsoft Graph drive endpoints.

#include <memory>
#include <optional>

#include "app/cloud_storage/cloud_storage_provider.h"
#include "app/cloud_storage/oauth/oauth_storage_provider.h"
#include "app/cloud_storage/onedrive/onedrive_api.h"
#include "app/cloud_storage/onedrive/onedrive_settings.h"

namespace zentrel {

class Env;

class OneDriveProvider : public OAuthStorageProvider {
 public:
  // Endpoints and registration default to Microsoft's and this build's; the
  // redirect URI is the environment's.
  OneDriveProvider(std::shared_ptr<CloudStorageHelperBase> helper, std::shared_ptr<Env> env,
                   OneDriveEndpoints endpoints = OneDriveEndpoints::published(),
                   OneDriveRegistration registration = OneDriveRegistration::fromBuild(),
                   OAuthClock clock = oauthSystemClock);

  QString id() const override { return QStringLiteral("OneDriveProvider"); }
  QString displayName() const override { return QStringLiteral("One Drive"); }
  FileSourceIcon displayIcon() const override { return FileSourceIcon::oneDrive; }


  QCoro::Task<SearchResponse> list(std::optional<CloudStorageEntity> parent = std::nullopt) override;
  QCoro::Task<FileContent> loadEntity(CloudStorageEntity file, CancellationPtr cancellation = nullptr) override;
  QCoro::Task<FileMetadata> saveEntity(CloudStorageEntity file, QByteArray bytes,
                                       std::optional<FileMetadata> previousMetadata) override;
  QCoro::Task<std::shared_ptr<FileSourceCloudStorage>> createEntity(CloudStorageSelectorSaveResult saveResult,
                                                                    QByteArray bytes) override;

 private:
  QCoro::Task<OneDriveApi> api();

  OneDriveEndpoints _endpoints;
};

}  // namespace zentrel
