#include "base/off_thread.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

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

  void submit(std::function<void()> job) {
    std::unique_lock lock(_mutex);
    _queue.push_back(std::move(job));
    if (qsizetype(_queue.size()) <= _idle) {
      _wake.notify_one();
      return;
    }
    if (_maxThreads == 0 || _threads < _maxThreads) {
      ++_threads;
      lock.unlock();
      std::thread([this]() { serve(); }).detach();
      return;
    }
    // All threads busy: the job waits for the first one that is done.
  }

 private:
  void serve() {
    pthread_setname_np(pthread_self(), _name);
    std::unique_lock lock(_mutex);
    for (;;) {
      while (_queue.empty()) {
        ++_idle;
        if (_idleFor.count() == 0) {
          _wake.wait(lock);
        } else if (!_wake.wait_for(lock, _idleFor, [this]() { return !_queue.empty(); })) {
          --_idle;
          --_threads;
          return;
        }
        --_idle;
      }
      std::function<void()> job = std::move(_queue.front());
      _queue.pop_front();
      lock.unlock();
      job();
      // What the job captured goes before the lock is taken again.
      job = nullptr;
      lock.lock();
    }
  }

  const char* const _name;
  const int _maxThreads;
  const std::chrono::seconds _idleFor;
  std::mutex _mutex;
  std::condition_variable _wake;
  std::deque<std::function<void()>> _queue;
  int _threads = 0;
  qsizetype _idle = 0;
};

Lane& workerLane() {
  static Lane* lane = new Lane("zentrel-work", offThreadWorkerCount(), std::chrono::seconds(0));
  return *lane;
}

// A few idle threads for the next file-system calls; one that is stuck is no
// longer idle, and the next call gets a new thread.
Lane& blockingLane() {
  static Lane* lane = new Lane("zentrel-fs", 0, std::chrono::seconds(30));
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
