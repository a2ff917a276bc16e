/*
 * Tests the coroutine helpers on a running Qt event loop: AsyncMutex hands its lock on in arrival
 * order and frees it when the holder throws, and fireAndForget passes escaped errors to the
 * installed handler. Short timers force the coroutines to suspend, and QCoro::waitFor spins the
 * loop until they finish.
 */
#include <gtest/gtest.h>

#include <QTimer>
#include <qcoro/qcorotimer.h>

#include "base/async.h"
#include "base/async_mutex.h"
#include "base/cancellation.h"

using namespace zentrel;

namespace {
QCoro::Task<void> sleepMs(int ms) {
  QTimer t;
  t.setSingleShot(true);
  t.start(ms);
  co_await t;
}
}  // namespace

TEST(AsyncMutex, WaitersRunOneAfterAnotherInArrivalOrder) {
  AsyncMutex mutex;
  std::vector<int> order;
  // Records id on entry and -id just before the guard is released, so two workers inside at once
  // would break up a pair such as 1, -1.
  auto worker = [&](int id, int ms) -> QCoro::Task<void> {
    auto guard = co_await mutex.lock();
    order.push_back(id);
    co_await sleepMs(ms);
    order.push_back(-id);
  };
  auto all = [&]() -> QCoro::Task<void> {
    // A QCoro task runs at once up to its first suspension: the first worker takes the lock and
    // sleeps, the other two queue. That is why the mutex is already locked with two waiting before
    // anything is awaited here. The holder sleeps longest, so order by duration would differ from
    // order by arrival.
    auto a = worker(1, 20);
    auto b = worker(2, 1);
    auto c = worker(3, 1);
    EXPECT_TRUE(mutex.isLocked());
    EXPECT_EQ(mutex.waiting(), 2u);
    co_await a;
    co_await b;
    co_await c;
  };
  QCoro::waitFor(all());
  EXPECT_EQ(order, (std::vector<int>{1, -1, 2, -2, 3, -3}));
  EXPECT_FALSE(mutex.isLocked());
}

TEST(AsyncMutex, ReleasedWhenTheHolderFails) {
  AsyncMutex mutex;
  auto failing = [&]() -> QCoro::Task<int> {
    co_return co_await mutex.synchronized([&]() -> QCoro::Task<int> {
      co_await sleepMs(1);
      throw std::runtime_error("failed");
    });
  };
  auto run = [&]() -> QCoro::Task<bool> {
    try {
      co_await failing();
    } catch (const std::runtime_error&) {
    }
    co_return mutex.isLocked();
  };
  EXPECT_FALSE(QCoro::waitFor(run()));
  // Taking the lock again shows that it is usable after the failure, not merely reported as free.
  auto again = [&]() -> QCoro::Task<int> {
    co_return co_await mutex.synchronized([]() -> QCoro::Task<int> { co_return 7; });
  };
  EXPECT_EQ(QCoro::waitFor(again()), 7);
}

TEST(FireAndForget, EscapedErrorReachesTheSink) {
  std::exception_ptr seen;
  setUnhandledErrorHandler([&](std::exception_ptr e) { seen = e; });
  bool done = false;
  // The lambda must outlive the coroutine: its captures live in the lambda object.
  auto late = [&]() -> QCoro::Task<void> {
    co_await sleepMs(1);
    done = true;
    throw std::runtime_error("late");
  };
  fireAndForget(late());
  // Nothing awaits the detached task, so this keeps the event loop running well past its 1 ms
  // timer.
  QCoro::waitFor(sleepMs(20));
  // The handler refers to the local `seen`, so it must be removed before the test returns.
  setUnhandledErrorHandler(nullptr);
  EXPECT_TRUE(done);
  ASSERT_TRUE(seen);
  EXPECT_THROW(std::rethrow_exception(seen), std::runtime_error);
}

// Work that was cancelled (by the user, or by the end of the application)
// ended on purpose: the sink sees only real errors.
TEST(FireAndForget, ACancelledTaskIsNoError) {
  std::vector<std::exception_ptr> seen;
  setUnhandledErrorHandler([&](std::exception_ptr e) { seen.push_back(e); });
  auto cancelled = []() -> QCoro::Task<void> {
    co_await sleepMs(1);
    throw OperationCancelledException();
  };
  auto failed = []() -> QCoro::Task<void> {
    co_await sleepMs(2);
    throw std::runtime_error("late");
  };
  fireAndForget(cancelled());
  fireAndForget(failed());
  // Throws before any suspension, unlike the two tasks above, which fail later from the event
  // loop.
  fireAndForgetCall([]() -> QCoro::Task<void> { throw OperationCancelledException(); });
  QCoro::waitFor(sleepMs(20));
  setUnhandledErrorHandler(nullptr);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_THROW(std::rethrow_exception(seen.front()), std::runtime_error);
}
