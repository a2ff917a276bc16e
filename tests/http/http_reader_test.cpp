// The bounded reader against servers on 127.0.0.1 that misbehave: every
// request ends within a deadline fitted to what it carries, an answer framed
// wrongly ends in words, an interim answer leaves nothing behind for the next
// request, and a certificate for another name is told as such.

#include <gtest/gtest.h>

#include <functional>

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include "fake_http_server.h"
#include "fetch.h"
#include "qt_printers.h"
#include "test_tls.h"

namespace zentrel {
namespace {

using httptest::fetch;
using httptest::Fetched;
using httptest::FetchOptions;
using httptest::quickLimits;
using test::FakeHttpServer;
using test::HttpRequest;
using test::HttpResponse;
using namespace std::chrono_literals;

// A server on 127.0.0.1 driven by a function of the socket and what came in
// so far (for answers the fake HTTP server cannot make: a head without end,
// a body read slowly).
class RawServer {
 public:
  using Serve = std::function<void(QTcpSocket*, QByteArray&)>;
  explicit RawServer(Serve serve) : _serve(std::move(serve)) {
    _server.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&_server, &QTcpServer::newConnection, &_server, [this]() {
      while (QTcpSocket* socket = _server.nextPendingConnection()) {
        auto* received = new QByteArray;
        QObject::connect(socket, &QObject::destroyed, [received]() { delete received; });
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        _serve(socket, *received);
      }
    });
  }
  QUrl url(const QString& path = QStringLiteral("/x")) const {
    return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(_server.serverPort()).arg(path));
  }

 private:
  Serve _serve;
  QTcpServer _server;
};

FetchOptions asDownload() {
  FetchOptions options;
  options.kind = HttpBodyKind::download;
  return options;
}

TEST(HttpDeadlineTest, ADripEndsAnAnswerAtItsDeadlineAndADownloadByItsLeastRate) {
  FakeHttpServer server;
  ASSERT_TRUE(server.listen());
  // The header, then one byte every 200 ms: never silent for the stall
  // timeout (5 s), never done.
  server.on("GET", QStringLiteral("/drip"), [](const HttpRequest&) {
    HttpResponse r = HttpResponse::text(200, QByteArray(100000, 'x'));
    r.dripMs = 200;
    return r;
  });
  QNetworkAccessManager network;
  const Fetched answer = fetch(network, server.baseUrl().resolved(QUrl("/drip")));
  EXPECT_EQ(answer.failedWith, "limit");
  EXPECT_EQ(answer.failure, QStringLiteral("The server did not finish its answer within 1 s."));
  EXPECT_LT(answer.elapsedMs, 4000);

  const Fetched download = fetch(network, server.baseUrl().resolved(QUrl("/drip")), asDownload());
  EXPECT_EQ(download.failedWith, "limit");
  EXPECT_EQ(download.failure, QStringLiteral("The download ran slower than 1 KiB/s for 1 s."));
  EXPECT_LT(download.elapsedMs, 4000);
}

TEST(HttpDeadlineTest, AFileOnASlowButSteadyLineComesWholeLongPastTheAnswerDeadline) {
  FakeHttpServer server;
  ASSERT_TRUE(server.listen());
  QByteArray file(48 * 1024, '\0');
  for (qsizetype i = 0; i < file.size(); ++i) file[i] = char(i * 7);
  // 2 KiB every 100 ms: 20 KiB/s for 2.4 s, above the least rate, slower
  // than any answer may take.
  server.on("GET", QStringLiteral("/db.kdbx"), [&](const HttpRequest&) {
    HttpResponse r = HttpResponse::text(200, file);
    r.dripMs = 100;
    r.dripBytes = 2048;
    return r;
  });
  HttpLimits limits = quickLimits();
  limits.minBytesPerSecond = 8 * 1024;
  limits.answerDeadline = 500ms;
  limits.rateWindow = 500ms;
  QNetworkAccessManager network;
  const Fetched got = fetch(network, server.baseUrl().resolved(QUrl("/db.kdbx")), asDownload(), limits);
  EXPECT_EQ(got.failure, QString());
  EXPECT_EQ(got.body, file);
  EXPECT_GT(got.elapsedMs, 1500);
}

// A server that reads a 24 MiB request body at a pace it is given (bytes
// every 50 ms, 0: not at all) and answers once it has all of it.
RawServer::Serve readsBodyAt(qint64 bytesPerTick) {
  return [bytesPerTick](QTcpSocket* socket, QByteArray& received) {
    socket->setReadBufferSize(1024 * 1024);
    auto* timer = new QTimer(socket);
    auto* taken = new qint64(0);
    QObject::connect(socket, &QObject::destroyed, [taken]() { delete taken; });
    QObject::connect(timer, &QTimer::timeout, socket, [socket, bytesPerTick, taken, &received]() {
      if (bytesPerTick == 0) return;
      qint64 budget = bytesPerTick;
      while (budget > 0 && socket->bytesAvailable() > 0) {
        const QByteArray piece = socket->read(std::min<qint64>(budget, 1024 * 1024));
        budget -= piece.size();
        if (received.size() < 4096) received += piece;  // the head is all that is kept
        *taken += piece.size();
      }
      const qsizetype headEnd = received.indexOf("\r\n\r\n");
      if (headEnd >= 0 && *taken >= headEnd + 4 + 24 * HttpLimits::kMiB) {
        socket->write("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ndone");
        *taken = -(qint64(1) << 40);
      }
    });
    timer->start(50);
  };
}

TEST(HttpDeadlineTest, ARequestBodyMovesUnderTheLeastRateAndTheAnswerDeadlineWaitsForIt) {
  HttpLimits limits = quickLimits();
  limits.minBytesPerSecond = 256 * 1024;
  FetchOptions post;
  post.method = "POST";
  post.body = QByteArray(24 * HttpLimits::kMiB, 'u');
  QNetworkAccessManager network;
  {
    // 1 MiB every 50 ms: more than a second for the body, longer than the
    // answer deadline of 1 s.
    RawServer server(readsBodyAt(1024 * 1024));
    const Fetched got = fetch(network, server.url(), post, limits);
    EXPECT_EQ(got.failure, QString());
    EXPECT_EQ(got.body, "done");
  }
  {
    // The server stops reading: once the connection's buffers are full the
    // body moves no more.
    RawServer server(readsBodyAt(0));
    const Fetched got = fetch(network, server.url(), post, limits);
    EXPECT_EQ(got.failedWith, "limit");
    EXPECT_EQ(got.failure, QStringLiteral("The upload ran slower than 256 KiB/s for 1 s."));
    EXPECT_LT(got.elapsedMs, 8000);
  }
}

TEST(HttpHeadTest, AHeadWithoutEndOrTooLargeEndsInWordsThatFit) {
  HttpLimits limits = quickLimits();
  limits.stallTimeout = 1s;
  limits.answerDeadline = 20s;
  {
    // A manager of its own, and gone after the server: Qt's network thread
    // reads a header byte by byte and takes the abort only once the bytes
    // stop.
    QNetworkAccessManager network;
    // Header lines without end, as fast as they are read: bytes flow, but no
    // header ever completes.
    auto written = std::make_shared<qint64>(0);
    RawServer endless([written](QTcpSocket* socket, QByteArray&) {
      QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket, written]() {
        socket->readAll();
        socket->write("HTTP/1.1 200 OK\r\n");
        auto* timer = new QTimer(socket);
        QObject::connect(timer, &QTimer::timeout, socket, [socket, written]() {
          if (socket->bytesToWrite() > 256 * 1024) return;
          const QByteArray line = "X-More: " + QByteArray(1000, 'b') + "\r\n";
          *written += socket->write(line);
        });
        timer->start(1);
      });
    });
    const Fetched got = fetch(network, endless.url(), {}, limits);
    EXPECT_EQ(got.failedWith, "limit");
    EXPECT_EQ(got.failure, QStringLiteral("The server sent no complete answer header within 1 s."));
    EXPECT_GT(*written, 0);
  }

  // Past what Qt's client reads of a header (100 fields, 100 KiB a field,
  // 256 KiB in all) it drops every field, the answer's length too, which
  // leaves what looks like a header without fields: either is refused once
  // the header is in, in words that fit both. Within those bounds a large
  // header is fine.
  FakeHttpServer server;
  ASSERT_TRUE(server.listen());
  const auto withFields = [](int count, qsizetype size) {
    HttpResponse r = HttpResponse::text(200, "ok");
    for (int i = 0; i < count; ++i) r.withHeader("X-Field-" + QByteArray::number(i), QByteArray(size, 'a'));
    return r;
  };
  server.on("GET", QStringLiteral("/line"), [&](const HttpRequest&) { return withFields(1, 300 * 1024); });
  server.on("GET", QStringLiteral("/fields"), [&](const HttpRequest&) { return withFields(120, 10); });
  server.on("GET", QStringLiteral("/fine"), [&](const HttpRequest&) { return withFields(40, 2000); });
  server.on("GET", QStringLiteral("/bare"),
            [&](const HttpRequest&) { return HttpResponse::rawBytes("HTTP/1.0 200 OK\r\n\r\nhello", true); });
  limits.stallTimeout = 20s;
  QNetworkAccessManager network;
  for (const char* path : {"/line", "/fields", "/bare"}) {
    SCOPED_TRACE(path);
    const Fetched got = fetch(network, server.baseUrl().resolved(QUrl(QString::fromLatin1(path))), {}, limits);
    EXPECT_EQ(got.failedWith, "limit");
    EXPECT_EQ(got.failure, QStringLiteral("The server's answer came without header fields, or with more than can be "
                                          "read (over 100 fields, a field over 100 KiB or 256 KiB in all); it was "
                                          "not taken."));
  }
  EXPECT_EQ(fetch(network, server.baseUrl().resolved(QUrl("/fine")), {}, limits).body, "ok");
}

TEST(HttpFramingTest, AnAnswerFramedWronglyEndsInWordsAndOneFramedRightArrives) {
  struct Case {
    const char* name;
    QByteArray sent;
    bool close;
    std::string failedWith;
    QString words;  // or the body when it arrives
  };
  const Case cases[] = {
      {"a length longer than the body, then a close", "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\nhello", true,
       "framing", QStringLiteral("The connection broke off before the end of the server's answer (5 of 50 bytes came).")},
      {"two different lengths", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 7\r\n\r\nhelloxx", false,
       "framing", QStringLiteral("The server's answer gives two different lengths (5 and 7).")},
      {"a length that is no number", "HTTP/1.1 200 OK\r\nContent-Length: 5x\r\n\r\nhello", false, "framing",
       QStringLiteral("The server's answer gives a length that is no number (5x).")},
      {"a length past the ceiling, held open", "HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551615\r\n\r\nhello",
       false, "limit", QStringLiteral("The server sent more than 1 MiB.")},
      {"an interim 103", "HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello",
       false, "framing",
       QStringLiteral("The server sent an interim answer (103 Early Hints) that this connection cannot read past; its "
                      "answer was not taken.")},
      {"an interim 102", "HTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false,
       "framing",
       QStringLiteral("The server sent an interim answer (102 Processing) that this connection cannot read past; its "
                      "answer was not taken.")},
      {"the same length twice", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 05\r\n\r\nhello", false, "",
       QStringLiteral("hello")},
      {"a body up to the close, without length", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nhello", true, "",
       QStringLiteral("hello")},
      {"100 Continue first", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false, "",
       QStringLiteral("hello")},
  };
  HttpLimits limits = quickLimits();
  limits.stallTimeout = 20s;
  limits.answerDeadline = 20s;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer server;
    ASSERT_TRUE(server.listen());
    server.setFallback([&](const HttpRequest&) { return HttpResponse::rawBytes(c.sent, c.close); });
    QNetworkAccessManager network;
    const Fetched got = fetch(network, server.baseUrl().resolved(QUrl("/x")), {}, limits);
    EXPECT_EQ(got.failedWith, c.failedWith);
    if (c.failedWith.empty()) {
      EXPECT_EQ(QString::fromLatin1(got.body), c.words);
    } else {
      EXPECT_EQ(got.failure, c.words);
      // At once, not at a timer.
      EXPECT_LT(got.elapsedMs, 5000);
    }
  }
}

// Qt's HTTP/1.1 client ends a reply at an interim answer and leaves the
// answer itself on the connection. A request sent on that connection next
// would take that answer for its own: the reader lets the connection go.
TEST(HttpFramingTest, AnInterimAnswerLeavesNoStaleAnswerForTheNextRequest) {
  FakeHttpServer server;
  ASSERT_TRUE(server.listen());
  server.on("GET", QStringLiteral("/first"), [](const HttpRequest&) {
    HttpResponse r = HttpResponse::text(200, "first");
    r.interim = {"103 Early Hints\r\nLink: </a.css>; rel=preload"};
    r.afterInterimMs = 300;
    return r;
  });
  server.on("GET", QStringLiteral("/second"), [](const HttpRequest&) { return HttpResponse::text(200, "second"); });
  QNetworkAccessManager network;
  EXPECT_EQ(fetch(network, server.baseUrl().resolved(QUrl("/first"))).failedWith, "framing");
  const Fetched second = fetch(network, server.baseUrl().resolved(QUrl("/second")));
  EXPECT_EQ(second.failure, QString());
  EXPECT_EQ(second.body, "second");
}

// A frame of HTTP/2 (RFC 9113, section 4.1).
QByteArray h2Frame(int type, int flags, int stream, const QByteArray& payload) {
  QByteArray f;
  const qsizetype n = payload.size();
  f.append(char((n >> 16) & 0xff)).append(char((n >> 8) & 0xff)).append(char(n & 0xff));
  f.append(char(type)).append(char(flags));
  f.append(char((stream >> 24) & 0x7f)).append(char((stream >> 16) & 0xff)).append(char((stream >> 8) & 0xff));
  f.append(char(stream & 0xff));
  return f + payload;
}

// Over HTTP/2 (which Qt speaks to an https server that offers it) an interim
// answer is a header block of its own: Qt hands it on and goes on to the
// answer, and the reader takes nothing of it.
TEST(HttpFramingTest, OverHttp2AnInterimAnswerIsSkipped) {
  RawServer server([](QTcpSocket* socket, QByteArray& received) {
    QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket, &received]() {
      received += socket->readAll();
      // The client's preface (24 bytes), then frames until its request's
      // header block.
      int stream = 0;
      for (qsizetype at = 24; at + 9 <= received.size();) {
        const int length = (uchar(received[at]) << 16) | (uchar(received[at + 1]) << 8) | uchar(received[at + 2]);
        if (received[at + 3] == 1) {
          stream = ((uchar(received[at + 5]) & 0x7f) << 24) | (uchar(received[at + 6]) << 16) |
                   (uchar(received[at + 7]) << 8) | uchar(received[at + 8]);
        }
        at += 9 + length;
      }
      if (stream == 0 || received.isEmpty()) return;
      received.clear();
      socket->write(h2Frame(4, 0, 0, {}));  // SETTINGS
      socket->write(h2Frame(4, 1, 0, {}));  // SETTINGS acknowledged
      // ":status: 103", then ":status: 200" and "content-length: 5" (HPACK,
      // literal fields with the names from the static table).
      socket->write(h2Frame(1, 0x4, stream, QByteArray("\x08\x03" "103", 5)));
      socket->write(h2Frame(1, 0x4, stream, QByteArray("\x88\x0f\x0d\x01" "5", 5)));
      socket->write(h2Frame(0, 0x1, stream, "hello"));
    });
  });
  QNetworkAccessManager network;
  FetchOptions options;
  options.http2Direct = true;
  const Fetched got = fetch(network, server.url(), options);
  EXPECT_EQ(got.failure, QString());
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "hello");
}

TEST(HttpTlsTest, ACertificateForAnotherNameIsToldInWords) {
  FakeHttpServer right;
  ASSERT_TRUE(right.listenTls(test::tlsFile("local.pem"), test::tlsFile("local.key")));
  right.setFallback([](const HttpRequest&) { return HttpResponse::text(200, "secure"); });
  FakeHttpServer other;
  ASSERT_TRUE(other.listenTls(test::tlsFile("other.pem"), test::tlsFile("other.key")));
  other.setFallback([](const HttpRequest&) { return HttpResponse::text(200, "never"); });
  {
    const test::TrustedTestAuthority trusted;
    QNetworkAccessManager network;
    const Fetched secure = fetch(network, right.baseUrl().resolved(QUrl("/x")));
    EXPECT_EQ(secure.errorText, QString());
    EXPECT_EQ(secure.failure, QString());
    EXPECT_EQ(secure.body, "secure");
    const Fetched wrongName = fetch(network, other.baseUrl().resolved(QUrl("/x")));
    EXPECT_EQ(wrongName.error, QNetworkReply::SslHandshakeFailedError);
    EXPECT_EQ(wrongName.errorText,
              QStringLiteral("The secure connection failed: the server's certificate is not for 127.0.0.1 (it names "
                             "other.test)."));
  }
  QNetworkAccessManager network;
  const Fetched untrusted = fetch(network, other.baseUrl().resolved(QUrl("/x")));
  EXPECT_TRUE(untrusted.errorText.startsWith(QStringLiteral("The secure connection failed: ")));
  EXPECT_TRUE(untrusted.errorText.contains(QStringLiteral("not from an authority this system trusts")));
  EXPECT_TRUE(untrusted.errorText.contains(QStringLiteral("not for 127.0.0.1 (it names other.test)")));
  EXPECT_TRUE(other.requests().isEmpty());
}

}  // namespace
}  // namespace zentrel
