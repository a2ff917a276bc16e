/*
 * Carries out the authorization code flow with PKCE. A grant creates its verifier on construction,
 * sends the hash of it with the authorization address, and later proves itself by sending the
 * verifier with the code. The address must therefore be built before a code can be exchanged, and
 * both steps must use the same grant. A successful exchange yields a client that holds the tokens
 * and uses up the grant. OAuthPendingGrant keeps an unused grant for a limited time, so that a
 * repeated sign-in attempt can continue with it.
 */
#include "app/cloud_storage/oauth/oauth_grant.h"

#include <QNetworkAccessManager>
#include <QUrlQuery>

#include <botan/system_rng.h>

#include "app/cloud_storage/oauth/oauth_loopback_listener.h"
#include "app/utils/uri_encoding.h"
#include "base/logging.h"
#include "kdbx/crypto/digest.h"
#include "kdbx/kdbx_exceptions.h"

namespace zentrel {

namespace {

const Logger _logger("zentrel.oauth_grant");

QString base64Url(const QByteArray& bytes) {
  return QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// Unpadded base64 gives 43 characters for the 32 bytes of a verifier, the shortest length PKCE
// permits, and 22 for the 16 bytes of a state.
QString randomBase64Url(std::size_t length) {
  QByteArray bytes(static_cast<qsizetype>(length), '\0');
  Botan::system_rng().randomize(reinterpret_cast<uint8_t*>(bytes.data()), length);
  return base64Url(bytes);
}

}  // namespace

OAuthAuthorizationCodeGrant::OAuthAuthorizationCodeGrant(OAuthClientSettings settings, QUrl authorizationEndpoint,
                                                         OAuthCredentialsHook onCredentials)
    : _settings(std::move(settings)),
      _authorizationEndpoint(std::move(authorizationEndpoint)),
      _onCredentials(std::move(onCredentials)),
      _verifier(createCodeVerifier()),
      _network(std::make_unique<QNetworkAccessManager>()) {
  if (!_settings.clock) _settings.clock = oauthSystemClock;
  // obtain compares this time with its own clock, so both must count from the same origin.
  _createdAt = _settings.clock();
}

OAuthAuthorizationCodeGrant::~OAuthAuthorizationCodeGrant() = default;

QString OAuthAuthorizationCodeGrant::createCodeVerifier() { return randomBase64Url(32); }

// Hashes the characters of the verifier, not the bytes they encode, as the S256 method requires.
QString OAuthAuthorizationCodeGrant::codeChallenge(const QString& verifier) {
  const auto digest = kdbx::sha256(verifier.toLatin1());
  return base64Url(QByteArray(reinterpret_cast<const char*>(digest.data()), static_cast<qsizetype>(digest.size())));
}

QUrl OAuthAuthorizationCodeGrant::authorizationUrl(std::optional<QString> redirectUri, QStringList scopes,
                                                   bool withState) {
  // The first call fixes the address, and the arguments of later calls are ignored. A new state or
  // redirect address would no longer match a browser page that is already open.
  if (_url) return *_url;
  _redirectUri = std::move(redirectUri);
  if (withState) _state = randomBase64Url(16);
  QList<QPair<QString, QString>> params{{QStringLiteral("response_type"), QStringLiteral("code")},
                                        {QStringLiteral("client_id"), _settings.clientId}};
  if (_redirectUri) params.append({QStringLiteral("redirect_uri"), *_redirectUri});
  if (!scopes.isEmpty()) params.append({QStringLiteral("scope"), scopes.join(QLatin1Char(' '))});
  if (_state) params.append({QStringLiteral("state"), *_state});
  params.append({QStringLiteral("code_challenge"), codeChallenge(_verifier)});
  params.append({QStringLiteral("code_challenge_method"), QStringLiteral("S256")});
  QUrl url = _authorizationEndpoint;
  // Starts from the endpoint's own query, so parameters configured there are kept and the new ones
  // follow after "&".
  QString query = url.query(QUrl::FullyEncoded);
  for (const auto& [name, value] : params) {
    if (!query.isEmpty()) query += QLatin1Char('&');
    query += encodeUriComponent(name) + QLatin1Char('=') + encodeUriComponent(value);
  }
  url.setQuery(query, QUrl::StrictMode);
  _url = url;
  return url;
}

void OAuthAuthorizationCodeGrant::setLoopbackListener(std::shared_ptr<OAuthLoopbackListener> listener) {
  _listener = std::move(listener);
}

// Throws a state error before the address was built or after a successful exchange. The code is
// trimmed because pasted text may bring spaces or a line break.
QCoro::Task<std::shared_ptr<OAuthClient>> OAuthAuthorizationCodeGrant::handleAuthorizationCode(QString code) {
  if (!_url) throw kdbx::StateError("The authorization address was not built yet.");
  if (_exchanged) throw kdbx::StateError("The code of this authorization was already exchanged.");
  QList<QPair<QString, QString>> form{{QStringLiteral("grant_type"), QStringLiteral("authorization_code")},
                                      {QStringLiteral("code"), code.trimmed()}};
  // The token endpoint expects the same redirect address as in the authorization request, hence
  // the remembered value.
  if (_redirectUri) form.append({QStringLiteral("redirect_uri"), *_redirectUri});
  form.append({QStringLiteral("code_verifier"), _verifier});
  auto requesting = requestOAuthToken(*_network, _settings, form);
  OAuthCredentials credentials = co_await requesting;
  // Set only after the answer was accepted, so a failed exchange leaves the grant usable for
  // another code.
  _exchanged = true;
  _logger.fine(QStringLiteral("Exchanged the authorization code."));
  // The hook receives the first token set before the client exists, and must run before the
  // credentials are moved into it.
  if (_onCredentials) _onCredentials(credentials);
  co_return std::make_shared<OAuthClient>(_settings, std::move(credentials), _onCredentials);
}

// Returns the kept grant while it is unexchanged and younger than kLifetimeMs, so a code from a
// page opened earlier still fits its verifier. Otherwise a new grant replaces it, and codes meant
// for the old one no longer match.
std::shared_ptr<OAuthAuthorizationCodeGrant> OAuthPendingGrant::obtain(const Factory& create) {
  if (_grant && !_grant->isExchanged() && _clock() - _grant->createdAt() < kLifetimeMs) return _grant;
  _grant = create();
  return _grant;
}

}  // namespace zentrel
