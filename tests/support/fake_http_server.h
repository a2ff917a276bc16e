#pragma once

// A small HTTP/1.1 server on 127.0.0.1 for tests: handlers per method and
// path answer requests; every request is kept for the test to look at.
// Connections stay open between requests unless a side asks to close them;
// request bodies may come with Content-Length or chunked. An answer can be
// sent chunked, late, held until the test opens its gate, or not at all (the
// connection is then dropped). For clients that must hold against a broken or
// hostile server, an answer can also come after interim answers (1xx), drip
// its body a byte at a time, close the connection after it (so that a
// Content-Length longer than the body is a short body), or be raw bytes sent
// as they are. listenTls() serves https with a given certificate (the test
// certificates are in tests/data/tls: a test authority, a certificate for
// 127.0.0.1 and one for other.test, all signed by it).

#include <functional>
#include <memory>

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QUrlQuery>

class QTcpServer;
class QTcpSocket;

namespace zentrel::test {

struct HttpRequest {
  QByteArray method;                             // "GET", "PROPFIND", ...
  QByteArray target;                             // raw request target as sent ("/api/x?y=1")
  QList<QPair<QByteArray, QByteArray>> headers;  // in order, names as sent
  QByteArray body;                               // de-chunked
  QByteArray version;                            // "HTTP/1.1"

  // Case-insensitive, first match, empty if none.
  QByteArray header(const QByteArray& name) const;
  bool hasHeader(const QByteArray& name) const;
  // Decoded path part of the target, without the query.
  QString path() const;
  QUrlQuery query() const;
};

// Holds back the answers that carry it until the test opens it; answers
// given after that go out at once.
class HttpGate : public QObject {
  Q_OBJECT
 public:
  bool isOpen() const { return _open; }
  void open() {
    if (_open) return;
    _open = true;
    emit opened();
  }

 signals:
  void opened();

 private:
  bool _open = false;
};

struct HttpResponse {
  int status = 200;
  QByteArray reason;  // default from status
  QList<QPair<QByteArray, QByteArray>> headers;
  QByteArray body;
  bool chunked = false;  // send the body with chunked transfer encoding
  int delayMs = 0;       // answer after this delay
  bool drop = false;     // close the connection without answering
  std::shared_ptr<HttpGate> gate = nullptr;  // answer once this is open (after the delay)
  // Interim answers sent before this one, each its status line without the
  // version and its header lines ("103 Early Hints\r\nLink: </a.css>").
  QList<QByteArray> interim{};
  int afterInterimMs = 0;   // the answer itself this long after the interim ones
  int dripMs = 0;           // after the head, the body dripBytes every dripMs
  qsizetype dripBytes = 1;
  bool closeAfter = false;  // close the connection once the answer went out
  QByteArray raw{};         // set: these bytes go out instead of an answer made here

  static HttpResponse json(int status, const QByteArray& body);  // Content-Type: application/json
  static HttpResponse text(int status, const QByteArray& body);
  static HttpResponse rawBytes(QByteArray bytes, bool closeAfter = false);

  HttpResponse& withHeader(const QByteArray& name, const QByteArray& value) {
    headers.emplaceBack(name, value);
    return *this;
  }
};

class FakeHttpServer : public QObject {
  Q_OBJECT
 public:
  using Handler = std::function<HttpResponse(const HttpRequest&)>;

  explicit FakeHttpServer(QObject* parent = nullptr);
  ~FakeHttpServer() override;

  bool listen();  // 127.0.0.1, port 0
  // The same over TLS with this certificate and key (files in PEM).
  bool listenTls(const QString& certificatePath, const QString& keyPath);
  quint16 port() const;
  QUrl baseUrl() const;  // "http://127.0.0.1:<port>" ("https://..." over TLS)

  // Method "*" = any; exact path match (decoded path, without query). A later
  // registration for the same method and path replaces the earlier one.
  void on(const QByteArray& method, const QString& path, Handler handler);
  // The longest matching prefix wins.
  void onPrefix(const QByteArray& method, const QString& pathPrefix, Handler handler);
  void setFallback(Handler handler);  // default: 404

  const QList<HttpRequest>& requests() const;  // every request, in arrival order
  void clearRequests();
  int connectionCount() const;  // accepted TCP connections (keep-alive check)

  // Requests that reached the server with this method (and path, when given).
  QList<HttpRequest> requestsFor(const QByteArray& method, const QString& path = {}) const;
  // Closes every open connection from the server side.
  void closeConnections();
  // Stops listening and closes every open connection: a client's connect is
  // refused until resumeListening() listens again on the same port.
  void refuseConnections();
  bool resumeListening();

 signals:
  void requestReceived(const zentrel::test::HttpRequest& request);

 private:
  struct Route {
    QByteArray method;
    QString path;
    bool prefix = false;
    Handler handler;
  };
  struct Connection;

  void onNewConnection();
  void onReadyRead(QTcpSocket* socket);
  void processBuffer(QTcpSocket* socket);
  HttpResponse dispatch(const HttpRequest& request) const;
  void sendResponse(QTcpSocket* socket, const HttpRequest& request, const HttpResponse& response);
  // A late or held answer, once it may go out (the socket may be gone by then).
  void sendDeferred(QPointer<QTcpSocket> socket, const HttpRequest& request, const HttpResponse& response);
  void addRoute(Route route);

  void drip(QPointer<QTcpSocket> socket, QByteArray rest, int intervalMs, qsizetype bytes, bool close);

  QTcpServer* _server = nullptr;
  bool _tls = false;
  QList<Route> _routes;
  Handler _fallback;
  QList<HttpRequest> _requests;
  QHash<QTcpSocket*, Connection*> _connections;
  int _connectionCount = 0;
  quint16 _refusedPort = 0;  // while connections are refused
};

}  // namespace zentrel::test
