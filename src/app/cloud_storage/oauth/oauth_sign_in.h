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

class OAuthLoopbackListener;

// Shows the address and yields the code, or none when the user gave none;
// codeSource is the listener that takes the browser's redirect (it delivers
// the code, or a refusal, by itself).
using OAuthLoopbackCodePrompt = std::function<QCoro::Task<std::optional<QString>>(
    QString authorizationUrl, std::shared_ptr<OAuthLoopbackListener> codeSource)>;

// runOAuthSignIn with the desktop's loopback redirect: a new grant gets a
// listener on 127.0.0.1 (a free port), the redirect URI
// "http://127.0.0.1:<port>/" and a random state the listener checks. The
// listener listens only while the prompt is shown: it closes when the prompt
// ends (with a code, a refusal, or cancelled), so a redirect after that finds
// no one. It lives as long as its grant: the kept grant of an unfinished
// sign-in opens the same port again for the next sign-in and still takes its
// redirect. A kept grant whose listener already took a refusal, or whose port
// is taken meanwhile, is replaced by a new one. A listener that cannot bind
// raises kdbx::StateError.
QCoro::Task<std::shared_ptr<OAuthClient>> runOAuthLoopbackSignIn(OAuthPendingGrant& pending,
                                                                 OAuthPendingGrant::Factory create,
                                                                 QStringList scopes, OAuthLoopbackCodePrompt prompt,
                                                                 const Logger& logger);

}  // namespace zentrel
