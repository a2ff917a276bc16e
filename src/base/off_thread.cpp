#include "base/off_thread.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QTimer>

namespace zentrel {

namespace {

// Started threads are detached and never joined: a thread of the blocking
// lane may sit in the kernel until the process ends, and the process must be
// able to end all the same. The lanes themselves are never destroyed (their
// threads may still wait on them while static objects go).
class Lane {
 public:
  // `maxThreads` 0: no bound. `idleFor` zero: idle threads stay.
  Lane(const char* name, int maxThreads, std::chrono::seconds idleFor)
      : _name(name), _maxThreads(maxThreads), _idleFor(idleFor) {}

  // The job goes to the thread that became idle last: consecutive work (one
  // open after the other) stays on the same few threads and their heap
  // arenas, instead of going round all of them.
  void submit(std::function<void()> job) {
    std::unique_lock lock(_mutex);
    ++_unfinished;
    if (!_idle.empty()) {
      Idle* idle = _idle.back();
      _idle.pop_back();
      idle->job = std::move(job);
      idle->wake.notify_one();
      return;
    }
    if (_maxThreads == 0 || _threads < _maxThreads) {
      ++_threads;
      lock.unlock();
      std::thread([this, first = std::move(job)]() mutable { serve(std::move(first)); }).detach();
      return;
    }
    // All threads busy: the job waits for the first one that is done.
    _queue.push_back(std::move(job));
  }

 private:
  struct Idle {
    std::condition_variable wake;
    std::function<void()> job;
  };

  void serve(std::function<void()> job) {
    pthread_setname_np(pthread_self(), _name);
    Idle idle;
    for (;;) {
      job();
      // What the job captured goes before the lock is taken.
      job = nullptr;
      std::unique_lock lock(_mutex);
      if (--_unfinished == 0) _finished.notify_all();
      if (!_queue.empty()) {
        job = std::move(_queue.front());
        _queue.pop_front();
        continue;
      }
      _idle.push_back(&idle);
      const auto given = [&idle]() { return bool(idle.job); };
      if (_idleFor.count() == 0) {
        idle.wake.wait(lock, given);
      } else if (!idle.wake.wait_for(lock, _idleFor, given)) {
        std::erase(_idle, &idle);
        --_threads;
        return;
      }
      job = std::move(idle.job);
      idle.job = nullptr;
    }
  }

 public:
  // Waits until no job is queued or running, for at most `bound`; false when
  // some still are.
  bool waitUntilIdle(std::chrono::milliseconds bound) {
    std::unique_lock lock(_mutex);
    return _finished.wait_for(lock, bound, [this]() { return _unfinished == 0; });
  }

 private:

  const char* const _name;
  const int _maxThreads;
  const std::chrono::seconds _idleFor;
  std::mutex _mutex;
  std::condition_variable _finished;
  qsizetype _unfinished = 0;
  std::deque<std::function<void()>> _queue;
  // Idle threads, the one idle for the shortest time last.
  std::vector<Idle*> _idle;
  int _threads = 0;
};

Lane& workerLane();
Lane& blockingLane();

// When the process ends, the work still running (the end of a cancelled read,
// say) is given a moment to end before the libraries it uses are torn down
// under it. A call stuck in the file system is not waited for beyond that.
constexpr std::chrono::milliseconds kExitWait(3000);

void waitForLanesAtExit() {
  const auto until = std::chrono::steady_clock::now() + kExitWait;
  for (Lane* lane : {&workerLane(), &blockingLane()}) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    lane->waitUntilIdle(std::max(left, std::chrono::milliseconds(0)));
  }
}

Lane* makeLane(const char* name, int maxThreads, std::chrono::seconds idleFor) {
  // Registered once: the wait runs when the application object goes (before
  // any library's static objects), else at exit (before the static objects
  // made before the first lane).
  static const bool registered = [] {
    if (QCoreApplication::instance()) qAddPostRoutine(waitForLanesAtExit);
    return std::atexit(waitForLanesAtExit) == 0;
  }();
  (void)registered;
  return new Lane(name, maxThreads, idleFor);
}

Lane& workerLane() {
  static Lane* lane = makeLane("zentrel-work", offThreadWorkerCount(), std::chrono::seconds(0));
  return *lane;
}

// A few idle threads for the next file-system calls; one that is stuck is no
// longer idle, and the next call gets a new thread.
Lane& blockingLane() {
  static Lane* lane = makeLane("zentrel-fs", 0, std::chrono::seconds(30));
  return *lane;
}

}  // namespace

int offThreadWorkerCount() {
  static const int count = [] {
    int n = 0;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) n = CPU_COUNT(&set);
    if (n <= 0) n = int(std::thread::hardware_concurrency());
    return std::max(n, 2);
  }();
  return count;
}

namespace detail {

struct OffThreadCall::Shared {
  std::mutex mutex;
  bool finished = false;
  QObject* target = nullptr;
};

// Lives on the awaiting thread from arm() until it resumes the waiter once.
class OffThreadResumer : public QObject {
 public:
  OffThreadResumer(OffThreadCall* call, std::coroutine_handle<> waiter) : _call(call), _waiter(waiter) {}

  void resumeOnce(OffThreadCall::End end) {
    if (_done) return;
    _done = true;
    {
      std::lock_guard lock(_call->_shared->mutex);
      _call->_shared->target = nullptr;
    }
    _call->_end = end;
    _call->_resumer = nullptr;
    deleteLater();
    // Timers and connections end with this object; the waiter may finish
    // (and go) inside resume().
    const auto waiter = _waiter;
    waiter.resume();
  }

 private:
  OffThreadCall* _call;
  std::coroutine_handle<> _waiter;
  bool _done = false;
};

OffThreadCall::OffThreadCall() : _shared(std::make_shared<Shared>()) {}

OffThreadCall::~OffThreadCall() = default;

void OffThreadCall::complete() {
  std::lock_guard lock(_shared->mutex);
  _shared->finished = true;
  if (auto* target = static_cast<OffThreadResumer*>(_shared->target)) {
    QMetaObject::invokeMethod(
        target, [target]() { target->resumeOnce(End::finished); }, Qt::QueuedConnection);
  }
}

void OffThreadCall::arm(std::coroutine_handle<> waiter, const BlockingWait& wait) {
  auto* resumer = new OffThreadResumer(this, waiter);
  _resumer = resumer;
  {
    std::lock_guard lock(_shared->mutex);
    _shared->target = resumer;
  }
  if (wait.cancellation) {
    QObject::connect(wait.cancellation.get(), &Cancellation::cancelled, resumer,
                     [resumer]() { resumer->resumeOnce(End::cancelled); });
  }
  if (wait.cancel) {
    auto* poll = new QTimer(resumer);
    poll->setInterval(20);
    QObject::connect(poll, &QTimer::timeout, resumer, [resumer, flag = wait.cancel]() {
      if (isSet(flag)) resumer->resumeOnce(End::cancelled);
    });
    poll->start();
  }
  if (wait.deadline) {
    auto* timer = new QTimer(resumer);
    timer->setSingleShot(true);
    QObject::connect(timer, &QTimer::timeout, resumer, [resumer]() { resumer->resumeOnce(End::timedOut); });
    timer->start(*wait.deadline);
  }
}

void OffThreadCall::disarm() {
  QObject* resumer = std::exchange(_resumer, nullptr);
  if (!resumer) return;
  {
    std::lock_guard lock(_shared->mutex);
    _shared->target = nullptr;
  }
  delete resumer;
}

void submitOffThread(OffThreadLane lane, std::function<void()> job) {
  (lane == OffThreadLane::worker ? workerLane() : blockingLane()).submit(std::move(job));
}

}  // namespace detail

}  // namespace zentrel
