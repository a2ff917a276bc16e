#pragma once

// The Microsoft Graph drive endpoints as the OneDrive provider uses them:
// children of a folder, download, and uploads through an upload session,
// sent through the OAuth client.

#include <memory>
#include <optional>

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "app/storage/file_content.h"
#include "app/cloud_storage/cloud_storage_provider.h"
#include "base/cancellation.h"

namespace zentrel {

class OAuthClient;
struct OAuthHttpResponse;
struct OAuthHttpRequest;

// The identity host (authorization and token endpoints) and the Graph host.
struct OneDriveEndpoints {
  QUrl identity;
  QUrl graph;

  static OneDriveEndpoints published();
  QUrl authorizationEndpoint() const;  // identity + "/common/oauth2/v2.0/authorize"
  QUrl tokenEndpoint() const;          // identity + "/common/oauth2/v2.0/token"
  QUrl driveBase() const;              // graph + "/v1.0/me/drive"
};

// OneDriveItem.toCloudStorageEntity: a "folder" member makes a directory,
// else a "file" member a file, else unknown; path = parent path + "/" + name.
// An item without "parentReference" raises kdbx::FormatException.
CloudStorageEntity oneDriveEntityFromItem(const nlohmann::ordered_json& item);
// {"etag": <eTag or null>, "ctag": <cTag or null>}
FileMetadata oneDriveMetadata(const std::optional<QString>& etag, const std::optional<QString>& ctag);
FileMetadata oneDriveMetadataOfItem(const nlohmann::ordered_json& item);

class OneDriveApi {
 public:
  OneDriveApi(std::shared_ptr<OAuthClient> client, OneDriveEndpoints endpoints);

  // root/children or items/<id>/children; the first page only.
  QCoro::Task<QList<CloudStorageEntity>> listChildren(std::optional<CloudStorageEntity> parent);
  // items/<id>/content with the ETag and CTag headers as metadata.
  // Cancelling aborts the request.
  QCoro::Task<FileContent> download(CloudStorageEntity file, CancellationPtr cancellation = nullptr);
  // Upload through a session. Without a file name the item is replaced
  // ("replace", If-Match the change tag when given); with one a new file is
  // made in the folder (root when none) with "fail". The stored item.
  QCoro::Task<nlohmann::ordered_json> upload(QByteArray bytes, std::optional<QString> itemId,
                                             std::optional<QString> changeTag, std::optional<QString> fileName);

  // The drive base with each segment appended, encoded as a path segment
  // (":" stays as it is).
  QUrl uri(const QStringList& segments) const;

 private:
  void assertSuccess(const OAuthHttpResponse& response, const OAuthHttpRequest& request) const;

  std::shared_ptr<OAuthClient> _client;
  OneDriveEndpoints _endpoints;
};

}  // namespace zentrel
