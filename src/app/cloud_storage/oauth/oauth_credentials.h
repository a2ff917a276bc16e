#pragma once

// The token set of an OAuth 2.0 sign-in and its stored JSON text, plus the
// errors of the OAuth layer.

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>

#include <QString>
#include <QStringList>

namespace zentrel {

// Milliseconds since the Unix epoch; tests install their own clock.
using OAuthClock = std::function<qint64()>;
qint64 oauthSystemClock();

class OAuthCredentials {
 public:
  QString accessToken;
  std::optional<QString> refreshToken;
  std::optional<QString> idToken;
  std::optional<QString> tokenEndpoint;
  std::optional<QStringList> scopes;
  // Milliseconds since the Unix epoch; none: no expiry known.
  std::optional<qint64> expiration;

  bool canRefresh() const { return refreshToken.has_value() && !refreshToken->isEmpty(); }
  // True when less than `marginMs` remain before the expiry (never without one).
  bool isExpired(qint64 nowMs, qint64 marginMs = 0) const {
    return expiration.has_value() && *expiration <= nowMs + marginMs;
  }

  // Compact JSON with the members accessToken, refreshToken, idToken,
  // tokenEndpoint, scopes and expiration, in this order (absent ones null).
  QString toJson() const;
  // Reads what toJson wrote. A failed check raises kdbx::FormatException naming
  // the check; the message never quotes the text or a token.
  static OAuthCredentials fromJson(const QString& text);

  friend bool operator==(const OAuthCredentials&, const OAuthCredentials&) = default;
};

// The authorization server refused a request with an OAuth error answer
// (RFC 6749 section 5.2), for example "invalid_grant".
class OAuthAuthorizationException : public std::runtime_error {
 public:
  OAuthAuthorizationException(int status, QString error, std::optional<QString> description,
                              std::optional<QString> uri);
  int status;
  QString error;
  std::optional<QString> description;
  std::optional<QString> uri;
  QString toString() const { return QString::fromStdString(what()); }
};

// The authorization server answered something that is not a token answer.
// The message names the status, never the body (it may hold tokens).
class OAuthResponseException : public std::runtime_error {
 public:
  OAuthResponseException(int status, const QString& problem);
  int status;
  QString toString() const { return QString::fromStdString(what()); }
};

// The access token expired and the credentials hold no refresh token.
class OAuthExpiredException : public std::runtime_error {
 public:
  OAuthExpiredException();
  QString toString() const { return QString::fromStdString(what()); }
};

}  // namespace zentrel
