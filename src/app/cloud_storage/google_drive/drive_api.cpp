/*
 * Sends Google Drive v3 requests through the OAuth client and turns the answers into file records.
 * Each operation builds its URL with address(), hands it to send() and parses the body that comes
 * back, except for a media download, whose body is the file itself. An error status becomes
 * GoogleDriveApiException inside send(), so the operations handle successful bodies only. Answers
 * of the wrong shape throw FormatException.
 */
#include "app/cloud_storage/google_drive/drive_api.h"

#include <QRandomGenerator>

#include <nlohmann/json.hpp>

#include "app/cloud_storage/oauth/oauth_client.h"
#include "app/utils/uri_encoding.h"
#include "base/bounded_json.h"
#include "base/logging.h"
#include "http/answer_text.h"
#include "kdbx/kdbx_exceptions.h"
#include "zentrel_cloud_shared/json_answer.h"

namespace zentrel {

using Json = nlohmann::ordered_json;

namespace {

const Logger _logger("zentrel.google_drive_api");

// Callers can rely on getting an object: a well-formed array or number is refused here too.
Json parseJson(const QByteArray& body) {
  Json json = parseJsonAnswer<Json>(std::string_view(body.constData(), std::size_t(body.size())),
                                    QStringLiteral("Invalid response from Google Drive: the answer"), _logger);
  if (!json.is_object()) {
    throw kdbx::FormatException(QStringLiteral("Invalid response from Google Drive: the answer is not a JSON object."));
  }
  return json;
}

// Absent and null both give nullopt, but another type throws: "version": "12" is read, while
// "version": 12 is an error.
std::optional<QString> textMember(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) {
    throw kdbx::FormatException(QStringLiteral("Invalid response from Google Drive: \"") + QString::fromLatin1(key) +
                                QStringLiteral("\" is not a text."));
  }
  return QString::fromStdString(it->get<std::string>());
}

// Google's error answer is {"error": {"code", "message", "errors"}}; the
// token endpoint's is {"error": "<code>", "error_description"}.
QString errorMessage(const OAuthHttpResponse& response) {
  // A body that is too deep or does not parse becomes a discarded value, so reading an error
  // answer raises no parse error that would hide the real failure.
  const Json json = jsonTooDeepAt(response.body) ? Json(Json::value_t::discarded)
                                                 : Json::parse(response.body.toStdString(), nullptr, false);
  if (json.is_object()) {
    if (const auto error = json.find("error"); error != json.end()) {
      if (error->is_object()) {
        if (const auto message = error->find("message"); message != error->end() && message->is_string()) {
          return quotedServerText(QString::fromStdString(message->get<std::string>()));
        }
      } else if (error->is_string()) {
        return quotedServerText(QString::fromStdString(error->get<std::string>()));
      }
    }
  }
  // Reached when the body is not a JSON object or its "error" offers no text.
  return logSafeText(response.reason, 100);
}

QByteArray newBoundary() {
  // 24 random bytes make 48 hex digits; with the 8 characters of the prefix the boundary has 56,
  // within MIME's limit of 70. Hex digits and the underscore need no quoting in the header.
  QByteArray random(24, '\0');
  for (auto& c : random) c = static_cast<char>(QRandomGenerator::system()->bounded(256));
  return "zentrel_" + random.toHex();
}

}  // namespace

GoogleDriveEndpoints GoogleDriveEndpoints::published() {
  return {QUrl(QStringLiteral("https://accounts.google.com/o/oauth2/auth")),
          QUrl(QStringLiteral("https://accounts.google.com/o/oauth2/token")),
          QUrl(QStringLiteral("https://www.googleapis.com/"))};
}

// Status 404 with message "File not found" reads "Google Drive request failed with status 404:
// File not found". The base text is built first, before the message is moved into its member.
GoogleDriveApiException::GoogleDriveApiException(int status_, QString message_)
    : std::runtime_error((QStringLiteral("Google Drive request failed with status ") + QString::number(status_) +
                          QStringLiteral(": ") + message_)
                             .toStdString()),
      status(status_),
      message(std::move(message_)) {}

DriveApi::DriveApi(std::shared_ptr<OAuthClient> client, QUrl apiRoot)
    : _client(std::move(client)), _apiRoot(std::move(apiRoot)) {}

// Closes the shared client itself, so others holding the same client are affected too.
void DriveApi::close() { _client->close(); }

DriveFile DriveApi::fileFromJson(const QByteArray& body) {
  const Json json = parseJson(body);
  DriveFile file;
  const auto id = textMember(json, "id");
  // An absent id becomes empty text instead of an error. listFiles() rejects such a file, while
  // the single-file calls return it as it is.
  file.id = id.value_or(QString());
  file.name = textMember(json, "name");
  file.mimeType = textMember(json, "mimeType");
  file.version = textMember(json, "version");
  file.modifiedTime = textMember(json, "modifiedTime");
  return file;
}

QUrl DriveApi::address(const QString& path, const QList<QPair<QString, QString>>& query) const {
  // The root must end in a slash, because a relative path replaces whatever follows the last one:
  // a root path of "/x" would lose its "x".
  QUrl url = _apiRoot.resolved(QUrl(path, QUrl::StrictMode));
  QString text;
  for (const auto& [name, value] : query) {
    if (!text.isEmpty()) text += QLatin1Char('&');
    // Names and values are encoded one by one, so that "&" or "=" inside a value cannot split the
    // query: q with the value "a&b" becomes "q=a%26b".
    text += encodeUriComponent(name) + QLatin1Char('=') + encodeUriComponent(value);
  }
  url.setQuery(text, QUrl::StrictMode);
  return url;
}

// A file id is one path segment, whatever it holds.
static QString segment(const QString& id) { return QString::fromLatin1(QUrl::toPercentEncoding(id)); }

QCoro::Task<QByteArray> DriveApi::send(QByteArray method, QUrl url, QByteArray contentType, QByteArray body,
                                       HttpBodyKind bodyKind, CancellationPtr cancellation) {
  OAuthHttpRequest request;
  request.bodyKind = bodyKind;
  request.cancellation = std::move(cancellation);
  request.method = std::move(method);
  request.url = std::move(url);
  // The GET calls pass an empty type and so add no such header.
  if (!contentType.isEmpty()) request.headers.emplaceBack("Content-Type", contentType);
  request.body = std::move(body);
  auto sending = _client->send(request);
  const OAuthHttpResponse response = co_await sending;
  if (!response.isSuccess()) {
    const QString message = errorMessage(response);
    _logger.warning(QStringLiteral("Google Drive answered ") + QString::number(response.status) +
                    QStringLiteral(" to ") + request.describe() + QStringLiteral(": ") + message);
    throw GoogleDriveApiException(response.status, message);
  }
  co_return response.body;
}

// Fetches a single page. The next page's token is handed to the caller and not followed here, so
// the list may be incomplete.
QCoro::Task<DriveFileList> DriveApi::listFiles(QString query) {
  auto sending = send("GET", address(QStringLiteral("drive/v3/files"), {{QStringLiteral("q"), query}}));
  const QByteArray body = co_await sending;
  const Json json = parseJson(body);
  DriveFileList out;
  out.nextPageToken = textMember(json, "nextPageToken");
  if (const auto it = json.find("incompleteSearch"); it != json.end() && it->is_boolean()) {
    out.incompleteSearch = it->get<bool>();
  }
  const auto files = json.find("files");
  if (files == json.end() || !files->is_array()) {
    throw kdbx::FormatException(QStringLiteral("Invalid response from Google Drive: no \"files\" list."));
  }
  for (const auto& item : *files) {
    if (!item.is_object()) throw kdbx::FormatException(QStringLiteral("Invalid response from Google Drive: a file is not an object."));
    // The item is written back to text because fileFromJson() takes bytes, which lets listed and
    // single files share one mapping.
    DriveFile file = fileFromJson(QByteArray::fromStdString(item.dump()));
    if (file.id.isEmpty()) throw kdbx::FormatException(QStringLiteral("Invalid response from Google Drive: a file has no \"id\"."));
    out.files.append(std::move(file));
  }
  co_return out;
}

// `fields` tells Drive which members to send; those left out stay unset in the result.
QCoro::Task<DriveFile> DriveApi::getFile(QString id, QString fields, CancellationPtr cancellation) {
  auto sending = send("GET", address(QStringLiteral("drive/v3/files/") + segment(id), {{QStringLiteral("fields"), fields}}),
                      {}, {}, HttpBodyKind::answer, std::move(cancellation));
  const QByteArray body = co_await sending;
  co_return fileFromJson(body);
}

// "alt=media" asks for the file's content in place of its metadata, so the body is returned
// unparsed.
QCoro::Task<QByteArray> DriveApi::downloadMedia(QString id, CancellationPtr cancellation) {
  auto sending = send("GET", address(QStringLiteral("drive/v3/files/") + segment(id), {{QStringLiteral("alt"), QStringLiteral("media")}}),
                      {}, {}, HttpBodyKind::download, std::move(cancellation));
  QByteArray body = co_await sending;
  co_return body;
}

// A media upload replaces the content only; the file keeps its id, name and parents.
QCoro::Task<DriveFile> DriveApi::updateMedia(QString id, QByteArray bytes, QString fields) {
  auto sending = send("PATCH",
                      address(QStringLiteral("upload/drive/v3/files/") + segment(id),
                              {{QStringLiteral("uploadType"), QStringLiteral("media")}, {QStringLiteral("fields"), fields}}),
                      "application/octet-stream", std::move(bytes));
  const QByteArray body = co_await sending;
  co_return fileFromJson(body);
}

// Sends metadata and content in one multipart/related request, with the JSON part first, as Drive
// expects.
QCoro::Task<DriveFile> DriveApi::createFile(QString name, QStringList parents, QByteArray bytes, QString fields) {
  Json metadata = Json::object();
  metadata["name"] = name.toStdString();
  // Without parents the member is left out altogether, and Drive then chooses its default folder.
  if (!parents.isEmpty()) {
    Json list = Json::array();
    for (const QString& parent : parents) list.push_back(parent.toStdString());
    metadata["parents"] = std::move(list);
  }
  // The boundary must not occur in the file's bytes, or the receiver would end the part there. A
  // new one is drawn until it is absent.
  QByteArray boundary = newBoundary();
  while (bytes.contains(boundary)) boundary = newBoundary();
  QByteArray body;
  body += "--" + boundary + "\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n";
  body += QByteArray::fromStdString(metadata.dump());
  body += "\r\n--" + boundary + "\r\nContent-Type: application/octet-stream\r\n\r\n";
  body += bytes;
  // The line break before the dashes belongs to the delimiter, so the stored file gains no extra
  // bytes. The two trailing dashes mark the end of the last part.
  body += "\r\n--" + boundary + "--\r\n";
  auto sending = send("POST",
                      address(QStringLiteral("upload/drive/v3/files"),
                              {{QStringLiteral("uploadType"), QStringLiteral("multipart")}, {QStringLiteral("fields"), fields}}),
                      "multipart/related; boundary=" + boundary, std::move(body));
  const QByteArray answer = co_await sending;
  co_return fileFromJson(answer);
}

}  // namespace zentrel
