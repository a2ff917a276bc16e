#include "app/cloud_storage/oauth/oauth_loopback_listener.h"

#include <sys/socket.h>

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>

#include "base/logging.h"

namespace zentrel {

namespace {

const Logger _logger("zentrel.oauth_loopback");

// A browser's redirect is a short GET; anything longer is not one.
constexpr qsizetype kMaxRequestBytes = 16 * 1024;

// Whether the peer has sent bytes this side has not read yet (or closed its
// end): looked at in the kernel, without taking them.
bool hasUnreadBytes(const QTcpSocket* socket) {
  if (socket->bytesAvailable() > 0) return true;
  const qintptr fd = socket->socketDescriptor();
  if (fd < 0) return false;
  char byte = 0;
  const ssize_t n = ::recv(int(fd), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n > 0;
}

}  // namespace

OAuthLoopbackListener::OAuthLoopbackListener(QString expectedState, QObject* parent)
    : QObject(parent), _expectedState(std::move(expectedState)), _server(new QTcpServer(this)) {
  connect(_server, &QTcpServer::newConnection, this, &OAuthLoopbackListener::onConnection);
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
}

void OAuthLoopbackListener::dropOneForANewConnection() {
  if (_connections.empty()) return;
  QTcpSocket* victim = nullptr;
  // The oldest that has sent nothing, then the oldest whose answer is still
  // going out, then the oldest of all.
  for (const Connection& c : _connections) {
    if (!c.answered && c.buffer.isEmpty() && !hasUnreadBytes(c.socket)) {
      victim = c.socket;
      break;
    }
  }
  for (const Connection& c : _connections) {
    if (victim) break;
    if (c.answered) victim = c.socket;
  }
  if (!victim) victim = _connections.front().socket;
  drop(victim);
}

void OAuthLoopbackListener::onConnection() {
  while (QTcpSocket* socket = _server->nextPendingConnection()) {
    if (tookRedirect() || !_server->isListening()) {
      socket->abort();
      socket->deleteLater();
      continue;
    }
    while (_connections.size() >= std::size_t(kMaxConnections)) dropOneForANewConnection();
    socket->setParent(this);
    Connection c;
    c.socket = socket;
    c.deadline = new QTimer(socket);
    c.deadline->setSingleShot(true);
    connect(c.deadline, &QTimer::timeout, this, [this, socket]() { drop(socket); });
    c.deadline->start(_deadline);
    connect(socket, &QTcpSocket::readyRead, this, [this, socket]() { onReadyRead(socket); });
    connect(socket, &QTcpSocket::disconnected, this, [this, socket]() { drop(socket); });
    _connections.push_back(std::move(c));
    // Bytes that came with the connection (read notifications start now).
    if (socket->bytesAvailable() > 0) onReadyRead(socket);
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
  buffer += socket->read(kMaxRequestBytes + 1 - buffer.size());
  const qsizetype end = buffer.indexOf("\r\n\r\n");
  if (end < 0) {
    if (buffer.size() > kMaxRequestBytes) answer(*connection, 400, "Bad Request", "Invalid request.");
    return;
  }
  const QByteArray requestLine = buffer.left(buffer.indexOf("\r\n"));
  const QList<QByteArray> parts = requestLine.split(' ');
  if (parts.size() != 3 || !parts[2].startsWith("HTTP/")) {
    answer(*connection, 400, "Bad Request", "Invalid request.");
    return;
  }
  const QUrl target = QUrl::fromEncoded(parts[1]);
  if (target.path() != QLatin1String("/")) {
    answer(*connection, 404, "Not Found", "Not found.");
    return;
  }
  if (parts[0] != "GET") {
    answer(*connection, 405, "Method Not Allowed", "Method not allowed.");
    return;
  }
  const QUrlQuery query(target);
  if (_expectedState.isEmpty() || query.queryItemValue(QStringLiteral("state"), QUrl::FullyDecoded) != _expectedState) {
    _logger.warning(QStringLiteral("Ignored a redirect with a state that is not this sign-in's."));
    answer(*connection, 400, "Bad Request", "This sign-in link is not valid.");
    return;
  }
  OAuthRedirectOutcome outcome;
  if (query.hasQueryItem(QStringLiteral("error"))) {
    _logger.info(QStringLiteral("The authorization was refused: ") +
                 query.queryItemValue(QStringLiteral("error"), QUrl::FullyDecoded));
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
