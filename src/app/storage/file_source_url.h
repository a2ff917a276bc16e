#pragma once

// A database behind an http(s) URL: read with one GET, never written.

#include <optional>
#include <stdexcept>

#include <QString>
#include <QUrl>

#include "app/storage/file_source.h"
#include "base/join_run.h"

namespace zentrel {

// A request of a URL source failed: an HTTP status of 400 or more (statusCode
// and reasonPhrase set), or a transport error. The message names the URL only
// as it is shown (no user info, query or fragment); `words`, when set, say
// the same to a user.
class HttpClientException : public std::runtime_error {
 public:
  HttpClientException(QString message, std::optional<int> statusCode = std::nullopt,
                      QString reasonPhrase = QString(), QString words = QString());
  QString message;
  std::optional<int> statusCode;
  QString reasonPhrase;
  QString words;
  QString toString() const { return message; }
  QString userText() const { return words.isEmpty() ? message : words; }

  // What an HTTP error status means for the file at `shown`, e.g. "The
  // server has no file at <shown> (HTTP 404 Not Found). ..."
  static QString statusWords(const QString& shown, int statusCode, const QString& reasonPhrase);
};

class FileSourceUrl : public FileSource {
 public:
  FileSourceUrl(QUrl url, QString uuid, std::optional<QString> databaseName = std::nullopt,
                std::optional<FileContent> initialCachedContent = std::nullopt);

  // The address as given (with any user info: keep it out of logs and texts).
  const QUrl& url() const { return _url; }

  // One GET (fresh client, TLS peer verified, the client's default redirect
  // policy, which never goes from https to http), under the download limits
  // (HttpLimits: a body past the ceiling, decoded or as received, a connect
  // timeout or a stall end it with HttpLimitException); cancelLoads() aborts
  // it (OperationCancelledException). A load started while another one is
  // reading shares that GET: its copy, or its error.
  QCoro::AsyncGenerator<FileContent> load() override;
  // Always fails with kdbx::UnsupportedError "Cannot write to urls."; sends nothing.
  QCoro::Task<std::optional<FileMetadata>> write(QByteArray bytes,
                                                 std::optional<FileMetadata> previousMetadata) override;

  // The last path segment without its extension.
  QString displayNameFromPath() const override;
  // Scheme, host, port (when the address has one) and path only.
  QString displayPath() const override;
  QString typeDebug() const override { return kindName(); }
  QString kindName() const override { return QStringLiteral("FileSourceUrl"); }
  FileSourceIcon displayIcon() const override { return FileSourceIcon::externalLink; }
  bool supportsWrite() const override { return false; }
  std::shared_ptr<FileSource> copyWithDatabaseName(std::optional<QString> name) const override;

 private:
  QCoro::Task<FileContent> fetch();

  QUrl _url;
  // The GET in flight, shared by the loads that start while it runs.
  JoinRun<FileContent> _reading;
};

}  // namespace zentrel
