#pragma once

// Detached coroutines and the process-wide sink for errors nobody awaited.

#include <exception>
#include <functional>

#include <qcoro/qcorotask.h>

namespace zentrel {

using UnhandledErrorHandler = std::function<void(std::exception_ptr)>;

// Installs the handler that receives every error but a cancellation escaping
// detached work and event handlers. Without one, it is logged under "async".
void setUnhandledErrorHandler(UnhandledErrorHandler handler);
void reportUnhandledError(std::exception_ptr error);

namespace detail {
template <typename T>
QCoro::Task<void> guardDetached(QCoro::Task<T> task) {
  try {
    co_await std::move(task);
  } catch (...) {
    reportUnhandledError(std::current_exception());
  }
}
}  // namespace detail

// Starts (or continues) a task nobody awaits; an exception it ends with goes
// to the unhandled-error sink instead of crossing the event loop.
template <typename T>
void fireAndForget(QCoro::Task<T>&& task) {
  detail::guardDetached<T>(std::move(task));
}

// Same for a callable producing the task, so that an exception thrown before
// its first suspension is caught too.
template <typename F>
void fireAndForgetCall(F&& fn) {
  try {
    fireAndForget(fn());
  } catch (...) {
    reportUnhandledError(std::current_exception());
  }
}

}  // namespace zentrel
