#pragma once

// An HTTP server on 127.0.0.1 that answers every GET in one of the ways a
// hostile or broken server does: a body without end, a body of a given size
// (announced or chunked), headers and then nothing, or a body that trickles in
// piece by piece. It writes only as fast as the client reads.

#include <memory>

#include <QByteArray>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>

namespace zentrel::streamtest {

struct Answer {
  enum class Kind { endless, sized, headersOnly, trickle };
  Kind kind = Kind::sized;
  qint64 size = 0;           // sized, trickle: the whole body
  bool chunked = false;      // sized: no Content-Length, chunked encoding
  QByteArray body;           // sized: these bytes when set (else filler)
  qint64 pieceBytes = 4096;  // trickle: bytes per piece
  int intervalMs = 50;       // trickle: time between pieces

  static Answer of(Kind kind, qint64 size = 0) {
    Answer a;
    a.kind = kind;
    a.size = size;
    return a;
  }
  static Answer endless() { return of(Kind::endless); }
  static Answer sized(qint64 n, bool chunked = false) {
    Answer a = of(Kind::sized, n);
    a.chunked = chunked;
    return a;
  }
  static Answer headersOnly() { return of(Kind::headersOnly); }
  static Answer trickle(QByteArray body, qint64 pieceBytes, int intervalMs) {
    Answer a = of(Kind::trickle, body.size());
    a.body = std::move(body);
    a.pieceBytes = pieceBytes;
    a.intervalMs = intervalMs;
    return a;
  }
};

class StreamingServer {
 public:
  explicit StreamingServer(Answer answer) : _answer(std::move(answer)) {
    _server.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&_server, &QTcpServer::newConnection, &_server, [this]() {
      while (QTcpSocket* socket = _server.nextPendingConnection()) serve(socket);
    });
  }
  QUrl url(const QString& path = QStringLiteral("/db.kdbx")) const {
    return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(_server.serverPort()).arg(path));
  }
  // Body bytes written so far, over all connections.
  qint64 bytesSent() const { return *_sent; }
  int requests() const { return *_requests; }

 private:
  static constexpr qint64 kPiece = 256 * 1024;
  static constexpr qint64 kBacklog = 1024 * 1024;

  void serve(QTcpSocket* socket) {
    auto request = std::make_shared<QByteArray>();
    auto started = std::make_shared<bool>(false);
    QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    QObject::connect(socket, &QTcpSocket::readyRead, socket, [=, this]() {
      request->append(socket->readAll());
      if (*started || !request->contains("\r\n\r\n")) return;
      *started = true;
      ++*_requests;
      start(socket);
    });
  }

  void start(QTcpSocket* socket) {
    const Answer a = _answer;
    QByteArray head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n";
    const bool chunked = a.kind == Answer::Kind::endless || (a.kind == Answer::Kind::sized && a.chunked);
    if (chunked) {
      head += "Transfer-Encoding: chunked\r\n";
    } else {
      head += "Content-Length: " + QByteArray::number(a.kind == Answer::Kind::headersOnly ? 1000 : a.size) + "\r\n";
    }
    head += "\r\n";
    socket->write(head);
    if (a.kind == Answer::Kind::headersOnly) return;
    auto offset = std::make_shared<qint64>(0);
    auto sent = _sent;
    auto piece = [a, offset, sent](qint64 n) {
      QByteArray out;
      if (!a.body.isEmpty()) {
        out = a.body.mid(*offset, n);
      } else {
        out = QByteArray(n, 'x');
      }
      *offset += out.size();
      *sent += out.size();
      return out;
    };
    if (a.kind == Answer::Kind::trickle) {
      auto* timer = new QTimer(socket);
      QObject::connect(timer, &QTimer::timeout, socket, [=]() {
        if (*offset >= a.size) {
          timer->stop();
          return;
        }
        socket->write(piece(std::min(a.pieceBytes, a.size - *offset)));
      });
      timer->start(a.intervalMs);
      return;
    }
    // Endless or sized: keep about kBacklog queued, no more.
    auto refill = [=]() {
      while (socket->state() == QAbstractSocket::ConnectedState && socket->bytesToWrite() < kBacklog) {
        if (a.kind == Answer::Kind::endless) {
          const QByteArray data = piece(kPiece);
          socket->write(QByteArray::number(data.size(), 16) + "\r\n" + data + "\r\n");
          continue;
        }
        if (*offset >= a.size) {
          if (chunked && *offset >= 0) {
            socket->write("0\r\n\r\n");
            *offset = -1;  // done
          }
          return;
        }
        if (*offset < 0) return;
        const QByteArray data = piece(std::min(kPiece, a.size - *offset));
        socket->write(chunked ? QByteArray::number(data.size(), 16) + "\r\n" + data + "\r\n" : data);
      }
    };
    QObject::connect(socket, &QTcpSocket::bytesWritten, socket, refill);
    refill();
  }

  Answer _answer;
  QTcpServer _server;
  std::shared_ptr<qint64> _sent = std::make_shared<qint64>(0);
  std::shared_ptr<int> _requests = std::make_shared<int>(0);
};

}  // namespace zentrel::streamtest
