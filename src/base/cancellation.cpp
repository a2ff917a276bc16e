/*
 * Cancels work through a shared atomic flag plus a signal, and lets a coroutine wait for its
 * task's end or the cancellation.
 */
#include "base/cancellation.h"

#include <qcoro/qcorosignal.h>

namespace zentrel {

bool isCancellation(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const OperationCancelledException&) {
    return true;
  } catch (...) {
    return false;
  }
}

Cancellation::Cancellation() : _flag(std::make_shared<Flag>(0)) {}

void Cancellation::cancel() {
  // Just the first call emits, and slots already see the flag set.
  if (_flag->exchange(1) != 0) return;
  emit cancelled();
}

void Cancellation::throwIfCancelled() const {
  if (isCancelled()) throw OperationCancelledException();
}

namespace detail {

void CancellableWait::finish() {
  // Set before emitting: the resumed waiter reads it to tell a finished task from a cancellation.
  done = true;
  emit finished();
}

QCoro::Task<void> awaitWait(std::shared_ptr<CancellableWait> wait, CancellationPtr cancellation) {
  // A signal emitted before this point would be missed, leaving the wait suspended.
  if (wait->done || cancellation->isCancelled()) co_return;
  // Either signal ends the wait; both are emitted on this thread.
  QObject::connect(cancellation.get(), &Cancellation::cancelled, wait.get(), &CancellableWait::finished);
  co_await qCoro(wait.get(), &CancellableWait::finished);
  QObject::disconnect(cancellation.get(), &Cancellation::cancelled, wait.get(), &CancellableWait::finished);
}

}  // namespace detail

}  // namespace zentrel
