#pragma once

// The OneDrive (Microsoft identity platform) registration of this build and
// the OAuth settings of the OneDrive sign-in: a public client.

#include <optional>

#include <QString>

#include "app/cloud_storage/oauth/oauth_provider_session.h"
#include "app/cloud_storage/onedrive/onedrive_api.h"

namespace zentrel {

struct OneDriveRegistration {
  QString clientId;
  // The build setting ZENTREL_ONEDRIVE_CLIENT_ID.
  static OneDriveRegistration fromBuild();
};

// Scopes "offline_access" and "Files.ReadWrite"; no client secret.
OAuthProviderConfig oneDriveOAuthConfig(const OneDriveEndpoints& endpoints, const OneDriveRegistration& registration,
                                        std::optional<QString> redirectUri, OAuthClock clock = oauthSystemClock);

}  // namespace zentrel
