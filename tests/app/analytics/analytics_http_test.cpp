#include <gtest/gtest.h>

#include <QDir>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include "analytics_test_support.h"
#include "app/bloc/analytics.h"
#include "app/env/env.h"
#include "app/utils/uri_encoding.h"

using namespace zentrel;
using namespace zentrel::testing_support;

namespace {


struct ReceivedRequest {
  QByteArray requestLine;
  QList<std::pair<QByteArray, QByteArray>> headers;
  QByteArray body;

  // HTTP header names are case-insensitive, so the lookup is too. The first match wins, and a
  // missing header gives an empty array, just like an empty value.
  QByteArray header(const QByteArray& name) const {
    for (const auto& [k, v] : headers) {
      if (k.compare(name, Qt::CaseInsensitive) == 0) return v;
    }
    return {};
  }
};

// A collection endpoint on 127.0.0.1: records each POST. The first
// `dropFirst` connections are closed without an answer.
class FakeCollector {
 public:
  explicit FakeCollector(int dropFirst = 0) : _dropLeft(dropFirst) {
    // Port 0 lets the system pick a free port, so url() has a usable port only once this has
    // succeeded.
    EXPECT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    QObject::connect(&server, &QTcpServer::newConnection, [this] {
      while (QTcpSocket* socket = server.nextPendingConnection()) {
        // Shared with the readyRead handler so that a partly received request survives from one
        // signal to the next.
        auto buffer = std::make_shared<QByteArray>();
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
          *buffer += socket->readAll();
          // One read may bring several requests or part of one, so this repeats until consume
          // finds nothing complete.
          while (consume(socket, *buffer)) {
          }
        });
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
      }
    });
  }

  QString url() const { return q("http://127.0.0.1:%1/collect").arg(server.serverPort()); }

  QTcpServer server;
  std::vector<ReceivedRequest> requests;
  int dropped = 0;

 private:
  // Takes one complete request off the buffer, answers it; false when the
  // buffer does not hold a complete request yet.
  bool consume(QTcpSocket* socket, QByteArray& buffer) {
    const auto end = buffer.indexOf("\r\n\r\n");
    if (end < 0) return false;
    ReceivedRequest r;
    const QList<QByteArray> lines = buffer.left(end).split('\n');
    r.requestLine = lines.value(0).trimmed();
    // Stays 0 without a Content-Length header, so such a request counts as having no body.
    qsizetype length = 0;
    for (int i = 1; i < lines.size(); ++i) {
      const QByteArray line = lines[i].endsWith('\r') ? lines[i].chopped(1) : lines[i];
      const auto colon = line.indexOf(':');
      const QByteArray name = line.left(colon);
      const QByteArray value = line.mid(colon + 1).trimmed();
      r.headers.append({name, value});
      if (name.compare("Content-Length", Qt::CaseInsensitive) == 0) length = value.toLongLong();
    }
    // The 4 is the blank-line separator. Nothing has been removed yet, so an incomplete request is
    // parsed again from its start when more bytes arrive.
    if (buffer.size() < end + 4 + length) return false;
    r.body = buffer.mid(end + 4, length);
    buffer.remove(0, end + 4 + length);
    // The request has been read in full and removed by now, but it gets no answer and doesn't
    // appear in requests. Returning false also ends the caller's loop on the aborted socket.
    if (_dropLeft > 0) {
      --_dropLeft;
      ++dropped;
      socket->abort();
      return false;
    }
    requests.push_back(r);
    socket->write("HTTP/1.1 200 OK\r\nContent-Type: image/gif\r\nContent-Length: 3\r\n\r\nGIF");
    return true;
  }

  int _dropLeft;
};

AnalyticsSettings networkSettings(const QString& endpoint, const QString& dataDir) {
  AnalyticsSettings settings;
  settings.endpoint = endpoint;
  settings.propertyId = q("UA-12345678-1");
  // Captures dataDir by value, because the function is called after networkSettings has returned.
  settings.appDataDirectory = [dataDir]() -> QCoro::Task<QString> { co_return dataDir; };
  return settings;  // default sender: over the network
}

}  // namespace

TEST(AnalyticsHttp, PostsTheExactBodyAndUserAgent) {
  ZentrelPlatform::Override platform(fixedPlatform());
  FakeCollector collector;
  QTemporaryDir dir;
  Analytics analytics(std::make_shared<Production>(), networkSettings(collector.url(), dir.path()));
  ASSERT_TRUE(waitUntil([&] { return analytics.isReady(); }));

  analytics.trackScreen(q("/main file"));
  ASSERT_TRUE(waitUntil([&] { return collector.requests.size() == 1; }));

  const ReceivedRequest& r = collector.requests[0];
  EXPECT_EQ(r.requestLine, QByteArray("POST /collect HTTP/1.1"));
  EXPECT_EQ(r.header("User-Agent"), QByteArray("Mozilla/5.0 (Linux; Linux; Linux; en-us)"));
  EXPECT_EQ(r.header("Host"), QStringLiteral("127.0.0.1:%1").arg(collector.server.serverPort()).toUtf8());
  // Compared byte for byte, so key order and escaping both count: the space becomes %20, the + in
  // the version %2B, and parentheses stay as they are. The cid comes from the running client
  // because the test doesn't set it.
  const QByteArray expected =
      "cd=%2Fmain%20file&an=Zentrel&av=1.8.3%2B1748&ul=en-us"
      "&ua=Mozilla%2F5.0%20(Linux%3B%20Linux%3B%20Linux%3B%20en-us)&cd1=linux&aid=" +
      encodeUriComponent(QString::fromLatin1(Env::kWindowsPackageIdentifier)).toUtf8() +
      "&v=1&tid=UA-12345678-1&cid=" + analytics.client()->clientId().toUtf8() + "&t=screenview";
  EXPECT_EQ(r.body, expected);
  EXPECT_EQ(r.header("Content-Length"), QByteArray::number(expected.size()));
}

TEST(AnalyticsHttp, AFailedRequestIsIgnoredAndLaterHitsStillGoOut) {
  ZentrelPlatform::Override platform(fixedPlatform());
  FakeCollector collector(/*dropFirst=*/1);
  QTemporaryDir dir;
  Analytics analytics(std::make_shared<Production>(), networkSettings(collector.url(), dir.path()));
  ASSERT_TRUE(waitUntil([&] { return analytics.isReady(); }));

  EXPECT_NO_THROW(analytics.trackScreen(q("/first")));
  // Makes sure the single drop is used up before closeFile is sent.
  ASSERT_TRUE(waitUntil([&] { return collector.dropped == 1; }));
  analytics.events().trackCloseFile();
  // Searches all recorded requests, so the result doesn't depend on how many others arrived or in
  // which order.
  EXPECT_TRUE(waitUntil([&] {
    for (const auto& r : collector.requests) {
      if (r.body.startsWith("ec=track&ea=closeFile&el=&")) return true;
    }
    return false;
  }));
}
