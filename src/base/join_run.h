#pragma once

// Single-flight join: runs an asynchronous task at most once at a time. A
// caller that asks while a run is in progress gets that run's value or error
// instead of starting a second run. Listeners are told when a run starts and
// when it ends.
//
// Joined callers are resumed from the event loop after the run has ended
// (inline when there is no application object).

#include <coroutine>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <QCoreApplication>
#include <QMetaObject>
#include <qcoro/qcorotask.h>

#include "base/value_stream.h"

namespace zentrel {

template <typename T>
class JoinRun {
  struct Run {
    bool done = false;
    std::optional<T> value;
    std::exception_ptr error;
    std::vector<std::coroutine_handle<>> waiters;
  };

  struct State {
    std::shared_ptr<Run> current;
    std::map<unsigned long, std::function<void()>> listeners;
    unsigned long nextId = 0;

    void notify() {
      auto copy = listeners;  // listeners may unsubscribe while called
      for (auto& [id, l] : copy) {
        if (listeners.count(id) && l) l();
      }
    }
  };

  // Holds a plain pointer: the waiting frame keeps the run alive.
  struct RunAwaiter {
    Run* run;
    bool await_ready() const noexcept { return run->done; }
    void await_suspend(std::coroutine_handle<> h) { run->waiters.push_back(h); }
    T await_resume() const {
      if (run->error) std::rethrow_exception(run->error);
      return *run->value;
    }
  };

 public:
  using TaskFn = std::function<QCoro::Task<T>()>;

  JoinRun() : _s(std::make_shared<State>()) {}
  JoinRun(const JoinRun&) = delete;
  JoinRun& operator=(const JoinRun&) = delete;

  // Whether a run is in progress.
  bool isRunning() const { return static_cast<bool>(_s->current); }

  // Called with no arguments when a run starts and when it ends.
  [[nodiscard]] Subscription addListener(std::function<void()> listener) {
    const auto id = _s->nextId++;
    _s->listeners.emplace(id, std::move(listener));
    std::weak_ptr<State> weak = _s;
    return Subscription([weak, id]() {
      if (auto s = weak.lock()) s->listeners.erase(id);
    });
  }

  QCoro::Task<T> joinRun(TaskFn task) { return run(_s, std::move(task)); }

 private:
  static QCoro::Task<T> run(std::shared_ptr<State> s, TaskFn task) {
    if (s->current) {
      const std::shared_ptr<Run> current = s->current;
      RunAwaiter awaiter{current.get()};
      T joined = co_await awaiter;
      co_return joined;
    }
    const auto r = std::make_shared<Run>();
    std::optional<QCoro::Task<T>> running;
    try {
      running.emplace(task());
    } catch (...) {
      // Failed before it ran: no start notification, only the end one.
      s->notify();
      throw;
    }
    s->current = r;
    s->notify();
    try {
      T value = co_await std::move(*running);
      r->value.emplace(std::move(value));
    } catch (...) {
      r->error = std::current_exception();
    }
    r->done = true;
    if (s->current == r) s->current.reset();
    s->notify();
    QCoreApplication* const app = QCoreApplication::instance();
    for (auto h : std::exchange(r->waiters, {})) {
      if (app) {
        QMetaObject::invokeMethod(app, [h]() { h.resume(); }, Qt::QueuedConnection);
      } else {
        h.resume();
      }
    }
    if (r->error) std::rethrow_exception(r->error);
    T result = *r->value;
    co_return result;
  }

  std::shared_ptr<State> _s;
};

}  // namespace zentrel
