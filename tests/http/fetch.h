#pragma once

// One request read through the bounded reader, as every client of the
// program reads its answers, and what came of it: the body and status, or the
// typed failure and its words.

#include <chrono>
#include <memory>
#include <string>

#include <QBuffer>
#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

#include "http/http_limits.h"
#include "http/redirect_rule.h"
#include "task_wait.h"

namespace zentrel::httptest {

using namespace std::chrono_literals;

struct Fetched {
  QByteArray body;
  int status = 0;
  QNetworkReply::NetworkError error = QNetworkReply::NoError;
  QString errorText;       // networkErrorText of the finished reply
  std::string failedWith;  // "limit", "framing", "redirect", "decoding" or ""
  QString failure;         // the failure's words
  qint64 elapsedMs = 0;
};

struct FetchOptions {
  HttpBodyKind kind = HttpBodyKind::answer;
  QByteArray method = "GET";
  QByteArray body;
  RedirectRule redirects = RedirectRule::none;
  bool http2Direct = false;
};

// Limits fit for tests: short enough that a case ends in a second or two.
inline HttpLimits quickLimits() {
  HttpLimits l;
  l.downloadMaxBytes = 2 * HttpLimits::kMiB;
  l.answerMaxBytes = 1 * HttpLimits::kMiB;
  l.connectTimeout = 5s;
  l.stallTimeout = 5s;
  l.answerDeadline = 1s;
  l.rateWindow = 1s;
  l.minBytesPerSecond = 1024;
  return l;
}

inline QCoro::Task<Fetched> fetchTask(QNetworkAccessManager* network, QUrl url, FetchOptions options,
                                      HttpLimits limits) {
  QNetworkRequest request(url);
  setRedirectRule(request, options.redirects);
  prepareRequestWithinLimits(request);
  if (options.http2Direct) request.setAttribute(QNetworkRequest::Http2DirectAttribute, true);
  QElapsedTimer clock;
  clock.start();
  std::unique_ptr<QNetworkReply> reply(options.body.isNull()
                                           ? network->sendCustomRequest(request, options.method)
                                           : network->sendCustomRequest(request, options.method, options.body));
  Fetched out;
  try {
    out.body = co_await readReplyWithin(reply.get(), options.kind, nullptr, limits);
  } catch (const HttpLimitException& e) {
    out.failedWith = "limit";
    out.failure = e.message();
  } catch (const HttpFramingException& e) {
    out.failedWith = "framing";
    out.failure = e.message();
  } catch (const HttpRedirectException& e) {
    out.failedWith = "redirect";
    out.failure = e.message();
  } catch (const HttpDecodingException& e) {
    out.failedWith = "decoding";
    out.failure = e.message();
  }
  out.elapsedMs = clock.elapsed();
  out.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  out.error = reply->error();
  out.errorText = networkErrorText(*reply);
  co_return out;
}

inline Fetched fetch(QNetworkAccessManager& network, const QUrl& url, FetchOptions options = {},
                     HttpLimits limits = quickLimits()) {
  return test::wait(fetchTask(&network, url, std::move(options), limits));
}

}  // namespace zentrel::httptest
