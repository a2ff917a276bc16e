// The server side of the sign-in listener's flood test, in a process of its
// own with the usual limit of 1,024 open files: it listens as a sign-in
// does and prints "port=<n>". Told "open" on its input, it says whether it
// can open a file right now ("open=ok"); once a redirect is taken it prints
// its code, the most connections the listener held at any time, and ends.

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSocketNotifier>
#include <QTimer>

#include "app/cloud_storage/oauth/oauth_loopback_listener.h"

namespace {

// A file of this process's own, as a save would write one.
QString canOpenAFile() {
  QFile file(QDir::temp().filePath(QStringLiteral("zentrel-flood-probe-%1").arg(::getpid())));
  if (!file.open(QIODevice::WriteOnly)) return file.errorString();
  file.remove();
  return QStringLiteral("ok");
}

}  // namespace

int main(int argc, char** argv) {
  struct rlimit limit {};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = std::min<rlim_t>(1024, limit.rlim_max);
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 2;

  QCoreApplication app(argc, argv);
  zentrel::OAuthLoopbackListener listener(QStringLiteral("flood-state"));
  if (!listener.listen()) return 3;

  int mostHeld = 0;
  QTimer sampler;
  QObject::connect(&sampler, &QTimer::timeout, &app,
                   [&]() { mostHeld = std::max(mostHeld, listener.connectionCount()); });
  sampler.start(2);

  QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
  QObject::connect(&input, &QSocketNotifier::activated, &app, [&]() {
    char buffer[64];
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n <= 0) {
      input.setEnabled(false);
      return;
    }
    if (QByteArray(buffer, int(n)).contains("open")) {
      std::printf("open=%s\n", qPrintable(canOpenAFile()));
      std::fflush(stdout);
    }
  });

  QObject::connect(&listener, &zentrel::OAuthLoopbackListener::outcomeReceived, &app,
                   [&](const zentrel::OAuthRedirectOutcome& outcome) {
                     mostHeld = std::max(mostHeld, listener.connectionCount());
                     std::printf("code=%s\nheld=%d\nlistening=%d\n",
                                 qPrintable(outcome.code.value_or(QStringLiteral("-"))), mostHeld,
                                 listener.isListening() ? 1 : 0);
                     std::fflush(stdout);
                     // The answer's bytes go out before the end.
                     QTimer::singleShot(200, &app, [] { QCoreApplication::exit(0); });
                   });
  std::printf("limit=%llu\nport=%u\n", static_cast<unsigned long long>(limit.rlim_cur), listener.port());
  std::fflush(stdout);
  QTimer::singleShot(60000, &app, [] { QCoreApplication::exit(4); });
  return app.exec();
}
