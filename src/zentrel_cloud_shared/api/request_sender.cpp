/*
 * Turns one request into either a complete answer with a status or an HttpClientException. The
 * client made by the factory is kept between requests, and each send copies it before it first
 * waits. Limit, redirect and framing failures raised while the body is read are mapped to network
 * error codes first. Only then are the reply's own error and status judged, so a 404 still returns
 * as an answer.
 */
#include "zentrel_cloud_shared/api/request_sender.h"

#include <algorithm>

#include <QBuffer>
#include <QNetworkAccessManager>
#include <QNetworkRequest>

#include <qcoro/qcoronetworkreply.h>

#include "base/zentrel_platform.h"
#include "http/http_limits.h"
#include "http/redirect_rule.h"

namespace zentrel_cloud {

// With the short string "App 1" and a system named "linux" this gives "App 1 / linux (linux)".
QByteArray mailboxUserAgent(const QString& appShortString) {
  const QString os = zentrel::ZentrelPlatform::operatingSystem();
  return (appShortString + QStringLiteral(" / ") + os + QStringLiteral(" (") + os + QLatin1Char(')')).toUtf8();
}

RequestSender::RequestSender(HttpClientFactory factory) : _factory(std::move(factory)) {}

RequestSender::~RequestSender() = default;

// The reference points into _client and dies with dispose(), so a caller that waits must copy what
// it refers to.
const HttpClient& RequestSender::client() {
  if (!_client) _client = _factory();
  return *_client;
}

void RequestSender::dispose() { _client.reset(); }

QCoro::Task<HttpAnswer> RequestSender::send(QByteArray method, QUrl url, HttpHeaders headers,
                                            QByteArray body) {
  // A copy: the manager stays alive for this request even if disposed meanwhile.
  const HttpClient http = client();
  QNetworkRequest request(url);
  zentrel::setRedirectRule(request, zentrel::RedirectRule::none);
  request.setRawHeader("user-agent", http.userAgent);
  // These come after the user agent, so a caller's header of the same name replaces it.
  for (const auto& [name, value] : headers) request.setRawHeader(name, value);
  zentrel::prepareRequestWithinLimits(request);

  // Declared before the reply, so it is destroyed after it: the reply reads the body from this
  // buffer while sending.
  auto buffer = std::make_unique<QBuffer>();
  buffer->setData(body);
  buffer->open(QIODevice::ReadOnly);
  std::unique_ptr<QNetworkReply> reply(
      body.isEmpty() ? http.manager->sendCustomRequest(request, method)
                     : http.manager->sendCustomRequest(request, method, buffer.get()));
  // This client's transfer timeout is the whole answer's deadline (and so
  // also the most it may stall); the ceilings and the connect timeout are
  // the application's.
  zentrel::HttpLimits limits = zentrel::HttpLimits::current();
  // With an application stall limit of 60 s and a transfer timeout of 30 s, both limits become 30
  // s; a stall limit of 10 s would stay.
  limits.stallTimeout = std::min(limits.stallTimeout, http.transferTimeout);
  limits.answerDeadline = http.transferTimeout;
  const auto noAnswer = [&]() {
    return HttpClientException(QNetworkReply::TimeoutError, QStringLiteral("No answer from %1 %2 within %3 ms")
                                                                .arg(QString::fromLatin1(method), url.path())
                                                                .arg(http.transferTimeout.count()));
  };
  QByteArray received;
  try {
    received = co_await zentrel::readReplyWithin(reply.get(), zentrel::HttpBodyKind::answer, nullptr, limits);
  } catch (const zentrel::HttpLimitException& e) {
    using Kind = zentrel::HttpLimitException::Kind;
    // These three kinds mean that time ran out, and share one text; the remaining kinds keep the
    // reader's message.
    if (e.kind() == Kind::stalled || e.kind() == Kind::noHead || e.kind() == Kind::deadline) throw noAnswer();
    throw HttpClientException(e.kind() == Kind::tooLarge || e.kind() == Kind::headTooLarge
                                  ? QNetworkReply::UnknownContentError
                                  : QNetworkReply::TimeoutError,
                              e.message());
  } catch (const zentrel::HttpRedirectException& e) {
    throw HttpClientException(QNetworkReply::InsecureRedirectError, e.message());
  } catch (const zentrel::HttpAnswerException& e) {
    // Framed wrongly or not to be decoded: no answer came.
    throw HttpClientException(QNetworkReply::ProtocolFailure, e.message());
  }

  const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  const QNetworkReply::NetworkError error = reply->error();
  // Errors below 200 (connection, proxy) and 300-399 (protocol) mean that no
  // complete answer came; the others come with an HTTP status.
  const bool transportError = (error > QNetworkReply::NoError && error < QNetworkReply::ContentAccessDenied) ||
                              (error >= QNetworkReply::ProtocolUnknownError &&
                               error < QNetworkReply::InternalServerError);
  // ContentNotFoundError (203) lies between the two ranges, so a 404 passes, while
  // ConnectionRefusedError (1) throws. Without a status code there is nothing to return, whatever
  // the error says.
  if (transportError || !status.isValid()) {
    if (error == QNetworkReply::OperationCanceledError) throw noAnswer();
    throw HttpClientException(error, zentrel::networkErrorText(*reply));
  }
  HttpAnswer answer;
  answer.status = status.toInt();
  answer.contentType = reply->rawHeader("content-type");
  answer.body = std::move(received);
  co_return answer;
}

}  // namespace zentrel_cloud
