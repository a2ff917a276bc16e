/*
 * Sends one HTTP request over Qt's network stack and returns the answer as plain values, whatever
 * its status code. Callers build a request, with encodeForm for form bodies, and await
 * sendHttpRequest; describe() supplies the wording of its transport error. The network manager is
 * held by reference across the wait for the body, so it must outlive the task.
 */
#include "app/cloud_storage/oauth/oauth_http.h"

#include <memory>

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

#include <qcoro/qcoronetworkreply.h>

#include "app/storage/file_source_url.h"
#include "app/utils/uri_encoding.h"
#include "http/redirect_rule.h"

namespace zentrel {

QString OAuthHttpRequest::describe() const {
  const QString m = QString::fromLatin1(method);
  if (secretAddress) return m + QLatin1Char(' ') + url.host() + QStringLiteral(" (pre-authenticated address)");
  // The query is left out: "/2/files?x=1" fetched with GET reads "GET /2/files".
  return m + QLatin1Char(' ') + url.path(QUrl::FullyEncoded);
}

QByteArray OAuthHttpResponse::header(const QByteArray& name) const {
  for (const auto& [n, v] : headers) {
    if (n.compare(name, Qt::CaseInsensitive) == 0) return v;
  }
  return {};
}

// Tells a missing header from one sent with an empty value, which header() answers alike.
bool OAuthHttpResponse::hasHeader(const QByteArray& name) const {
  for (const auto& [n, v] : headers) {
    if (n.compare(name, Qt::CaseInsensitive) == 0) return true;
  }
  return false;
}

QByteArray encodeForm(const QList<QPair<QString, QString>>& fields) {
  QByteArray out;
  for (const auto& [name, value] : fields) {
    // Even an empty name and value leave "=" behind, so ("", "") then ("a", "1") gives "=&a=1".
    if (!out.isEmpty()) out += '&';
    out += encodeUriComponent(name).toLatin1();
    out += '=';
    out += encodeUriComponent(value).toLatin1();
  }
  return out;
}

QCoro::Task<OAuthHttpResponse> sendHttpRequest(QNetworkAccessManager& network, OAuthHttpRequest request,
                                               QByteArray authorization) {
  throwIfCancelled(request.cancellation);
  QNetworkRequest req(request.url);
  // The OAuth client follows redirects itself, hop by hop, so that it can
  // tell where its token and the request's body may go.
  setRedirectRule(req, RedirectRule::none);
  for (const auto& [name, value] : request.headers) req.setRawHeader(name, value);
  // Set after the request's own headers, because setRawHeader replaces an earlier value of the
  // same name: this one wins.
  if (!authorization.isEmpty()) req.setRawHeader("Authorization", authorization);
  prepareRequestWithinLimits(req);
  std::unique_ptr<QNetworkReply> reply(network.sendCustomRequest(req, request.method, request.body));
  QByteArray received = co_await readReplyWithin(reply.get(), request.bodyKind, request.cancellation);
  const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  // A 404 or 500 has a status and is returned as a response; only an exchange that yielded none
  // throws here.
  if (!status.isValid()) {
    // In words that never quote the address (the client's own text may).
    throw HttpClientException(QStringLiteral("Request ") + request.describe() + QStringLiteral(" failed. ") +
                              networkErrorText(*reply));
  }
  OAuthHttpResponse out;
  out.status = status.toInt();
  out.reason = reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toByteArray();
  for (const auto& pair : reply->rawHeaderPairs()) out.headers.append(pair);
  out.body = std::move(received);
  co_return out;
}

}  // namespace zentrel
