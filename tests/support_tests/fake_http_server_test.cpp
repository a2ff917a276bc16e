/*
 * Checks the fake HTTP server over real loopback connections, with server and client driven by the
 * test thread's event loop. A test registers its routes first, sends requests, then compares what
 * the client got with what the server recorded. Where ordinary client behaviour is enough, a
 * QNetworkAccessManager sends the requests; where the bytes, their split or their order matter,
 * RawClient writes them by hand. Waiting goes through waitUntil, which keeps events running so
 * that both ends make progress.
 */
#include <memory>

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include "fake_http_server.h"
#include "task_wait.h"

namespace zentrel::test {
namespace {

// A raw client socket: the tests control exactly what goes over the wire.
class RawClient {
 public:
  // Blocking here needs no event loop: the system completes the handshake for a listening socket
  // before the server accepts it. Failure only leaves connected() false, so tests assert on it
  // before sending.
  explicit RawClient(quint16 port) {
    _socket.connectToHost(QHostAddress::LocalHost, port);
    _connected = _socket.waitForConnected(10000);
  }
  bool connected() const { return _connected; }
  void send(const QByteArray& data) {
    _socket.write(data);
    _socket.flush();
  }
  // Reads until `count` complete responses with Content-Length bodies arrived.
  QByteArray readResponses(int count) {
    // Also stops when the connection ends or waitUntil times out, and its result is dropped, so
    // callers must check what came back. `count` covers everything received since the connection
    // began, not just this call. With 0 the condition holds at once: the call takes what is
    // already there and runs no events.
    waitUntil([&] {
      _received += _socket.readAll();
      return responsesIn(_received) >= count || _socket.state() != QAbstractSocket::ConnectedState;
    });
    _received += _socket.readAll();
    return _received;
  }
  // Keeps reading while it waits, so that an answer sent just before the close ends up in
  // received().
  bool waitClosed() {
    return waitUntil([&] {
      _received += _socket.readAll();
      return _socket.state() == QAbstractSocket::UnconnectedState;
    });
  }
  QByteArray received() const { return _received; }

  // Counts complete responses from the start of `data`, and stops at the first whose head or body
  // is cut short. For "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nslow" the head ends at 34, so
  // 42 bytes are needed: 41 give 0, 42 give 1 and the next search starts at 42. A response without
  // Content-Length counts as having no body.
  static int responsesIn(const QByteArray& data) {
    int n = 0;
    qsizetype pos = 0;
    for (;;) {
      const qsizetype headEnd = data.indexOf("\r\n\r\n", pos);
      if (headEnd < 0) return n;
      const QByteArray head = data.mid(pos, headEnd - pos).toLower();
      const qsizetype cl = head.indexOf("content-length:");
      qsizetype length = 0;
      if (cl >= 0) {
        const qsizetype end = head.indexOf("\r\n", cl);
        // 15 is the length of "content-length:". The head was cut before its blank line, so a last
        // header has no line end after it; -1 then takes the rest.
        length = head.mid(cl + 15, end < 0 ? -1 : end - cl - 15).trimmed().toLongLong();
      }
      if (data.size() < headEnd + 4 + length) return n;
      pos = headEnd + 4 + length;
      ++n;
    }
  }

 private:
  QTcpSocket _socket;
  QByteArray _received;
  bool _connected = false;
};

class FakeHttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server.listen()); }

  // Hands the same reply back so that the caller can wrap it in a unique_ptr and own it. After a
  // timeout the test is marked failed, but the unfinished reply is still returned.
  QNetworkReply* waitFor(QNetworkReply* reply) {
    EXPECT_TRUE(waitUntil([&] { return reply->isFinished(); }));
    return reply;
  }

  FakeHttpServer server;
  QNetworkAccessManager nam;
};

TEST_F(FakeHttpServerTest, ListensOnLoopbackOnly) {
  EXPECT_NE(server.port(), 0);
  EXPECT_EQ(server.baseUrl().host(), "127.0.0.1");
  EXPECT_EQ(server.baseUrl().port(), server.port());
}

TEST_F(FakeHttpServerTest, KeepsTheConnectionOpenBetweenRequests) {
  server.on("GET", "/a", [](const HttpRequest&) { return HttpResponse::text(200, "first"); });
  server.on("GET", "/b", [](const HttpRequest&) { return HttpResponse::text(200, "second"); });
  // One request after the other, each finished before the next starts, so the client can reuse its
  // idle connection: three requests, one connection.
  for (const char* path : {"/a", "/b", "/a"}) {
    QNetworkRequest request(server.baseUrl().resolved(QUrl(QString::fromLatin1(path))));
    std::unique_ptr<QNetworkReply> reply(waitFor(nam.get(request)));
    ASSERT_EQ(reply->error(), QNetworkReply::NoError) << path;
  }
  EXPECT_EQ(server.requests().size(), 3);
  EXPECT_EQ(server.connectionCount(), 1);
}

TEST_F(FakeHttpServerTest, ClosesWhenTheClientAsksForIt) {
  server.on("GET", "/x", [](const HttpRequest&) { return HttpResponse::text(200, "bye"); });
  RawClient client(server.port());
  ASSERT_TRUE(client.connected());
  client.send("GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(client.waitClosed());
  EXPECT_TRUE(client.received().startsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_TRUE(client.received().contains("Connection: close\r\n"));
  EXPECT_TRUE(client.received().endsWith("\r\n\r\nbye"));
}

// Both requests go out in one write. The first answer is held back 150 ms, so a server that
// answered each request as soon as it was ready would send "fast" first.
TEST_F(FakeHttpServerTest, AnswersPipelinedRequestsInOrder) {
  server.on("GET", "/slow", [](const HttpRequest&) {
    HttpResponse r = HttpResponse::text(200, "slow");
    r.delayMs = 150;
    return r;
  });
  server.on("GET", "/fast", [](const HttpRequest&) { return HttpResponse::text(200, "fast"); });
  RawClient client(server.port());
  ASSERT_TRUE(client.connected());
  client.send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\nGET /fast HTTP/1.1\r\nHost: h\r\n\r\n");
  const QByteArray data = client.readResponses(2);
  // Both answers must be there before their order is compared: a missing "slow" would give index
  // -1 and pass the check below.
  ASSERT_EQ(RawClient::responsesIn(data), 2) << data.toStdString();
  EXPECT_LT(data.indexOf("slow"), data.indexOf("fast"));
}

TEST_F(FakeHttpServerTest, DelayedAnswerStillArrives) {
  server.on("GET", "/late", [](const HttpRequest&) {
    HttpResponse r = HttpResponse::json(200, R"({"ok":true})");
    r.delayMs = 100;
    return r;
  });
  std::unique_ptr<QNetworkReply> reply(waitFor(nam.get(QNetworkRequest(server.baseUrl().resolved(QUrl("/late"))))));
  EXPECT_EQ(reply->error(), QNetworkReply::NoError);
  EXPECT_EQ(reply->header(QNetworkRequest::ContentTypeHeader).toString(), "application/json");
  EXPECT_EQ(reply->readAll(), R"({"ok":true})");
}

// The route is registered with the decoded path, while the request carries %20 and a query: the
// target keeps the wire form and path() is decoded without the query. Header names are looked up
// in differing case, and a missing one reads as empty.
TEST_F(FakeHttpServerTest, PropfindWithBodyAndHeaders) {
  server.on("PROPFIND", "/dav/my folder/", [](const HttpRequest& r) {
    HttpResponse out;
    out.status = 207;
    out.body = "<multistatus depth=\"" + r.header("depth") + "\"/>";
    out.headers.emplaceBack("Content-Type", "application/xml");
    return out;
  });
  QNetworkRequest request(server.baseUrl().resolved(QUrl("/dav/my%20folder/?x=1&y=two")));
  request.setRawHeader("Depth", "1");
  const QByteArray body = "<propfind xmlns=\"DAV:\"><allprop/></propfind>";
  std::unique_ptr<QNetworkReply> reply(waitFor(nam.sendCustomRequest(request, "PROPFIND", body)));
  EXPECT_EQ(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 207);
  EXPECT_EQ(reply->readAll(), "<multistatus depth=\"1\"/>");

  ASSERT_EQ(server.requests().size(), 1);
  const HttpRequest& seen = server.requests().first();
  EXPECT_EQ(seen.method, "PROPFIND");
  EXPECT_EQ(seen.target, "/dav/my%20folder/?x=1&y=two");
  EXPECT_EQ(seen.path(), "/dav/my folder/");
  EXPECT_EQ(seen.query().queryItemValue("y"), "two");
  EXPECT_EQ(seen.body, body);
  EXPECT_TRUE(seen.hasHeader("DEPTH"));
  EXPECT_FALSE(seen.hasHeader("X-Missing"));
  EXPECT_EQ(seen.header("x-missing"), QByteArray());
}

TEST_F(FakeHttpServerTest, ChunkedRequestBodyIsJoined) {
  server.on("PUT", "/up", [](const HttpRequest& r) { return HttpResponse::text(201, r.body); });
  RawClient client(server.port());
  ASSERT_TRUE(client.connected());
  // Sent in two parts, one split inside a chunk, with a chunk extension and a trailer.
  client.send("PUT /up HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel");
  int spins = 0;
  // The condition turns true on its 21st check, after 20 rounds of the event loop with at least 1
  // ms of sleep each. The half chunk must not be recorded as a request yet.
  ASSERT_TRUE(waitUntil([&] { return ++spins > 20; }));  // let the first part arrive on its own
  EXPECT_TRUE(server.requests().isEmpty());
  // "lo" completes the 5-byte chunk "hello"; the 6-byte chunk " world" follows, its extension
  // ignored. The zero chunk and the trailer end the body, which is 11 bytes long.
  client.send("lo\r\n6;name=x\r\n world\r\n0\r\nX-Trailer: 1\r\n\r\n");
  const QByteArray data = client.readResponses(1);
  EXPECT_TRUE(data.startsWith("HTTP/1.1 201 Created\r\n")) << data.toStdString();
  EXPECT_TRUE(data.endsWith("hello world"));
  ASSERT_EQ(server.requests().size(), 1);
  EXPECT_EQ(server.requests().first().body, "hello world");
}

TEST_F(FakeHttpServerTest, ChunkedResponseIsReadByAClient) {
  const QByteArray payload(1000, 'z');
  server.on("GET", "/big", [&](const HttpRequest&) {
    HttpResponse r = HttpResponse::text(200, payload);
    r.chunked = true;
    return r;
  });
  std::unique_ptr<QNetworkReply> reply(waitFor(nam.get(QNetworkRequest(server.baseUrl().resolved(QUrl("/big"))))));
  EXPECT_EQ(reply->error(), QNetworkReply::NoError);
  EXPECT_EQ(reply->rawHeader("Transfer-Encoding"), "chunked");
  // The access manager removes the chunk framing itself, so equality here means the server's
  // framing was well formed.
  EXPECT_EQ(reply->readAll(), payload);
}

TEST_F(FakeHttpServerTest, DroppedConnectionGivesTheClientAnError) {
  server.on("GET", "/gone", [](const HttpRequest&) {
    HttpResponse r;
    r.drop = true;
    return r;
  });
  std::unique_ptr<QNetworkReply> reply(waitFor(nam.get(QNetworkRequest(server.baseUrl().resolved(QUrl("/gone"))))));
  EXPECT_NE(reply->error(), QNetworkReply::NoError);
  // Not compared with 1, since the access manager may send a request again after losing the
  // connection.
  EXPECT_FALSE(server.requests().isEmpty());
}

TEST_F(FakeHttpServerTest, RoutesPreferExactThenLongestPrefixThenFallback) {
  // The text is captured by value because the returned handler runs long after this call has
  // ended.
  auto answer = [](QByteArray text) { return [text](const HttpRequest&) { return HttpResponse::text(200, text); }; };
  server.onPrefix("*", "/api/", answer("api"));
  server.onPrefix("GET", "/api/files/", answer("files"));
  server.on("*", "/api/files/one", answer("any-one"));
  server.on("GET", "/api/files/one", answer("get-one"));
  server.on("GET", "/api/files/one", answer("get-one-again"));  // replaces the previous one
  server.setFallback([](const HttpRequest&) { return HttpResponse::text(418, "teapot"); });

  struct Case {
    QByteArray method;
    const char* path;
    int status;
    QByteArray body;
  };
  // GET on .../one matches every route above, and the exact one for its own method wins; DELETE
  // falls to the exact "*" route. For .../two only prefixes are left: GET takes the longer one
  // although it was added later, while DELETE does not match its method and gets "api".
  const Case cases[] = {
      {"GET", "/api/files/one", 200, "get-one-again"},
      {"DELETE", "/api/files/one", 200, "any-one"},
      {"GET", "/api/files/two", 200, "files"},
      {"DELETE", "/api/files/two", 200, "api"},
      {"GET", "/elsewhere", 418, "teapot"},
  };
  for (const Case& c : cases) {
    QNetworkRequest request(server.baseUrl().resolved(QUrl(QString::fromLatin1(c.path))));
    std::unique_ptr<QNetworkReply> reply(waitFor(nam.sendCustomRequest(request, c.method)));
    EXPECT_EQ(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), c.status) << c.path;
    EXPECT_EQ(reply->readAll(), c.body) << c.method.toStdString() << " " << c.path;
  }
}

TEST_F(FakeHttpServerTest, DefaultFallbackIsNotFound) {
  std::unique_ptr<QNetworkReply> reply(waitFor(nam.get(QNetworkRequest(server.baseUrl().resolved(QUrl("/none"))))));
  EXPECT_EQ(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 404);
  // A request that no route matched is recorded too.
  EXPECT_EQ(server.requests().size(), 1);
  server.clearRequests();
  EXPECT_TRUE(server.requests().isEmpty());
}

TEST_F(FakeHttpServerTest, HeadGetsHeadersWithoutBody) {
  server.on("HEAD", "/h", [](const HttpRequest&) { return HttpResponse::text(200, "12345"); });
  server.on("GET", "/after", [](const HttpRequest&) { return HttpResponse::text(200, "next"); });
  RawClient client(server.port());
  ASSERT_TRUE(client.connected());
  client.send("HEAD /h HTTP/1.1\r\nHost: h\r\n\r\n");
  // responsesIn cannot count this answer: it announces 5 bytes that never follow. So the received
  // bytes are polled with a count of 0 while the outer wait runs the events.
  ASSERT_TRUE(waitUntil([&] { return client.readResponses(0).contains("\r\n\r\n"); }));
  // The second answer on the same connection marks the end: a body wrongly sent for HEAD would
  // come before "next" and so already be in the data checked below.
  client.send("GET /after HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(waitUntil([&] { return client.readResponses(0).endsWith("next"); }));
  const QByteArray data = client.received();
  EXPECT_TRUE(data.contains("Content-Length: 5\r\n"));
  EXPECT_FALSE(data.contains("12345"));
}

// No route is registered for /p: the signal must come, once, for an unrouted request as well.
TEST_F(FakeHttpServerTest, RequestReceivedSignalCarriesTheRequest) {
  QList<QByteArray> seen;
  QObject::connect(&server, &FakeHttpServer::requestReceived, [&](const HttpRequest& r) { seen << r.method; });
  QNetworkRequest request(server.baseUrl().resolved(QUrl("/p")));
  request.setHeader(QNetworkRequest::ContentTypeHeader, "text/plain");
  std::unique_ptr<QNetworkReply> reply(waitFor(nam.post(request, QByteArray("data"))));
  ASSERT_EQ(seen.size(), 1);
  EXPECT_EQ(seen.first(), "POST");
  EXPECT_EQ(server.requests().first().body, "data");
}

}  // namespace
}  // namespace zentrel::test
