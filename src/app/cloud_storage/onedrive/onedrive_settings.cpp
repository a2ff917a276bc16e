/*
 * Combines a client ID and the endpoints into the settings of the OneDrive sign-in; the API origin
 * is the Graph one, separate from the token endpoint.
 */
#include "app/cloud_storage/onedrive/onedrive_settings.h"

#ifndef ZENTREL_ONEDRIVE_CLIENT_ID
// Any definition from the build must be a string literal, because QStringLiteral joins a prefix to
// it.
#define ZENTREL_ONEDRIVE_CLIENT_ID ""
#endif

namespace zentrel {

OneDriveRegistration OneDriveRegistration::fromBuild() { return {QStringLiteral(ZENTREL_ONEDRIVE_CLIENT_ID)}; }

OAuthProviderConfig oneDriveOAuthConfig(const OneDriveEndpoints& endpoints, const OneDriveRegistration& registration,
                                        std::optional<QString> redirectUri, OAuthClock clock) {
  OAuthProviderConfig config;
  config.displayName = QStringLiteral("One Drive");
  config.client.clientId = registration.clientId;
  config.client.tokenEndpoint = endpoints.tokenEndpoint();
  config.client.apiOrigins = {endpoints.graph};
  config.client.clock = std::move(clock);
  config.authorizationEndpoint = endpoints.authorizationEndpoint();
  config.redirectUri = std::move(redirectUri);
  // The first scope asks for a refresh token, so access can outlast one access token.
  config.scopes = {QStringLiteral("offline_access"), QStringLiteral("Files.ReadWrite")};
  return config;
}

}  // namespace zentrel
