/*
 * Turns a token set into JSON text and back, and builds the messages of the OAuth errors. Writing
 * keeps absent values apart from empty ones by using null, and reading accepts null and a missing
 * member alike, except for the access token, which must be there. Reading stops at the first
 * failed check, and all its failures leave through one helper that receives a fixed description,
 * so stored tokens stay out of the messages.
 */
#include "app/cloud_storage/oauth/oauth_credentials.h"

#include <QDateTime>

#include <nlohmann/json.hpp>

#include "base/bounded_json.h"
#include "http/answer_text.h"
#include "kdbx/kdbx_exceptions.h"

namespace zentrel {

using Json = nlohmann::ordered_json;

// Wall-clock time rather than a monotonic one, since expiries are stored and compared again in a
// later run of the program.
qint64 oauthSystemClock() { return QDateTime::currentMSecsSinceEpoch(); }

namespace {

Json optionalText(const std::optional<QString>& value) {
  return value ? Json(value->toStdString()) : Json(nullptr);
}

// Callers pass fixed texts, not values that were read. Being noreturn, it lets the code after a
// check rely on that check.
[[noreturn]] void fail(const char* check) {
  throw kdbx::FormatException(QStringLiteral("Invalid OAuth credentials: ") + QString::fromUtf8(check));
}

std::optional<QString> readOptionalText(const Json& object, const char* key, const char* check) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) fail(check);
  return QString::fromStdString(it->get<std::string>());
}

}  // namespace

// The ordered JSON type writes members in the order of assignment, so moving a line here changes
// the stored text.
QString OAuthCredentials::toJson() const {
  Json json = Json::object();
  json["accessToken"] = accessToken.toStdString();
  json["refreshToken"] = optionalText(refreshToken);
  json["idToken"] = optionalText(idToken);
  json["tokenEndpoint"] = optionalText(tokenEndpoint);
  // No scopes become null and an empty list becomes [], so reading the text back restores the same
  // state.
  if (scopes) {
    Json list = Json::array();
    for (const auto& s : *scopes) list.push_back(s.toStdString());
    json["scopes"] = std::move(list);
  } else {
    json["scopes"] = nullptr;
  }
  json["expiration"] = expiration ? Json(*expiration) : Json(nullptr);
  return QString::fromStdString(json.dump());
}

OAuthCredentials OAuthCredentials::fromJson(const QString& text) {
  Json json;
  const std::string bytes = text.toStdString();
  // Measured on the raw text, before the parser builds a tree from it.
  if (jsonTooDeepAt(bytes)) fail("the text is nested too deeply.");
  try {
    json = Json::parse(bytes);
  } catch (const Json::exception&) {
    fail("the text is not JSON.");
  }
  if (!json.is_object()) fail("the text is not a JSON object.");
  OAuthCredentials out;
  const auto access = json.find("accessToken");
  // Null counts as missing here, while an empty text is accepted.
  if (access == json.end() || access->is_null()) fail("\"accessToken\" is missing.");
  if (!access->is_string()) fail("\"accessToken\" is not a text.");
  out.accessToken = QString::fromStdString(access->get<std::string>());
  out.refreshToken = readOptionalText(json, "refreshToken", "\"refreshToken\" is not a text.");
  out.idToken = readOptionalText(json, "idToken", "\"idToken\" is not a text.");
  out.tokenEndpoint = readOptionalText(json, "tokenEndpoint", "\"tokenEndpoint\" is not a text.");
  if (const auto it = json.find("scopes"); it != json.end() && !it->is_null()) {
    if (!it->is_array()) fail("\"scopes\" is not a list.");
    QStringList scopes;
    for (const auto& s : *it) {
      if (!s.is_string()) fail("\"scopes\" holds an element that is not a text.");
      scopes << QString::fromStdString(s.get<std::string>());
    }
    out.scopes = scopes;
  }
  if (const auto it = json.find("expiration"); it != json.end() && !it->is_null()) {
    // Stricter than the reading of "expires_in": 1700000000000 is accepted, but 1.7e12 is a
    // floating-point value and fails.
    if (!it->is_number_integer()) fail("\"expiration\" is not an integer.");
    // Without this check 9223372036854775808 would wrap to a negative number and the token would
    // look long expired. Negative integers themselves pass.
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > std::uint64_t(INT64_MAX)) {
      fail("\"expiration\" is out of range.");
    }
    out.expiration = it->get<qint64>();
  }
  return out;
}

namespace {

// The server's texts, each cut to a short piece.
std::string authorizationMessage(int status, const QString& error, const std::optional<QString>& description) {
  QString text = QStringLiteral("OAuth authorization error (") + quotedServerText(error) +
                 QStringLiteral(", status ") + QString::number(status) + QStringLiteral(")");
  if (description && !description->isEmpty()) text += QStringLiteral(": ") + quotedServerText(*description);
  text += QLatin1Char('.');
  return text.toStdString();
}

}  // namespace

// The base class is initialized first, so the message is built from the parameters before they are
// moved into the members. The members keep the server's texts uncut, unlike the message.
OAuthAuthorizationException::OAuthAuthorizationException(int status_, QString error_,
                                                         std::optional<QString> description_,
                                                         std::optional<QString> uri_)
    : std::runtime_error(authorizationMessage(status_, error_, description_)),
      status(status_),
      error(std::move(error_)),
      description(std::move(description_)),
      uri(std::move(uri_)) {}

// `problem` ends up in the message as it is, so callers must not put content of the answer into
// it.
OAuthResponseException::OAuthResponseException(int status_, const QString& problem)
    : std::runtime_error((QStringLiteral("Invalid OAuth response (status ") + QString::number(status_) +
                          QStringLiteral("): ") + problem)
                             .toStdString()),
      status(status_) {}

OAuthExpiredException::OAuthExpiredException()
    : std::runtime_error(
          "The OAuth access token has expired and cannot be renewed (no refresh token). Please sign in "
          "again.") {}

}  // namespace zentrel
