// URL sources against an HTTP server on 127.0.0.1 started by the test.

#include <gtest/gtest.h>

#include <QHostAddress>
#include <QMap>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>

#include "../reliability/streaming_server.h"
#include "app/storage/file_source_url.h"
#include "kdbx/kdbx_exceptions.h"
#include "sources_test_support.h"
#include "http/http_limits.h"

using namespace zentrel;
using namespace zentrel::testing;

namespace {

// Answers each request by its path (query ignored) and closes the connection.
class HttpServer : public QObject {
 public:
  struct Route {
    int status = 200;
    QByteArray reason = "OK";
    QByteArray body;
    QByteArray extraHeaders;  // "Name: value\r\n" lines
  };

  HttpServer() {
    EXPECT_TRUE(_server.listen(QHostAddress::LocalHost, 0));
    QObject::connect(&_server, &QTcpServer::newConnection, this, [this] { accept(); });
  }

  quint16 port() const { return _server.serverPort(); }
  QString base() const { return QStringLiteral("http://127.0.0.1:%1").arg(port()); }

  QMap<QByteArray, Route> routes;
  QList<QByteArray> requests;  // request lines
  QList<QByteArray> rawRequests;

 private:
  void accept() {
    while (QTcpSocket* socket = _server.nextPendingConnection()) {
      QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
      QObject::connect(socket, &QTcpSocket::readyRead, this, [this, socket] {
        QByteArray& buffer = _buffers[socket];
        buffer += socket->readAll();
        if (!buffer.contains("\r\n\r\n")) return;
        rawRequests << buffer;
        const QByteArray line = buffer.left(buffer.indexOf("\r\n"));
        requests << line;
        const QList<QByteArray> parts = line.split(' ');
        QByteArray path = parts.value(1);
        if (path.contains('?')) path = path.left(path.indexOf('?'));
        const Route route = routes.value(path, Route{404, "Not Found", "no such file", {}});
        QByteArray answer = "HTTP/1.1 " + QByteArray::number(route.status) + " " + route.reason + "\r\n" +
                            "Content-Length: " + QByteArray::number(route.body.size()) + "\r\n" +
                            "Connection: close\r\n" + route.extraHeaders + "\r\n" + route.body;
        socket->write(answer);
        socket->disconnectFromHost();
        _buffers.remove(socket);
      });
    }
  }

  QTcpServer _server;
  QMap<QTcpSocket*, QByteArray> _buffers;
};

}  // namespace

TEST(UrlSourceTest, OkGivesTheBody) {
  HttpServer server;
  server.routes["/db/Passwords.kdbx"] = {200, "OK", QByteArray("\x03\xd9\xa2\x9a kdbx bytes", 15), {}};
  auto s = std::make_shared<FileSourceUrl>(QUrl(server.base() + "/db/Passwords.kdbx?x=1"), "url-1");
  auto d = awaitTask(drain(s->content()));
  ASSERT_FALSE(d.error) << d.errorText().toStdString();
  ASSERT_EQ(d.copies.size(), 1u);
  EXPECT_EQ(d.copies[0], FileContent(QByteArray("\x03\xd9\xa2\x9a kdbx bytes", 15), FileMetadata{},
                                     FileContentSource::origin));
  ASSERT_EQ(server.requests.size(), 1);
  EXPECT_EQ(server.requests[0], "GET /db/Passwords.kdbx?x=1 HTTP/1.1");
}

// Loads that start while one is reading share its request, and with it its
// copy or its error; a load that starts after it ended reads again.
TEST(UrlSourceTest, LoadsStartedWhileOneReadsShareItsRequest) {
  using streamtest::Answer;
  struct SmallCeiling {
    HttpLimits saved = HttpLimits::current();
    SmallCeiling() {
      HttpLimits limits = saved;
      limits.downloadMaxBytes = HttpLimits::kMiB;
      HttpLimits::setCurrent(limits);
    }
    ~SmallCeiling() { HttpLimits::setCurrent(saved); }
  } ceiling;
  const QByteArray bytes("shared kdbx bytes");
  Answer whole = Answer::sized(bytes.size()).heldBack();
  whole.body = bytes;
  struct Case {
    const char* name;
    Answer answer;
    QString error;
  };
  const Case cases[] = {
      {"a copy", whole, QString()},
      {"a failure", Answer::endless().heldBack(), QStringLiteral("The server sent more than 1 MiB.")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    streamtest::StreamingServer server(c.answer);
    auto s = std::make_shared<FileSourceUrl>(server.url(), "url-shared");
    QCoro::Task<Drained> first = drain(s->content());
    ASSERT_TRUE(zentrel::test::waitUntil([&] { return server.requests() == 1; }));
    QCoro::Task<Drained> second = drain(s->content());
    server.release();
    for (Drained d : {awaitTask(std::move(first)), awaitTask(std::move(second))}) {
      EXPECT_EQ(d.errorText(), c.error);
      if (c.error.isEmpty()) {
        ASSERT_EQ(d.copies.size(), 1u);
        EXPECT_EQ(d.copies[0].content(), bytes);
      }
    }
    EXPECT_EQ(server.requests(), 1);

    const Drained later = awaitTask(drain(s->content()));
    EXPECT_EQ(later.errorText(), c.error);
    EXPECT_EQ(server.requests(), 2);
  }
}

TEST(UrlSourceTest, RedirectsAreFollowed) {
  HttpServer server;
  server.routes["/old.kdbx"] = {302, "Found", {}, "Location: /new.kdbx\r\n"};
  server.routes["/new.kdbx"] = {200, "OK", "moved bytes", {}};
  auto s = std::make_shared<FileSourceUrl>(QUrl(server.base() + "/old.kdbx"), "url-2");
  auto d = awaitTask(drain(s->content()));
  ASSERT_FALSE(d.error) << d.errorText().toStdString();
  EXPECT_EQ(d.copies.at(0).content(), "moved bytes");
}

TEST(UrlSourceTest, ErrorStatusNamesTheCodeAndReason) {
  HttpServer server;
  server.routes["/teapot"] = {418, "I'm a teapot", "short and stout", {}};
  struct Case {
    QString path;
    int code;
    QString reason;
  };
  for (const auto& c : std::vector<Case>{{"/missing.kdbx", 404, "Not Found"}, {"/teapot", 418, "I'm a teapot"}}) {
    auto s = std::make_shared<FileSourceUrl>(QUrl(server.base() + c.path), "url-3");
    auto d = awaitTask(drain(s->content()));
    EXPECT_TRUE(d.copies.empty());
    ASSERT_TRUE(d.error);
    EXPECT_TRUE(d.errorText().contains(QString::number(c.code))) << d.errorText().toStdString();
    EXPECT_TRUE(d.errorText().contains(c.reason)) << d.errorText().toStdString();
    try {
      std::rethrow_exception(d.error);
    } catch (const HttpClientException& e) {
      EXPECT_EQ(e.statusCode, c.code);
      EXPECT_EQ(e.reasonPhrase, c.reason);
    }
    EXPECT_FALSE(s->lastContent().has_value());
  }
}

TEST(UrlSourceTest, WritingFailsAndSendsNothing) {
  HttpServer server;
  server.routes["/db.kdbx"] = {200, "OK", "remote", {}};
  const FileContent memory("memory", FileMetadata{}, FileContentSource::memoryCache);
  auto s = std::make_shared<FileSourceUrl>(QUrl(server.base() + "/db.kdbx"), "url-4", std::nullopt, memory);
  try {
    awaitTask(s->contentWrite("new bytes"));
    FAIL() << "no error";
  } catch (const kdbx::UnsupportedError& e) {
    EXPECT_EQ(e.message(), "Cannot write to urls.");
  }
  // Give a stray request time to arrive.
  awaitTask(sleepMs(50));
  EXPECT_TRUE(server.requests.isEmpty());
  EXPECT_EQ(*s->lastContent(), memory);
}

TEST(UrlSourceTest, CredentialsNeverReachErrorsOrLogs) {
  ScopedLogCapture logs;
  HttpServer server;
  const QString withCredentials =
      QStringLiteral("http://someuser:s3cr3tpw@127.0.0.1:%1/a/Passwords.kdbx?q#f").arg(server.port());
  auto s = std::make_shared<FileSourceUrl>(QUrl(withCredentials), "url-5");
  EXPECT_EQ(s->displayPath(), QStringLiteral("http://127.0.0.1:%1/a/Passwords.kdbx").arg(server.port()));
  EXPECT_EQ(s->displayName(), "Passwords");

  auto notFound = awaitTask(drain(s->content()));
  ASSERT_TRUE(notFound.error);
  EXPECT_FALSE(notFound.errorText().contains("s3cr3tpw")) << notFound.errorText().toStdString();

  // A transport error (nothing listens on the port any more).
  quint16 closedPort = 0;
  {
    QTcpServer probe;
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
    closedPort = probe.serverPort();
  }
  auto unreachable = std::make_shared<FileSourceUrl>(
      QUrl(QStringLiteral("http://someuser:s3cr3tpw@127.0.0.1:%1/b.kdbx").arg(closedPort)), "url-6");
  auto refused = awaitTask(drain(unreachable->content()));
  ASSERT_TRUE(refused.error);
  EXPECT_FALSE(refused.errorText().contains("s3cr3tpw")) << refused.errorText().toStdString();
  EXPECT_TRUE(refused.errorText().contains(QStringLiteral("http://127.0.0.1:%1/b.kdbx").arg(closedPort)))
      << refused.errorText().toStdString();

  EXPECT_THROW(awaitTask(s->contentWrite("x")), kdbx::UnsupportedError);
  const QString logged = logs.allText();
  EXPECT_TRUE(logged.contains("Error while writing into FileSourceUrl (FileSourceUrl) {type: FileSourceUrl, uuid: url-5"));
  EXPECT_FALSE(logged.contains("s3cr3tpw"));
  EXPECT_FALSE(logged.contains("someuser"));
}
