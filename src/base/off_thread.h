#pragma once

// Work off the thread of the event loop, awaited by a coroutine.
//
// Two lanes, because they fail differently:
//
//  - runOnWorker: work for the processor (key derivation, decryption,
//    inflating, parsing, building a model, digests). It runs on a pool of our
//    own, one thread per core the process may run on. The threads live as
//    long as the process: the allocator keeps one arena per thread that
//    allocates, and work that moves from one short-lived thread to the next
//    spreads the heap over ever more arenas. Long work looks at the
//    cancellation flag itself (a few milliseconds apart) and ends with
//    OperationCancelledException; the awaiting coroutine resumes when the work
//    has ended, so nothing of a cancelled open is left running after it.
//
//  - runBlocking: a call into the file system (stat, open, read, write,
//    rename, fsync), which may block without end on a mount whose server
//    stopped answering. Each such call gets a thread that nothing else
//    waits for: idle ones are reused, and when all are taken a new one is
//    started. A cancelled or timed-out wait resumes the coroutine at once with
//    OperationCancelledException or OffThreadDeadlineException; the stuck
//    thread is left to end on its own and what it returns is dropped. The
//    work therefore owns everything it touches (capture by value, never views
//    of the caller's data).
//
// On both lanes, the coroutine resumes on the thread it awaited from (through
// its event loop; that thread needs one), an exception the work ends with is
// rethrown there, and none ever reaches the event loop or the worker thread's
// own stack. Work queued after its flag is set does not start.

#include <chrono>
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include <qcoro/qcorotask.h>

#include "base/cancellation.h"

class QObject;

namespace zentrel {

// A blocking call that did not end within its deadline.
class OffThreadDeadlineException : public std::runtime_error {
 public:
  OffThreadDeadlineException() : std::runtime_error("The operation did not end in time.") {}
};

// How long a wait for a blocking call lasts: until `cancellation` fires or
// `cancel` is set (a flag is looked at every few tens of milliseconds), or
// `deadline` passes, whichever comes first. All optional.
struct BlockingWait {
  CancellationPtr cancellation;
  CancelFlag cancel;
  std::optional<std::chrono::milliseconds> deadline;
};

// How many threads the processor lane runs at once (at least 2, so that a
// derivation on one core does not hold up the next open on a one-core
// machine).
int offThreadWorkerCount();

namespace detail {

enum class OffThreadLane { worker, blocking };

class OffThreadResumer;

// What the two sides of one call share: the worker stores the outcome and
// calls complete(); the awaiting side arms before the work is handed over and
// resumes once, on the first of completion, cancellation or deadline.
class OffThreadCall : public std::enable_shared_from_this<OffThreadCall> {
 public:
  enum class End { none, finished, cancelled, timedOut };

  virtual ~OffThreadCall();
  // Worker side: the outcome is stored; resumes the waiter (through its
  // thread's event loop).
  void complete();
  // Awaiting side.
  void arm(std::coroutine_handle<> waiter, const BlockingWait& wait);
  void disarm();
  End end() const { return _end; }

 private:
  friend class OffThreadResumer;
  struct Shared;
  std::shared_ptr<Shared> _shared;
  End _end = End::none;
  QObject* _resumer = nullptr;

 protected:
  OffThreadCall();
};

// Hands the job to a thread of the lane.
void submitOffThread(OffThreadLane lane, std::function<void()> job);

template <typename R>
class OffThreadResult : public OffThreadCall {
 public:
  std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> value;
  std::exception_ptr error;
};

// One wait: armed before the job is handed over. A coroutine destroyed while
// it waits is never resumed (the destructor disarms).
struct OffThreadWaitGuard {
  OffThreadCall* call;
  OffThreadLane lane;
  std::function<void()> job;
  const BlockingWait* wait;

  OffThreadWaitGuard(OffThreadCall* c, OffThreadLane l, std::function<void()> j, const BlockingWait* w)
      : call(c), lane(l), job(std::move(j)), wait(w) {}
  OffThreadWaitGuard(const OffThreadWaitGuard&) = delete;
  OffThreadWaitGuard& operator=(const OffThreadWaitGuard&) = delete;
  ~OffThreadWaitGuard() { call->disarm(); }

  struct Awaiter {
    OffThreadWaitGuard* guard;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> waiter) {
      guard->call->arm(waiter, *guard->wait);
      submitOffThread(guard->lane, std::exchange(guard->job, {}));
    }
    void await_resume() const noexcept {}
  };
  Awaiter operator co_await() { return Awaiter{this}; }
};

template <typename R, typename F>
QCoro::Task<R> runOffThread(OffThreadLane lane, F work, BlockingWait wait) {
  if (isSet(wait.cancel) || isCancelled(wait.cancellation)) throw OperationCancelledException();
  auto call = std::make_shared<OffThreadResult<R>>();
  const CancelFlag flag = wait.cancel ? wait.cancel : flagOf(wait.cancellation);
  // The job holds the call too: the result of a call nobody waits for any
  // more goes with the job.
  std::function<void()> job = [work = std::make_shared<F>(std::move(work)), call, flag]() mutable {
    try {
      if (isSet(flag)) throw OperationCancelledException();
      if constexpr (std::is_void_v<R>) {
        (*work)();
        call->value.emplace(true);
      } else {
        call->value.emplace((*work)());
      }
    } catch (...) {
      call->error = std::current_exception();
    }
    // The result of work cancelled meanwhile goes here too, not on the
    // awaiting thread (a database's model takes a while to free).
    if (isSet(flag)) {
      call->value.reset();
      if (!call->error) call->error = std::make_exception_ptr(OperationCancelledException());
    }
    // The callable and what it captured go here, on the worker.
    work.reset();
    call->complete();
  };
  // The processor lane's waiter resumes when the work has ended, cancelled
  // or not: its wait watches neither the flag nor a clock (the work looks at
  // the flag itself).
  if (lane == OffThreadLane::worker) wait = BlockingWait{};
  {
    OffThreadWaitGuard guard(call.get(), lane, std::move(job), &wait);
    co_await guard.operator co_await();
  }
  switch (call->end()) {
    case OffThreadCall::End::cancelled:
      throw OperationCancelledException();
    case OffThreadCall::End::timedOut:
      throw OffThreadDeadlineException();
    default:
      break;
  }
  if (call->error) std::rethrow_exception(call->error);
  if (isSet(flag)) {
    // Cancelled after the work ended: its result goes on the lane's thread.
    submitOffThread(lane, [call]() { call->value.reset(); });
    throw OperationCancelledException();
  }
  if constexpr (std::is_void_v<R>) {
    co_return;
  } else {
    R result = std::move(*call->value);
    co_return result;
  }
}

}  // namespace detail

// Runs `work` (a callable taking no arguments) on the processor lane and
// gives its result. `cancel`, when set before the work starts, keeps it from
// starting; set while it runs, the work is expected to notice it and end
// (with OperationCancelledException); a result of work whose flag was set
// meanwhile is dropped (on the worker) for OperationCancelledException. The
// coroutine resumes once the work has ended.
template <typename F>
QCoro::Task<std::invoke_result_t<F&>> runOnWorker(F work, CancelFlag cancel = nullptr) {
  return detail::runOffThread<std::invoke_result_t<F&>>(detail::OffThreadLane::worker, std::move(work),
                                                        BlockingWait{nullptr, std::move(cancel), std::nullopt});
}

// Runs `work`, a call that may block without end, on a thread of the blocking
// lane, and gives its result; the wait ends at once when `wait` says so (see
// BlockingWait), with OperationCancelledException or
// OffThreadDeadlineException, while the call is left to end by itself.
template <typename F>
QCoro::Task<std::invoke_result_t<F&>> runBlocking(F work, BlockingWait wait = {}) {
  return detail::runOffThread<std::invoke_result_t<F&>>(detail::OffThreadLane::blocking, std::move(work),
                                                        std::move(wait));
}

}  // namespace zentrel
