#pragma once

// The stored sign-in of the Google Drive provider: the credential JSON text
// {"accessToken": {"type", "data", "expiry"}, "refreshToken", "idToken",
// "scopes"} and the expiry's date text, plus the way to and from the OAuth
// layer's token set.

#include <optional>

#include <QString>
#include <QStringList>
#include <QUrl>

#include <nlohmann/json.hpp>

#include "app/cloud_storage/oauth/oauth_credentials.h"

namespace zentrel {

struct GoogleAccessToken {
  QString type;  // "Bearer"
  QString data;
  qint64 expiryUs = 0;  // the expiry in UTC, microseconds since the Unix epoch

  friend bool operator==(const GoogleAccessToken&, const GoogleAccessToken&) = default;
};

struct GoogleAccessCredentials {
  GoogleAccessToken accessToken;
  std::optional<QString> refreshToken;
  std::optional<QString> idToken;
  QStringList scopes;

  // The compact JSON text, members in the order accessToken, refreshToken,
  // idToken, scopes.
  QString toJson() const;
  // Reads the stored text. A text that is not a JSON object, an "accessToken"
  // that is missing or not an object, "scopes" missing or not a list raise
  // kdbx::FormatException (never quoting the text); an expiry without zone
  // raises kdbx::ArgumentError "The expiry date must be a Utc DateTime."
  static GoogleAccessCredentials fromJson(const QString& text);

  // What the authenticated client of a stored sign-in accepts: type "Bearer"
  // ("Only Bearer access tokens are accepted.") and a refresh token ("Refresh
  // token in AccessCredentials was `null`."), else kdbx::ArgumentError.
  void checkUsableForClient() const;

  // The OAuth layer's token set; renewals go to the given token endpoint.
  OAuthCredentials toOAuthCredentials(const QUrl& tokenEndpoint) const;
  // From the OAuth layer's token set; one without expiry raises kdbx::StateError.
  static GoogleAccessCredentials fromOAuthCredentials(const OAuthCredentials& credentials);

  friend bool operator==(const GoogleAccessCredentials&, const GoogleAccessCredentials&) = default;
};

// {"type", "data", "expiry"} in this order.
nlohmann::ordered_json googleAccessTokenToJson(const GoogleAccessToken& token);
GoogleAccessToken googleAccessTokenFromJson(const nlohmann::ordered_json& json);

// "YYYY-MM-DD HH:MM:SS.mmmZ", with three further fraction digits when the
// instant has microseconds.
QString googleExpiryText(qint64 expiryUs);
// An ISO 8601 date and time with a blank or "T" between date and time, an
// optional fraction (microseconds kept) and a zone ("Z" or an offset). No
// zone: kdbx::ArgumentError "The expiry date must be a Utc DateTime."; any
// other form: kdbx::FormatException.
qint64 parseGoogleExpiry(const QString& text);

}  // namespace zentrel
