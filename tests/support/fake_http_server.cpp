/*
 * Answers HTTP requests on loopback sockets, plain or TLS, with responses scripted by handlers,
 * all within the Qt event loop. Bytes gather in a Connection per socket; processBuffer cuts
 * complete requests from them, records them, and passes the response dispatch obtains to
 * sendResponse. While an answer is delayed, gated or dripping, the busy flag keeps the next
 * pipelined request in the buffer, so answers leave in request order; sendDeferred or drip clears
 * the flag and returns to processBuffer. Sockets may vanish between these steps, so timers hold a
 * QPointer and look the Connection up again.
 */
#include "fake_http_server.h"

#include <algorithm>

#include <QFile>
#include <QHostAddress>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

namespace zentrel::test {

namespace {

// Used only when a response brings no reason of its own; a status not listed here, say 418, goes
// out as "418 Status".
QByteArray reasonFor(int status) {
  switch (status) {
    case 100: return "Continue";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 423: return "Locked";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 507: return "Insufficient Storage";
    default: return "Status";
  }
}

// Tells whether body bytes may follow the head. A client does not read a body after HEAD, 1xx, 204
// or 304, so stray bytes there would be taken for the start of the next answer.
bool hasBody(const HttpRequest& request, int status) {
  if (request.method == "HEAD") return false;
  return !(status < 200 || status == 204 || status == 304);
}

// Finds a header in a list, case-insensitive.
const QByteArray* findHeader(const QList<QPair<QByteArray, QByteArray>>& headers,
                             const QByteArray& name) {
  for (const auto& [key, value] : headers) {
    if (key.compare(name, Qt::CaseInsensitive) == 0) return &value;
  }
  return nullptr;
}

// Compares whole comma-separated tokens, so "keep-alive, Close" has "close" but "closed" does not.
bool listHas(const QByteArray& value, const QByteArray& token) {
  for (const QByteArray& part : value.split(',')) {
    if (part.trimmed().compare(token, Qt::CaseInsensitive) == 0) return true;
  }
  return false;
}

// Parses a chunked body starting at `from`. Returns the offset past the body
// (trailers included) when it is complete, -1 when more data is needed and
// -2 when the framing is broken.
qsizetype parseChunked(const QByteArray& data, qsizetype from, QByteArray* body) {
  // Gathered apart from *body, which is set only once the last trailer line is in; an incomplete
  // or broken body leaves it untouched.
  QByteArray out;
  qsizetype pos = from;
  for (;;) {
    const qsizetype lineEnd = data.indexOf("\r\n", pos);
    if (lineEnd < 0) return -1;
    QByteArray sizeText = data.mid(pos, lineEnd - pos);
    const qsizetype ext = sizeText.indexOf(';');
    // Chunk extensions are dropped and the size is hexadecimal: "1a;x=1" announces 26 bytes.
    if (ext >= 0) sizeText.truncate(ext);
    bool ok = false;
    const qlonglong size = sizeText.trimmed().toLongLong(&ok, 16);
    if (!ok || size < 0) return -2;
    pos = lineEnd + 2;
    if (size == 0) {
      // Trailer fields until an empty line.
      for (;;) {
        const qsizetype end = data.indexOf("\r\n", pos);
        if (end < 0) return -1;
        const bool empty = end == pos;
        pos = end + 2;
        if (empty) break;
      }
      *body = out;
      return pos;
    }
    // The chunk counts only when its closing CRLF has arrived too, hence the 2 extra bytes. For
    // "5\r\nhello\r\n" the data must reach 7 bytes past the size line.
    if (data.size() < pos + size + 2) return -1;
    out.append(data.constData() + pos, size);
    pos += size;
    if (data.mid(pos, 2) != "\r\n") return -2;
    pos += 2;
  }
}

}  // namespace

// Gives the first header of that name. An absent header and one with an empty value both come back
// empty; hasHeader tells them apart.
QByteArray HttpRequest::header(const QByteArray& name) const {
  const QByteArray* value = findHeader(headers, name);
  return value ? *value : QByteArray();
}

bool HttpRequest::hasHeader(const QByteArray& name) const {
  return findHeader(headers, name) != nullptr;
}

QString HttpRequest::path() const {
  // The query is cut off before decoding, so an encoded question mark stays in the path:
  // "/a%3Fb?x=1" gives "/a?b".
  const qsizetype q = target.indexOf('?');
  const QByteArray raw = q < 0 ? target : target.left(q);
  return QUrl::fromPercentEncoding(raw);
}

QUrlQuery HttpRequest::query() const {
  const qsizetype q = target.indexOf('?');
  if (q < 0) return QUrlQuery();
  return QUrlQuery(QString::fromLatin1(target.mid(q + 1)));
}

HttpResponse HttpResponse::json(int status, const QByteArray& body) {
  HttpResponse r;
  r.status = status;
  r.body = body;
  r.headers.emplaceBack("Content-Type", "application/json");
  return r;
}

HttpResponse HttpResponse::text(int status, const QByteArray& body) {
  HttpResponse r;
  r.status = status;
  r.body = body;
  r.headers.emplaceBack("Content-Type", "text/plain; charset=utf-8");
  return r;
}

// The bytes replace the whole answer, status line and headers included, so a test can send broken
// or truncated HTTP. A null array does not count as raw, and the ordinary response is written
// instead.
HttpResponse HttpResponse::rawBytes(QByteArray bytes, bool closeAfter) {
  HttpResponse r;
  r.raw = std::move(bytes);
  r.closeAfter = closeAfter;
  return r;
}

// State of one socket between reads. onNewConnection creates it, _connections holds it, and the
// disconnected handler deletes it, so a lookup that returns null means the socket is already gone.
struct FakeHttpServer::Connection {
  QByteArray buffer;
  bool busy = false;             // an answer is still pending (delayed)
  bool closing = false;          // close once the pending answer went out
  bool continueSent = false;     // "100 Continue" already sent for the current request
};

FakeHttpServer::FakeHttpServer(QObject* parent) : QObject(parent), _server(new QTcpServer(this)) {
  connect(_server, &QTcpServer::newConnection, this, &FakeHttpServer::onNewConnection);
}

FakeHttpServer::~FakeHttpServer() {
  // Aborting here, while the members still exist, lets the disconnected handlers run against a
  // live _connections and free its entries.
  closeConnections();
}

bool FakeHttpServer::listen() {
  // Port 0 lets the system choose a free port; port() tells which one it was.
  return _server->listen(QHostAddress::LocalHost, 0);
}

bool FakeHttpServer::listenTls(const QString& certificatePath, const QString& keyPath) {
  QFile certificateFile(certificatePath);
  QFile keyFile(keyPath);
  // The files are read and parsed before the plain server is replaced, so a missing or unusable
  // certificate or key returns false and leaves that server in place.
  if (!certificateFile.open(QIODevice::ReadOnly) || !keyFile.open(QIODevice::ReadOnly)) return false;
  QSslConfiguration config = QSslConfiguration::defaultConfiguration();
  config.setLocalCertificate(QSslCertificate(certificateFile.readAll(), QSsl::Pem));
  config.setPrivateKey(QSslKey(keyFile.readAll(), QSsl::Rsa, QSsl::Pem));
  // Clients are not asked for a certificate.
  config.setPeerVerifyMode(QSslSocket::VerifyNone);
  if (config.localCertificate().isNull() || config.privateKey().isNull()) return false;
  auto* server = new QSslServer(this);
  server->setSslConfiguration(config);
  delete _server;
  _server = server;
  _tls = true;
  // A TLS connection is handed on once its handshake is done.
  connect(_server, &QTcpServer::pendingConnectionAvailable, this, &FakeHttpServer::onNewConnection);
  return _server->listen(QHostAddress::LocalHost, 0);
}

quint16 FakeHttpServer::port() const {
  // While connections are refused the remembered port is reported, so baseUrl() keeps naming the
  // address that clients already hold.
  return _server->isListening() ? _server->serverPort() : _refusedPort;
}

QUrl FakeHttpServer::baseUrl() const {
  return QUrl(QStringLiteral("%1://127.0.0.1:%2").arg(_tls ? QStringLiteral("https") : QStringLiteral("http")).arg(port()));
}

// Registering the same method, path and kind again swaps the handler in place, so a test can
// change an answer midway without two routes competing.
void FakeHttpServer::addRoute(Route route) {
  for (Route& existing : _routes) {
    if (existing.prefix == route.prefix && existing.method == route.method && existing.path == route.path) {
      existing.handler = std::move(route.handler);
      return;
    }
  }
  _routes.append(std::move(route));
}

void FakeHttpServer::on(const QByteArray& method, const QString& path, Handler handler) {
  addRoute(Route{method, path, false, std::move(handler)});
}

void FakeHttpServer::onPrefix(const QByteArray& method, const QString& pathPrefix, Handler handler) {
  addRoute(Route{method, pathPrefix, true, std::move(handler)});
}

void FakeHttpServer::setFallback(Handler handler) {
  _fallback = std::move(handler);
}

const QList<HttpRequest>& FakeHttpServer::requests() const {
  return _requests;
}

void FakeHttpServer::clearRequests() {
  _requests.clear();
}

// Counts connections accepted so far, not those open now; two requests over one kept-alive
// connection count once.
int FakeHttpServer::connectionCount() const {
  return _connectionCount;
}

QList<HttpRequest> FakeHttpServer::requestsFor(const QByteArray& method, const QString& path) const {
  QList<HttpRequest> out;
  for (const HttpRequest& r : _requests) {
    // An empty path matches every path, but the method is compared literally: "*" is no wildcard
    // here. Paths are compared decoded and without their query.
    if (r.method == method && (path.isEmpty() || r.path() == path)) out.append(r);
  }
  return out;
}

void FakeHttpServer::closeConnections() {
  // Works on a copy of the keys, because abort() emits disconnected at once and that handler
  // removes the socket from _connections.
  const auto sockets = _connections.keys();
  for (QTcpSocket* socket : sockets) {
    socket->abort();
  }
}

void FakeHttpServer::refuseConnections() {
  if (!_server->isListening()) return;
  // The port must be saved before close(), after which serverPort() gives 0. resumeListening()
  // needs it to come back at the same address.
  _refusedPort = _server->serverPort();
  _server->close();
  closeConnections();
}

bool FakeHttpServer::resumeListening() {
  if (_server->isListening()) return true;
  return _server->listen(QHostAddress::LocalHost, _refusedPort);
}

void FakeHttpServer::onNewConnection() {
  // Several connections may be waiting by the time the signal is handled, so the queue is emptied.
  while (QTcpSocket* socket = _server->nextPendingConnection()) {
    ++_connectionCount;
    _connections.insert(socket, new Connection);
    connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadyRead(socket); });
    connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
      // The Connection goes at once, but the socket only later, since it is still emitting this
      // signal.
      delete _connections.take(socket);
      socket->deleteLater();
    });
  }
}

void FakeHttpServer::onReadyRead(QTcpSocket* socket) {
  Connection* c = _connections.value(socket);
  if (!c) return;
  c->buffer.append(socket->readAll());
  processBuffer(socket);
}

// Picks one route: an exact path wins over any prefix, even when the exact route is for "*" and
// the prefix route names the method. Among prefixes the longest wins, and at equal length the one
// naming the method. A prefix is plain text, not a path segment, so "/dav" also covers "/davx".
HttpResponse FakeHttpServer::dispatch(const HttpRequest& request) const {
  const QString path = request.path();
  auto methodMatches = [&](const Route& r) { return r.method == "*" || r.method == request.method; };
  // Exact routes: a route for the method itself beats "*".
  const Route* best = nullptr;
  for (const Route& r : _routes) {
    if (r.prefix || r.path != path || !methodMatches(r)) continue;
    if (!best || (best->method == "*" && r.method != "*")) best = &r;
  }
  if (!best) {
    for (const Route& r : _routes) {
      if (!r.prefix || !path.startsWith(r.path) || !methodMatches(r)) continue;
      if (!best || r.path.size() > best->path.size() ||
          (r.path.size() == best->path.size() && best->method == "*" && r.method != "*")) {
        best = &r;
      }
    }
  }
  if (best) return best->handler(request);
  if (_fallback) return _fallback(request);
  return HttpResponse::text(404, "not found");
}

void FakeHttpServer::processBuffer(QTcpSocket* socket) {
  for (;;) {
    // Looked up afresh in each round, because sending the previous answer may have closed the
    // socket and deleted its Connection.
    Connection* c = _connections.value(socket);
    if (!c || c->busy || c->closing) return;
    const qsizetype headEnd = c->buffer.indexOf("\r\n\r\n");
    // Incomplete input is left in the buffer, and the next read parses the request again from its
    // first byte. Nothing may be consumed or recorded before the whole request is there.
    if (headEnd < 0) return;

    HttpRequest request;
    const QList<QByteArray> lines = c->buffer.left(headEnd).split('\n');
    const QList<QByteArray> start = lines.value(0).trimmed().split(' ');
    if (start.size() != 3) {
      c->closing = true;
      socket->write("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      socket->disconnectFromHost();
      return;
    }
    request.method = start[0];
    request.target = start[1];
    request.version = start[2];
    for (qsizetype i = 1; i < lines.size(); ++i) {
      const QByteArray line = lines[i].trimmed();
      const qsizetype colon = line.indexOf(':');
      if (colon <= 0) continue;
      request.headers.emplaceBack(line.left(colon).trimmed(), line.mid(colon + 1).trimmed());
    }

    const qsizetype bodyStart = headEnd + 4;
    qsizetype consumed = bodyStart;
    const bool chunkedBody = listHas(request.header("Transfer-Encoding"), "chunked");
    // A missing or unreadable length gives 0, which means no body. When the request is chunked the
    // length is ignored.
    const qlonglong length = request.header("Content-Length").toLongLong();
    const bool expectsBody = chunkedBody || length > 0;
    // The head is parsed again with each read while the body trickles in; continueSent keeps the
    // interim answer from going out each time.
    if (expectsBody && !c->continueSent && request.header("Expect").compare("100-continue", Qt::CaseInsensitive) == 0) {
      socket->write("HTTP/1.1 100 Continue\r\n\r\n");
      c->continueSent = true;
    }
    if (chunkedBody) {
      const qsizetype end = parseChunked(c->buffer, bodyStart, &request.body);
      if (end == -1) return;
      if (end == -2) {
        c->closing = true;
        socket->write("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        socket->disconnectFromHost();
        return;
      }
      consumed = end;
    } else if (length > 0) {
      if (c->buffer.size() < bodyStart + length) return;
      request.body = c->buffer.mid(bodyStart, length);
      consumed = bodyStart + length;
    }
    // Removes just this request; bytes of a pipelined next one stay for the following round.
    c->buffer.remove(0, consumed);
    c->continueSent = false;

    const QByteArray connectionHeader = request.header("Connection");
    if (listHas(connectionHeader, "close") ||
        (request.version == "HTTP/1.0" && !listHas(connectionHeader, "keep-alive"))) {
      c->closing = true;
    }

    // Recorded before dispatch, so a handler that reads requests() finds its own request there as
    // the last one.
    _requests.append(request);
    emit requestReceived(request);
    const HttpResponse response = dispatch(request);

    if (response.delayMs > 0 || (response.gate && !response.gate->isOpen())) {
      c->busy = true;
      QPointer<QTcpSocket> guard(socket);
      // The delay runs first and the gate is looked at only afterwards, so an answer with both
      // waits for whichever ends later. With no delay and a closed gate the timer fires on the
      // next pass of the event loop.
      QTimer::singleShot(response.delayMs, this, [this, guard, request, response] {
        if (!guard) return;
        if (response.gate && !response.gate->isOpen()) {
          connect(response.gate.get(), &HttpGate::opened, this, [this, guard, request, response] {
            sendDeferred(guard, request, response);
          }, Qt::SingleShotConnection);
          return;
        }
        sendDeferred(guard, request, response);
      });
      return;
    }
    sendResponse(socket, request, response);
  }
}

void FakeHttpServer::sendDeferred(QPointer<QTcpSocket> socket, const HttpRequest& request,
                                  const HttpResponse& response) {
  if (!socket) return;
  Connection* conn = _connections.value(socket.data());
  if (!conn) return;
  // Cleared before sending, because sendResponse may set it again for a pause after interim
  // answers or for a drip; processBuffer then returns without taking the next request.
  conn->busy = false;
  sendResponse(socket.data(), request, response);
  if (socket) processBuffer(socket.data());
}

void FakeHttpServer::sendResponse(QTcpSocket* socket, const HttpRequest& request, const HttpResponse& response) {
  Connection* c = _connections.value(socket);
  if (!c) return;
  if (response.drop) {
    // Set before abort(), which can delete the Connection at once; c must not be touched after it.
    c->closing = true;
    socket->abort();
    return;
  }
  // Tests for null, not empty: an empty but non-null array is a raw answer that sends nothing at
  // all.
  if (!response.raw.isNull()) {
    socket->write(response.raw);
    if (response.closeAfter) {
      c->closing = true;
      socket->disconnectFromHost();
    }
    return;
  }
  const QByteArray* connectionOut = findHeader(response.headers, "Connection");
  if ((connectionOut && listHas(*connectionOut, "close")) || response.closeAfter) c->closing = true;

  QByteArray out;
  for (const QByteArray& interim : response.interim) out += "HTTP/1.1 " + interim + "\r\n\r\n";
  if (!out.isEmpty() && response.afterInterimMs > 0) {
    socket->write(out);
    c->busy = true;
    HttpResponse rest = response;
    // Without this the deferred call would send the interim answers again and pause forever.
    rest.interim.clear();
    QPointer<QTcpSocket> guard(socket);
    QTimer::singleShot(response.afterInterimMs, this, [this, guard, request, rest]() { sendDeferred(guard, request, rest); });
    return;
  }
  out += request.version == "HTTP/1.0" ? "HTTP/1.0 " : "HTTP/1.1 ";
  out += QByteArray::number(response.status) + ' ' +
         (response.reason.isEmpty() ? reasonFor(response.status) : response.reason) + "\r\n";
  for (const auto& [name, value] : response.headers) {
    out += name + ": " + value + "\r\n";
  }
  // HEAD gets the Content-Length of the body it does not receive, since the length below depends
  // on the status and not on this flag. A length set by the handler is kept as it is, even if it
  // differs from the body.
  const bool body = hasBody(request, response.status);
  const bool chunked = response.chunked && body;
  if (chunked) {
    out += "Transfer-Encoding: chunked\r\n";
  } else if (!findHeader(response.headers, "Content-Length") && response.status >= 200 &&
             response.status != 204 && response.status != 304) {
    out += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\n";
  }
  if (c->closing && !connectionOut) out += "Connection: close\r\n";
  out += "\r\n";
  if (response.dripMs > 0 && body && !chunked) {
    socket->write(out);
    c->busy = true;
    // At least 1 byte per step; with 0 the rest would never shrink and the drip would not end.
    drip(QPointer<QTcpSocket>(socket), response.body, response.dripMs, std::max<qsizetype>(1, response.dripBytes),
         c->closing);
    return;
  }
  if (chunked) {
    // A few chunks, so a client really has to put them together.
    const qsizetype step = std::max<qsizetype>(1, (response.body.size() + 2) / 3);
    for (qsizetype pos = 0; pos < response.body.size(); pos += step) {
      const QByteArray piece = response.body.mid(pos, step);
      out += QByteArray::number(piece.size(), 16) + "\r\n" + piece + "\r\n";
    }
    out += "0\r\n\r\n";
  } else if (body) {
    out += response.body;
  }
  socket->write(out);
  if (c->closing) socket->disconnectFromHost();
}

// Sends one piece per interval and schedules itself with the rest. With 5 bytes, 2 per step and
// 100 ms, pieces of 2, 2 and 1 leave at about 100, 200 and 300 ms; the tick at 400 ms finds
// nothing left and either closes the connection or turns to the next buffered request.
void FakeHttpServer::drip(QPointer<QTcpSocket> socket, QByteArray rest, int intervalMs, qsizetype bytes, bool close) {
  QTimer::singleShot(intervalMs, this, [this, socket, rest, intervalMs, bytes, close]() {
    if (!socket) return;
    Connection* c = _connections.value(socket.data());
    if (!c) return;
    if (rest.isEmpty()) {
      c->busy = false;
      if (close) {
        socket->disconnectFromHost();
        return;
      }
      processBuffer(socket.data());
      return;
    }
    socket->write(rest.left(bytes));
    drip(socket, rest.mid(bytes), intervalMs, bytes, close);
  });
}

}  // namespace zentrel::test
