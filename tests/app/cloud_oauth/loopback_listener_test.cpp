// The sign-in listener on 127.0.0.1 against idle and flooding local
// connections: each connection has a deadline for its request, at most
// kMaxConnections are held (a new one drops the oldest idle one), only the
// first accepted redirect is taken, and the listener closes then and when
// asked. The flood runs the listener in a process of its own with the usual
// limit of 1,024 open files.

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include <QElapsedTimer>
#include <QProcess>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include "app/cloud_storage/oauth/oauth_loopback_listener.h"
#include "qt_printers.h"
#include "task_wait.h"
#include "test_paths.h"

namespace zentrel::loopback_listener_test {
namespace {

using zentrel::test::waitUntil;
using namespace std::chrono_literals;

struct ListenerAnswer {
  int status = 0;  // 0: the connection ended without an answer
  QByteArray body;
};

// Sends `request` on a connected socket and reads until the server closes it.
ListenerAnswer sendOn(QTcpSocket& socket, const QByteArray& request) {
  socket.write(request);
  QByteArray data;
  waitUntil([&]() {
    data += socket.readAll();
    return socket.state() == QAbstractSocket::UnconnectedState;
  });
  data += socket.readAll();
  ListenerAnswer out;
  if (data.startsWith("HTTP/1.1 ")) out.status = data.mid(9, 3).toInt();
  out.body = data.mid(data.indexOf("\r\n\r\n") + 4);
  return out;
}

QByteArray redirect(const QByteArray& query) { return "GET /?" + query + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"; }

bool connectTo(QTcpSocket& socket, quint16 port) {
  socket.connectToHost(QStringLiteral("127.0.0.1"), port);
  return waitUntil([&]() { return socket.state() == QAbstractSocket::ConnectedState; });
}

bool refusesConnections(quint16 port) {
  QTcpSocket socket;
  socket.connectToHost(QStringLiteral("127.0.0.1"), port);
  waitUntil([&]() { return socket.state() == QAbstractSocket::UnconnectedState; });
  return socket.state() == QAbstractSocket::UnconnectedState && socket.error() == QAbstractSocket::ConnectionRefusedError;
}

TEST(LoopbackListenerTest, AConnectionThatSendsNoRequestEndsAtItsDeadline) {
  OAuthLoopbackListener listener(QStringLiteral("s"));
  listener.setRequestDeadline(200ms);
  ASSERT_TRUE(listener.listen());
  QTcpSocket idle, slow;
  ASSERT_TRUE(connectTo(idle, listener.port()));
  ASSERT_TRUE(connectTo(slow, listener.port()));
  slow.write("GET /?code=c&st");  // a request line that never ends
  QElapsedTimer clock;
  clock.start();
  EXPECT_TRUE(waitUntil([&]() {
    return idle.state() == QAbstractSocket::UnconnectedState && slow.state() == QAbstractSocket::UnconnectedState;
  }, 5000));
  EXPECT_GE(clock.elapsed(), 150);
  EXPECT_EQ(listener.connectionCount(), 0);

  // The redirect that comes after them is taken.
  QTcpSocket browser;
  ASSERT_TRUE(connectTo(browser, listener.port()));
  const ListenerAnswer answer = sendOn(browser, redirect("code=the-code&state=s"));
  EXPECT_EQ(answer.status, 200);
  ASSERT_TRUE(listener.tookRedirect());
  EXPECT_EQ(listener.outcomes().value().code, "the-code");
}

TEST(LoopbackListenerTest, HoldsAtMostItsCapDroppingTheOldestIdleConnection) {
  OAuthLoopbackListener listener(QStringLiteral("s"));
  ASSERT_TRUE(listener.listen());
  // A browser that has sent half its request before the others come.
  QTcpSocket browser;
  ASSERT_TRUE(connectTo(browser, listener.port()));
  browser.write("GET /?code=c&state=s");
  ASSERT_TRUE(browser.waitForBytesWritten(1000));
  constexpr int kExtra = 5;
  std::vector<std::unique_ptr<QTcpSocket>> idle;
  for (int i = 0; i < OAuthLoopbackListener::kMaxConnections - 1 + kExtra; ++i) {
    idle.push_back(std::make_unique<QTcpSocket>());
    ASSERT_TRUE(connectTo(*idle.back(), listener.port())) << i;
    // One at a time, so that the listener sees them in this order.
    ASSERT_TRUE(waitUntil([&]() { return listener.connectionCount() == std::min(i + 2, OAuthLoopbackListener::kMaxConnections); }))
        << i;
  }
  EXPECT_EQ(listener.connectionCount(), OAuthLoopbackListener::kMaxConnections);
  // The oldest idle ones were dropped, the newer ones and the browser kept.
  EXPECT_TRUE(waitUntil([&]() {
    for (int i = 0; i < kExtra; ++i) {
      if (idle[std::size_t(i)]->state() != QAbstractSocket::UnconnectedState) return false;
    }
    return true;
  }));
  for (std::size_t i = kExtra; i < idle.size(); ++i) {
    EXPECT_EQ(idle[i]->state(), QAbstractSocket::ConnectedState) << i;
  }
  const ListenerAnswer answer = sendOn(browser, " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(answer.status, 200);
  EXPECT_TRUE(answer.body.contains(OAuthLoopbackListener::kFinishedPage));
  EXPECT_EQ(listener.outcomes().value().code, "c");
}

TEST(LoopbackListenerTest, OnlyTheFirstRedirectIsTakenAndThenItStopsListening) {
  OAuthLoopbackListener listener(QStringLiteral("s"));
  ASSERT_TRUE(listener.listen());
  const quint16 port = listener.port();
  std::vector<OAuthRedirectOutcome> seen;
  auto sub = listener.outcomes().listen([&](const OAuthRedirectOutcome& o) { seen.push_back(o); });
  QTcpSocket first, second;
  ASSERT_TRUE(connectTo(first, port));
  ASSERT_TRUE(connectTo(second, port));
  ASSERT_TRUE(waitUntil([&]() { return listener.connectionCount() == 2; }));

  const ListenerAnswer taken = sendOn(first, redirect("code=one&state=s"));
  EXPECT_EQ(taken.status, 200);
  EXPECT_TRUE(taken.body.contains(OAuthLoopbackListener::kFinishedPage));
  // The other connection ends without an answer; nobody else gets in.
  EXPECT_TRUE(waitUntil([&]() { return second.state() == QAbstractSocket::UnconnectedState; }));
  EXPECT_EQ(second.readAll(), QByteArray());
  EXPECT_TRUE(refusesConnections(port));
  EXPECT_FALSE(listener.isListening());
  EXPECT_FALSE(listener.listen()) << "a listener that took its redirect opens no more";
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].code, "one");
}

TEST(LoopbackListenerTest, CloseEndsEveryConnectionAndListenOpensTheSamePortAgain) {
  OAuthLoopbackListener listener(QStringLiteral("s"));
  ASSERT_TRUE(listener.listen());
  const quint16 port = listener.port();
  QTcpSocket idle;
  ASSERT_TRUE(connectTo(idle, port));
  ASSERT_TRUE(waitUntil([&]() { return listener.connectionCount() == 1; }));
  listener.close();
  EXPECT_TRUE(waitUntil([&]() { return idle.state() == QAbstractSocket::UnconnectedState; }));
  EXPECT_TRUE(refusesConnections(port));
  EXPECT_FALSE(listener.tookRedirect());

  ASSERT_TRUE(listener.listen());
  EXPECT_EQ(listener.port(), port);
  QTcpSocket browser;
  ASSERT_TRUE(connectTo(browser, port));
  EXPECT_EQ(sendOn(browser, redirect("code=late&state=s")).status, 200);
  EXPECT_EQ(listener.outcomes().value().code, "late");
}

// --- the flood -------------------------------------------------------------

// 1,100 idle connections to a listener in a process limited to 1,024 open
// files: the right redirect is then taken within a second, and the process
// can still open a file.
TEST(LoopbackListenerFloodTest, ThousandsOfIdleConnectionsStarveNeitherTheRedirectNorTheProcess) {
  constexpr int kFlood = 1100;
  constexpr int kBatch = 20;
  struct rlimit limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_cur < kFlood + 200) {
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, kFlood + 1000);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  }
  ASSERT_GE(limit.rlim_cur, rlim_t(kFlood + 200)) << "the test needs more open files than its hard limit allows";

  QProcess probe;
  probe.start(zentrel::test::binDir() + QStringLiteral("/oauth_loopback_flood_probe"), {});
  ASSERT_TRUE(probe.waitForStarted(10000)) << probe.errorString().toStdString();
  QByteArray report;
  const auto line = [&](const QByteArray& key) -> QByteArray {
    for (const QByteArray& l : report.split('\n')) {
      if (l.startsWith(key + '=')) return l.mid(key.size() + 1);
    }
    return {};
  };
  const auto readReport = [&](const QByteArray& key) {
    return waitUntil([&]() {
      probe.waitForReadyRead(10);
      report += probe.readAllStandardOutput();
      return !line(key).isEmpty();
    }, 20000);
  };
  ASSERT_TRUE(readReport("port")) << report.toStdString();
  EXPECT_EQ(line("limit"), "1024");
  const quint16 port = quint16(line("port").toUInt());

  // The flood: connections that never send a byte, made a few at a time so
  // that the listener takes each of them (a burst would leave most waiting
  // in the kernel, never accepted).
  std::vector<int> flood;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int connected = 0;
  for (int i = 0; i < kFlood; i += kBatch) {
    std::vector<pollfd> waiting;
    for (int j = i; j < std::min(kFlood, i + kBatch); ++j) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      ASSERT_GE(fd, 0) << j;
      const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
      ASSERT_TRUE(rc == 0 || errno == EINPROGRESS) << j << " " << std::strerror(errno);
      flood.push_back(fd);
      waiting.push_back({fd, POLLOUT, 0});
    }
    QElapsedTimer batchClock;
    batchClock.start();
    while (!waiting.empty() && batchClock.elapsed() < 10000) {
      ::poll(waiting.data(), waiting.size(), 100);
      std::vector<pollfd> still;
      for (const pollfd& p : waiting) {
        if (p.revents == 0) {
          still.push_back({p.fd, POLLOUT, 0});
          continue;
        }
        int error = 0;
        socklen_t size = sizeof error;
        ::getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &error, &size);
        if (error == 0) ++connected;
      }
      waiting = std::move(still);
    }
    // The listener's turn to take them.
    ::usleep(3000);
  }
  EXPECT_EQ(connected, kFlood);
  ::usleep(200000);

  // Meanwhile the process can still open a file.
  probe.write("open\n");
  ASSERT_TRUE(readReport("open")) << report.toStdString();
  EXPECT_EQ(line("open"), "ok");

  // The browser's redirect, after the flood.
  QElapsedTimer clock;
  clock.start();
  QTcpSocket browser;
  ASSERT_TRUE(connectTo(browser, port));
  const ListenerAnswer answer = sendOn(browser, redirect("code=flood-code&state=flood-state"));
  const qint64 answeredAfter = clock.elapsed();
  EXPECT_EQ(answer.status, 200);
  EXPECT_TRUE(answer.body.contains(OAuthLoopbackListener::kFinishedPage));
  EXPECT_LT(answeredAfter, 1000);
  ASSERT_TRUE(readReport("listening")) << report.toStdString();
  EXPECT_EQ(line("code"), "flood-code");
  EXPECT_LE(line("held").toInt(), OAuthLoopbackListener::kMaxConnections) << "connections held at once";
  EXPECT_EQ(line("listening"), "0");
  EXPECT_TRUE(probe.waitForFinished(10000));
  EXPECT_EQ(probe.exitCode(), 0);
  for (int fd : flood) ::close(fd);
}

}  // namespace
}  // namespace zentrel::loopback_listener_test
