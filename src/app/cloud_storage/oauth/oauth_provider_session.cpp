/*
 * Signs in through the authorization-code grant or rebuilds a client from stored credential text,
 * and gives both kinds of client the same refresh hook. The hook turns a new token set into JSON
 * and starts the store without waiting for it. A grant whose sign-in yields no code stays in
 * _pending for the next attempt.
 */
#include "app/cloud_storage/oauth/oauth_provider_session.h"

#include "base/async.h"
#include "kdbx/kdbx_exceptions.h"

namespace zentrel {

// _pending takes its clock from _config, so _config must stay declared before it; an unset clock
// falls back to the system one.
OAuthProviderSession::OAuthProviderSession(Logger logger, OAuthProviderConfig config, Store store)
    : _logger(std::move(logger)),
      _config(std::move(config)),
      _store(std::move(store)),
      _pending(_config.client.clock ? _config.client.clock : OAuthClock(oauthSystemClock)) {}

void OAuthProviderSession::onCredentialsRefreshed(const OAuthCredentials& credentials) {
  _logger.fine(QStringLiteral("Received new credentials from oauth."));
  // Neither the sign-in nor a request waits for the store.
  fireAndForgetCall([store = _store, text = credentials.toJson()]() { return store(text); });
}

QCoro::Task<std::shared_ptr<OAuthClient>> OAuthProviderSession::signIn(OAuthCodePrompt prompt) {
  if (!isConfigured()) throw kdbx::StateError(notConfiguredText());
  const auto hook = [this](const OAuthCredentials& c) { onCredentialsRefreshed(c); };
  const OAuthPendingGrant::Factory create = [this, hook]() {
    return std::make_shared<OAuthAuthorizationCodeGrant>(_config.client, _config.authorizationEndpoint, hook);
  };
  auto running = runOAuthSignIn(_pending, create, _config.redirectUri, _config.scopes, std::move(prompt), _logger);
  std::shared_ptr<OAuthClient> client = co_await running;
  co_return client;
}

std::shared_ptr<OAuthClient> OAuthProviderSession::clientWithStoredCredentials(const QString& text) {
  // Only the last restored client is remembered, by weak pointer, so other text or an expired or
  // closed client leads to a new one.
  if (auto same = _restored.lock(); same && !same->isClosed() && text == _restoredFrom) return same;
  auto client = std::make_shared<OAuthClient>(_config.client, OAuthCredentials::fromJson(text),
                                              [this](const OAuthCredentials& c) { onCredentialsRefreshed(c); });
  _restoredFrom = text;
  _restored = client;
  return client;
}

}  // namespace zentrel
