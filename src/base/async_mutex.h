#pragma once

// A FIFO, non-reentrant lock for coroutines on one event loop. Waiters are
// resumed in the order they asked, from the event loop (never inside the
// unlocking call). The holder releases it by dropping its Guard, also when it
// leaves by an exception.

#include <coroutine>
#include <deque>
#include <memory>
#include <type_traits>

#include <qcoro/qcorotask.h>

namespace zentrel {

class AsyncMutex {
  struct State {
    bool locked = false;
    std::deque<std::coroutine_handle<>> waiters;
  };

 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(std::shared_ptr<State> s) : _state(std::move(s)) {}
    Guard(Guard&& o) noexcept : _state(std::move(o._state)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        unlock();
        _state = std::move(o._state);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }
    void unlock();
    bool ownsLock() const { return static_cast<bool>(_state); }

   private:
    std::shared_ptr<State> _state;
  };

  struct LockAwaiter {
    std::shared_ptr<State> state;
    bool await_ready() noexcept {
      if (!state->locked) {
        state->locked = true;
        return true;
      }
      return false;
    }
    void await_suspend(std::coroutine_handle<> h) { state->waiters.push_back(h); }
    // A resumed waiter already owns the lock: the unlocking side hands it over.
    Guard await_resume() noexcept { return Guard(state); }
  };

  AsyncMutex() : _state(std::make_shared<State>()) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // co_await mutex.lock() gives a Guard that holds the lock.
  LockAwaiter lock() { return LockAwaiter{_state}; }
  // Whether somebody holds the lock right now.
  bool isLocked() const { return _state->locked; }
  // Number of coroutines waiting for the lock.
  std::size_t waiting() const { return _state->waiters.size(); }

  // Runs fn (a callable returning QCoro::Task<T>) while holding the lock.
  template <typename F>
  auto synchronized(F fn) -> std::invoke_result_t<F> {
    auto guard = co_await lock();
    co_return co_await fn();
  }

 private:
  std::shared_ptr<State> _state;
};

}  // namespace zentrel
