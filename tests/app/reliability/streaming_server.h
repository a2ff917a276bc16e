#pragma once

// An HTTP server on 127.0.0.1 that answers every GET in one of the ways a
// hostile or broken server does: a body without end, a body of a given size
// (announced or chunked), headers and then nothing, a body that trickles in
// piece by piece, or one that drips without end. It writes only as fast as
// the client reads, and may hold every body back until the test releases it.

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include <QByteArray>
#include <QHostAddress>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>

namespace zentrel::streamtest {

struct Answer {
  enum class Kind { endless, sized, headersOnly, trickle, drip };
  Kind kind = Kind::sized;
  qint64 size = 0;           // sized, trickle: the whole body
  bool chunked = false;      // sized: no Content-Length, chunked encoding
  QByteArray body;           // sized: these bytes when set (else filler)
  qint64 pieceBytes = 4096;  // trickle, drip: bytes per piece (of the lead)
  int intervalMs = 50;       // trickle, drip: time between pieces
  QByteArray contentEncoding;  // sent as Content-Encoding when set
  QByteArray lead;           // endless, drip: sent first (drip: in pieces)
  QByteArray repeated;       // endless, drip: then this, again and again (else filler)
  bool held = false;         // bodies wait for StreamingServer::release()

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
  // The lead as fast as the client reads, then the piece without end.
  static Answer endlessOf(QByteArray lead, QByteArray repeated) {
    Answer a = of(Kind::endless);
    a.lead = std::move(lead);
    a.repeated = std::move(repeated);
    return a;
  }
  // The lead in pieces, then the piece again and again, one every interval.
  static Answer drip(QByteArray lead, qint64 pieceBytes, QByteArray repeated, int intervalMs) {
    Answer a = of(Kind::drip);
    a.lead = std::move(lead);
    a.pieceBytes = pieceBytes;
    a.repeated = std::move(repeated);
    a.intervalMs = intervalMs;
    return a;
  }
  Answer encoded(QByteArray coding) && {
    contentEncoding = std::move(coding);
    return std::move(*this);
  }
  Answer heldBack() && {
    held = true;
    return std::move(*this);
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
  // Lets the held bodies go (and every later one at once).
  void release() {
    *_released = true;
    const auto waiting = std::exchange(*_waiting, {});
    for (const auto& start : waiting) start();
  }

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
    if (!a.contentEncoding.isEmpty()) head += "Content-Encoding: " + a.contentEncoding + "\r\n";
    const bool chunked = a.kind == Answer::Kind::endless || a.kind == Answer::Kind::drip ||
                         (a.kind == Answer::Kind::sized && a.chunked);
    if (chunked) {
      head += "Transfer-Encoding: chunked\r\n";
    } else {
      head += "Content-Length: " + QByteArray::number(a.kind == Answer::Kind::headersOnly ? 1000 : a.size) + "\r\n";
    }
    head += "\r\n";
    socket->write(head);
    if (a.kind == Answer::Kind::headersOnly) return;
    if (a.held && !*_released) {
      QPointer<QTcpSocket> guarded(socket);
      _waiting->push_back([this, guarded]() {
        if (guarded) body(guarded);
      });
      return;
    }
    body(socket);
  }

  void body(QTcpSocket* socket) {
    const Answer a = _answer;
    const bool chunked = a.kind == Answer::Kind::endless || a.kind == Answer::Kind::drip ||
                         (a.kind == Answer::Kind::sized && a.chunked);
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
    auto writeChunk = [socket, sent](const QByteArray& data) {
      *sent += data.size();
      socket->write(QByteArray::number(data.size(), 16) + "\r\n" + data + "\r\n");
    };
    if (a.kind == Answer::Kind::drip) {
      auto* timer = new QTimer(socket);
      QObject::connect(timer, &QTimer::timeout, socket, [=]() {
        if (*offset < a.lead.size()) {
          const QByteArray data = a.lead.mid(*offset, a.pieceBytes);
          *offset += data.size();
          writeChunk(data);
          return;
        }
        writeChunk(a.repeated);
      });
      timer->start(a.intervalMs);
      return;
    }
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
    if (a.kind == Answer::Kind::endless && !a.lead.isEmpty()) writeChunk(a.lead);
    auto refill = [=]() {
      while (socket->state() == QAbstractSocket::ConnectedState && socket->bytesToWrite() < kBacklog) {
        if (a.kind == Answer::Kind::endless) {
          writeChunk(a.repeated.isEmpty() ? QByteArray(kPiece, 'x') : a.repeated);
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
  std::shared_ptr<bool> _released = std::make_shared<bool>(false);
  std::shared_ptr<std::vector<std::function<void()>>> _waiting =
      std::make_shared<std::vector<std::function<void()>>>();
};

}  // namespace zentrel::streamtest
