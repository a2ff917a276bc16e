#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <QTimer>

#include "base/off_thread.h"
#include "task_wait.h"

using namespace zentrel;
using namespace std::chrono_literals;

namespace {

// A gate that blocks the calls passing through it until opened: a stand-in
// for a file system that stopped answering.
class Gate {
 public:
  void pass() {
    std::unique_lock lock(_mutex);
    ++_waiting;
    _changed.notify_all();
    _changed.wait(lock, [this]() { return _open; });
    --_waiting;
    _changed.notify_all();
  }
  bool waitForWaiting(int n) {
    std::unique_lock lock(_mutex);
    return _changed.wait_for(lock, 20s, [&]() { return _waiting >= n; });
  }
  // Opens the gate and waits until every blocked call has passed it.
  void open() {
    std::unique_lock lock(_mutex);
    _open = true;
    _changed.notify_all();
    _changed.wait_for(lock, 20s, [this]() { return _waiting == 0; });
  }

 private:
  std::mutex _mutex;
  std::condition_variable _changed;
  bool _open = false;
  int _waiting = 0;
};

bool isGuiThread() { return QThread::currentThread() == QCoreApplication::instance()->thread(); }

TEST(OffThreadTest, WorkRunsOnAnotherThreadAndTheResultArrivesOnTheAwaitingOne) {
  for (const bool blocking : {false, true}) {
    std::atomic<bool> ranOnGui{true};
    auto work = [&ranOnGui]() {
      ranOnGui = isGuiThread();
      return std::make_unique<int>(42);  // move-only results pass through
    };
    bool resumedOnGui = false;
    auto run = [&]() -> QCoro::Task<int> {
      // Named: GCC may destroy a temporary of a co_await expression twice.
      QCoro::Task<std::unique_ptr<int>> task = blocking ? runBlocking(work) : runOnWorker(work);
      std::unique_ptr<int> value = co_await std::move(task);
      resumedOnGui = isGuiThread();
      co_return *value;
    };
    EXPECT_EQ(test::wait(run()), 42) << blocking;
    EXPECT_FALSE(ranOnGui.load()) << blocking;
    EXPECT_TRUE(resumedOnGui) << blocking;
  }
}

TEST(OffThreadTest, AnExceptionOfTheWorkIsRethrownInTheAwaitingCoroutine) {
  auto failing = []() -> int { throw std::invalid_argument("damaged"); };
  try {
    test::wait(runOnWorker(failing));
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "damaged");
  }
  EXPECT_THROW(test::wait(runBlocking([]() { throw std::out_of_range("gone"); })), std::out_of_range);
}

// Work that notices its flag may still take a while to end (a model to free,
// a file to close): the coroutine resumes only after that, however long it is.
TEST(OffThreadTest, CancelledWorkEndsBeforeTheCoroutineResumes) {
  Cancellation cancellation;
  Gate windingUp;
  std::atomic<bool> started{false};
  std::atomic<bool> ended{false};
  auto work = [&, flag = cancellation.flag()]() {
    started = true;
    struct Mark {
      std::atomic<bool>& ended;
      ~Mark() { ended = true; }
    } mark{ended};
    // Long work that looks at its flag every millisecond, and ends only
    // once its winding up is let through.
    for (int i = 0; i < 20000; ++i) {
      if (isSet(flag)) {
        windingUp.pass();
        throw OperationCancelledException();
      }
      std::this_thread::sleep_for(1ms);
    }
    return 1;
  };
  bool resumed = false;
  QTimer::singleShot(0, [&]() {
    test::waitUntil([&]() { return started.load(); });
    cancellation.cancel();
    ASSERT_TRUE(windingUp.waitForWaiting(1));
    // The winding up ends well after anything that looks at the flag on the
    // awaiting side would have resumed the coroutine.
    QTimer::singleShot(300, [&]() {
      EXPECT_FALSE(resumed) << "resumed while the work was still running";
      windingUp.open();
    });
  });
  QElapsedTimer stopwatch;
  stopwatch.start();
  bool endedWhenResumed = false;
  auto run = [&]() -> QCoro::Task<int> {
    try {
      QCoro::Task<int> task = runOnWorker(work, cancellation.flag());
      const int value = co_await std::move(task);
      co_return value;
    } catch (...) {
      resumed = true;
      endedWhenResumed = ended.load();
      throw;
    }
  };
  EXPECT_THROW(test::wait(run()), OperationCancelledException);
  EXPECT_TRUE(endedWhenResumed);
  EXPECT_LT(stopwatch.elapsed(), 10000);
  // (Resumed too early, the work still waits for its winding up.)
  EXPECT_TRUE(test::waitUntil([&]() { return ended.load(); }));
}

TEST(OffThreadTest, WorkCancelledBeforeItStartsNeverRuns) {
  const int workers = offThreadWorkerCount();
  Gate gate;
  auto cancellation = std::make_shared<Cancellation>();
  std::atomic<int> ran{0};
  // Every worker busy, then one more queued behind them, cancelled.
  std::vector<QCoro::Task<void>> busy;
  for (int i = 0; i < workers; ++i) busy.push_back(runOnWorker([&gate]() { gate.pass(); }));
  ASSERT_TRUE(gate.waitForWaiting(workers));
  auto queued = runOnWorker([&ran]() { ++ran; }, cancellation->flag());
  cancellation->cancel();
  gate.open();
  for (auto& task : busy) test::wait(std::move(task));
  EXPECT_THROW(test::wait(std::move(queued)), OperationCancelledException);
  EXPECT_EQ(ran.load(), 0);
  // Set before the call: refused at once.
  EXPECT_THROW(test::wait(runOnWorker([&ran]() { ++ran; }, cancellation->flag())), OperationCancelledException);
  EXPECT_EQ(ran.load(), 0);
}

TEST(OffThreadTest, BlockingCallsThatNeverReturnTakeNoThreadLaterWorkNeeds) {
  auto gate = std::make_shared<Gate>();
  const int stuck = offThreadWorkerCount() + 2;
  std::vector<std::shared_ptr<Cancellation>> cancellations;
  std::vector<QCoro::Task<int>> waits;
  for (int i = 0; i < stuck; ++i) {
    cancellations.push_back(std::make_shared<Cancellation>());
    waits.push_back(runBlocking(
        [gate]() {
          gate->pass();
          return 0;
        },
        BlockingWait{cancellations.back(), nullptr, std::nullopt}));
  }
  ASSERT_TRUE(gate->waitForWaiting(stuck));
  // Each cancelled wait resumes at once, the call still stuck.
  for (int i = 0; i < stuck; ++i) {
    QElapsedTimer stopwatch;
    stopwatch.start();
    QTimer::singleShot(0, cancellations[i].get(), &Cancellation::cancel);
    EXPECT_THROW(test::wait(std::move(waits[i])), OperationCancelledException);
    EXPECT_LT(stopwatch.elapsed(), 5000);
  }
  // Later work on both lanes runs meanwhile.
  EXPECT_EQ(test::wait(runOnWorker([]() { return 7; })), 7);
  EXPECT_EQ(test::wait(runBlocking([]() { return 8; })), 8);
  gate->open();
}

TEST(OffThreadTest, ABlockingCallPastItsDeadlineOrFlagEndsTheWaitAtOnce) {
  auto gate = std::make_shared<Gate>();
  {
    QElapsedTimer stopwatch;
    stopwatch.start();
    EXPECT_THROW(test::wait(runBlocking([gate]() { gate->pass(); }, BlockingWait{nullptr, nullptr, 100ms})),
                 OffThreadDeadlineException);
    EXPECT_GE(stopwatch.elapsed(), 90);
    EXPECT_LT(stopwatch.elapsed(), 5000);
  }
  {
    auto flag = std::make_shared<std::atomic<int32_t>>(0);
    QTimer::singleShot(50, [flag]() { flag->store(1); });
    EXPECT_THROW(test::wait(runBlocking([gate]() { gate->pass(); }, BlockingWait{nullptr, flag, std::nullopt})),
                 OperationCancelledException);
  }
  // A call that ends in time gives its result.
  EXPECT_EQ(test::wait(runBlocking([]() { return 3; }, BlockingWait{nullptr, nullptr, 10s})), 3);
  gate->open();
}

}  // namespace
