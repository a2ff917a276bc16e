/*
 * Converts a Google sign-in between its stored JSON text, the GoogleAccessCredentials struct and
 * the OAuth layer's token set. Reading checks the shape of the JSON step by step and raises
 * exceptions with fixed texts, so no part of the input reaches a message. The expiry is counted in
 * microseconds on the Google side and in milliseconds on the OAuth side, so it is scaled whenever
 * it crosses between them.
 */
#include "app/cloud_storage/google_drive/google_credentials.h"

#include <QDate>
#include <QDateTime>
#include <QRegularExpression>
#include <QTime>

#include "base/bounded_json.h"
#include "kdbx/kdbx_exceptions.h"

namespace zentrel {

using Json = nlohmann::ordered_json;

namespace {

[[noreturn]] void fail(const char* check) {
  throw kdbx::FormatException(QStringLiteral("Invalid Google Drive credentials: ") + QString::fromUtf8(check));
}

// A missing member and a JSON null both mean no value, which matches textOrNull writing null for
// an absent one; another type is an error.
std::optional<QString> optionalText(const Json& object, const char* key, const char* check) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) fail(check);
  return QString::fromStdString(it->get<std::string>());
}

QString requiredText(const Json& object, const char* key, const char* check) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) fail(check);
  return QString::fromStdString(it->get<std::string>());
}

Json textOrNull(const std::optional<QString>& value) { return value ? Json(value->toStdString()) : Json(nullptr); }

// Rounds towards negative infinity where plain division rounds towards zero: -1500 by 1000 gives
// -2, not -1. The remainder taken from it therefore stays within 0 to 999 for instants before 1970
// as well.
qint64 floorDiv(qint64 a, qint64 b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0); }

}  // namespace

QString googleExpiryText(qint64 expiryUs) {
  const qint64 ms = floorDiv(expiryUs, 1000);
  const qint64 us = expiryUs - ms * 1000;
  const QDateTime at = QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC);
  QString text = at.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
  // Qt prints milliseconds only, so the rest is appended as three padded digits: 1500250 splits
  // into 1500 ms and 250 us and ends in 01.500250Z, while 1500000 ends in 01.500Z.
  if (us != 0) text += QStringLiteral("%1").arg(us, 3, 10, QLatin1Char('0'));
  return text + QLatin1Char('Z');
}

qint64 parseGoogleExpiry(const QString& text) {
  static const QRegularExpression form(QStringLiteral(
      R"(^(\d{4})-(\d\d)-(\d\d)(?:[Tt ](\d\d)(?::?(\d\d)(?::?(\d\d)(?:[.,](\d+))?)?)?( ?[zZ]| ?([-+])(\d\d)(?::?(\d\d))?)?)?$)"));
  const QRegularExpressionMatch m = form.match(text);
  if (!m.hasMatch()) throw kdbx::FormatException(QStringLiteral("Invalid date format"));
  // Groups left out of the text count as 0, so a time of 10Z reads as 10:00:00.
  const auto number = [&](int group) { return m.captured(group).isEmpty() ? 0 : m.captured(group).toInt(); };
  const QDate date(number(1), number(2), number(3));
  const QTime time(number(4), number(5), number(6));
  if (!date.isValid() || !time.isValid()) throw kdbx::FormatException(QStringLiteral("Invalid date format"));
  // Group 8 is the whole zone, Z or an offset, while group 9 is filled for an offset only. Testing
  // it after the date and time means that a malformed date is reported as such first.
  if (m.captured(8).isEmpty()) throw kdbx::ArgumentError("The expiry date must be a Utc DateTime.");
  qint64 micros = 0;
  if (const QString fraction = m.captured(7); !fraction.isEmpty()) {
    // Brings the fraction to exactly six digits: 5 becomes 500000 and 1234567 is cut to 123456.
    micros = fraction.left(6).leftJustified(6, QLatin1Char('0')).toLongLong();
  }
  qint64 offsetMinutes = 0;
  if (!m.captured(9).isEmpty()) {
    offsetMinutes = number(10) * 60 + number(11);
    if (m.captured(9) == QLatin1String("-")) offsetMinutes = -offsetMinutes;
  }
  // The written time is local to its offset, so the offset is subtracted to get UTC: 12:00+02:00
  // is 10:00Z.
  const qint64 ms = QDateTime(date, time, Qt::UTC).toMSecsSinceEpoch() - offsetMinutes * 60 * 1000;
  return ms * 1000 + micros;
}

Json googleAccessTokenToJson(const GoogleAccessToken& token) {
  Json json = Json::object();
  json["type"] = token.type.toStdString();
  json["data"] = token.data.toStdString();
  json["expiry"] = googleExpiryText(token.expiryUs).toStdString();
  return json;
}

GoogleAccessToken googleAccessTokenFromJson(const Json& json) {
  if (!json.is_object()) fail("\"accessToken\" is not an object.");
  GoogleAccessToken token;
  token.type = requiredText(json, "type", "the access token's \"type\" is not a text.");
  token.data = requiredText(json, "data", "the access token's \"data\" is not a text.");
  token.expiryUs = parseGoogleExpiry(requiredText(json, "expiry", "the access token's \"expiry\" is not a text."));
  return token;
}

QString GoogleAccessCredentials::toJson() const {
  Json json = Json::object();
  json["accessToken"] = googleAccessTokenToJson(accessToken);
  json["refreshToken"] = textOrNull(refreshToken);
  json["idToken"] = textOrNull(idToken);
  Json list = Json::array();
  for (const QString& scope : scopes) list.push_back(scope.toStdString());
  json["scopes"] = std::move(list);
  return QString::fromStdString(json.dump());
}

GoogleAccessCredentials GoogleAccessCredentials::fromJson(const QString& text) {
  Json json;
  const std::string bytes = text.toStdString();
  // Runs before the parser, so that text nested too deeply never reaches it.
  if (jsonTooDeepAt(bytes)) fail("the text is nested too deeply.");
  try {
    json = Json::parse(bytes);
  } catch (const Json::exception&) {
    // The parser's own message can quote the text around the error, and this text holds tokens, so
    // a fixed message replaces it.
    fail("the text is not JSON.");
  }
  if (!json.is_object()) fail("the text is not a JSON object.");
  const auto access = json.find("accessToken");
  if (access == json.end() || !access->is_object()) fail("\"accessToken\" is missing or not an object.");
  GoogleAccessCredentials out;
  out.accessToken = googleAccessTokenFromJson(*access);
  out.refreshToken = optionalText(json, "refreshToken", "\"refreshToken\" is not a text.");
  out.idToken = optionalText(json, "idToken", "\"idToken\" is not a text.");
  const auto scopes = json.find("scopes");
  // The list has to be there but may be empty.
  if (scopes == json.end() || !scopes->is_array()) fail("\"scopes\" is missing or not a list.");
  for (const auto& scope : *scopes) {
    if (!scope.is_string()) fail("\"scopes\" holds an element that is not a text.");
    out.scopes << QString::fromStdString(scope.get<std::string>());
  }
  return out;
}

// Kept apart from fromJson, which accepts a sign-in without a refresh token; call this before
// building a client from stored credentials.
void GoogleAccessCredentials::checkUsableForClient() const {
  if (accessToken.type != QLatin1String("Bearer")) {
    throw kdbx::ArgumentError("Only Bearer access tokens are accepted.");
  }
  if (!refreshToken) throw kdbx::ArgumentError("Refresh token in AccessCredentials was `null`.");
}

OAuthCredentials GoogleAccessCredentials::toOAuthCredentials(const QUrl& tokenEndpoint) const {
  OAuthCredentials out;
  out.accessToken = accessToken.data;
  out.refreshToken = refreshToken;
  out.idToken = idToken;
  out.tokenEndpoint = tokenEndpoint.toString(QUrl::FullyEncoded);
  out.scopes = scopes;
  // Rounding down can move the expiry less than a millisecond earlier, never later.
  out.expiration = floorDiv(accessToken.expiryUs, 1000);
  return out;
}

GoogleAccessCredentials GoogleAccessCredentials::fromOAuthCredentials(const OAuthCredentials& credentials) {
  // GoogleAccessToken has no way to express a missing expiry, so the conversion stops here rather
  // than store 0, which would read as 1970.
  if (!credentials.expiration) throw kdbx::StateError("The access token has no expiry.");
  GoogleAccessCredentials out;
  // The type is not taken from the token set but fixed to the one checkUsableForClient accepts.
  out.accessToken = GoogleAccessToken{QStringLiteral("Bearer"), credentials.accessToken, *credentials.expiration * 1000};
  out.refreshToken = credentials.refreshToken;
  out.idToken = credentials.idToken;
  out.scopes = credentials.scopes.value_or(QStringList());
  return out;
}

}  // namespace zentrel
