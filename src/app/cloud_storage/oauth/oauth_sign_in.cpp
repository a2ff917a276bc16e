#include "app/cloud_storage/oauth/oauth_sign_in.h"

#include "app/cloud_storage/oauth/oauth_loopback_listener.h"
#include "base/logging.h"
#include "kdbx/kdbx_exceptions.h"

namespace zentrel {

namespace {

// Trades the code the user brought back for a client; none when there is no
// code. The grant is forgotten once it has been used.
QCoro::Task<std::shared_ptr<OAuthClient>> exchangeCode(OAuthPendingGrant& pending,
                                                       std::shared_ptr<OAuthAuthorizationCodeGrant> grant,
                                                       std::optional<QString> code, const Logger& logger) {
  if (!code || code->trimmed().isEmpty()) {
    logger.warning(QStringLiteral("User cancelled authorization. (did not provide code)"));
    co_return std::shared_ptr<OAuthClient>();
  }
  auto exchanging = grant->handleAuthorizationCode(*code);
  std::shared_ptr<OAuthClient> client = co_await exchanging;
  if (pending.current() == grant) pending.clear();
  co_return client;
}

}  // namespace

QCoro::Task<std::shared_ptr<OAuthClient>> runOAuthSignIn(OAuthPendingGrant& pending,
                                                         OAuthPendingGrant::Factory create,
                                                         std::optional<QString> redirectUri, QStringList scopes,
                                                         OAuthCodePrompt prompt, const Logger& logger) {
  const std::shared_ptr<OAuthAuthorizationCodeGrant> grant = pending.obtain(create);
  const QUrl url = grant->authorizationUrl(std::move(redirectUri), std::move(scopes));
  auto asking = prompt(url.toString(QUrl::FullyEncoded));
  const std::optional<QString> code = co_await asking;
  auto exchanging = exchangeCode(pending, grant, code, logger);
  co_return co_await exchanging;
}

namespace {

// A kept grant is of use again while its listener can take the redirect of
// its address: it took none yet and its port is free again (it was closed
// when the last sign-in ended), or it took a code whose exchange did not
// finish. One that took a refusal, or whose port is taken meanwhile, is not.
bool keptGrantUsable(const std::shared_ptr<OAuthAuthorizationCodeGrant>& grant) {
  const auto& listener = grant->loopbackListener();
  if (!listener) return true;
  if (const auto outcome = listener->outcomes().valueOrNull()) return outcome->code.has_value();
  return listener->listen();
}

// Closes the listener when the sign-in's prompt ends, however it ends: a
// redirect after that finds no one.
struct ListenerCloser {
  std::shared_ptr<OAuthLoopbackListener> listener;
  ~ListenerCloser() {
    if (listener) listener->close();
  }
};

}  // namespace

QCoro::Task<std::shared_ptr<OAuthClient>> runOAuthLoopbackSignIn(OAuthPendingGrant& pending,
                                                                 OAuthPendingGrant::Factory create,
                                                                 QStringList scopes, OAuthLoopbackCodePrompt prompt,
                                                                 const Logger& logger) {
  std::shared_ptr<OAuthAuthorizationCodeGrant> grant = pending.obtain(create);
  if (!keptGrantUsable(grant)) {
    pending.clear();
    grant = pending.obtain(create);
  }
  std::shared_ptr<OAuthLoopbackListener> listener = grant->loopbackListener();
  QUrl url;
  if (!listener) {
    listener = std::make_shared<OAuthLoopbackListener>(QString());
    if (!listener->listen()) {
      pending.clear();
      throw kdbx::StateError("Unable to listen for the sign-in redirect on 127.0.0.1.");
    }
    url = grant->authorizationUrl(listener->redirectUri(), std::move(scopes), true);
    listener->setExpectedState(grant->state().value_or(QString()));
    grant->setLoopbackListener(listener);
  } else {
    url = grant->authorizationUrl();
  }
  std::optional<QString> code;
  {
    const ListenerCloser closing{listener};
    auto asking = prompt(url.toString(QUrl::FullyEncoded), listener);
    code = co_await asking;
  }
  auto exchanging = exchangeCode(pending, grant, code, logger);
  co_return co_await exchanging;
}

}  // namespace zentrel
