/*
 * Takes the Dropbox app registration from build-time macros and combines it with the endpoints
 * into the settings of the OAuth sign-in.
 */
#include "app/cloud_storage/dropbox/dropbox_settings.h"

#ifndef ZENTREL_DROPBOX_APP_KEY
// The fallback lets the build succeed without a registration. A value set by the build must be a
// string literal, as QStringLiteral accepts nothing else.
#define ZENTREL_DROPBOX_APP_KEY ""
#endif
#ifndef ZENTREL_DROPBOX_APP_SECRET
#define ZENTREL_DROPBOX_APP_SECRET ""
#endif

namespace zentrel {

DropboxRegistration DropboxRegistration::fromBuild() {
  return {QStringLiteral(ZENTREL_DROPBOX_APP_KEY), QStringLiteral(ZENTREL_DROPBOX_APP_SECRET)};
}

OAuthProviderConfig dropboxOAuthConfig(const DropboxEndpoints& endpoints, const DropboxRegistration& registration,
                                       std::optional<QString> redirectUri, OAuthClock clock) {
  OAuthProviderConfig config;
  config.displayName = QStringLiteral("Dropbox");
  config.client.clientId = registration.appKey;
  // Without a secret the field stays unset instead of holding empty text.
  if (!registration.appSecret.isEmpty()) config.client.clientSecret = registration.appSecret;
  config.client.tokenEndpoint = endpoints.tokenEndpoint();
  config.client.apiOrigins = endpoints.apiOrigins();
  config.client.clock = std::move(clock);
  config.authorizationEndpoint = endpoints.authorizationEndpoint();
  config.redirectUri = std::move(redirectUri);
  return config;
}

}  // namespace zentrel
