#include "base/async_mutex.h"

#include <QCoreApplication>
#include <QTimer>

namespace zentrel {

void AsyncMutex::Guard::unlock() {
  if (!_state) return;
  auto state = std::move(_state);
  if (state->waiters.empty()) {
    state->locked = false;
    return;
  }
  // Hand the lock over to the first waiter; it stays locked meanwhile.
  auto next = state->waiters.front();
  state->waiters.pop_front();
  QTimer::singleShot(0, QCoreApplication::instance(), [next]() { next.resume(); });
}

}  // namespace zentrel
