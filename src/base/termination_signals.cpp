#include "base/termination_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <QCoreApplication>
#include <QSocketNotifier>

#include "base/logging.h"

namespace zentrel {

namespace {

int gSignalPipe[2] = {-1, -1};

void onTerminationSignal(int signalNumber) {
  const int saved = errno;
  const char byte = static_cast<char>(signalNumber);
  // Non-blocking: a full pipe already holds a request to quit.
  [[maybe_unused]] const ssize_t n = ::write(gSignalPipe[1], &byte, 1);
  errno = saved;
}

}  // namespace

void quitOnTerminationSignals() {
  auto* app = QCoreApplication::instance();
  if (!app || gSignalPipe[0] >= 0) return;
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, gSignalPipe) != 0) {
    gSignalPipe[0] = gSignalPipe[1] = -1;
    return;
  }
  auto* notifier = new QSocketNotifier(gSignalPipe[0], QSocketNotifier::Read, app);
  QObject::connect(notifier, &QSocketNotifier::activated, app, [notifier]() {
    char byte = 0;
    while (::read(gSignalPipe[0], &byte, 1) == 1) {
    }
    static const Logger logger("termination_signals");
    logger.info(QStringLiteral("Termination signal %1: quitting.").arg(int(byte)));
    notifier->setEnabled(false);
    // A second signal ends the process at once, should quitting hang.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    for (int signalNumber : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(signalNumber, &fallback, nullptr);
    QCoreApplication::quit();
  });
  struct sigaction action {};
  action.sa_handler = onTerminationSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signalNumber : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(signalNumber, &action, nullptr);
}

}  // namespace zentrel
