#pragma once

// A fake OAuth 2.0 authorization server on a FakeHttpServer: one-time
// authorization codes bound to the client, the PKCE challenge and the
// redirect URI; a token endpoint that checks the grant type, the verifier and
// the client authentication; renewals with an optional rotation that rejects
// used refresh tokens; and the check of bearer tokens for fake APIs.

#include <optional>

#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUrl>

#include "fake_http_server.h"

namespace zentrel::test {

class FakeOAuthServer {
 public:
  // Answers token requests at `tokenPath` of the server.
  explicit FakeOAuthServer(FakeHttpServer& server, QString tokenPath);

  // A registered client; with a secret the client must authenticate with it
  // (HTTP Basic, or client_secret in the body).
  void addClient(const QString& clientId, std::optional<QString> secret = std::nullopt);

  // Seconds given as expires_in (default 14400).
  void setExpiresIn(int seconds) { _expiresIn = seconds; }
  // Every renewal gives a new refresh token and the used one is rejected.
  void setRotation(bool rotate) { _rotate = rotate; }
  // Include the (same) refresh token in renewal answers without rotation.
  void setRefreshTokenOnRenewal(bool include) { _refreshOnRenewal = include; }
  // Scope text to put in token answers (none: no "scope" member).
  void setScope(std::optional<QString> scope) { _scope = std::move(scope); }

  // What the consent page of this authorization address gives the user: a new
  // one-time code bound to its client_id, code_challenge and redirect_uri.
  // Empty (and a problem recorded) when the address is not acceptable.
  QString issueCode(const QUrl& authorizationUrl);

  // A token pair as a finished sign-in would have it (for stored credentials).
  struct Tokens {
    QString accessToken;
    QString refreshToken;
  };
  Tokens mintTokens(const QString& clientId);

  // Whether an Authorization header value carries a live access token.
  bool isAuthorized(const QByteArray& authorizationHeader) const;
  bool isAuthorized(const HttpRequest& request) const { return isAuthorized(request.header("Authorization")); }
  // Makes every access token issued so far answer as expired.
  void revokeAccessTokens() { _accessTokens.clear(); }

  QString latestAccessToken() const { return _latestAccess; }
  QString latestRefreshToken() const { return _latestRefresh; }
  // Token requests seen, by grant type ("authorization_code", "refresh_token").
  int tokenRequests(const QString& grantType) const { return _requestsByGrant.value(grantType); }
  // Everything the server found wrong in requests, in order.
  const QStringList& problems() const { return _problems; }
  // The decoded form of the latest token request.
  const QHash<QString, QString>& lastForm() const { return _lastForm; }

  static QHash<QString, QString> decodeForm(const QByteArray& body);

 private:
  struct Code {
    QString clientId;
    QString challenge;
    std::optional<QString> redirectUri;
    bool used = false;
  };
  HttpResponse token(const HttpRequest& request);
  HttpResponse error(int status, const QString& error, const QString& description);
  QString newToken(const char* kind);
  HttpResponse tokenAnswer(const QString& clientId, bool withRefresh, const QString& refresh);

  QHash<QString, std::optional<QString>> _clients;
  QHash<QString, Code> _codes;
  QHash<QString, QString> _refreshTokens;  // token -> client id
  QSet<QString> _usedRefreshTokens;
  QSet<QString> _accessTokens;
  QHash<QString, int> _requestsByGrant;
  QHash<QString, QString> _lastForm;
  QStringList _problems;
  QString _latestAccess;
  QString _latestRefresh;
  std::optional<QString> _scope;
  int _expiresIn = 14400;
  bool _rotate = false;
  bool _refreshOnRenewal = false;
  int _counter = 0;
};

}  // namespace zentrel::test
