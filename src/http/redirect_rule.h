#pragma once

// The one rule for redirects, for every client of the program: a redirect is
// followed only to the same origin (scheme, host and port), so it never
// leaves the server the request was meant for and never goes from https to
// http. A request either follows no redirect at all (a 3xx answer comes back
// as it is) or follows them within its origin; a redirect off it ends the
// request with HttpRedirectException (readReplyWithin).
//
// Clients that follow redirects themselves (the OAuth client, which must
// decide where its token goes) ask redirectAllowed() for every hop.

#include <QUrl>

class QNetworkRequest;

namespace zentrel {

enum class RedirectRule {
  // A 3xx answer is the answer.
  none,
  // Followed within the origin, at most kMaxRedirects in a row.
  sameOrigin,
  // Followed by the caller for a request without body that the server hands
  // on to an address of its choosing on another server (a pre-authenticated
  // download address): any host, never from https to http, never with the
  // request's credentials. Only redirectAllowed() takes it.
  handOff,
};

inline constexpr int kMaxRedirects = 10;

// Same scheme, host and port (the scheme's default port when none is given).
bool isSameOrigin(const QUrl& a, const QUrl& b);

// Sets the request up to follow redirects as the rule says (none or
// sameOrigin).
void setRedirectRule(QNetworkRequest& request, RedirectRule rule);

// Whether a redirect from `from` to `to` may be followed under the rule: an
// http(s) address in the same origin; for handOff any http(s) address that
// is no step down from https to http.
bool redirectAllowed(const QUrl& from, const QUrl& to, RedirectRule rule);

}  // namespace zentrel
