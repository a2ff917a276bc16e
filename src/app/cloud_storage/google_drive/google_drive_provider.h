#pragma once

// The Google Drive backend of the cloud provider interface: sign-in in the
// browser with the loopback redirect, PKCE and state; folder listing and
// name search through Drive queries; download with the file's version; and
// an upload that first checks that the remote file is still the version the
// database was read from, so that a change made elsewhere is reported as a
// conflict instead of being overwritten.

#include <memory>
#include <optional>
#include <stdexcept>

#include <QString>

#include "app/cloud_storage/cloud_storage_provider.h"
#include "app/cloud_storage/google_drive/drive_api.h"
#include "app/cloud_storage/google_drive/drive_query.h"
#include "app/cloud_storage/oauth/oauth_client.h"
#include "app/cloud_storage/oauth/oauth_grant.h"

namespace zentrel {

class OAuthLoopbackListener;

// The installed-application registration of this build (the build settings
// ZENTREL_GOOGLE_CLIENT_ID and ZENTREL_GOOGLE_CLIENT_SECRET). The secret is
// never logged or shown.
struct GoogleDriveRegistration {
  QString clientId;
  QString clientSecret;
  static GoogleDriveRegistration fromBuild();
};

// The code exchange of a sign-in failed; the text names the status and
// Google's error code, never a token or the secret.
class GoogleAuthorizationException : public std::runtime_error {
 public:
  explicit GoogleAuthorizationException(const QString& message) : std::runtime_error(message.toStdString()) {}
  QString toString() const { return QString::fromStdString(what()); }
};

class GoogleDriveProvider : public CloudStorageProviderClientBase<DriveApi> {
 public:
  // Full Drive access: a narrower scope would hide the user's existing files.
  static constexpr const char* kDriveScope = "https://www.googleapis.com/auth/drive";
  static constexpr const char* kFolderMimeType = "application/vnd.google-apps.folder";
  // The metadata of a copy: Drive's "version" and "modifiedTime" texts.
  static constexpr const char* kVersionKey = "version";
  static constexpr const char* kModifiedTimeKey = "modifiedTime";

  explicit GoogleDriveProvider(std::shared_ptr<CloudStorageHelperBase> helper,
                               GoogleDriveEndpoints endpoints = GoogleDriveEndpoints::published(),
                               GoogleDriveRegistration registration = GoogleDriveRegistration::fromBuild(),
                               OAuthClock clock = oauthSystemClock);

  QString id() const override { return QStringLiteral("GoogleDriveProvider"); }
  QString displayName() const override { return QStringLiteral("Google Drive"); }
  FileSourceIcon displayIcon() const override { return FileSourceIcon::googleDrive; }
  // Without a client id: "Google Drive is not configured in this build."
  std::optional<QString> unavailableReason() const override;

  QCoro::Task<SearchResponse> list(std::optional<CloudStorageEntity> parent = std::nullopt) override;
  QCoro::Task<SearchResponse> search(QString query) override;
  QCoro::Task<FileContent> loadEntity(CloudStorageEntity file, CancellationPtr cancellation = nullptr) override;
  QCoro::Task<FileMetadata> saveEntity(CloudStorageEntity file, QByteArray bytes,
                                       std::optional<FileMetadata> previousMetadata) override;
  QCoro::Task<std::shared_ptr<FileSourceCloudStorage>> createEntity(CloudStorageSelectorSaveResult saveResult,
                                                                    QByteArray bytes) override;

  // {"version", "modifiedTime"} of the file, each only when Drive gave it.
  static FileMetadata metadataOf(const DriveFile& file);
  // The files that match the term and are not in the trash.
  QCoro::Task<SearchResponse> searchTerm(SearchQueryTermPtr term);

 protected:
  QCoro::Task<ClientPtr> clientFromAuthenticationFlow(PromptUserCallback prompt) override;
  ClientPtr clientWithStoredCredentials(const QString& stored) override;

 private:
  // Ties the token sets of one OAuth client to the Drive client around it.
  struct ClientSlot {
    bool skipNext = false;  // the code exchange: the sign-in stores that set itself
    std::weak_ptr<DriveApi> api;
  };

  OAuthClientSettings clientSettings() const;
  OAuthCredentialsHook hookFor(std::shared_ptr<ClientSlot> slot);
  // Stores the credential text of a new token set without waiting.
  void credentialsChanged(const ClientPtr& from, const OAuthCredentials& credentials);
  QString credentialText(const OAuthCredentials& credentials) const;
  QCoro::Task<std::optional<QString>> askForCode(PromptUserCallback prompt, QString url,
                                                 std::shared_ptr<OAuthLoopbackListener> codeSource);

  GoogleDriveEndpoints _endpoints;
  GoogleDriveRegistration _registration;
  OAuthClock _clock;
  OAuthPendingGrant _pending;
  std::shared_ptr<ClientSlot> _pendingSlot;  // the slot of the kept grant's client
};

}  // namespace zentrel
