/*
 * Drives coroutines by hand to check when a shared asynchronous run starts, who joins it and what
 * each caller gets back. A task typically suspends inside a Completer, capture wraps each caller
 * so that its result or exception lands in an Outcome, and the test then completes or fails the
 * Completer. Outcomes of joined callers are read only after drain, because those callers resume
 * from the event loop. Completers and Outcomes are reached through plain pointers or references,
 * so they have to outlive the coroutines that use them.
 */
#include <gtest/gtest.h>

#include <coroutine>
#include <optional>
#include <stdexcept>
#include <vector>

#include <QCoreApplication>
#include <qcoro/qcorotask.h>

#include "base/join_run.h"
#include "base/lazy_behavior_subject.h"

using namespace zentrel;

namespace {

// A value the test hands to a waiting coroutine when it chooses.
template <typename T>
class Completer {
 public:
  // Holds a bare pointer to its Completer, which must therefore stay alive and at the same address
  // while a coroutine waits.
  struct Awaiter {
    Completer* c;
    // After completion a new waiter does not suspend at all and goes straight on to the stored
    // result.
    bool await_ready() const noexcept { return c->_done; }
    void await_suspend(std::coroutine_handle<> h) { c->_waiters.push_back(h); }
    // The error is checked first because the value is empty after fail. The value is returned as a
    // copy, so several waiters can each read it.
    T await_resume() {
      if (c->_error) std::rethrow_exception(c->_error);
      return *c->_value;
    }
  };
  Awaiter wait() { return Awaiter{this}; }
  void complete(T v) {
    // Stored before finish, which resumes the waiters inside this call; they read the value right
    // away.
    _value = std::move(v);
    finish();
  }
  void fail(std::exception_ptr e) {
    _error = e;
    finish();
  }
  bool hasWaiters() const { return !_waiters.empty(); }

 private:
  void finish() {
    _done = true;
    // The list is emptied before the first resume, so each handle is resumed once and a resumed
    // coroutine cannot disturb the loop through the member.
    for (auto h : std::exchange(_waiters, {})) h.resume();
  }
  bool _done = false;
  std::optional<T> _value;
  std::exception_ptr _error;
  std::vector<std::coroutine_handle<>> _waiters;
};

// Starts a task and records how it ended.
template <typename T>
struct Outcome {
  // Stays empty when the task threw; then error is set instead.
  std::optional<T> value;
  std::exception_ptr error;
  bool done = false;
};

// A QCoro task starts running when it is called, so capture has already reached the first real
// suspension, or the end, when it returns. Exceptions are stored rather than passed on, so tests
// can inspect them without awaiting the returned task. The Outcome must live until the coroutine
// ends.
template <typename T>
QCoro::Task<void> capture(QCoro::Task<T> task, Outcome<T>* out) {
  try {
    out->value = co_await std::move(task);
  } catch (...) {
    out->error = std::current_exception();
  }
  out->done = true;
}

// Joined callers are resumed from the event loop.
void drain() {
  // Handling one event may post another, so several passes are made. This does not wait for
  // anything that becomes ready later.
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
}

// The pointer must not be null, as rethrowing a null exception pointer is undefined. An exception
// not derived from std::exception leaves this function.
std::string errorText(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  }
}

}  // namespace

TEST(JoinRun, ConcurrentCallersShareOneRunAndListenersSeeStartAndEnd) {
  JoinRun<int> join;
  int notifications = 0;
  auto sub = join.addListener([&] { ++notifications; });
  Completer<int> c;
  int calls = 0;
  auto task = [&]() -> QCoro::Task<int> {
    // Counted before the suspension, so calls tells how many runs were started, finished or not.
    ++calls;
    co_return co_await c.wait();
  };
  Outcome<int> a, b;
  auto ta = capture(join.joinRun(task), &a);
  // No drain is needed here: the first call has run up to the wait on c, so the running state and
  // the start notification are already visible.
  EXPECT_TRUE(join.isRunning());
  EXPECT_EQ(notifications, 1);
  auto tb = capture(join.joinRun(task), &b);
  EXPECT_EQ(notifications, 1) << "a joined call notifies nobody";
  c.complete(42);
  drain();
  EXPECT_TRUE(a.done && b.done);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(*a.value, 42);
  EXPECT_EQ(*b.value, 42);
  // One notification for the start and one for the end, although two callers took part.
  EXPECT_EQ(notifications, 2);
  EXPECT_FALSE(join.isRunning());

  // Idle again: the next call runs the task anew.
  Outcome<int> d;
  Completer<int> c2;
  auto td = capture(join.joinRun([&]() -> QCoro::Task<int> { ++calls; co_return co_await c2.wait(); }), &d);
  c2.complete(7);
  drain();
  EXPECT_EQ(*d.value, 7);
  EXPECT_EQ(calls, 2);
}

// One stored exception has to reach both the caller that started the run and the one that joined
// it, and a failed run must leave the object idle just as a successful one does.
TEST(JoinRun, FailureReachesEveryJoinedCaller) {
  JoinRun<int> join;
  Completer<int> c;
  auto task = [&]() -> QCoro::Task<int> { co_return co_await c.wait(); };
  Outcome<int> a, b;
  auto ta = capture(join.joinRun(task), &a);
  auto tb = capture(join.joinRun(task), &b);
  c.fail(std::make_exception_ptr(std::runtime_error("boom")));
  drain();
  ASSERT_TRUE(a.error && b.error);
  EXPECT_EQ(errorText(a.error), "boom");
  EXPECT_EQ(errorText(b.error), "boom");
  EXPECT_FALSE(join.isRunning());
}

TEST(JoinRun, TaskFailingAtOnceNotifiesOnlyTheEnd) {
  JoinRun<int> join;
  int notifications = 0;
  auto sub = join.addListener([&] { ++notifications; });
  Outcome<int> a;
  // The lambda contains no co_await or co_return, so it is a plain function and throws before any
  // task exists. The exception must still arrive through the task joinRun returns, and without a
  // drain. No start is announced, which leaves a count of 1.
  auto ta = capture(join.joinRun([]() -> QCoro::Task<int> { throw std::runtime_error("at once"); }), &a);
  ASSERT_TRUE(a.error);
  EXPECT_EQ(errorText(a.error), "at once");
  EXPECT_EQ(notifications, 1);
  EXPECT_FALSE(join.isRunning());
}

// --- LazyBehaviorSubject -----------------------------------------------------

TEST(LazyBehaviorSubject, TwoLoadsShareOneLoaderCallAndListenersSeeOneValue) {
  Completer<int> c;
  int calls = 0;
  LazyBehaviorSubject<int> subject([&]() -> QCoro::Task<int> {
    ++calls;
    co_return co_await c.wait();
  });
  std::vector<int> seen;
  auto sub = subject.stream().listen([&](const int& v) { seen.push_back(v); });
  Outcome<int> a, b;
  auto ta = capture(subject.load(), &a);
  auto tb = capture(subject.load(), &b);
  c.complete(5);
  drain();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(*a.value, 5);
  EXPECT_EQ(*b.value, 5);
  // Two loads wait for the value, but it is published once because the loader ran once.
  EXPECT_EQ(seen, std::vector<int>{5});
  EXPECT_FALSE(subject.isDirty());

  // Clean: load answers from the stream without calling the loader.
  Outcome<int> d;
  // Finishes inside the call, so the outcome can be read without a drain.
  auto td = capture(subject.load(), &d);
  EXPECT_EQ(*d.value, 5);
  EXPECT_EQ(calls, 1);
}

TEST(LazyBehaviorSubject, FailingLoaderGivesBothWaitersTheErrorAndPublishesIt) {
  Completer<int> c;
  int calls = 0;
  LazyBehaviorSubject<int> subject([&]() -> QCoro::Task<int> {
    ++calls;
    co_return co_await c.wait();
  });
  int errors = 0;
  auto sub = subject.stream().listen([](const int&) {}, [&](std::exception_ptr) { ++errors; });
  Outcome<int> a, b;
  auto ta = capture(subject.load(), &a);
  auto tb = capture(subject.load(), &b);
  c.fail(std::make_exception_ptr(std::runtime_error("offline")));
  drain();
  EXPECT_EQ(errorText(a.error), "offline");
  EXPECT_EQ(errorText(b.error), "offline");
  // Counts publications to the stream, not waiters: two failed loads give one error event.
  EXPECT_EQ(errors, 1);
  // Clean after the failure and no value ever loaded: the no-value error.
  Outcome<int> d;
  // A failure also clears the dirty state, so load does not retry and calls stays at 1. The caller
  // gets NoValueError, not a repeat of "offline".
  auto td = capture(subject.load(), &d);
  ASSERT_TRUE(d.error);
  EXPECT_THROW(std::rethrow_exception(d.error), NoValueError);
  EXPECT_EQ(calls, 1);
}

TEST(LazyBehaviorSubject, ReloadDuringALoadRunsTheLoaderAgainAfterIt) {
  // Held by pointer so that each Completer keeps its address when the vector grows; a suspended
  // run still points to it.
  std::vector<std::unique_ptr<Completer<int>>> runs;
  LazyBehaviorSubject<int> subject([&]() -> QCoro::Task<int> {
    runs.push_back(std::make_unique<Completer<int>>());
    co_return co_await runs.back()->wait();
  });
  Outcome<int> first, reloaded, reloaded2, joined;
  auto t1 = capture(subject.load(), &first);
  ASSERT_EQ(runs.size(), 1u);
  // Run 0 is under way, so both reloads wait for a run that starts after it. The plain load gets 1
  // from run 0, and the reloads get 2 from run 1.
  auto t2 = capture(subject.reload(), &reloaded);
  auto t3 = capture(subject.reload(), &reloaded2);
  runs[0]->complete(1);
  drain();
  EXPECT_EQ(*first.value, 1);
  EXPECT_FALSE(reloaded.done) << "the reload must not get data fetched before it asked";
  ASSERT_EQ(runs.size(), 2u) << "both reloads share one extra run";
  auto t4 = capture(subject.load(), &joined);  // joins the second run
  runs[1]->complete(2);
  drain();
  EXPECT_EQ(*reloaded.value, 2);
  EXPECT_EQ(*reloaded2.value, 2);
  EXPECT_EQ(*joined.value, 2);
  EXPECT_EQ(runs.size(), 2u);
  EXPECT_FALSE(subject.isDirty());
}

// The reload was requested during run 0 and must not inherit its error "x". Run 1 starts despite
// the failure and gives the reload 9.
TEST(LazyBehaviorSubject, ReloadAfterAFailedRunStillLoads) {
  std::vector<std::unique_ptr<Completer<int>>> runs;
  LazyBehaviorSubject<int> subject([&]() -> QCoro::Task<int> {
    runs.push_back(std::make_unique<Completer<int>>());
    co_return co_await runs.back()->wait();
  });
  Outcome<int> first, reloaded;
  auto t1 = capture(subject.load(), &first);
  auto t2 = capture(subject.reload(), &reloaded);
  runs[0]->fail(std::make_exception_ptr(std::runtime_error("x")));
  drain();
  EXPECT_TRUE(first.done);
  ASSERT_TRUE(first.error);
  ASSERT_EQ(runs.size(), 2u);
  runs[1]->complete(9);
  drain();
  EXPECT_EQ(*reloaded.value, 9);
}

TEST(ReloadableValueStream, NewListenerGetsLatestValueAtOnce) {
  int calls = 0;
  // The loader never suspends and returns its own call number, so the values 1 and 2 show which
  // run produced them.
  LazyBehaviorSubject<int> subject([&]() -> QCoro::Task<int> { co_return ++calls; });
  auto view = subject.streamReloadable();  // starts a load: the loader answers at once
  EXPECT_EQ(calls, 1);
  std::vector<int> seen;
  auto sub = view.listen([&](const int& v) { seen.push_back(v); });
  EXPECT_EQ(seen, std::vector<int>{1});
  EXPECT_EQ(view.value(), 1);
  Outcome<int> r;
  auto tr = capture(view.reload(), &r);
  drain();
  EXPECT_EQ(*r.value, 2);
  // The listener got 1 on subscribing and 2 from the reload, with no repeat of the first value.
  EXPECT_EQ(seen, (std::vector<int>{1, 2}));
  // A second view over the same subject: clean, so no load is started.
  auto view2 = subject.streamReloadable();
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(view2.valueOrNull(), 2);
}

TEST(ReloadableValueStream, FreshViewHasNoValue) {
  Completer<int> c;
  LazyBehaviorSubject<int> subject([&]() -> QCoro::Task<int> { co_return co_await c.wait(); });
  auto view = subject.streamReloadable();
  // The load is still suspended in c, so value throws while valueOrNull reports the same state as
  // an empty optional. Once c completes, the same view gives 3.
  EXPECT_THROW(view.value(), NoValueError);
  EXPECT_FALSE(view.valueOrNull().has_value());
  c.complete(3);
  drain();
  EXPECT_EQ(view.value(), 3);
}
