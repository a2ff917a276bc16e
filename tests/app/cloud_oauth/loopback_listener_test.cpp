// The sign-in listener on 127.0.0.1 against idle, wrong and flooding local
// connections: each connection has a deadline for its request, one that sent
// something that cannot become a redirect is answered at once, at most
// kMaxConnections are held (a new one drops the oldest idle one), a redirect
// is taken at its first try however many programs keep reconnecting, only
// the first accepted redirect is taken, and the listener closes then and
// when asked. The idle flood runs the listener in a process of its own with
// the usual limit of 1,024 open files.

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include <atomic>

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

// Bytes that cannot become a redirect are answered as soon as they come; a
// start that can stays held, without an answer, until the redirect is taken.
TEST(LoopbackListenerTest, BytesThatCannotStartARedirectAreAnsweredAtOnce) {
  OAuthLoopbackListener listener(QStringLiteral("s"));
  // No deadline comes into it.
  listener.setRequestDeadline(std::chrono::minutes(10));
  ASSERT_TRUE(listener.listen());
  const std::vector<std::pair<QByteArray, int>> wrong = {
      {"get /?code=c", 400},
      {"GET\t/", 400},
      {" GET /", 400},
      {"GET ?code=c", 400},
      {"GET /favicon", 404},
      {"GET //?code=c", 404},
      {"POST ", 405},
      {"PU", 405},
      {"GET /?code=c\x01", 400},
      {"GET /?code=\xc3\xa9", 400},
      {"GET /?code=c&state=s HTTP/2", 400},
      {"GET /?code=c&state=s HTTX", 400},
      {"GET /?code=c&state=s HTTP/1.1 x", 400},
      {"GET /?code=c&state=s HTTP/1.1\n", 400},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZ", 400},
  };
  for (const auto& [bytes, status] : wrong) {
    QTcpSocket socket;
    ASSERT_TRUE(connectTo(socket, listener.port()));
    const ListenerAnswer answer = sendOn(socket, bytes);
    EXPECT_EQ(answer.status, status) << bytes.toStdString();
  }
  EXPECT_EQ(listener.connectionCount(), 0);

  const std::vector<QByteArray> starts = {
      "G", "GET", "GET ", "GET /", "GET /?code=c&state=s", "GET /?code=c&state=s HTTP/1.",
      "GET /?code=c&state=s HTTP/1.1\r", "GET /?code=c&state=x HTTP/1.1\r\nHost: 127.0.0.1\r\n",
  };
  std::vector<std::unique_ptr<QTcpSocket>> held;
  for (const QByteArray& bytes : starts) {
    held.push_back(std::make_unique<QTcpSocket>());
    ASSERT_TRUE(connectTo(*held.back(), listener.port()));
    held.back()->write(bytes);
    ASSERT_TRUE(held.back()->waitForBytesWritten(1000));
  }
  ASSERT_TRUE(waitUntil([&]() { return listener.connectionCount() == int(starts.size()); }));
  QTcpSocket browser;
  ASSERT_TRUE(connectTo(browser, listener.port()));
  EXPECT_EQ(sendOn(browser, redirect("code=the-code&state=s")).status, 200);
  for (std::size_t i = 0; i < held.size(); ++i) {
    EXPECT_TRUE(waitUntil([&]() { return held[i]->state() == QAbstractSocket::UnconnectedState; })) << i;
    EXPECT_EQ(held[i]->readAll(), QByteArray()) << starts[i].toStdString();
  }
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

// Local programs that keep the listener busy: each connects, sends the start
// of a request line and connects again as soon as it is dropped.
class ReconnectingClients {
 public:
  explicit ReconnectingClients(int count) : _count(count), _thread([this]() { run(); }) {}
  ~ReconnectingClients() {
    _stop = true;
    _thread.join();
  }
  void target(quint16 port) {
    _since = std::chrono::steady_clock::now().time_since_epoch().count();
    _port = port;
    _drops = 0;
  }
  // Connections to the current target that its listener dropped.
  int drops() const { return _drops; }

 private:
  struct Client {
    int fd = -1;
    quint16 port = 0;
    bool sent = false;
  };

  void run() {
    static const char* const kStarts[] = {"GET /?code=forged&state=", "GET /?code=forged", "GET /", "GET /?st",
                                          "GET /?code=forged&state=guess HTTP/1.1\r\n"};
    std::vector<Client> clients(static_cast<std::size_t>(_count));
    while (!_stop) {
      std::vector<pollfd> waiting;
      for (std::size_t i = 0; i < clients.size(); ++i) {
        Client& c = clients[i];
        if (c.fd < 0 && _port != 0 && !tiredOfTarget()) {
          c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
          c.port = _port;
          c.sent = false;
          sockaddr_in address{};
          address.sin_family = AF_INET;
          address.sin_port = htons(c.port);
          address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          ::connect(c.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        }
        if (c.fd >= 0) waiting.push_back({c.fd, short(c.sent ? POLLIN : POLLOUT), 0});
      }
      ::poll(waiting.data(), waiting.size(), 5);
      for (Client& c : clients) {
        if (c.fd < 0) continue;
        const auto p = std::find_if(waiting.begin(), waiting.end(), [&](const pollfd& w) { return w.fd == c.fd; });
        if (p == waiting.end() || p->revents == 0) continue;
        bool gone = false;
        if (!c.sent) {
          int error = 0;
          socklen_t size = sizeof error;
          ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &size);
          const char* start = kStarts[std::size_t(&c - clients.data()) % std::size(kStarts)];
          gone = error != 0 || ::send(c.fd, start, std::strlen(start), MSG_NOSIGNAL) < 0;
          c.sent = true;
        } else {
          char buffer[512];
          const ssize_t n = ::recv(c.fd, buffer, sizeof buffer, MSG_DONTWAIT);
          gone = n == 0 || (n < 0 && errno != EAGAIN);
          if (gone && c.port == _port) ++_drops;
        }
        if (gone) {
          ::close(c.fd);
          c.fd = -1;
        }
      }
    }
    for (const Client& c : clients) {
      if (c.fd >= 0) ::close(c.fd);
    }
  }

  // A listener that never lets the test's event loop go fails the test
  // instead of hanging it: after a while the programs stop coming.
  bool tiredOfTarget() const {
    const auto since = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(_since.load()));
    return std::chrono::steady_clock::now() - since > std::chrono::seconds(30);
  }

  const int _count;
  std::atomic<std::chrono::steady_clock::rep> _since{0};
  std::atomic<bool> _stop{false};
  std::atomic<quint16> _port{0};
  std::atomic<int> _drops{0};
  std::thread _thread;
};

// A browser: one connection, the whole redirect in one write, then its
// answer until the listener closes the connection.
ListenerAnswer browse(quint16 port, const QByteArray& request) {
  ListenerAnswer out;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval limit{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
      ::send(fd, request.constData(), std::size_t(request.size()), MSG_NOSIGNAL) == request.size()) {
    QByteArray data;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) data.append(buffer, n);
    if (data.startsWith("HTTP/1.1 ")) out.status = data.mid(9, 3).toInt();
    out.body = data.mid(data.indexOf("\r\n\r\n") + 4);
  }
  ::close(fd);
  return out;
}

// Fifty programs that keep connecting and sending the start of a request
// line, and connect again as soon as they are dropped, never keep the
// browser's redirect from being taken at its first try: 20 sign-ins, in
// four rounds of a fresh flood.
TEST(LoopbackListenerFloodTest, ReconnectingClientsNeverKeepARedirectFromBeingTakenAtItsFirstTry) {
  constexpr int kRounds = 4;
  constexpr int kSignIns = 5;
  constexpr int kClients = 50;
  for (int round = 0; round < kRounds; ++round) {
    ReconnectingClients clients(kClients);
    for (int signIn = 0; signIn < kSignIns; ++signIn) {
      SCOPED_TRACE(testing::Message() << "round " << round << ", sign-in " << signIn);
      const QString state = QStringLiteral("state-%1-%2").arg(round).arg(signIn);
      OAuthLoopbackListener listener(state);
      ASSERT_TRUE(listener.listen());
      clients.target(listener.port());
      int mostHeld = 0;
      const auto held = [&]() { mostHeld = std::max(mostHeld, listener.connectionCount()); };
      // The listener is full, and has dropped as many as there are programs.
      ASSERT_TRUE(waitUntil([&]() {
        held();
        return clients.drops() >= kClients && listener.connectionCount() == OAuthLoopbackListener::kMaxConnections;
      }));

      const QByteArray code = QStringLiteral("code-%1-%2").arg(round).arg(signIn).toLatin1();
      const QByteArray request = "GET /?code=" + code + "&state=" + state.toLatin1() +
                                 " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(listener.port()) +
                                 "\r\nUser-Agent: Browser\r\nAccept: text/html\r\n\r\n";
      std::atomic<bool> done{false};
      ListenerAnswer answer;
      std::thread browser([&]() {
        answer = browse(listener.port(), request);
        done = true;
      });
      const bool answered = waitUntil([&]() {
        held();
        return done.load();
      });
      browser.join();
      ASSERT_TRUE(answered);
      EXPECT_EQ(answer.status, 200);
      EXPECT_TRUE(answer.body.contains(OAuthLoopbackListener::kFinishedPage));
      ASSERT_TRUE(listener.tookRedirect());
      EXPECT_EQ(listener.outcomes().value().code, QString::fromLatin1(code));
      EXPECT_LE(mostHeld, OAuthLoopbackListener::kMaxConnections);
      if (HasFailure()) return;
    }
  }
}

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
    // The listener's turn to take them: it holds each new connection a
    // little while before it may drop it for a newer one.
    ::usleep(useconds_t(std::chrono::microseconds(OAuthLoopbackListener::kLeastHold).count() * kBatch /
                        OAuthLoopbackListener::kMaxConnections));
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
