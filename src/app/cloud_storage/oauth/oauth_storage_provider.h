#pragma once

// The sign-in shared by the storage providers that hold an OAuth client: the
// session's code flow through the user prompt, stored sign-ins restored into
// one client, and a logout that also forgets the kept grant of an unfinished
// sign-in. New token sets go straight to the provider's credential entry.

#include <memory>
#include <optional>

#include "app/cloud_storage/cloud_storage_provider.h"
#include "app/cloud_storage/oauth/oauth_provider_session.h"
#include "app/cloud_storage/oauth/oauth_storage_client.h"

namespace zentrel {

class Env;

class OAuthStorageProvider : public CloudStorageProviderClientBase<OAuthStorageClient> {
 public:
  QCoro::Task<void> logout() override;
  // Without a client id: "<displayName> is not configured in this build."
  std::optional<QString> unavailableReason() const override;

 protected:
  OAuthStorageProvider(std::shared_ptr<CloudStorageHelperBase> helper, Logger logger, OAuthProviderConfig config,
                       QString providerId);

  QCoro::Task<ClientPtr> clientFromAuthenticationFlow(PromptUserCallback prompt) override;
  ClientPtr clientWithStoredCredentials(const QString& stored) override;

  // The environment's redirect URI, where the platform takes one.
  static std::optional<QString> redirectUriOf(const std::shared_ptr<Env>& env);

  OAuthProviderSession _session;
};

}  // namespace zentrel
