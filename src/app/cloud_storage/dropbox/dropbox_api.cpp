/*
 * Turns folder listing, search, download and upload into HTTP requests sent through the OAuth
 * client, and the answers into entities, bytes and metadata. Listing and search share one JSON
 * POST helper aimed at the API host, while download and upload go to the content host and carry
 * their arguments in a Dropbox-API-Arg header. The metadata object a download puts into the copy's
 * map returns later as an upload's previous metadata, where its "rev" selects a revision-checked
 * update. Answers are checked for their shape before use, and a wrong shape throws instead of
 * giving a partial result.
 */
#include "app/cloud_storage/dropbox/dropbox_api.h"

#include <QJsonDocument>
#include <QJsonObject>

#include "app/storage/file_source_url.h"
#include "app/storage/storage_exception.h"
#include "app/cloud_storage/oauth/oauth_client.h"
#include "base/bounded_json.h"
#include "base/logging.h"
#include "http/answer_text.h"
#include "kdbx/kdbx_exceptions.h"
#include "zentrel_cloud_shared/json_answer.h"

namespace zentrel {

using Json = nlohmann::ordered_json;

namespace {

const Logger _logger("dropbox_provider");

// Header values must be ASCII: other characters travel as \u escapes.
QByteArray apiArg(const Json& arg) { return QByteArray::fromStdString(arg.dump(-1, ' ', true)); }

// The view borrows the body's bytes without copying them, so the body must stay alive during the
// call. The last argument names the faulty part in the message, as in "Invalid response from
// dropbox: the upload answer".
Json parseJson(const QByteArray& body, const char* what) {
  return parseJsonAnswer<Json>(std::string_view(body.constData(), std::size_t(body.size())),
                               QStringLiteral("Invalid response from dropbox: ") + QString::fromLatin1(what), _logger);
}

// Absent, null and "not an object at all" give nullopt, but a member of another type is an error:
// {"rev": null} yields nullopt, while {"rev": 5} throws.
std::optional<QString> textMember(const Json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) {
    throw kdbx::FormatException(QStringLiteral("Invalid response from dropbox: \"") + QString::fromLatin1(key) +
                                QStringLiteral("\" is not a text."));
  }
  return QString::fromStdString(it->get<std::string>());
}

// Returns a reference into the given object, which must therefore outlive the result. The flag
// picks the accepted type, array or object, and a member of the wrong type is reported as missing.
const Json& requiredMember(const Json& object, const char* key, bool list) {
  const auto it = object.is_object() ? object.find(key) : object.end();
  if (it == object.end() || (list ? !it->is_array() : !it->is_object())) {
    throw kdbx::FormatException(QStringLiteral("Invalid response from dropbox: missing \"") +
                                QString::fromLatin1(key) + QStringLiteral("\"."));
  }
  return *it;
}

// A missing or non-boolean flag counts as false, so an odd answer ends the listing rather than
// failing it.
bool hasMore(const Json& object) {
  const auto it = object.find("has_more");
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

QString reasonOf(const OAuthHttpResponse& r) { return logSafeText(r.reason, 100); }

// Status 409 with reason "Conflict" gives "Error during request. (409 Conflict)".
QString errorText(const OAuthHttpResponse& r) {
  return QStringLiteral("Error during request. (") + QString::number(r.status) + QLatin1Char(' ') + reasonOf(r) +
         QLatin1Char(')');
}

// What the log says of an answer: status, type and length, and the start of
// its body with the credentials cut.
QString described(const OAuthHttpResponse& r) {
  return describeAnswer(r.status, r.reason, r.header("content-type"), r.body);
}

// The names of the answer's headers (a few, each cut short).
QString headerNamesOf(const OAuthHttpResponse& r) {
  QStringList names;
  for (const auto& h : r.headers) {
    // Bounds the log line: of 31 headers, 30 names are kept and one ellipsis stands for the rest.
    if (names.size() == 30) {
      names << QStringLiteral("…");
      break;
    }
    names << logSafeText(h.first, 60);
  }
  return names.join(QStringLiteral(", "));
}

}  // namespace

DropboxEndpoints DropboxEndpoints::published() {
  return {QUrl(QStringLiteral("https://www.dropbox.com")), QUrl(QStringLiteral("https://api.dropboxapi.com")),
          QUrl(QStringLiteral("https://content.dropboxapi.com"))};
}

// The leading slash makes resolved() replace the whole path of the configured host URL, so a path
// given in that URL has no effect here.
QUrl DropboxEndpoints::authorizationEndpoint() const { return web.resolved(QUrl(QStringLiteral("/oauth2/authorize"))); }
QUrl DropboxEndpoints::tokenEndpoint() const { return api.resolved(QUrl(QStringLiteral("/oauth2/token"))); }
// These are the two hosts DropboxApi sends its requests to; dropboxOAuthConfig passes them on to
// the OAuth client's settings.
QList<QUrl> DropboxEndpoints::apiOrigins() const { return {api, content}; }

// Only the tag "folder" makes a directory. Another tag, or none, gives a file, so an upload answer
// without ".tag" can be mapped as well. The id is mandatory because later calls address the entry
// by it.
CloudStorageEntity dropboxEntityFromMetadata(const Json& metadata) {
  const auto id = textMember(metadata, "id");
  if (!id) throw kdbx::FormatException("Invalid response from dropbox: an entry has no \"id\".");
  const auto tag = textMember(metadata, ".tag");
  return CloudStorageEntity(*id,
                            tag == QLatin1String("folder") ? CloudStorageEntityType::directory
                                                           : CloudStorageEntityType::file,
                            textMember(metadata, "name"), textMember(metadata, "path_display"));
}

// The two JSON libraries share no types, so the object crosses over as text. It is stored whole
// under one key, and upload() reads "rev" back from that same key; the two must stay in step.
FileMetadata DropboxApi::metadataMap(const Json& metadata) {
  const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(metadata.dump()));
  return FileMetadata{{QString::fromLatin1(kDropboxFileMetadataKey), doc.object().toVariantMap()}};
}

DropboxApi::DropboxApi(std::shared_ptr<OAuthClient> client, DropboxEndpoints endpoints)
    : _client(std::move(client)), _endpoints(std::move(endpoints)) {}

// Sends one JSON request to the API host and returns the parsed answer. A status outside success
// throws HttpClientException before the body is parsed, so callers handle successful answers only.
QCoro::Task<Json> DropboxApi::postJson(QString path, Json body) {
  OAuthHttpRequest request;
  request.method = "POST";
  request.url = _endpoints.api.resolved(QUrl(path));
  request.headers.emplaceBack("content-type", "application/json; charset=utf-8");
  request.body = QByteArray::fromStdString(body.dump());
  _logger.fine(QStringLiteral("request: ") + request.describe());
  auto sending = _client->send(request);
  const OAuthHttpResponse response = co_await sending;
  if (!response.isSuccess()) {
    _logger.severe(QStringLiteral("Error during call to dropbox endpoint. ") + described(response));
    throw HttpClientException(errorText(response), response.status, reasonOf(response));
  }
  co_return parseJson(response.body, "the answer");
}

QCoro::Task<DropboxListing> DropboxApi::listFolder(std::optional<CloudStorageEntity> parent) {
  Json body = Json::object();
  body["path"] = parent ? parent->id().toStdString() : std::string();
  auto posting = postJson(QStringLiteral("/2/files/list_folder"), std::move(body));
  const Json answer = co_await posting;
  DropboxListing out;
  // The loop walks a reference into the local answer, which lives until the coroutine ends. A
  // single entry without an id throws, and the whole listing is lost with it.
  for (const auto& entry : requiredMember(answer, "entries", true)) out.results.append(dropboxEntityFromMetadata(entry));
  out.hasMore = hasMore(answer);
  co_return out;
}

QCoro::Task<DropboxListing> DropboxApi::search(QString query) {
  Json body = Json::object();
  body["query"] = query.toStdString();
  auto posting = postJson(QStringLiteral("/2/files/search_v2"), std::move(body));
  const Json answer = co_await posting;
  DropboxListing out;
  for (const auto& match : requiredMember(answer, "matches", true)) {
    // The entry lies two levels down: each match has a "metadata" wrapper, whose own "metadata"
    // member holds the id, name and tag.
    const Json& wrapper = requiredMember(match, "metadata", false);
    out.results.append(dropboxEntityFromMetadata(requiredMember(wrapper, "metadata", false)));
  }
  out.hasMore = hasMore(answer);
  co_return out;
}

// The file's bytes come in the body and its metadata in a response header. A JSON error with an
// "error_summary" becomes DropboxDownloadError, which the provider translates; another failed
// answer goes on to the header check and throws there if the header is absent.
QCoro::Task<FileContent> DropboxApi::download(CloudStorageEntity file, CancellationPtr cancellation) {
  _logger.finer(QStringLiteral("Downloading file with id ") + file.id());
  Json arg = Json::object();
  arg["path"] = file.id().toStdString();
  OAuthHttpRequest request;
  request.method = "POST";
  request.url = _endpoints.content.resolved(QUrl(QStringLiteral("/2/files/download")));
  request.headers.emplaceBack("Dropbox-API-Arg", apiArg(arg));
  request.bodyKind = HttpBodyKind::download;
  request.cancellation = std::move(cancellation);
  auto sending = _client->send(request);
  const OAuthHttpResponse response = co_await sending;
  const QString headerNames = headerNamesOf(response);
  _logger.finer(QStringLiteral("downloaded file. status:") + QString::number(response.status) + QLatin1Char(' ') +
                QString::number(response.body.size()) + QLatin1Char(' ') + headerNames);
  if (!response.isSuccess()) {
    _logger.warning(QStringLiteral("Got error code ") + QString::number(response.status));
    const QByteArray contentType = response.header("content-type");
    // Parameters are cut off before the subtype is compared: "application/JSON; charset=utf-8"
    // becomes "application/JSON", whose part after the slash matches "json" in either case.
    const QByteArray mime = contentType.split(';').first().trimmed();
    if (mime.contains('/') && mime.mid(mime.indexOf('/') + 1).compare("json", Qt::CaseInsensitive) == 0) {
      // The depth is checked before parsing, and the parser is told not to throw. Both kinds of
      // bad body end as a discarded value, which is not an object and so skips the summary.
      const Json error = jsonTooDeepAt(response.body) ? Json(Json::value_t::discarded)
                                                      : Json::parse(response.body.toStdString(), nullptr, false);
      if (const auto summary = error.is_object() ? textMember(error, "error_summary") : std::nullopt) {
        throw DropboxDownloadError(quotedServerText(*summary));
      }
      _logger.severe(QStringLiteral("got a json response?! ") + described(response));
      _logger.info(QStringLiteral("Got content type: ") + logSafeText(contentType, 100));
    }
  }
  _logger.info(QStringLiteral("headers: ") + headerNames);
  if (!response.hasHeader("Dropbox-API-Result")) {
    throw kdbx::StateError("Invalid respose from dropbox. missing header Dropbox-API-Result");
  }
  const Json metadata = parseJson(response.header("Dropbox-API-Result"), "the Dropbox-API-Result header");
  // textMember and metadataMap both accept a non-object quietly, so without this check the copy
  // would be kept with no revision for its next upload.
  if (!metadata.is_object()) throw kdbx::FormatException("Invalid response from dropbox: the Dropbox-API-Result header is not an object.");
  _logger.fine(QStringLiteral("Loaded rev ") + logSafeText(textMember(metadata, "rev").value_or(QString()), 100));
  co_return FileContent(response.body, metadataMap(metadata), FileContentSource::origin);
}

// With `update` false the previous metadata is ignored and the mode is "add". Otherwise the mode
// is "overwrite", unless the metadata holds a Dropbox entry.
QCoro::Task<Json> DropboxApi::upload(QString path, QByteArray bytes, std::optional<FileMetadata> previousMetadata,
                                     bool update) {
  Json mode;
  if (!update) {
    mode = "add";
  } else {
    mode = "overwrite";
    const QString key = QString::fromLatin1(kDropboxFileMetadataKey);
    if (previousMetadata && previousMetadata->contains(key)) {
      const QString rev = previousMetadata->value(key).toMap().value(QStringLiteral("rev")).toString();
      _logger.fine(QStringLiteral("Updating rev ") + logSafeText(rev, 100));
      // Names the revision this copy came from: rev "a1b2" gives {".tag": "update", "update":
      // "a1b2"}. Dropbox then reports a conflict if the stored file has moved on, where
      // "overwrite" would replace it.
      mode = Json::object();
      mode[".tag"] = "update";
      mode["update"] = rev.toStdString();
    }
  }
  Json arg = Json::object();
  arg["path"] = path.toStdString();
  arg["mode"] = mode;
  // A name clash has to come back as a conflict; with renaming on, Dropbox would store the bytes
  // under another name.
  arg["autorename"] = false;
  const QByteArray argText = apiArg(arg);
  _logger.fine(QStringLiteral("sending apiArg: ") + logSafeText(argText, 300));
  OAuthHttpRequest request;
  request.method = "POST";
  request.url = _endpoints.content.resolved(QUrl(QStringLiteral("/2/files/upload")));
  request.headers.emplaceBack("content-type", "application/octet-stream");
  request.headers.emplaceBack("Dropbox-API-Arg", argText);
  request.body = std::move(bytes);
  auto sending = _client->send(request);
  const OAuthHttpResponse response = co_await sending;
  _logger.fine(QStringLiteral("Got response ") + described(response));
  if (!response.isSuccess()) {
    const Json body = jsonTooDeepAt(response.body) ? Json(Json::value_t::discarded)
                                                   : Json::parse(response.body.toStdString(), nullptr, false);
    // Without a JSON object there is no summary to show, so the status line and an excerpt of the
    // body are reported instead.
    if (!body.is_object()) {
      throw StorageUnknownException(errorText(response), answerExcerpt(response.body));
    }
    const QString summary = textMember(body, "error_summary").value_or(QString());
    const auto errorIt = body.find("error");
    const Json error = errorIt != body.end() ? *errorIt : Json();
    bool conflict = false;
    // Status 409 alone is not enough, since Dropbox uses it for other endpoint errors too. The
    // conflict mark may be a key of "error" itself or the tag of its "reason", as in {"reason":
    // {".tag": "conflict"}}. The reason's type is tested first because value() throws on a
    // non-object.
    if (response.status == 409 && error.is_object()) {
      const auto reason = error.find("reason");
      conflict = error.contains("conflict") ||
                 (reason != error.end() && reason->is_object() && reason->value(".tag", Json()) == "conflict");
    }
    // The service's texts reach the user: a short piece of each.
    if (conflict) throw StorageConflictException(quotedServerText(summary));
    throw StorageUnknownException(quotedServerText(body.contains("error_summary") ? summary
                                                                                 : QString::fromStdString(error.dump())));
  }
  const Json stored = parseJson(response.body, "the upload answer");
  // The caller turns this object into the copy's metadata, whose "rev" the next update depends on.
  if (!stored.is_object()) throw kdbx::FormatException("Invalid response from dropbox: the upload answer is not an object.");
  _logger.fine(QStringLiteral("new rev: ") + logSafeText(textMember(stored, "rev").value_or(QString()), 100));
  co_return stored;
}

}  // namespace zentrel
