#include "app/cloud_storage/oauth/oauth_loopback_listener.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>
#include <QUrlQuery>

#include "base/logging.h"

namespace zentrel {

namespace {

const Logger _logger("zentrel.oauth_loopback");

// A browser's redirect is a short GET; anything longer is not one.
constexpr qsizetype kMaxRequestBytes = 16 * 1024;

}  // namespace

OAuthLoopbackListener::OAuthLoopbackListener(QString expectedState, QObject* parent)
    : QObject(parent), _expectedState(std::move(expectedState)), _server(new QTcpServer(this)) {
  connect(_server, &QTcpServer::newConnection, this, &OAuthLoopbackListener::onConnection);
}

OAuthLoopbackListener::~OAuthLoopbackListener() = default;

bool OAuthLoopbackListener::listen() {
  if (_server->isListening()) return true;
  return _server->listen(QHostAddress::LocalHost, 0);
}

quint16 OAuthLoopbackListener::port() const { return _server->serverPort(); }

QString OAuthLoopbackListener::redirectUri() const {
  return QStringLiteral("http://127.0.0.1:") + QString::number(port()) + QLatin1Char('/');
}

void OAuthLoopbackListener::onConnection() {
  while (QTcpSocket* socket = _server->nextPendingConnection()) {
    socket->setParent(this);
    connect(socket, &QTcpSocket::readyRead, this, [this, socket]() { onReadyRead(socket); });
    connect(socket, &QTcpSocket::disconnected, this, [this, socket]() {
      _buffers.remove(socket);
      socket->deleteLater();
    });
  }
}

void OAuthLoopbackListener::answer(QTcpSocket* socket, int status, const QByteArray& reason,
                                   const QByteArray& text) {
  QByteArray body = "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Zentrel</title></head><body><p>" +
                    QString::fromUtf8(text).toHtmlEscaped().toUtf8() + "</p></body></html>";
  QByteArray out = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason + "\r\n";
  out += "Content-Type: text/html; charset=utf-8\r\n";
  out += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
  out += "Cache-Control: no-store\r\nConnection: close\r\n\r\n";
  out += body;
  _buffers.remove(socket);
  socket->write(out);
  socket->disconnectFromHost();
}

void OAuthLoopbackListener::onReadyRead(QTcpSocket* socket) {
  QByteArray& buffer = _buffers[socket];
  buffer += socket->readAll();
  const qsizetype end = buffer.indexOf("\r\n\r\n");
  if (end < 0) {
    if (buffer.size() > kMaxRequestBytes) answer(socket, 400, "Bad Request", "Invalid request.");
    return;
  }
  const QByteArray requestLine = buffer.left(buffer.indexOf("\r\n"));
  const QList<QByteArray> parts = requestLine.split(' ');
  if (parts.size() != 3 || !parts[2].startsWith("HTTP/")) {
    answer(socket, 400, "Bad Request", "Invalid request.");
    return;
  }
  const QUrl target = QUrl::fromEncoded(parts[1]);
  if (target.path() != QLatin1String("/")) {
    answer(socket, 404, "Not Found", "Not found.");
    return;
  }
  if (parts[0] != "GET") {
    answer(socket, 405, "Method Not Allowed", "Method not allowed.");
    return;
  }
  const QUrlQuery query(target);
  if (_expectedState.isEmpty() || query.queryItemValue(QStringLiteral("state"), QUrl::FullyDecoded) != _expectedState) {
    _logger.warning(QStringLiteral("Ignored a redirect with a state that is not this sign-in's."));
    answer(socket, 400, "Bad Request", "This sign-in link is not valid.");
    return;
  }
  OAuthRedirectOutcome outcome;
  if (query.hasQueryItem(QStringLiteral("error"))) {
    _logger.info(QStringLiteral("The authorization was refused: ") +
                 query.queryItemValue(QStringLiteral("error"), QUrl::FullyDecoded));
    answer(socket, 200, "OK", kCancelledPage);
  } else {
    const QString code = query.queryItemValue(QStringLiteral("code"), QUrl::FullyDecoded);
    if (code.isEmpty()) {
      answer(socket, 400, "Bad Request", "This sign-in link is not valid.");
      return;
    }
    outcome.code = code;
    answer(socket, 200, "OK", kFinishedPage);
  }
  _outcomes.add(outcome);
  emit outcomeReceived(outcome);
}

}  // namespace zentrel
