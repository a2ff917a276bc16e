/*
 * Connects the OAuth session to the storage provider interface. Interactive and stored sign-in
 * both end in an OAuthStorageClient around the session's client, while new token sets are saved
 * through the helper under the provider's id.
 */
#include "app/cloud_storage/oauth/oauth_storage_provider.h"

#include "app/env/env.h"

namespace zentrel {

namespace {

// The hook may run after a request that no longer holds the provider, so it
// holds the helper only.
OAuthProviderSession::Store storeIn(std::shared_ptr<CloudStorageHelperBase> helper, QString providerId) {
  return [helper = std::move(helper), providerId = std::move(providerId)](QString text) {
    return helper->saveCredentials(providerId, std::move(text));
  };
}

}  // namespace

// helper is used twice here, so it must not be moved into the base.
OAuthStorageProvider::OAuthStorageProvider(std::shared_ptr<CloudStorageHelperBase> helper, Logger logger,
                                           OAuthProviderConfig config, QString providerId)
    : CloudStorageProviderClientBase(helper),
      _session(std::move(logger), std::move(config), storeIn(helper, std::move(providerId))) {}

// Gives none for a null env as well as for one that is not an EnvAppBase, since dynamic_cast
// yields null in both cases.
std::optional<QString> OAuthStorageProvider::redirectUriOf(const std::shared_ptr<Env>& env) {
  const auto* app = dynamic_cast<const EnvAppBase*>(env.get());
  return app ? app->oauthRedirectUri() : std::nullopt;
}

QCoro::Task<OAuthStorageProvider::ClientPtr> OAuthStorageProvider::clientFromAuthenticationFlow(
    PromptUserCallback prompt) {
  // The session is a member and the prompt lambda captures this, so the provider has to stay alive
  // while the user is being asked.
  auto keepAlive = weak_from_this().lock();
  OAuthCodePrompt askCode = [this, prompt = std::move(prompt)](QString url) {
    return oAuthTokenPrompt(prompt, std::move(url));
  };
  QCoro::Task<std::shared_ptr<OAuthClient>> signingIn = _session.signIn(std::move(askCode));
  std::shared_ptr<OAuthClient> client = co_await std::move(signingIn);
  // A sign-in without a code must stay a null client; wrapped, it would look like a successful
  // one.
  if (!client) co_return ClientPtr();
  co_return std::make_shared<OAuthStorageClient>(std::move(client));
}

OAuthStorageProvider::ClientPtr OAuthStorageProvider::clientWithStoredCredentials(const QString& stored) {
  return std::make_shared<OAuthStorageClient>(_session.clientWithStoredCredentials(stored));
}

std::optional<QString> OAuthStorageProvider::unavailableReason() const {
  if (_session.isConfigured()) return std::nullopt;
  return _session.notConfiguredText();
}

QCoro::Task<void> OAuthStorageProvider::logout() {
  auto keepAlive = weak_from_this().lock();
  // Cleared before the first suspension, so a sign-in that starts while the logout is waiting does
  // not find the old grant.
  _session.forgetPendingGrant();
  QCoro::Task<void> signingOut = CloudStorageProviderClientBase::logout();
  co_await std::move(signingOut);
}

}  // namespace zentrel
