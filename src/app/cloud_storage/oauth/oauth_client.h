#pragma once

// The authenticated HTTP client of an OAuth 2.0 sign-in: it adds the bearer
// token to requests for the provider's API hosts, renews the access token
// before it runs out (or once after a 401 answer) with one renewal for all
// callers, hands every new token set to a hook and follows redirects itself,
// within the request's origin only (a download handed on to another server
// goes there without the token), so that neither the token nor a request's
// body reaches another host.

#include <functional>
#include <memory>
#include <optional>

#include <QList>
#include <QString>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include "app/cloud_storage/oauth/oauth_credentials.h"
#include "app/cloud_storage/oauth/oauth_http.h"
#include "base/join_run.h"

class QNetworkAccessManager;

namespace zentrel {

// What identifies the application at the authorization server and where the
// tokens may go.
struct OAuthClientSettings {
  QString clientId;
  // None or empty: a public client (client_id in the body, PKCE only).
  std::optional<QString> clientSecret;
  // With a secret: send client_id and client_secret in the form body instead of
  // HTTP Basic authentication.
  bool secretInBody = false;
  QUrl tokenEndpoint;
  // Scheme, host and port of every address that gets the bearer token.
  QList<QUrl> apiOrigins;
  OAuthClock clock = oauthSystemClock;
  // Taken off the expiry of every token answer, so that a token is renewed
  // before the server sees it run out.
  qint64 expiryLeewayMs = 0;
  // A token answer must carry "expires_in" as a JSON number of whole value
  // (3600, 3600.0 or 3.6e3 alike).
  bool requireIntegerExpiresIn = false;
};

using OAuthCredentialsHook = std::function<void(const OAuthCredentials&)>;

// A token renewal starts when less than this remains.
inline constexpr qint64 kOAuthRenewalMarginMs = 60 * 1000;
// The longest lifetime a token answer is taken to give (ten years); a longer
// one counts as this.
inline constexpr qint64 kOAuthMaxLifetimeSeconds = qint64(10) * 366 * 24 * 3600;

// Posts a token request (client authentication added as the settings say)
// and reads the token answer. An OAuth error answer raises
// OAuthAuthorizationException; anything else that is not a bearer token answer
// OAuthResponseException (among them an "expires_in" that is negative or not a
// whole number of seconds; a whole number written with a fraction or an
// exponent is one). The new set names the configured token endpoint;
// its expiry is the time of the answer plus "expires_in", at most
// kOAuthMaxLifetimeSeconds.
QCoro::Task<OAuthCredentials> requestOAuthToken(QNetworkAccessManager& network, OAuthClientSettings settings,
                                                QList<QPair<QString, QString>> form);

class OAuthClient : public std::enable_shared_from_this<OAuthClient> {
 public:
  // Use std::make_shared: requests keep the client alive while they run.
  OAuthClient(OAuthClientSettings settings, OAuthCredentials credentials, OAuthCredentialsHook onCredentials);
  ~OAuthClient();
  OAuthClient(const OAuthClient&) = delete;
  OAuthClient& operator=(const OAuthClient&) = delete;

  const OAuthCredentials& credentials() const { return _credentials; }
  const OAuthClientSettings& settings() const { return _settings; }

  // Sends the request and gives the final answer after redirects. An expired
  // token without refresh token raises OAuthExpiredException; a refused
  // renewal raises OAuthAuthorizationException; a redirect the request may
  // not follow (request.redirects) raises HttpRedirectException.
  QCoro::Task<OAuthHttpResponse> send(OAuthHttpRequest request);

  // Renews the access token now; callers arriving meanwhile share the renewal.
  QCoro::Task<OAuthCredentials> refreshCredentials();

  // Releases the connections; later requests fail with a state error.
  void close();
  bool isClosed() const { return _closed; }

 private:
  bool isApiOrigin(const QUrl& url) const;
  QCoro::Task<OAuthHttpResponse> sendFollowingRedirects(OAuthHttpRequest request, QByteArray token);
  QCoro::Task<OAuthCredentials> renew();

  OAuthClientSettings _settings;
  OAuthCredentials _credentials;
  OAuthCredentialsHook _onCredentials;
  std::unique_ptr<QNetworkAccessManager> _network;
  JoinRun<OAuthCredentials> _renewal;
  bool _closed = false;
};

}  // namespace zentrel
