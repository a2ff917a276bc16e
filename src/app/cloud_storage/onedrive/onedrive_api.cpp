/*
 * Talks to the Microsoft Graph drive and turns its JSON answers into storage entities, file
 * content and metadata. Each call builds its address with uri(), sends the request through the
 * shared OAuth client and has assertSuccess raise on a failed status before the answer is used. An
 * upload takes two requests: the first opens a session and yields an address, the second puts the
 * bytes there. Answers that lack a required member raise kdbx::FormatException.
 */
#include "app/cloud_storage/onedrive/onedrive_api.h"

#include "app/storage/file_source_url.h"
#include "app/storage/storage_exception.h"
#include "app/cloud_storage/oauth/oauth_client.h"
#include "base/logging.h"
#include "http/answer_text.h"
#include "kdbx/kdbx_exceptions.h"
#include "zentrel_cloud_shared/json_answer.h"

namespace zentrel {

using Json = nlohmann::ordered_json;

namespace {

const Logger _logger("onedrive_provider");

QString text(const QByteArray& bytes) { return QString::fromUtf8(bytes); }

Json parseJson(const QByteArray& body) {
  return parseJsonAnswer<Json>(std::string_view(body.constData(), std::size_t(body.size())),
                               QStringLiteral("Invalid response from one drive: the answer"), _logger);
}

// An absent member, a null and a non-object all give none, so the caller decides whether the
// member is required. A value of another type raises: an "id" of 42 is an error, not a missing id.
std::optional<QString> textMember(const Json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) {
    throw kdbx::FormatException(QStringLiteral("Invalid response from one drive: \"") + QString::fromLatin1(key) +
                                QStringLiteral("\" is not a text."));
  }
  return QString::fromStdString(it->get<std::string>());
}

// None becomes an invalid QVariant, whose isNull() is true; saveEntity relies on that to recognise
// a missing tag.
QVariant nullable(const std::optional<QString>& v) { return v ? QVariant(*v) : QVariant(); }

// Keeps an absent header (none) apart from one that is present but empty (empty text).
std::optional<QString> headerValue(const OAuthHttpResponse& r, const QByteArray& name) {
  if (!r.hasHeader(name)) return std::nullopt;
  return text(r.header(name));
}

}  // namespace

OneDriveEndpoints OneDriveEndpoints::published() {
  return {QUrl(QStringLiteral("https://login.microsoftonline.com")), QUrl(QStringLiteral("https://graph.microsoft.com"))};
}

// The leading slash makes resolved() replace any path in the identity address, so only its scheme,
// host and port carry over.
QUrl OneDriveEndpoints::authorizationEndpoint() const {
  return identity.resolved(QUrl(QStringLiteral("/common/oauth2/v2.0/authorize")));
}
QUrl OneDriveEndpoints::tokenEndpoint() const {
  return identity.resolved(QUrl(QStringLiteral("/common/oauth2/v2.0/token")));
}
QUrl OneDriveEndpoints::driveBase() const { return graph.resolved(QUrl(QStringLiteral("/v1.0/me/drive"))); }

CloudStorageEntity oneDriveEntityFromItem(const Json& item) {
  // textMember gives none for a non-object, so this check also turns away an item that is an array
  // or a plain value.
  const auto id = textMember(item, "id");
  if (!id) throw kdbx::FormatException("Invalid response from one drive: an item has no \"id\".");
  const auto parent = item.find("parentReference");
  if (parent == item.end() || !parent->is_object()) {
    throw kdbx::FormatException("Invalid response from one drive: an item has no \"parentReference\".");
  }
  const auto name = textMember(item, "name");
  CloudStorageEntityType type = CloudStorageEntityType::unknown;
  if (item.contains("folder")) {
    type = CloudStorageEntityType::directory;
  } else if (item.contains("file")) {
    type = CloudStorageEntityType::file;
  }
  // A parent path "/drive/root:" and the name "a.kdbx" give "/drive/root:/a.kdbx". A missing path
  // or name counts as empty, so that name without a path gives "/a.kdbx".
  return CloudStorageEntity(*id, type, name,
                            textMember(*parent, "path").value_or(QString()) + QLatin1Char('/') + name.value_or(QString()));
}

FileMetadata oneDriveMetadata(const std::optional<QString>& etag, const std::optional<QString>& ctag) {
  return FileMetadata{{QStringLiteral("etag"), nullable(etag)}, {QStringLiteral("ctag"), nullable(ctag)}};
}

// Graph spells the members eTag and cTag, while the metadata keys are lowercase. Going through
// oneDriveMetadata gives uploads and downloads the same keys.
FileMetadata oneDriveMetadataOfItem(const Json& item) {
  return oneDriveMetadata(textMember(item, "eTag"), textMember(item, "cTag"));
}

OneDriveApi::OneDriveApi(std::shared_ptr<OAuthClient> client, OneDriveEndpoints endpoints)
    : _client(std::move(client)), _endpoints(std::move(endpoints)) {}

// Segments are encoded before they are joined, so a slash inside one becomes %2F and cannot split
// the path: {"items", "A b"} ends in "/items/A%20b". The colon is left literal because upload
// needs it to address items by path.
QUrl OneDriveApi::uri(const QStringList& segments) const {
  QByteArray encoded = _endpoints.driveBase().toEncoded();
  for (const auto& segment : segments) {
    encoded += '/';
    encoded += QUrl::toPercentEncoding(segment, ":@!$&'()*+,;=");
  }
  return QUrl::fromEncoded(encoded, QUrl::StrictMode);
}

void OneDriveApi::assertSuccess(const OAuthHttpResponse& response, const OAuthHttpRequest& request) const {
  _logger.fine(QStringLiteral("response (") + QString::number(response.status) + QStringLiteral(") for request: ") +
               request.describe());
  if (response.isSuccess()) return;
  // Of the body only its start without credentials: an error page may echo
  // the request (its token) and run to megabytes.
  _logger.severe(QStringLiteral("Error during call to onedrive endpoint. ") +
                 describeAnswer(response.status, response.reason, response.header("content-type"), response.body));
  // The reason phrase comes from the server, so it passes through logSafeText before it enters the
  // exception. A 404 then reads "Error during request. (404 Not Found)".
  const QString reason = logSafeText(response.reason, 100);
  throw HttpClientException(QStringLiteral("Error during request. (") + QString::number(response.status) +
                                QLatin1Char(' ') + reason + QLatin1Char(')'),
                            response.status, reason);
}

QCoro::Task<QList<CloudStorageEntity>> OneDriveApi::listChildren(std::optional<CloudStorageEntity> parent) {
  OAuthHttpRequest request;
  request.url = parent ? uri({QStringLiteral("items"), parent->id(), QStringLiteral("children")})
                       : uri({QStringLiteral("root"), QStringLiteral("children")});
  // request must not be moved from here, as assertSuccess describes it after the answer arrives.
  auto sending = _client->send(request);
  const OAuthHttpResponse response = co_await sending;
  assertSuccess(response, request);
  // A listing names pre-authenticated download addresses: only its size.
  _logger.finest(QStringLiteral("response: ") + QString::number(response.body.size()) + QStringLiteral(" bytes"));
  const Json answer = parseJson(response.body);
  // An answer that is not an object takes the end iterator, so the check below covers a wrong
  // root, a missing member and a value that is no array.
  const auto value = answer.is_object() ? answer.find("value") : answer.end();
  if (value == answer.end() || !value->is_array()) {
    throw kdbx::FormatException("Invalid response from one drive: missing \"value\".");
  }
  QList<CloudStorageEntity> out;
  // A single malformed item raises and fails the whole listing.
  for (const auto& item : *value) out.append(oneDriveEntityFromItem(item));
  co_return out;
}

QCoro::Task<FileContent> OneDriveApi::download(CloudStorageEntity file, CancellationPtr cancellation) {
  OAuthHttpRequest request;
  request.url = uri({QStringLiteral("items"), file.id(), QStringLiteral("content")});
  request.bodyKind = HttpBodyKind::download;
  // Graph answers with a redirect to a pre-authenticated download address on
  // another server: followed there, without the token.
  request.redirects = RedirectRule::handOff;
  request.cancellation = std::move(cancellation);
  auto sending = _client->send(request);
  const OAuthHttpResponse response = co_await sending;
  assertSuccess(response, request);
  co_return FileContent(response.body, oneDriveMetadata(headerValue(response, "etag"), headerValue(response, "ctag")),
                        FileContentSource::origin);
}

// Opens an upload session, then sends all bytes in one PUT to the address it returns. A file name
// alone creates a file under the root, a file name with an item id creates it in that folder, and
// an item id alone replaces that item. With neither, kdbx::ArgumentError is raised before anything
// is sent.
QCoro::Task<Json> OneDriveApi::upload(QByteArray bytes, std::optional<QString> itemId,
                                      std::optional<QString> changeTag, std::optional<QString> fileName) {
  OAuthHttpRequest session;
  session.method = "POST";
  Json item = Json::object();
  if (fileName) {
    // The colons switch Graph from ids to paths: folder "F1" and name "a.kdbx" give
    // items/F1:/a.kdbx:/createUploadSession, and no folder gives
    // root:/a.kdbx:/createUploadSession.
    session.url = itemId ? uri({QStringLiteral("items"), *itemId + QLatin1Char(':'), *fileName + QLatin1Char(':'),
                                QStringLiteral("createUploadSession")})
                         : uri({QStringLiteral("root:"), *fileName + QLatin1Char(':'),
                                QStringLiteral("createUploadSession")});
    // With "fail" Graph refuses a name that is already taken, so creating a file does not
    // overwrite an existing one.
    item["@microsoft.graph.conflictBehavior"] = "fail";
    item["name"] = fileName->toStdString();
  } else {
    if (!itemId) throw kdbx::ArgumentError("An upload needs an item or a file name.");
    session.url = uri({QStringLiteral("items"), *itemId, QStringLiteral("createUploadSession")});
    item["@microsoft.graph.conflictBehavior"] = "replace";
  }
  session.headers.emplaceBack("content-type", "application/json; charset=utf-8");
  if (changeTag && !isSafeHeaderValue(changeTag->toUtf8())) {
    // No header can carry it; the upload goes without the condition.
    _logger.severe(QStringLiteral("The change tag cannot be sent (") + logSafeText(*changeTag, 100) +
                   QStringLiteral("). Overwriting blindly!"));
  } else if (changeTag) {
    _logger.finer(QStringLiteral("Setting if-match to: ") + logSafeText(*changeTag, 100));
    // The condition belongs to the session request, so a mismatch can be reported there, before
    // the content is sent.
    session.headers.emplaceBack("if-match", changeTag->toUtf8());
  }
  Json body = Json::object();
  body["item"] = item;
  session.body = QByteArray::fromStdString(body.dump());
  auto posting = _client->send(session);
  const OAuthHttpResponse sessionResponse = co_await posting;
  try {
    assertSuccess(sessionResponse, session);
  } catch (const HttpClientException&) {
    // 412 is the HTTP status for a failed precondition, here the if-match tag. It gets its own
    // exception type so that callers can tell a conflict from other HTTP errors, which pass on
    // unchanged.
    if (sessionResponse.status == 412) {
      throw StorageConflictException(QStringLiteral("Conflict while uploading to One Drive."),
                                     answerExcerpt(sessionResponse.body));
    }
    throw;
  }
  const auto uploadUrl = textMember(parseJson(sessionResponse.body), "uploadUrl");
  if (!uploadUrl) throw kdbx::FormatException("Invalid response from one drive: missing \"uploadUrl\".");

  // The upload address is pre-authenticated: no bearer token, never logged.
  OAuthHttpRequest put;
  put.method = "PUT";
  // The address arrives already percent-encoded; fromEncoded keeps its escapes instead of encoding
  // them again.
  put.url = QUrl::fromEncoded(uploadUrl->toUtf8());
  put.authenticated = false;
  put.secretAddress = true;
  // The end of the range is inclusive: 10 bytes give "bytes 0-9/10". Empty content has no last
  // byte to name, so it goes without the header. The size is read here, before bytes is moved into
  // the body.
  if (!bytes.isEmpty()) {
    put.headers.emplaceBack("Content-Range", "bytes 0-" + QByteArray::number(bytes.size() - 1) + '/' +
                                                 QByteArray::number(bytes.size()));
  }
  put.body = std::move(bytes);
  auto putting = _client->send(put);
  const OAuthHttpResponse uploaded = co_await putting;
  assertSuccess(uploaded, put);
  _logger.fine(QStringLiteral("uploadResponse: ") + QString::number(uploaded.status));
  // By now the server has accepted the content, so an error from here on does not mean that
  // nothing was stored.
  const Json stored = parseJson(uploaded.body);
  oneDriveEntityFromItem(stored);  // checks the item's shape
  // The item names a pre-authenticated download address: only its id.
  _logger.finer(QStringLiteral("upload: ") + logSafeText(textMember(stored, "id").value_or(QString()), 100));
  co_return stored;
}

}  // namespace zentrel
