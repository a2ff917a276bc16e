#include "app/cloud_storage/oauth/oauth_sign_in.h"

#include "base/logging.h"

namespace zentrel {

QCoro::Task<std::shared_ptr<OAuthClient>> runOAuthSignIn(OAuthPendingGrant& pending,
                                                         OAuthPendingGrant::Factory create,
                                                         std::optional<QString> redirectUri, QStringList scopes,
                                                         OAuthCodePrompt prompt, const Logger& logger) {
  const std::shared_ptr<OAuthAuthorizationCodeGrant> grant = pending.obtain(create);
  const QUrl url = grant->authorizationUrl(std::move(redirectUri), std::move(scopes));
  auto asking = prompt(url.toString(QUrl::FullyEncoded));
  const std::optional<QString> code = co_await asking;
  if (!code || code->trimmed().isEmpty()) {
    logger.warning(QStringLiteral("User cancelled authorization. (did not provide code)"));
    co_return std::shared_ptr<OAuthClient>();
  }
  auto exchanging = grant->handleAuthorizationCode(*code);
  std::shared_ptr<OAuthClient> client = co_await exchanging;
  if (pending.current() == grant) pending.clear();
  co_return client;
}

}  // namespace zentrel
