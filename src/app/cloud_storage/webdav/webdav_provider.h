#pragma once

// Any WebDAV server as a cloud storage: folders are listed with PROPFIND,
// files downloaded with GET and uploaded with PUT on condition of the entity
// tag of the copy last read or written, so that a change made elsewhere is
// reported as a conflict instead of being overwritten.

#include <memory>
#include <optional>

#include <QByteArray>
#include <QString>
#include <QUrl>

#include "app/cloud_storage/cloud_storage_provider.h"
#include "app/cloud_storage/webdav/webdav_client.h"

namespace zentrel {

class WebDavProvider : public CloudStorageProviderClientBase<WebDavClient> {
 public:
  explicit WebDavProvider(std::shared_ptr<CloudStorageHelperBase> helper);

  QString id() const override { return QStringLiteral("WebDavProvider"); }
  QString displayName() const override { return QStringLiteral("WebDAV"); }
  FileSourceIcon displayIcon() const override { return FileSourceIcon::webDav; }

  QCoro::Task<SearchResponse> list(std::optional<CloudStorageEntity> parent = std::nullopt) override;
  QCoro::Task<FileContent> loadEntity(CloudStorageEntity file, CancellationPtr cancellation = nullptr) override;
  QCoro::Task<FileMetadata> saveEntity(CloudStorageEntity file, QByteArray bytes,
                                       std::optional<FileMetadata> previousMetadata) override;
  QCoro::Task<std::shared_ptr<FileSourceCloudStorage>> createEntity(CloudStorageSelectorSaveResult saveResult,
                                                                    QByteArray bytes) override;
  // The client (its network stack and its copy of the password) goes; the
  // next request signs in again from the stored credentials.
  void releaseClient() override { dropClient(); }

  // The entity of an item the server names by its href.
  static CloudStorageEntity entityFromHref(const QUrl& baseUrl, const QString& href, CloudStorageEntityType type);
  // The URL of an entity (a directory's with a trailing "/"); none: the base URL.
  static QUrl urlOf(const QUrl& baseUrl, const std::optional<CloudStorageEntity>& entity);
  // The PROPFIND request body.
  static QByteArray propfindBody();
  // The entities of a PROPFIND answer to `listedUrl` (the folder itself and
  // items of other origins left out). Touches nothing but its arguments, so
  // that it can run off the window's thread. A document that is no readable
  // listing, or one without any entry, raises StorageUnknownException in
  // words.
  static SearchResponse readListing(const QByteArray& body, const QUrl& baseUrl, const QUrl& listedUrl);

 protected:
  QCoro::Task<ClientPtr> clientFromAuthenticationFlow(PromptUserCallback prompt) override;
  ClientPtr clientWithStoredCredentials(const QString& stored) override;

 private:
  QCoro::Task<SearchResponse> listWith(ClientPtr client, QUrl url);
  QCoro::Task<std::optional<QString>> etagFromHead(QUrl url);
  QCoro::Task<std::optional<QString>> newEtag(const WebDavResponse& put);
};

}  // namespace zentrel
