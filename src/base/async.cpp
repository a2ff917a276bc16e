#include "base/async.h"

#include <mutex>

#include "base/cancellation.h"
#include "base/logging.h"

namespace zentrel {

namespace {
std::mutex g_mutex;
UnhandledErrorHandler& handlerRef() {
  static UnhandledErrorHandler h;
  return h;
}
const Logger _logger("async");
}  // namespace

void setUnhandledErrorHandler(UnhandledErrorHandler handler) {
  std::lock_guard lock(g_mutex);
  handlerRef() = std::move(handler);
}

void reportUnhandledError(std::exception_ptr error) {
  // Cancelled work was ended on purpose, by the user or by the end of the
  // application: there is nothing to show.
  if (isCancellation(error)) {
    _logger.fine(QStringLiteral("Detached work was cancelled."));
    return;
  }
  UnhandledErrorHandler h;
  {
    std::lock_guard lock(g_mutex);
    h = handlerRef();
  }
  if (h) {
    h(error);
  } else {
    _logger.severe(QStringLiteral("Unhandled error."), error);
  }
}

}  // namespace zentrel
