#include "base/termination_signals.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <utility>
#include <vector>

#include <QCoreApplication>
#include <QSocketNotifier>

#include "base/async.h"
#include "base/logging.h"

namespace zentrel {

namespace {

const Logger& logger() {
  static const Logger l("termination_signals");
  return l;
}

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

int gSignalPipe[2] = {-1, -1};
// The first termination signal, 0 until one arrives.
std::atomic<int> gSignal{0};
static_assert(std::atomic<int>::is_always_lock_free, "used from signal handlers");

struct RegisteredWork {
  std::uint64_t id;
  TerminationWork work;
};
// Never destroyed: a subscription may end after static destruction began.
std::vector<RegisteredWork>& registeredWorks() {
  static auto* works = new std::vector<RegisteredWork>();
  return *works;
}
std::uint64_t gNextWorkId = 1;

// Ends the process by the signal's default action, as if it had no handler:
// no clean-up, no exit handlers. Async-signal-safe.
[[noreturn]] void endNow(int signalNumber) {
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  ::sigaction(signalNumber, &fallback, nullptr);
  sigset_t unblocked;
  sigemptyset(&unblocked);
  sigaddset(&unblocked, signalNumber);
  ::pthread_sigmask(SIG_UNBLOCK, &unblocked, nullptr);
  ::raise(signalNumber);
  ::_exit(128 + signalNumber);
}

void onTerminationSignalRaised(int signalNumber) {
  int expected = 0;
  // A second signal while quitting: at once.
  if (!gSignal.compare_exchange_strong(expected, signalNumber)) endNow(signalNumber);
  // The deadline counts from the signal, also when the event loop is slow to
  // notice it.
  ::alarm(kTerminationGraceSeconds);
  const int saved = errno;
  const char byte = static_cast<char>(signalNumber);
  // Non-blocking: a full pipe already holds a request to quit.
  [[maybe_unused]] const ssize_t n = ::write(gSignalPipe[1], &byte, 1);
  errno = saved;
}

void onDeadline(int) {
  // Without a termination signal this alarm is not ours: its own default.
  const int signalNumber = gSignal.load();
  endNow(signalNumber != 0 ? signalNumber : SIGALRM);
}

QCoro::Task<void> runGuarded(TerminationWork work) {
  try {
    co_await work();
  } catch (const std::exception& e) {
    logger().severe(QStringLiteral("Error while finishing work before quitting."), e);
  } catch (...) {
    logger().severe(QStringLiteral("Error while finishing work before quitting."));
  }
}

QCoro::Task<void> finishWorkAndQuit() {
  std::vector<TerminationWork> works;
  for (const RegisteredWork& w : registeredWorks()) works.push_back(w.work);
  // Tasks start at once: every work runs from here, side by side.
  std::vector<QCoro::Task<void>> running;
  running.reserve(works.size());
  for (TerminationWork& work : works) running.push_back(runGuarded(std::move(work)));
  for (QCoro::Task<void>& task : running) co_await std::move(task);
  logger().info(QStringLiteral("Work before quitting is done."));
  // exit, not quit: quit asks every window to close first, and a window may
  // answer with a question that nobody is there to answer. exit leaves
  // nested event loops (a modal dialog's, a menu's) as well.
  QCoreApplication::exit(0);
}

void installHandler(int signalNumber, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  for (int blocked : kSignals) sigaddset(&action.sa_mask, blocked);
  sigaddset(&action.sa_mask, SIGALRM);
  action.sa_flags = SA_RESTART;
  ::sigaction(signalNumber, &action, nullptr);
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
    notifier->setEnabled(false);
    logger().info(QStringLiteral("Termination signal %1: quitting.").arg(int(byte)));
    fireAndForget(finishWorkAndQuit());
  });
  installHandler(SIGALRM, onDeadline);
  for (int signalNumber : kSignals) installHandler(signalNumber, onTerminationSignalRaised);
}

Subscription onTerminationSignal(TerminationWork work) {
  const std::uint64_t id = gNextWorkId++;
  registeredWorks().push_back(RegisteredWork{id, std::move(work)});
  return Subscription([id]() {
    auto& works = registeredWorks();
    for (auto it = works.begin(); it != works.end(); ++it) {
      if (it->id == id) {
        works.erase(it);
        return;
      }
    }
  });
}

}  // namespace zentrel
