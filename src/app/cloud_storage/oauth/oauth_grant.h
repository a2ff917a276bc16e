#pragma once

// The authorization-code grant with PKCE (RFC 7636, method S256): the address
// the user opens in a browser and the exchange of the code it yields for a
// token set. A grant whose flow ended without a code is kept for a while, so
// that a code obtained from its address later still redeems.

#include <functional>
#include <memory>
#include <optional>

#include <QString>
#include <QStringList>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include "app/cloud_storage/oauth/oauth_client.h"

class QNetworkAccessManager;

namespace zentrel {

class OAuthLoopbackListener;

class OAuthAuthorizationCodeGrant {
 public:
  // The hook gets the first token set and every renewed one of the client the
  // exchange builds.
  OAuthAuthorizationCodeGrant(OAuthClientSettings settings, QUrl authorizationEndpoint,
                              OAuthCredentialsHook onCredentials);
  ~OAuthAuthorizationCodeGrant();
  OAuthAuthorizationCodeGrant(const OAuthAuthorizationCodeGrant&) = delete;
  OAuthAuthorizationCodeGrant& operator=(const OAuthAuthorizationCodeGrant&) = delete;

  // The address for the browser: response_type "code", client_id, redirect_uri
  // when one is given, scope when scopes are given, state when asked, and the
  // S256 code challenge. The first call fixes redirect URI, scopes and state;
  // later calls give the same address.
  QUrl authorizationUrl(std::optional<QString> redirectUri = std::nullopt, QStringList scopes = {},
                        bool withState = false);

  // Exchanges the code (grant_type "authorization_code", the code, the
  // redirect URI when one was used, the code verifier, client
  // authentication), hands the token set to the hook and gives the client.
  QCoro::Task<std::shared_ptr<OAuthClient>> handleAuthorizationCode(QString code);

  qint64 createdAt() const { return _createdAt; }
  bool isExchanged() const { return _exchanged; }
  const std::optional<QString>& redirectUri() const { return _redirectUri; }
  const std::optional<QString>& state() const { return _state; }
  const OAuthClientSettings& settings() const { return _settings; }

  // Something that lives as long as the grant (the loopback listener of a
  // desktop redirect).
  void setLoopbackListener(std::shared_ptr<OAuthLoopbackListener> listener);
  const std::shared_ptr<OAuthLoopbackListener>& loopbackListener() const { return _listener; }

  // base64url without padding of 32 random bytes from the system generator.
  static QString createCodeVerifier();
  // base64url without padding of SHA-256 of the verifier.
  static QString codeChallenge(const QString& verifier);

 private:
  OAuthClientSettings _settings;
  QUrl _authorizationEndpoint;
  OAuthCredentialsHook _onCredentials;
  QString _verifier;
  qint64 _createdAt;
  std::optional<QUrl> _url;
  std::optional<QString> _redirectUri;
  std::optional<QString> _state;
  bool _exchanged = false;
  std::shared_ptr<OAuthLoopbackListener> _listener;
  std::unique_ptr<QNetworkAccessManager> _network;
};

// Keeps the grant of a sign-in that ended without a code.
class OAuthPendingGrant {
 public:
  static constexpr qint64 kLifetimeMs = 10 * 60 * 1000;
  using Factory = std::function<std::shared_ptr<OAuthAuthorizationCodeGrant>()>;

  explicit OAuthPendingGrant(OAuthClock clock = oauthSystemClock) : _clock(std::move(clock)) {}

  // The kept grant while it is younger than ten minutes and its code was not
  // exchanged; else a new one from the factory, which is kept instead.
  std::shared_ptr<OAuthAuthorizationCodeGrant> obtain(const Factory& create);
  // Forgets the kept grant (after a successful exchange, on sign-out).
  void clear() { _grant.reset(); }
  const std::shared_ptr<OAuthAuthorizationCodeGrant>& current() const { return _grant; }

 private:
  OAuthClock _clock;
  std::shared_ptr<OAuthAuthorizationCodeGrant> _grant;
};

}  // namespace zentrel
