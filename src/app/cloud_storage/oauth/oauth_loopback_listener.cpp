#include "app/cloud_storage/oauth/oauth_loopback_listener.h"

#include <sys/socket.h>

#include <algorithm>

#include <QHostAddress>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>

#include "base/logging.h"
#include "http/answer_text.h"

namespace zentrel {

namespace {

const Logger _logger("zentrel.oauth_loopback");

// A browser's redirect is a short GET; anything longer is not one.
constexpr qsizetype kMaxRequestBytes = 16 * 1024;

// No method is longer.
constexpr qsizetype kMaxMethodBytes = 16;

enum class Unread { nothing, bytes, end };

// What the peer has sent that this side has not read yet: looked at in the
// kernel, without taking it.
Unread unreadBytes(const QTcpSocket* socket) {
  const qintptr fd = socket->socketDescriptor();
  if (fd < 0) return Unread::nothing;
  char byte = 0;
  const ssize_t n = ::recv(int(fd), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) return Unread::bytes;
  return n == 0 ? Unread::end : Unread::nothing;
}

// What the bytes a connection has sent so far can still become.
enum class RequestStart {
  partial,     // the start of "GET /?<query> HTTP/1.x" and its header fields
  whole,       // a request line of that form and the end of its header fields
  invalid,     // not an HTTP/1 request
  notFound,    // a request for another path than "/"
  notAllowed,  // a request with another method than GET
};

bool isTargetByte(char c) { return c > 0x20 && c < 0x7f; }

// `lineEnd`: where the request line ends, once it has.
RequestStart requestStart(const QByteArray& bytes, qsizetype* lineEnd) {
  const qsizetype n = bytes.size();
  qsizetype i = 0;
  for (; i < n && bytes[i] != ' '; ++i) {
    if (bytes[i] < 'A' || bytes[i] > 'Z' || i >= kMaxMethodBytes) return RequestStart::invalid;
  }
  const bool wrongMethod = !(i == n ? QByteArrayView("GET").startsWith(bytes) : bytes.first(i) == "GET");
  if (i == n) return wrongMethod ? RequestStart::notAllowed : RequestStart::partial;
  if (i == 0) return RequestStart::invalid;
  // The target: the path "/" and a query.
  ++i;
  if (i == n) return wrongMethod ? RequestStart::notAllowed : RequestStart::partial;
  if (bytes[i] != '/') return RequestStart::invalid;
  ++i;
  if (i < n && bytes[i] != '?' && bytes[i] != ' ') return isTargetByte(bytes[i]) ? RequestStart::notFound : RequestStart::invalid;
  for (; i < n && bytes[i] != ' '; ++i) {
    if (!isTargetByte(bytes[i])) return RequestStart::invalid;
  }
  if (i == n) return wrongMethod ? RequestStart::notAllowed : RequestStart::partial;
  // The version, then the end of the line.
  ++i;
  static constexpr QByteArrayView kVersion = "HTTP/1.";
  const QByteArrayView rest = QByteArrayView(bytes).sliced(i);
  const qsizetype compared = std::min(rest.size(), kVersion.size());
  if (rest.first(compared) != kVersion.first(compared)) return RequestStart::invalid;
  if (rest.size() > kVersion.size() && (rest[kVersion.size()] < '0' || rest[kVersion.size()] > '9')) {
    return RequestStart::invalid;
  }
  const QByteArrayView lineTail = rest.size() > kVersion.size() + 1 ? rest.sliced(kVersion.size() + 1) : QByteArrayView();
  const qsizetype tail = std::min<qsizetype>(lineTail.size(), 2);
  if (lineTail.first(tail) != QByteArrayView("\r\n").first(tail)) return RequestStart::invalid;
  if (wrongMethod) return RequestStart::notAllowed;
  if (tail < 2) return RequestStart::partial;
  *lineEnd = i + kVersion.size() + 1;
  return bytes.indexOf("\r\n\r\n", *lineEnd) >= 0 ? RequestStart::whole : RequestStart::partial;
}

}  // namespace

OAuthLoopbackListener::OAuthLoopbackListener(QString expectedState, QObject* parent)
    : QObject(parent),
      _expectedState(std::move(expectedState)),
      _server(new QTcpServer(this)),
      _acceptLater(new QTimer(this)),
      _nextTurn(new QTimer(this)) {
  // Connections waiting for room wait in the system's queue: the server
  // takes one at a time.
  _server->setMaxPendingConnections(1);
  connect(_server, &QTcpServer::newConnection, this, &OAuthLoopbackListener::onConnection);
  _acceptLater->setSingleShot(true);
  connect(_acceptLater, &QTimer::timeout, this, &OAuthLoopbackListener::onConnection);
  _nextTurn->setSingleShot(true);
  connect(_nextTurn, &QTimer::timeout, this, [this]() {
    _takenThisTurn = 0;
    onConnection();
  });
  // Out of file descriptors (the process's, not the listener's own: it holds
  // a few), the server stops accepting: it tries again shortly.
  connect(_server, &QTcpServer::acceptError, this, [this](QAbstractSocket::SocketError) {
    _logger.warning(QStringLiteral("Unable to accept a connection for the sign-in redirect: ") +
                    _server->errorString());
    QTimer::singleShot(200, this, [this]() {
      if (_server->isListening()) _server->resumeAccepting();
    });
  });
}

OAuthLoopbackListener::~OAuthLoopbackListener() = default;

bool OAuthLoopbackListener::listen() {
  if (tookRedirect()) return false;
  if (_server->isListening()) return true;
  if (!_server->listen(QHostAddress::LocalHost, _port)) {
    _logger.warning(QStringLiteral("Unable to listen for the sign-in redirect on port ") + QString::number(_port) +
                    QStringLiteral(": ") + _server->errorString());
    return false;
  }
  _port = _server->serverPort();
  return true;
}

bool OAuthLoopbackListener::isListening() const { return _server->isListening(); }

void OAuthLoopbackListener::close() {
  _server->close();
  _acceptLater->stop();
  _nextTurn->stop();
  // An answer being sent still goes out (its connection ends by itself, at
  // the latest at its deadline); the others end now.
  std::vector<QTcpSocket*> open;
  for (const Connection& c : _connections) {
    if (!c.answered) open.push_back(c.socket);
  }
  for (QTcpSocket* socket : open) drop(socket);
}

QString OAuthLoopbackListener::redirectUri() const {
  return QStringLiteral("http://127.0.0.1:") + QString::number(port()) + QLatin1Char('/');
}

OAuthLoopbackListener::Connection* OAuthLoopbackListener::find(QTcpSocket* socket) {
  for (Connection& c : _connections) {
    if (c.socket == socket) return &c;
  }
  return nullptr;
}

void OAuthLoopbackListener::drop(QTcpSocket* socket) {
  for (auto it = _connections.begin(); it != _connections.end(); ++it) {
    if (it->socket != socket) continue;
    _connections.erase(it);
    break;
  }
  QObject::disconnect(socket, nullptr, this, nullptr);
  socket->abort();
  socket->deleteLater();
  // Room for one that waits.
  if (_server->isListening() && _server->hasPendingConnections()) _acceptLater->start(0);
}

void OAuthLoopbackListener::pull(QTcpSocket* socket) {
  switch (unreadBytes(socket)) {
    case Unread::bytes:
      // Reads them and tells onReadyRead at once.
      socket->waitForReadyRead(0);
      break;
    case Unread::end:
      // Gone before it sent a whole request.
      if (find(socket) && !find(socket)->answered) {
        drop(socket);
        return;
      }
      break;
    case Unread::nothing:
      break;
  }
  if (find(socket)) onReadyRead(socket);
}

void OAuthLoopbackListener::readWhatWasSent() {
  std::vector<QPointer<QTcpSocket>> held;
  for (const Connection& c : _connections) {
    if (!c.answered) held.emplace_back(c.socket);
  }
  for (const QPointer<QTcpSocket>& socket : held) {
    if (tookRedirect()) return;
    if (socket && find(socket)) pull(socket);
  }
}

std::chrono::milliseconds OAuthLoopbackListener::leastHold() const { return std::min(kLeastHold, _deadline); }

bool OAuthLoopbackListener::nothingSentIsHeld() const {
  return std::any_of(_connections.begin(), _connections.end(),
                     [](const Connection& c) { return !c.answered && c.buffer.isEmpty(); });
}

bool OAuthLoopbackListener::dropOneForANewConnection() {
  const Clock::time_point now = Clock::now();
  const Connection* victim = nullptr;
  // One whose answer is still going out; then the oldest that has sent
  // nothing, once it has had its least hold; then, when every one has sent
  // something, the one that has sent nothing more for the longest.
  for (const Connection& c : _connections) {
    if (c.answered) {
      victim = &c;
      break;
    }
  }
  for (const Connection& c : _connections) {
    if (victim) break;
    if (!c.answered && c.buffer.isEmpty() && now - c.acceptedAt >= leastHold()) victim = &c;
  }
  if (!victim && !nothingSentIsHeld()) {
    for (const Connection& c : _connections) {
      if (!c.answered && (!victim || c.lastBytesAt < victim->lastBytesAt)) victim = &c;
    }
  }
  if (!victim) return false;
  drop(victim->socket);
  return true;
}

void OAuthLoopbackListener::acceptWhenThereIsRoom() {
  // When the first that has sent nothing has had its least hold (or sooner,
  // when one sends something).
  Clock::time_point first = Clock::time_point::max();
  for (const Connection& c : _connections) {
    if (!c.answered && c.buffer.isEmpty()) first = std::min(first, c.acceptedAt + leastHold());
  }
  const auto wait = std::chrono::ceil<std::chrono::milliseconds>(first - Clock::now());
  _acceptLater->start(std::clamp(wait, std::chrono::milliseconds(1), leastHold()));
}

void OAuthLoopbackListener::onConnection() {
  while (_server->hasPendingConnections()) {
    if (tookRedirect() || !_server->isListening()) {
      while (QTcpSocket* socket = _server->nextPendingConnection()) {
        socket->abort();
        socket->deleteLater();
      }
      return;
    }
    if (_connections.size() >= std::size_t(kMaxConnections)) {
      // A redirect among what the held ones sent is taken first; those that
      // sent something wrong or went away make room themselves.
      readWhatWasSent();
      if (tookRedirect()) continue;
      if (_connections.size() >= std::size_t(kMaxConnections) && !dropOneForANewConnection()) {
        acceptWhenThereIsRoom();
        return;
      }
      continue;
    }
    // Connections that keep coming do not keep the event loop from what
    // the held ones send: the next ones wait for its next turn.
    if (_takenThisTurn >= kMaxConnections) {
      _nextTurn->start(0);
      return;
    }
    QTcpSocket* socket = _server->nextPendingConnection();
    if (!socket) return;
    if (_takenThisTurn++ == 0) _nextTurn->start(0);
    socket->setParent(this);
    Connection c;
    c.socket = socket;
    c.acceptedAt = c.lastBytesAt = Clock::now();
    c.deadline = new QTimer(socket);
    c.deadline->setSingleShot(true);
    connect(c.deadline, &QTimer::timeout, this, [this, socket]() { drop(socket); });
    c.deadline->start(_deadline);
    connect(socket, &QTcpSocket::readyRead, this, [this, socket]() { onReadyRead(socket); });
    connect(socket, &QTcpSocket::disconnected, this, [this, socket]() { drop(socket); });
    _connections.push_back(std::move(c));
    // What came with the connection is read before the next one is taken:
    // a redirect sent at once is taken here.
    pull(socket);
  }
}

void OAuthLoopbackListener::answer(Connection& connection, int status, const QByteArray& reason,
                                   const QByteArray& text) {
  QByteArray body = "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Zentrel</title></head><body><p>" +
                    QString::fromUtf8(text).toHtmlEscaped().toUtf8() + "</p></body></html>";
  QByteArray out = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason + "\r\n";
  out += "Content-Type: text/html; charset=utf-8\r\n";
  out += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
  out += "Cache-Control: no-store\r\nConnection: close\r\n\r\n";
  out += body;
  connection.answered = true;
  connection.buffer.clear();
  QTcpSocket* socket = connection.socket;
  socket->write(out);
  // Handed to the kernel now: the listener may be closed right after.
  socket->flush();
  socket->disconnectFromHost();
}

void OAuthLoopbackListener::take(const OAuthRedirectOutcome& outcome) {
  // Only the first redirect counts: nothing more is listened to.
  close();
  _outcomes.add(outcome);
  emit outcomeReceived(outcome);
}

void OAuthLoopbackListener::onReadyRead(QTcpSocket* socket) {
  Connection* connection = find(socket);
  if (!connection) return;
  if (connection->answered) {
    socket->readAll();
    return;
  }
  QByteArray& buffer = connection->buffer;
  const QByteArray more = socket->read(kMaxRequestBytes + 1 - buffer.size());
  if (more.isEmpty()) return;
  // One that had sent nothing may now make room for one that waits.
  if (buffer.isEmpty() && _server->isListening() && _server->hasPendingConnections()) _acceptLater->start(0);
  buffer += more;
  connection->lastBytesAt = Clock::now();
  qsizetype lineEnd = -1;
  switch (requestStart(buffer, &lineEnd)) {
    case RequestStart::partial:
      if (buffer.size() > kMaxRequestBytes) answer(*connection, 400, "Bad Request", "Invalid request.");
      return;
    case RequestStart::invalid:
      answer(*connection, 400, "Bad Request", "Invalid request.");
      return;
    case RequestStart::notFound:
      answer(*connection, 404, "Not Found", "Not found.");
      return;
    case RequestStart::notAllowed:
      answer(*connection, 405, "Method Not Allowed", "Method not allowed.");
      return;
    case RequestStart::whole:
      break;
  }
  const QByteArray requestLine = buffer.left(lineEnd);
  const QUrl target = QUrl::fromEncoded(requestLine.split(' ').value(1));
  const QUrlQuery query(target);
  if (_expectedState.isEmpty() || query.queryItemValue(QStringLiteral("state"), QUrl::FullyDecoded) != _expectedState) {
    _logger.warning(QStringLiteral("Ignored a redirect with a state that is not this sign-in's."));
    answer(*connection, 400, "Bad Request", "This sign-in link is not valid.");
    return;
  }
  OAuthRedirectOutcome outcome;
  if (query.hasQueryItem(QStringLiteral("error"))) {
    _logger.info(QStringLiteral("The authorization was refused: ") +
                 logSafeText(query.queryItemValue(QStringLiteral("error"), QUrl::FullyDecoded)));
    answer(*connection, 200, "OK", kCancelledPage);
  } else {
    const QString code = query.queryItemValue(QStringLiteral("code"), QUrl::FullyDecoded);
    if (code.isEmpty()) {
      answer(*connection, 400, "Bad Request", "This sign-in link is not valid.");
      return;
    }
    outcome.code = code;
    answer(*connection, 200, "OK", kFinishedPage);
  }
  take(outcome);
}

}  // namespace zentrel
