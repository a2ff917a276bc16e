#include "app/cloud_storage/webdav/webdav_provider.h"

#include <chrono>

#include <QRegularExpression>

#include <qcoro/qcorotimer.h>

#include "app/utils/uuid_util.h"
#include "app/storage/file_source_cloud_storage.h"
#include "app/storage/file_source_local.h"
#include "app/storage/storage_exception.h"
#include "app/cloud_storage/webdav/webdav_multistatus.h"
#include "base/logging.h"
#include "base/off_thread.h"
#include "base/secret_wipe.h"
#include "http/answer_text.h"
#include "http/http_limits.h"
#include "kdbx/kdbx_exceptions.h"

namespace zentrel {

namespace {

// "The connection broke off" as the rest of a sentence.
QString lowerFirst(QString text) {
  if (!text.isEmpty()) text[0] = text[0].toLower();
  return text;
}

const Logger& log() {
  static const Logger l("zentrel.webdav_provider");
  return l;
}

QStringList decodedSegments(const QUrl& url) {
  QStringList out;
  for (const QString& segment : url.path(QUrl::FullyEncoded).split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
    out << QUrl::fromPercentEncoding(segment.toUtf8());
  }
  return out;
}

QString shown(const QUrl& url) { return url.toString(QUrl::RemoveUserInfo); }

QString metadataText(const FileMetadata& metadata) { return WebDavFileMetadata::fromMap(metadata).toString(); }

// Status handling of PROPFIND, PUT and HEAD answers.
void checkStatus(const WebDavResponse& response) {
  const int status = response.status;
  if (status == 401) {
    log().severe(QStringLiteral("Authentication error. ") + QString::number(status) + QLatin1Char(' ') +
                 response.headersText());
    throw AuthenticationException(QStringLiteral("Provided credentials were invalid. (Server Response ") +
                                  QString::number(status) + QStringLiteral(")"));
  }
  if (status >= 200 && status < 300) return;
  // The file changed on the server since the copy this save is based on:
  // told in the words of a local file changed by another program.
  if (status == 412) {
    throw StorageConflictException(QStringLiteral("Precondition failed."), std::nullopt,
                                   FileSourceLocal::conflictDetails());
  }
  // The server's words are its own: the reason cut short, of the body only
  // its start without credentials (an error page may echo the request and
  // run to megabytes).
  const QString reason = logSafeText(response.reason, 100);
  const QByteArray type = response.header("Content-Type").value_or(QByteArray());
  log().severe(QStringLiteral("Error during call to webdav endpoint. ") +
               answerSummary(status, response.reason, type, response.body.size()) + QStringLiteral(" (") +
               response.headersText() + QStringLiteral(")"));
  log().severe(QStringLiteral("webdav request to: ") + shown(response.url));
  throw StorageUnknownException(
      QStringLiteral("Error during request. (") + QString::number(status) + QLatin1Char(' ') + reason +
          QStringLiteral(")"),
      response.headersText() + QLatin1Char('\n') + answerExcerpt(response.body));
}

bool isRedirect(const WebDavResponse& response) { return response.status >= 300 && response.status < 400; }

// Where a redirect points, as the user is shown it: without user name,
// query or fragment, and cut short when it is long.
QString redirectTarget(const WebDavResponse& response) {
  const std::optional<QByteArray> location = response.header("Location");
  if (!location) return QString();
  const QUrl target = response.url.resolved(QUrl::fromEncoded(*location));
  QString text = target.toDisplayString(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment);
  constexpr qsizetype kShown = 200;
  if (text.size() > kShown) text = text.left(kShown) + QChar(0x2026);
  return text;
}

// A write is never sent on to where a redirect points: the answer is a
// failed save, and the file was left as it was.
void throwIfRedirected(const WebDavResponse& response) {
  if (!isRedirect(response)) return;
  const QString target = redirectTarget(response);
  log().severe(QStringLiteral("The server answered a write with a redirect: ") + QString::number(response.status) +
               QStringLiteral(" to ") + (target.isEmpty() ? QStringLiteral("nowhere") : target) +
               QStringLiteral(" (") + response.headersText() + QStringLiteral(")"));
  const QString words =
      target.isEmpty()
          ? QStringLiteral("The server answered the save with a redirect (") + QString::number(response.status) +
                QLatin1Char(' ') + logSafeText(response.reason, 100) + QStringLiteral("); nothing was saved.")
          : QStringLiteral("The server answered the save with a redirect to \"") + target +
                QStringLiteral("\"; nothing was saved.");
  throw StorageUnknownException(words, response.headersText());
}

// The entity tag of an answer, as the server sent it. A tag with a control
// character is none: no header may carry it back (the server would refuse
// every later save as a bad request), and no quoting can hold it.
std::optional<QString> etagOf(const WebDavResponse& response) {
  const auto tag = response.header("ETag");
  if (!tag) return std::nullopt;
  if (!isSafeHeaderValue(*tag)) {
    log().warning(QStringLiteral("Refused an entity tag with control characters (") + logSafeText(*tag, 100) +
                  QStringLiteral("); the version of the file is unknown."));
    return std::nullopt;
  }
  return QString::fromLatin1(*tag);
}

QString withoutFirstWeakMark(QString tag) {
  const qsizetype at = tag.indexOf(QStringLiteral("W/"));
  if (at >= 0) tag.remove(at, 2);
  return tag;
}

}  // namespace

WebDavProvider::WebDavProvider(std::shared_ptr<CloudStorageHelperBase> helper)
    : CloudStorageProviderClientBase(std::move(helper)) {}

QByteArray WebDavProvider::propfindBody() {
  return QByteArrayLiteral(
      "<?xml version=\"1.0\"?><d:propfind xmlns:d=\"DAV:\"><d:prop><d:getlastmodified/><d:getetag/>"
      "<d:getcontenttype/><d:resourcetype/></d:prop></d:propfind>");
}

CloudStorageEntity WebDavProvider::entityFromHref(const QUrl& baseUrl, const QString& href,
                                                  CloudStorageEntityType type) {
  static const QRegularExpression trailingSlashes(QStringLiteral("/+$"));
  QString id = href;
  id.remove(trailingSlashes);
  const QUrl resolved = baseUrl.resolved(QUrl(href, QUrl::TolerantMode));
  const QStringList segments = decodedSegments(resolved);
  const QStringList base = decodedSegments(baseUrl);
  qsizetype common = 0;
  while (common < segments.size() && common < base.size() && segments[common] == base[common]) ++common;
  QStringList relative;
  for (qsizetype i = common; i < base.size(); ++i) relative << QStringLiteral("..");
  for (qsizetype i = common; i < segments.size(); ++i) relative << segments[i];
  const QString path = QLatin1Char('/') + relative.join(QLatin1Char('/'));
  const QString name = segments.isEmpty() ? QStringLiteral("/") : segments.last();
  return CloudStorageEntity(id, type, name, path);
}

QUrl WebDavProvider::urlOf(const QUrl& baseUrl, const std::optional<CloudStorageEntity>& entity) {
  if (!entity) return baseUrl;
  QString reference = entity->id();
  if (entity->type() == CloudStorageEntityType::directory) reference += QLatin1Char('/');
  return baseUrl.resolved(QUrl(reference, QUrl::TolerantMode));
}

QCoro::Task<WebDavProvider::ClientPtr> WebDavProvider::clientFromAuthenticationFlow(PromptUserCallback prompt) {
  auto keepAlive = weak_from_this().lock();
  QCoro::Task<std::shared_ptr<UrlUsernamePasswordResult>> asking =
      promptUser(std::move(prompt), UrlUsernamePasswordPromptData());
  const std::shared_ptr<UrlUsernamePasswordResult> answer = co_await std::move(asking);
  if (!answer) {
    log().finer(QStringLiteral("prompt was canceled by user."));
    co_return ClientPtr();
  }
  // The password typed is overwritten when the sign-in ends, once nothing
  // else holds it (the client keeps a copy of its own); so is the stored text.
  WipeOnExit wipeTyped(answer->password);
  // A user name and password in the address are no part of it: they would
  // be stored and shown with it, and sent by the network stack on its own.
  if (std::optional<AddressCredentials> taken = takeCredentialsFromAddress(answer->url)) {
    answer->url = taken->address;
    if (answer->username.isEmpty()) answer->username = taken->username;
    if (taken->password) {
      if (answer->password.isEmpty()) std::swap(answer->password, *taken->password);
      wipeText(*taken->password);
    }
  }
  QString stored;
  ClientPtr client;
  {
    const UserNamePasswordCredentials credentials(answer->url, answer->username, answer->password);
    client = std::make_shared<WebDavClient>(credentials);
    stored = credentials.toJson();
  }
  WipeOnExit wipeStored(stored);
  QCoro::Task<SearchResponse> checking = listWith(client, client->baseUrl());
  co_await std::move(checking);
  QCoro::Task<void> storing = storeCredentials(stored);
  co_await std::move(storing);
  co_return client;
}

WebDavProvider::ClientPtr WebDavProvider::clientWithStoredCredentials(const QString& stored) {
  return std::make_shared<WebDavClient>(UserNamePasswordCredentials::fromJson(stored));
}

QCoro::Task<SearchResponse> WebDavProvider::list(std::optional<CloudStorageEntity> parent) {
  auto keepAlive = weak_from_this().lock();
  QCoro::Task<ClientPtr> auth = requireAuthenticatedClient();
  const ClientPtr client = co_await std::move(auth);
  QCoro::Task<SearchResponse> listing = listWith(client, urlOf(client->baseUrl(), parent));
  SearchResponse response = co_await std::move(listing);
  co_return response;
}

QCoro::Task<SearchResponse> WebDavProvider::listWith(ClientPtr client, QUrl url) {
  HttpHeaders headers;
  headers.emplaceBack("Depth", "1");
  headers.emplaceBack("Content-Type", "application/xml; charset=utf-8");
  QCoro::Task<WebDavResponse> sending = client->send("PROPFIND", url, headers, propfindBody());
  WebDavResponse answer;
  try {
    answer = co_await std::move(sending);
  } catch (const HttpFramingException& e) {
    // Part of a listing is no listing that cannot be read: the transfer broke off.
    if (e.kind() != HttpFramingException::Kind::cutShort) throw;
    log().warning(QStringLiteral("A folder listing was cut short: ") + e.message());
    throw StorageUnknownException(QStringLiteral("The folder listing was cut short: ") + lowerFirst(e.message()));
  }
  checkStatus(answer);
  // A large folder's answer takes a while to read (40,000 entries are some
  // 14 MB): off the window's thread.
  QCoro::Task<SearchResponse> reading =
      runOnWorker([body = std::move(answer.body), base = client->baseUrl(), url]() { return readListing(body, base, url); });
  SearchResponse result = co_await std::move(reading);
  co_return result;
}

SearchResponse WebDavProvider::readListing(const QByteArray& body, const QUrl& baseUrl, const QUrl& listedUrl) {
  int responses = 0;
  QList<WebDavMultistatusItem> items;
  try {
    items = parseWebDavMultistatus(body, &responses);
  } catch (const kdbx::FormatException& e) {
    // What the server sent is no folder listing: told in words, the
    // parser's own text kept for the log.
    log().severe(QStringLiteral("Unreadable answer to a folder listing of ") + shown(listedUrl), e);
    throw StorageUnknownException(QStringLiteral("The server's answer to the folder listing cannot be read."),
                                  QString::fromUtf8(e.what()));
  }
  log().finer(QStringLiteral("entities: ") + QString::number(responses));
  // Every listing names at least the folder listed.
  if (responses == 0) {
    log().severe(QStringLiteral("A folder listing without any entry from ") + shown(listedUrl));
    throw StorageUnknownException(
        QStringLiteral("The server answered the folder listing without any entry, not even the folder itself."));
  }
  const bool logEntities = log().isLoggable(LogLevel::FINE);
  SearchResponse result;
  result.results.reserve(items.size());
  for (const WebDavMultistatusItem& item : items) {
    if (!item.href) throw kdbx::ArgumentError("Tried to construct CloudStorageEntity with a null for field id.");
    const CloudStorageEntity entity = entityFromHref(baseUrl, *item.href, item.type);
    const QUrl entityUrl = urlOf(baseUrl, entity);
    if (!isSameOrigin(baseUrl, entityUrl)) {
      log().warning(QStringLiteral("Left out a listed item outside the server's address."));
      continue;
    }
    if (entityUrl == listedUrl) continue;
    if (logEntities) {
      log().fine(QStringLiteral("Cloud entity to href: ") + entity.id() + QStringLiteral(" (pathSegments: ") +
                 decodedSegments(entityUrl).join(QStringLiteral(", ")) + QStringLiteral(")"));
    }
    result.results.append(entity);
  }
  return result;
}

QCoro::Task<FileContent> WebDavProvider::loadEntity(CloudStorageEntity file, CancellationPtr cancellation) {
  auto keepAlive = weak_from_this().lock();
  QCoro::Task<ClientPtr> auth = requireAuthenticatedClient();
  const ClientPtr client = co_await std::move(auth);
  const QUrl url = urlOf(client->baseUrl(), file);
  QCoro::Task<WebDavResponse> sending = client->send("GET", url, {}, {}, std::move(cancellation));
  WebDavResponse answer;
  try {
    answer = co_await std::move(sending);
  } catch (const HttpFramingException& e) {
    // Part of a file is no damaged file: the transfer broke off.
    if (e.kind() != HttpFramingException::Kind::cutShort) throw;
    log().warning(QStringLiteral("The download of ") + shown(url) + QStringLiteral(" was cut short: ") + e.message());
    throw LoadFileException(QStringLiteral("The download was cut short: ") + lowerFirst(e.message()));
  }
  if (answer.status == 404) {
    throw LoadFileNotFoundException(QStringLiteral("File was not found on webdav server. ") + shown(url));
  }
  if (answer.status / 100 != 2) {
    throw LoadFileException(QStringLiteral("Error while loading file from webdav server. Unexpected error code ") +
                            QString::number(answer.status));
  }
  const FileMetadata metadata = WebDavFileMetadata{etagOf(answer)}.toMap();
  log().finer(QStringLiteral("Successfully loaded entity with metadata: ") + metadataText(metadata));
  co_return FileContent(answer.body, metadata, FileContentSource::origin);
}

QCoro::Task<std::optional<QString>> WebDavProvider::etagFromHead(QUrl url) {
  QCoro::Task<ClientPtr> auth = requireAuthenticatedClient();
  const ClientPtr client = co_await std::move(auth);
  log().info(QStringLiteral("No etag on PUT, fetch HEAD."));
  QCoro::Task<WebDavResponse> sending = client->send("HEAD", url);
  const WebDavResponse answer = co_await std::move(sending);
  if (isRedirect(answer)) {
    // The tag of another URL is not the version of this file.
    log().warning(QStringLiteral("HEAD answered with a redirect; the version of the file is unknown ") +
                  answer.headersText());
    co_return std::nullopt;
  }
  checkStatus(answer);
  const std::optional<QString> tag = etagOf(answer);
  if (!tag) log().warning(QStringLiteral("No etag in HEAD response ") + answer.headersText());
  co_return tag;
}

QCoro::Task<std::optional<QString>> WebDavProvider::newEtag(const WebDavResponse& put) {
  if (auto tag = etagOf(put)) co_return tag;
  QCoro::Task<std::optional<QString>> fetching = etagFromHead(put.url);
  const std::optional<QString> tag = co_await std::move(fetching);
  co_return tag;
}

QCoro::Task<FileMetadata> WebDavProvider::saveEntity(CloudStorageEntity file, QByteArray bytes,
                                                     std::optional<FileMetadata> previousMetadata) {
  auto keepAlive = weak_from_this().lock();
  QCoro::Task<ClientPtr> auth = requireAuthenticatedClient();
  const ClientPtr client = co_await std::move(auth);
  const QUrl url = urlOf(client->baseUrl(), file);
  HttpHeaders headers;
  std::optional<QString> sentTag;
  bool weakPrevious = false;
  if (!previousMetadata) {
    log().severe(QStringLiteral("There was no previous metadata set?! Overwriting blindly."));
  } else if (const auto previous = WebDavFileMetadata::fromMap(*previousMetadata).etag; !previous) {
    log().severe(QStringLiteral("No etag set for content. Overwriting blindly!"));
  } else if (!isSafeHeaderValue(previous->toLatin1())) {
    // Kept from before tags were checked as they came.
    log().severe(QStringLiteral("The etag set for content cannot be sent (") + logSafeText(*previous, 100) +
                 QStringLiteral("). Overwriting blindly!"));
  } else {
    weakPrevious = previous->startsWith(QStringLiteral("W/"));
    sentTag = withoutFirstWeakMark(*previous);
    headers.emplaceBack("if-match", sentTag->toLatin1());
  }
  QCoro::Task<WebDavResponse> sending = client->send("PUT", url, headers, bytes);
  WebDavResponse answer = co_await std::move(sending);
  if (answer.status == 412 && weakPrevious) {
    // A weak tag only says the file was written within that second: when the
    // file still has that tag it is unchanged, and the same tag is strong once
    // the second has passed.
    QCoro::Task<ClientPtr> again = requireAuthenticatedClient();
    const ClientPtr c = co_await std::move(again);
    QCoro::Task<WebDavResponse> heading = c->send("HEAD", url);
    const WebDavResponse head = co_await std::move(heading);
    const std::optional<QString> current = head.status / 100 == 2 ? etagOf(head) : std::nullopt;
    if (current && withoutFirstWeakMark(*current) == *sentTag) {
      co_await QCoro::sleepFor(std::chrono::milliseconds(1100));
      QCoro::Task<WebDavResponse> resending = c->send("PUT", url, headers, bytes);
      answer = co_await std::move(resending);
    }
  }
  throwIfRedirected(answer);
  checkStatus(answer);
  QCoro::Task<std::optional<QString>> tagging = newEtag(answer);
  const std::optional<QString> tag = co_await std::move(tagging);
  const FileMetadata metadata = WebDavFileMetadata{tag}.toMap();
  log().finest(QStringLiteral("successfully written file. response headers: ") + answer.headersText());
  log().finer(QStringLiteral("Successfully saved entity. new metadata: ") + metadataText(metadata));
  co_return metadata;
}

QCoro::Task<std::shared_ptr<FileSourceCloudStorage>> WebDavProvider::createEntity(
    CloudStorageSelectorSaveResult saveResult, QByteArray bytes) {
  auto keepAlive = weak_from_this().lock();
  QCoro::Task<ClientPtr> auth = requireAuthenticatedClient();
  const ClientPtr client = co_await std::move(auth);
  // The name is one path segment, whatever characters it holds.
  const QString segment = QString::fromLatin1(QUrl::toPercentEncoding(saveResult.fileName));
  const QUrl url = urlOf(client->baseUrl(), saveResult.parent).resolved(QUrl(segment, QUrl::StrictMode));
  log().finer(QStringLiteral("Saving to ") + shown(url));
  HttpHeaders headers;
  headers.emplaceBack("if-none-match", "*");
  QCoro::Task<WebDavResponse> sending = client->send("PUT", url, headers, bytes);
  const WebDavResponse answer = co_await std::move(sending);
  throwIfRedirected(answer);
  checkStatus(answer);
  QCoro::Task<std::optional<QString>> tagging = newEtag(answer);
  const std::optional<QString> tag = co_await std::move(tagging);
  const FileMetadata metadata = WebDavFileMetadata{tag}.toMap();
  log().finer(QStringLiteral("Successfully created entity. new metadata: ") + metadataText(metadata) +
              QStringLiteral(" - http headers: ") + answer.headersText());
  const CloudStorageEntity entity =
      entityFromHref(client->baseUrl(), url.path(QUrl::FullyEncoded), CloudStorageEntityType::file);
  std::shared_ptr<FileSourceCloudStorage> source = toFileSource(
      entity.toSimpleFileInfo(), FileContent(bytes, metadata, FileContentSource::origin), UuidUtil::createUuid());
  co_return source;
}

}  // namespace zentrel
