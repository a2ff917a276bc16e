#pragma once

// Dropbox HTTP API v2 as the Dropbox provider uses it: folder listing, name
// search, download and upload, sent through the OAuth client.

#include <memory>
#include <optional>
#include <stdexcept>

#include <QByteArray>
#include <QList>
#include <QString>
#include <QUrl>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "app/storage/file_content.h"
#include "app/cloud_storage/cloud_storage_provider.h"
#include "base/cancellation.h"

namespace zentrel {

class OAuthClient;

// Dropbox's three hosts: the consent page, the API and the content host.
struct DropboxEndpoints {
  QUrl web;
  QUrl api;
  QUrl content;

  static DropboxEndpoints published();
  QUrl authorizationEndpoint() const;  // web + "/oauth2/authorize"
  QUrl tokenEndpoint() const;          // api + "/oauth2/token"
  QList<QUrl> apiOrigins() const;      // api and content
};

// The key of the Dropbox metadata object in a copy's metadata map.
inline constexpr const char* kDropboxFileMetadataKey = "dropbox.file_metadata";

// FileMetadata.toCloudStorageEntity: id, name, folder or file by ".tag",
// path_display.
CloudStorageEntity dropboxEntityFromMetadata(const nlohmann::ordered_json& metadata);

// A download answered with an error whose "error_summary" this holds.
class DropboxDownloadError : public std::runtime_error {
 public:
  explicit DropboxDownloadError(QString summary_)
      : std::runtime_error(summary_.toStdString()), summary(std::move(summary_)) {}
  QString summary;
};

struct DropboxListing {
  QList<CloudStorageEntity> results;
  bool hasMore = false;
};

class DropboxApi {
 public:
  DropboxApi(std::shared_ptr<OAuthClient> client, DropboxEndpoints endpoints);

  // {"path": <folder id>} or {"path": ""} for the root; the first page only.
  QCoro::Task<DropboxListing> listFolder(std::optional<CloudStorageEntity> parent);
  // {"query": <text>}; the inner metadata of each match.
  QCoro::Task<DropboxListing> search(QString query);
  // The bytes with {"dropbox.file_metadata": <Dropbox-API-Result object>}.
  // Cancelling aborts the request.
  QCoro::Task<FileContent> download(CloudStorageEntity file, CancellationPtr cancellation = nullptr);
  // One upload; mode "add" unless `update`, then "overwrite" or, with a
  // previous revision, {".tag": "update", "update": <rev>}. The stored file's
  // metadata object.
  QCoro::Task<nlohmann::ordered_json> upload(QString path, QByteArray bytes,
                                             std::optional<FileMetadata> previousMetadata, bool update = true);

  // The metadata map of a copy.
  static FileMetadata metadataMap(const nlohmann::ordered_json& metadata);

 private:
  QCoro::Task<nlohmann::ordered_json> postJson(QString path, nlohmann::ordered_json body);

  std::shared_ptr<OAuthClient> _client;
  DropboxEndpoints _endpoints;
};

}  // namespace zentrel
