#pragma once

// The HTTP side of the mailbox service client: one network access manager,
// made on the first request by the factory given at construction and used
// for every later one.

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>

#include <QByteArray>
#include <QList>
#include <QNetworkReply>
#include <QPair>
#include <QString>
#include <QUrl>

#include <qcoro/qcorotask.h>

class QNetworkAccessManager;

namespace zentrel_cloud {

using HttpHeaders = QList<QPair<QByteArray, QByteArray>>;

// What the factory makes: the manager and what every request carries.
struct HttpClient {
  std::shared_ptr<QNetworkAccessManager> manager;
  QByteArray userAgent;
  // A request whose whole answer has not come within this fails ("No
  // answer from GET /status within 30000 ms"), however it trickles in.
  std::chrono::milliseconds transferTimeout{std::chrono::seconds(30)};
};
using HttpClientFactory = std::function<HttpClient()>;

// The user agent of the service's requests: the application's short string,
// " / ", the operating system's name and the name again in parentheses.
QByteArray mailboxUserAgent(const QString& appShortString);

// An error of the HTTP client itself (no answer: connection, name lookup, TLS,
// time-out). The message is the client's own text.
class HttpClientException : public std::runtime_error {
 public:
  HttpClientException(QNetworkReply::NetworkError error, const QString& message)
      : std::runtime_error(message.toStdString()), _error(error), _message(message) {}
  QNetworkReply::NetworkError error() const { return _error; }
  const QString& message() const { return _message; }

 private:
  QNetworkReply::NetworkError _error;
  QString _message;
};

// A complete answer with a status code.
struct HttpAnswer {
  int status = 0;
  QByteArray contentType;  // the content-type header as sent, empty when none
  QByteArray body;
};

class RequestSender {
 public:
  explicit RequestSender(HttpClientFactory factory);
  ~RequestSender();
  RequestSender(const RequestSender&) = delete;
  RequestSender& operator=(const RequestSender&) = delete;

  // Sends one request and waits for the whole answer. Redirects are not
  // followed: a 3xx comes back as it is. Fails with HttpClientException when
  // no whole answer arrives in time (the answer's limits, its framing and
  // the connection's errors, each in words).
  QCoro::Task<HttpAnswer> send(QByteArray method, QUrl url, HttpHeaders headers, QByteArray body);

  // Forgets the manager (requests in flight keep theirs); the next request
  // makes a new one. Does nothing before the first request.
  void dispose();
  bool hasClient() const { return _client.has_value(); }

 private:
  const HttpClient& client();

  HttpClientFactory _factory;
  std::optional<HttpClient> _client;
};

}  // namespace zentrel_cloud
