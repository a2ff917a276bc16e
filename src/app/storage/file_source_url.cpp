#include "app/storage/file_source_url.h"

#include <memory>

#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

#include <qcoro/qcoronetworkreply.h>

#include "kdbx/kdbx_exceptions.h"
#include "http/answer_text.h"
#include "http/http_limits.h"

namespace zentrel {

HttpClientException::HttpClientException(QString message_, std::optional<int> statusCode_,
                                         QString reasonPhrase_, QString words_)
    : std::runtime_error(message_.toStdString()),
      message(std::move(message_)),
      statusCode(statusCode_),
      reasonPhrase(std::move(reasonPhrase_)),
      words(std::move(words_)) {}

QString HttpClientException::statusWords(const QString& shown, int code, const QString& reason) {
  const QString status = QStringLiteral(" (HTTP ") + QString::number(code) +
                         (reason.isEmpty() ? QString() : QLatin1Char(' ') + reason) + QStringLiteral(").");
  if (code == 404 || code == 410) {
    return QStringLiteral("The server has no file at ") + shown + status +
           QStringLiteral(" It may have been moved or deleted.");
  }
  if (code == 401 || code == 407) {
    return QStringLiteral("The server wants a user name and password for ") + shown + status;
  }
  if (code == 403) return QStringLiteral("The server does not let anyone read ") + shown + status;
  if (code >= 500) {
    return QStringLiteral("The server failed to deliver ") + shown + status + QStringLiteral(" Try again later.");
  }
  return QStringLiteral("The server refused the request for ") + shown + status;
}

FileSourceUrl::FileSourceUrl(QUrl url, QString uuid, std::optional<QString> databaseName,
                             std::optional<FileContent> initialCachedContent)
    : FileSource(std::move(uuid), std::move(databaseName), std::move(initialCachedContent)),
      _url(std::move(url)) {}

QString FileSourceUrl::displayPath() const {
  // The port stays: two databases on one host may differ by it alone.
  return _url.adjusted(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment).toString();
}

QString FileSourceUrl::displayNameFromPath() const {
  return QFileInfo(_url.path()).completeBaseName();
}

std::shared_ptr<FileSource> FileSourceUrl::copyWithDatabaseName(std::optional<QString> name) const {
  return std::make_shared<FileSourceUrl>(_url, uuid(), std::move(name));
}

namespace {

// The client's error texts may quote the whole address; keep user info out.
QString withoutCredentials(QString text, const QUrl& url, const QString& shown) {
  for (const auto format : {QUrl::FormattingOptions(QUrl::PrettyDecoded),
                            QUrl::FormattingOptions(QUrl::FullyEncoded)}) {
    const QString full = url.toString(format);
    if (!full.isEmpty()) text.replace(full, shown);
  }
  const QString password = url.password(QUrl::FullyDecoded);
  if (!password.isEmpty()) {
    text.replace(password, QStringLiteral("***"));
    text.replace(url.password(QUrl::FullyEncoded), QStringLiteral("***"));
  }
  return text;
}

}  // namespace

QCoro::AsyncGenerator<FileContent> FileSourceUrl::load() {
  auto keepAlive = weak_from_this().lock();
  // One read of the address at a time: a load that starts while another is
  // still reading (the unlock screen's pre-fetch, then the unlock) takes that
  // read's copy or error instead of downloading the file a second time.
  FileContent copy;
  {
    // Gone before the copy is handed on: the reader may take its bytes over.
    QCoro::Task<FileContent> reading = _reading.joinRun([this]() { return fetch(); });
    copy = co_await std::move(reading);
  }
  co_yield copy;
}

QCoro::Task<FileContent> FileSourceUrl::fetch() {
  auto keepAlive = weak_from_this().lock();
  const QString shown = displayPath();
  QByteArray body;
  {
    QNetworkAccessManager client;
    QNetworkRequest request(_url);
    prepareRequestWithinLimits(request);
    std::unique_ptr<QNetworkReply> reply(client.get(request));
    // Past a limit, or when cancelled, the request is aborted and this throws.
    QByteArray received = co_await readReplyWithin(reply.get(), HttpBodyKind::download, loadCancellation());
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (status.isValid() && status.toInt() >= 400) {
      const int code = status.toInt();
      // The server's words, cut short and on one line.
      const QString reason = logSafeText(reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toByteArray(), 100);
      throw HttpClientException(QStringLiteral("Request to ") + shown + QStringLiteral(" failed: HTTP ") +
                                    QString::number(code) + QStringLiteral(" ") + reason,
                                code, reason, HttpClientException::statusWords(shown, code, reason));
    }
    if (reply->error() != QNetworkReply::NoError) {
      throw HttpClientException(QStringLiteral("Request to ") + shown + QStringLiteral(" failed: ") +
                                withoutCredentials(reply->errorString(), _url, shown));
    }
    body = std::move(received);
  }
  FileContent copy(std::move(body), FileMetadata{}, FileContentSource::origin);
  co_return copy;
}

QCoro::Task<std::optional<FileMetadata>> FileSourceUrl::write(QByteArray,
                                                              std::optional<FileMetadata>) {
  throw kdbx::UnsupportedError("Cannot write to urls.");
  co_return std::nullopt;
}

}  // namespace zentrel
