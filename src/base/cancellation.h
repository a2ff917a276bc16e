#pragma once

// Cancelling long work: the user interface cancels, the work notices.
//
// A Cancellation lives on the user-interface thread. cancel() sets its flag
// and emits cancelled() there (network requests abort on it); workers on other
// threads read the flag through flag(), which they may keep past the
// Cancellation's own life. Cancelled work ends with OperationCancelledException,
// which screens take as "back to where the user was", never as an error to show.

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>

#include <QObject>

#include <qcoro/qcorotask.h>

namespace zentrel {

class OperationCancelledException : public std::runtime_error {
 public:
  OperationCancelledException() : std::runtime_error("The operation was cancelled.") {}
};

// Whether the error is (or wraps nothing but) a cancellation.
bool isCancellation(const std::exception_ptr& error);

// What work on another thread holds: non-zero once cancelled.
using CancelFlag = std::shared_ptr<const std::atomic<int32_t>>;

inline bool isSet(const CancelFlag& flag) { return flag && flag->load(std::memory_order_relaxed) != 0; }

class Cancellation : public QObject {
  Q_OBJECT
 public:
  using Flag = std::atomic<int32_t>;

  Cancellation();

  // Sets the flag (once) and emits cancelled().
  void cancel();
  bool isCancelled() const { return _flag->load(std::memory_order_relaxed) != 0; }
  // Throws OperationCancelledException once cancelled.
  void throwIfCancelled() const;
  // The flag, for work on other threads (non-zero once cancelled).
  CancelFlag flag() const { return _flag; }

 signals:
  void cancelled();

 private:
  std::shared_ptr<Flag> _flag;
};

using CancellationPtr = std::shared_ptr<Cancellation>;

inline bool isCancelled(const CancellationPtr& cancellation) {
  return cancellation && cancellation->isCancelled();
}
inline void throwIfCancelled(const CancellationPtr& cancellation) {
  if (cancellation) cancellation->throwIfCancelled();
}
inline CancelFlag flagOf(const CancellationPtr& cancellation) {
  return cancellation ? cancellation->flag() : nullptr;
}

namespace detail {

// Completes once when the task ends or the cancellation fires, whichever
// comes first.
class CancellableWait : public QObject {
  Q_OBJECT
 public:
  bool done = false;
  std::exception_ptr error;
  void finish();
 signals:
  void finished();
};

QCoro::Task<void> awaitWait(std::shared_ptr<CancellableWait> wait, CancellationPtr cancellation);

}  // namespace detail

// Awaits the task unless the cancellation fires first: then the task is left to
// end on its own (its result or error is dropped) and this throws
// OperationCancelledException at once. For waits that cannot be interrupted
// themselves.
template <typename T>
QCoro::Task<T> unlessCancelled(QCoro::Task<T> task, CancellationPtr cancellation) {
  if (!cancellation) {
    T value = co_await std::move(task);
    co_return value;
  }
  cancellation->throwIfCancelled();
  auto wait = std::make_shared<detail::CancellableWait>();
  auto result = std::make_shared<std::optional<T>>();
  [](QCoro::Task<T> t, std::shared_ptr<detail::CancellableWait> w,
     std::shared_ptr<std::optional<T>> r) -> QCoro::Task<void> {
    try {
      r->emplace(co_await std::move(t));
    } catch (...) {
      w->error = std::current_exception();
    }
    w->finish();
  }(std::move(task), wait, result);
  co_await detail::awaitWait(wait, cancellation);
  if (!wait->done) throw OperationCancelledException();
  if (wait->error) std::rethrow_exception(wait->error);
  T value = std::move(**result);
  co_return value;
}

}  // namespace zentrel
