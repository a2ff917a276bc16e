#pragma once

// Google Drive API v3 as the Google Drive provider uses it: files.list with a
// query, files.get of fields or of the media, files.update of the media and
// files.create with metadata and media, all sent through the OAuth client.

#include <memory>
#include <optional>
#include <stdexcept>

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include "app/cloud_storage/cloud_storage_provider.h"
#include "http/http_limits.h"

namespace zentrel {

class OAuthClient;

// Google's consent page, token endpoint and API root.
struct GoogleDriveEndpoints {
  QUrl authorization;  // the consent page ("/o/oauth2/auth" on the accounts host)
  QUrl token;          // the token endpoint ("/o/oauth2/token")
  QUrl api;            // the API root; "drive/v3/" and "upload/drive/v3/" lie below it

  static GoogleDriveEndpoints published();
};

// A Drive answer outside 2xx: its status and Google's error message (never
// the request or a token).
class GoogleDriveApiException : public std::runtime_error {
 public:
  GoogleDriveApiException(int status, QString message);
  int status;
  QString message;
  QString toString() const { return QString::fromStdString(what()); }
};

// The members of a Drive file the provider reads.
struct DriveFile {
  QString id;
  std::optional<QString> name;
  std::optional<QString> mimeType;
  std::optional<QString> version;
  std::optional<QString> modifiedTime;
};

struct DriveFileList {
  QList<DriveFile> files;
  std::optional<QString> nextPageToken;
  bool incompleteSearch = false;
};

class DriveApi : public CloudStorageClient {
 public:
  DriveApi(std::shared_ptr<OAuthClient> client, QUrl apiRoot);

  // GET drive/v3/files?q=<query>, the first page only.
  QCoro::Task<DriveFileList> listFiles(QString query);
  // GET drive/v3/files/<id>?fields=<fields>.
  QCoro::Task<DriveFile> getFile(QString id, QString fields, CancellationPtr cancellation = nullptr);
  // GET drive/v3/files/<id>?alt=media.
  // Cancelling aborts the request.
  QCoro::Task<QByteArray> downloadMedia(QString id, CancellationPtr cancellation = nullptr);
  // PATCH upload/drive/v3/files/<id>?uploadType=media&fields=<fields>.
  QCoro::Task<DriveFile> updateMedia(QString id, QByteArray bytes, QString fields);
  // POST upload/drive/v3/files?uploadType=multipart&fields=<fields>: a
  // multipart/related body of the JSON {"name", "parents"?} and the media.
  QCoro::Task<DriveFile> createFile(QString name, QStringList parents, QByteArray bytes, QString fields);

  void close() override;
  const std::shared_ptr<OAuthClient>& oauthClient() const { return _client; }

  static DriveFile fileFromJson(const QByteArray& body);

 private:
  QUrl address(const QString& path, const QList<QPair<QString, QString>>& query) const;
  QCoro::Task<QByteArray> send(QByteArray method, QUrl url, QByteArray contentType = {}, QByteArray body = {},
                               HttpBodyKind bodyKind = HttpBodyKind::answer, CancellationPtr cancellation = nullptr);

  std::shared_ptr<OAuthClient> _client;
  QUrl _apiRoot;
};

}  // namespace zentrel
