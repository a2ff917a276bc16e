#pragma once

// What an OAuth storage provider keeps of its sign-in: its registration and
// endpoints, the kept grant of an unfinished sign-in, and the hook that
// stores every new token set. The provider's interactive and stored sign-in
// both come from here.

#include <functional>
#include <memory>
#include <optional>

#include <QString>
#include <QStringList>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include "app/cloud_storage/oauth/oauth_grant.h"
#include "app/cloud_storage/oauth/oauth_sign_in.h"
#include "base/logging.h"

namespace zentrel {

struct OAuthProviderConfig {
  QString displayName;
  OAuthClientSettings client;
  QUrl authorizationEndpoint;
  std::optional<QString> redirectUri;
  QStringList scopes;
};

class OAuthProviderSession {
 public:
  // Writes a credential text to the provider's stored credentials.
  using Store = std::function<QCoro::Task<void>(QString credentialText)>;

  OAuthProviderSession(Logger logger, OAuthProviderConfig config, Store store);

  // The interactive sign-in; none when the user gave no code. Without a
  // client id it fails with "<displayName> is not configured in this build."
  // The first token set is stored before the client is returned.
  QCoro::Task<std::shared_ptr<OAuthClient>> signIn(OAuthCodePrompt prompt);
  // A client from a stored credential text (no network access); a malformed
  // text raises kdbx::FormatException. While the client last made from the
  // same text lives and is open, that client is given again: requests
  // restoring the sign-in at once then share its token renewal.
  std::shared_ptr<OAuthClient> clientWithStoredCredentials(const QString& text);
  // Forgets the kept grant (sign-out).
  void forgetPendingGrant() { _pending.clear(); }

  const OAuthProviderConfig& config() const { return _config; }
  bool isConfigured() const { return !_config.client.clientId.isEmpty(); }
  // What signIn fails with while the build has no client id.
  QString notConfiguredText() const { return _config.displayName + QStringLiteral(" is not configured in this build."); }

 private:
  void onCredentialsRefreshed(const OAuthCredentials& credentials);

  Logger _logger;
  OAuthProviderConfig _config;
  Store _store;
  OAuthPendingGrant _pending;
  QString _restoredFrom;
  std::weak_ptr<OAuthClient> _restored;
};

}  // namespace zentrel
