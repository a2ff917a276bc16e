#pragma once

// The plain HTTP exchange the OAuth layer and its providers send: a request
// whose body can be sent again (after a renewal or a redirect) and a fully
// read answer.

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include "http/http_limits.h"
#include "http/redirect_rule.h"

class QNetworkAccessManager;

namespace zentrel {

using HttpHeaderList = QList<QPair<QByteArray, QByteArray>>;

struct OAuthHttpRequest {
  QByteArray method = "GET";
  QUrl url;
  HttpHeaderList headers;
  QByteArray body;
  // False: sent without the bearer token (a pre-authenticated address).
  bool authenticated = true;
  // True: the address itself is a credential; logs and errors show only its
  // host.
  bool secretAddress = false;
  // A file fetched whole is held to the download ceiling, anything else to
  // the answer ceiling (HttpLimits).
  HttpBodyKind bodyKind = HttpBodyKind::answer;
  // Set: cancelling aborts the request (also each redirect and retry of it)
  // with OperationCancelledException.
  CancellationPtr cancellation;
  // Where the OAuth client follows a redirect of this request: within its
  // origin (the default), or, for a download the API hands on to an address
  // of its choosing, to that address without the token (RedirectRule::handOff).
  RedirectRule redirects = RedirectRule::sameOrigin;

  // "POST /2/files/upload", or "PUT <host> (pre-authenticated address)".
  QString describe() const;
};

struct OAuthHttpResponse {
  int status = 0;
  QByteArray reason;
  HttpHeaderList headers;
  QByteArray body;

  bool isSuccess() const { return status >= 200 && status <= 299; }
  // First header of that name, compared without regard to case; empty if none.
  QByteArray header(const QByteArray& name) const;
  bool hasHeader(const QByteArray& name) const;
};

// "name=value&..." with every name and value percent-encoded as a URI
// component (so "+" and "&" inside a value survive).
QByteArray encodeForm(const QList<QPair<QString, QString>>& fields);

// Sends one request and reads the whole answer; never follows a redirect.
// Transport failures (no connection, a refused certificate) raise
// HttpClientException naming the request as describe() does, in words; a
// body past its ceiling, a timeout or a passed deadline raise
// HttpLimitException, an answer framed wrongly HttpFramingException.
QCoro::Task<OAuthHttpResponse> sendHttpRequest(QNetworkAccessManager& network, OAuthHttpRequest request,
                                               QByteArray authorization = {});

}  // namespace zentrel
