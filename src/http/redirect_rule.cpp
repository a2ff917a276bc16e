/*
 * Judges redirects in two ways. setRedirectRule() prepares a request so that Qt either follows
 * within the origin or hands back the 3xx answer, while redirectAllowed() answers for a caller
 * that walks the hops itself. Both origin checks compare effective ports.
 */
#include "http/redirect_rule.h"

#include <QNetworkRequest>

namespace zentrel {

namespace {

// The -1 for other schemes is also what QUrl::port() reports for a missing port.
int defaultPort(const QUrl& url) {
  const QString scheme = url.scheme().toLower();
  if (scheme == QLatin1String("https")) return 443;
  if (scheme == QLatin1String("http")) return 80;
  return -1;
}

bool isHttp(const QUrl& url) {
  const QString scheme = url.scheme().toLower();
  return scheme == QLatin1String("http") || scheme == QLatin1String("https");
}

}  // namespace

bool isSameOrigin(const QUrl& a, const QUrl& b) {
  return a.scheme().compare(b.scheme(), Qt::CaseInsensitive) == 0 &&
         a.host().compare(b.host(), Qt::CaseInsensitive) == 0 && a.port(defaultPort(a)) == b.port(defaultPort(b));
}

void setRedirectRule(QNetworkRequest& request, RedirectRule rule) {
  if (rule == RedirectRule::sameOrigin) {
    // Qt's own same-origin policy: the scheme, host and port stay; anything
    // else ends the reply with InsecureRedirectError, which the reader turns
    // into words.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);
    request.setMaximumRedirectsAllowed(kMaxRedirects);
    return;
  }
  // handOff lands here as well as none, so Qt follows nothing for it.
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
}

bool redirectAllowed(const QUrl& from, const QUrl& to, RedirectRule rule) {
  // Comes before the rule because isSameOrigin() alone would accept two equal ftp addresses. A
  // relative Location must be resolved by the caller first.
  if (!to.isValid() || to.isRelative() || !isHttp(to) || to.host().isEmpty()) return false;
  switch (rule) {
    case RedirectRule::none:
      return false;
    case RedirectRule::sameOrigin:
      return isSameOrigin(from, to);
    case RedirectRule::handOff:
      return !(from.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0 &&
               to.scheme().compare(QLatin1String("http"), Qt::CaseInsensitive) == 0);
  }
  return false;
}

}  // namespace zentrel
