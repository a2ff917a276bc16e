#pragma once

// A server on 127.0.0.1 that answers every request with the headers of a
// 1000-byte body and then sends nothing: a transfer that only a timeout or
// the client itself ends. It counts the requests and the connections the
// client closed.

#include <QByteArray>
#include <QList>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>

namespace zentrel::silenttest {

class SilentServer : public QObject {
 public:
  SilentServer() {
    _server.listen(QHostAddress::LocalHost);
    connect(&_server, &QTcpServer::newConnection, this, [this]() {
      while (QTcpSocket* socket = _server.nextPendingConnection()) {
        auto* received = new QByteArray;
        connect(socket, &QObject::destroyed, this, [received]() { delete received; });
        connect(socket, &QTcpSocket::readyRead, this, [this, socket, received]() {
          received->append(socket->readAll());
          if (!received->contains("\r\n\r\n")) return;
          received->clear();
          ++_requests;
          socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 1000\r\n\r\n");
        });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket]() {
          ++_closedByClient;
          socket->deleteLater();
        });
      }
    });
  }

  QUrl url(const QString& path = QStringLiteral("/db.kdbx")) const {
    return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(_server.serverPort()).arg(path));
  }
  int requests() const { return _requests; }
  int closedByClient() const { return _closedByClient; }

 private:
  QTcpServer _server;
  int _requests = 0;
  int _closedByClient = 0;
};

}  // namespace zentrel::silenttest
