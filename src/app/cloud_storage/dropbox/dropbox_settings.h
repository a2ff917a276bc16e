#pragma once

// The Dropbox app registration of this build and the OAuth settings of the
// Dropbox sign-in.

#include <optional>

#include <QString>

#include "app/cloud_storage/dropbox/dropbox_api.h"
#include "app/cloud_storage/oauth/oauth_provider_session.h"

namespace zentrel {

struct DropboxRegistration {
  QString appKey;
  // Empty: a public client (PKCE only).
  QString appSecret;
  // The build settings ZENTREL_DROPBOX_APP_KEY and ZENTREL_DROPBOX_APP_SECRET.
  static DropboxRegistration fromBuild();
};

// No scope; the redirect URI only where the platform takes one.
OAuthProviderConfig dropboxOAuthConfig(const DropboxEndpoints& endpoints, const DropboxRegistration& registration,
                                       std::optional<QString> redirectUri, OAuthClock clock = oauthSystemClock);

}  // namespace zentrel
