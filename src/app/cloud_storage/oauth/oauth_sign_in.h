#pragma once

// One interactive sign-in with the authorization-code grant: the kept (or a
// new) grant gives the address, the prompt yields the code the user obtained
// there, and the code is exchanged for an authenticated client.

#include <functional>
#include <memory>
#include <optional>

#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include "app/cloud_storage/oauth/oauth_grant.h"

namespace zentrel {

class Logger;

// Shows the address and yields the code, or none when the user gave none.
using OAuthCodePrompt = std::function<QCoro::Task<std::optional<QString>>(QString authorizationUrl)>;

// The client, or none when no code came back: then the grant stays kept (the
// next sign-in shows the same address, so a code obtained from it still
// redeems) and the warning "User cancelled authorization. (did not provide
// code)" is logged. After a successful exchange the kept grant is dropped.
QCoro::Task<std::shared_ptr<OAuthClient>> runOAuthSignIn(OAuthPendingGrant& pending,
                                                         OAuthPendingGrant::Factory create,
                                                         std::optional<QString> redirectUri, QStringList scopes,
                                                         OAuthCodePrompt prompt, const Logger& logger);

}  // namespace zentrel
