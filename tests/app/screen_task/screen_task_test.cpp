/*
 * Tests the runner that carries out a screen's asynchronous tasks, together with the overlay that
 * covers the screen while it is busy. Tasks are held at gates the test opens by hand, so each
 * stage of a queue can be looked at while it lasts, and a shared log of start and end lines shows
 * what ran and in which order. Failures go to a recording hook, except in the parameterized test,
 * which leaves the default hook in place and checks the error dialog. The hook and the unhandled
 * error handler are process-wide, so a test that sets one has to clear it again.
 */
#include <coroutine>
#include <stdexcept>
#include <vector>

#include <QLabel>
#include <QTest>
#include <QVBoxLayout>
#include <gtest/gtest.h>

#include "../frame/frame_test_support.h"
#include "app/ui/widgets/progress_overlay.h"
#include "app/ui/widgets/screen_task.h"
#include "app/ui/dialogs/dialog_utils.h"
#include "base/async.h"
#include "task_wait.h"

namespace zentrel {
namespace {

using frame_test::NavigatorWindow;
using frame_test::processEvents;
using test::waitUntil;

// A point a task waits at until the test opens it. (Awaiters may be copied
// on their way into a coroutine, so the waiting handle lives in the gate.)
struct Gate {
  // Holds one waiter at most: a second task suspending at the same closed gate would overwrite the
  // first handle, which could then no longer be resumed.
  std::coroutine_handle<> waiter;
  bool open = false;
  struct Awaiter {
    Gate* gate;
    bool await_ready() const noexcept { return gate->open; }
    void await_suspend(std::coroutine_handle<> h) { gate->waiter = h; }
    void await_resume() const noexcept {}
  };
  Awaiter wait() { return Awaiter{this}; }
  // Resumes the task on the caller's stack, so its code up to the next suspension has run when
  // this returns. The gate stays open: a task that arrives later passes without suspending. The
  // handle is cleared before the resume, so a second release resumes nothing.
  void release() {
    open = true;
    if (auto h = std::exchange(waiter, nullptr)) h.resume();
  }
};

// The hook used by the tests that look at outcomes, not at dialogs.
struct RecordedFailure {
  // Null when the screen was gone by the time its task failed.
  QWidget* context;
  std::optional<QString> label;
  QString text;
};
struct RecordingHook {
  std::vector<RecordedFailure> failures;
  RecordingHook() {
    ScreenTaskRunner::setFailureHook([this](QWidget* c, std::optional<QString> l, std::exception_ptr e) {
      failures.push_back({c, l, ScreenTaskRunner::errorText(e)});
    });
  }
  // The hook's lambda holds this object's address, so it must not stay installed after the
  // recorder is gone. Tests declare the recorder before the screen, which makes it outlive the
  // screen.
  ~RecordingHook() { ScreenTaskRunner::setFailureHook(nullptr); }
};

// Builds a task that logs its start, waits at the gate, logs its end and then throws if asked to.
// The captures live in the lambda object, not in the coroutine frame, so whoever runs the task
// must keep the function object until the coroutine ends. The gate and log are held by pointer and
// must outlive it too.
ScreenTaskRunner::TaskFn waitingTask(Gate* gate, std::vector<QString>* log, QString name, bool fail = false) {
  return [=]() -> QCoro::Task<void> {
    log->push_back(name + QStringLiteral(" start"));
    co_await gate->wait();
    log->push_back(name + QStringLiteral(" end"));
    if (fail) throw std::runtime_error("disk on fire");
  };
}

struct Screen {
  QWidget page;
  ScreenTaskRunner* tasks;
  QWidget* content;
  ProgressOverlay* overlay;
  explicit Screen(ScreenTaskRunner::Mode mode = ScreenTaskRunner::Mode::queued) {
    tasks = new ScreenTaskRunner(&page, mode);
    content = new QWidget;
    overlay = new ProgressOverlay(tasks, content, &page);
    auto* l = new QVBoxLayout(&page);
    l->addWidget(overlay);
    page.resize(400, 300);
    page.show();
    // Lets the show and layout events through, so that geometry and visibility checks see a
    // laid-out page.
    processEvents();
  }
  QWidget* layer() const { return overlay->findChild<QWidget*>(QStringLiteral("progressOverlayLayer")); }
  QLabel* label() const { return overlay->findChild<QLabel*>(QStringLiteral("progressOverlayLabel")); }
};

TEST(ScreenTaskRunnerTest, QueuedTasksRunOneAtATimeInOrderUnderTheirLabels) {
  RecordingHook hook;
  Screen s;
  Gate a, b, c;
  std::vector<QString> log;
  std::vector<bool> busy;
  // Connected before the first start so that no change is missed. Three tasks back to back must
  // give one true and one false, with no flicker between them.
  QObject::connect(s.tasks, &ScreenTaskRunner::busyChanged, [&](bool v) { busy.push_back(v); });

  s.tasks->start(QStringLiteral("Opening file"), waitingTask(&a, &log, "a"));
  auto second = s.tasks->run(std::nullopt, waitingTask(&b, &log, "b"));
  s.tasks->start(QStringLiteral("Saving"), waitingTask(&c, &log, "c"));
  processEvents();
  EXPECT_EQ(log, (std::vector<QString>{"a start"}));
  // The running task is not counted: b and c wait while a runs.
  EXPECT_EQ(s.tasks->pendingCount(), 2);
  EXPECT_TRUE(s.overlay->isCovering());
  EXPECT_EQ(s.overlay->labelText(), QStringLiteral("Opening file"));
  EXPECT_TRUE(s.label()->isVisibleTo(s.overlay));
  EXPECT_EQ(s.layer()->geometry(), s.overlay->rect());

  // The running task may change its label; the card follows.
  s.tasks->setProgressLabel(QStringLiteral("Opening file (2/2)"));
  EXPECT_EQ(s.overlay->labelText(), QStringLiteral("Opening file (2/2)"));

  a.release();
  ASSERT_TRUE(waitUntil([&]() { return log.size() == 3; }));
  EXPECT_EQ(log, (std::vector<QString>{"a start", "a end", "b start"}));
  // The second task has no label: the card shows the indicator alone.
  EXPECT_TRUE(s.overlay->isCovering());
  // Asks about the label relative to the overlay, so the answer does not depend on whether the
  // window itself is on screen.
  EXPECT_FALSE(s.label()->isVisibleTo(s.overlay));
  EXPECT_EQ(s.tasks->progressLabel(), std::nullopt);

  b.release();
  EXPECT_TRUE(test::wait(std::move(second)));
  // Five lines are a start, a end, b start, b end and c start, so the third task is now running.
  ASSERT_TRUE(waitUntil([&]() { return log.size() == 5; }));
  EXPECT_EQ(s.overlay->labelText(), QStringLiteral("Saving"));
  c.release();
  ASSERT_TRUE(waitUntil([&]() { return !s.tasks->isBusy(); }));
  EXPECT_FALSE(s.overlay->isCovering());
  // The overlay stops covering at once, but its layer is given time to disappear.
  EXPECT_TRUE(waitUntil([&]() { return !s.layer()->isVisible(); }));
  EXPECT_EQ(busy, (std::vector<bool>{true, false}));
  EXPECT_TRUE(hook.failures.empty());
}

// Three queued tasks fail, succeed and fail. The third lambda contains no coroutine keyword, so it
// throws from the call itself before any task object exists; the runner must catch that as well as
// an exception that comes out of an awaited task.
TEST(ScreenTaskRunnerTest, FailureIsReportedWithItsLabelAndTheNextTaskStillRuns) {
  RecordingHook hook;
  Screen s;
  Gate a, b;
  std::vector<QString> log;
  auto first = s.tasks->run(QStringLiteral("opening file"), waitingTask(&a, &log, "a", /*fail=*/true));
  auto second = s.tasks->run(QStringLiteral("saving"), waitingTask(&b, &log, "b"));
  // A task that fails before its first suspension is handled the same way.
  auto third = s.tasks->run(std::nullopt, []() -> QCoro::Task<void> { throw std::logic_error("no disk"); });
  a.release();
  EXPECT_FALSE(test::wait(std::move(first)));
  ASSERT_EQ(hook.failures.size(), 1u);
  EXPECT_EQ(hook.failures[0].context, &s.page);
  EXPECT_EQ(hook.failures[0].label, QStringLiteral("opening file"));
  EXPECT_EQ(hook.failures[0].text, QStringLiteral("disk on fire"));
  ASSERT_TRUE(waitUntil([&]() { return log.size() == 3; }));
  b.release();
  EXPECT_TRUE(test::wait(std::move(second)));
  EXPECT_FALSE(test::wait(std::move(third)));
  // The successful second task added nothing, so the entry at index 1 belongs to the third.
  ASSERT_EQ(hook.failures.size(), 2u);
  EXPECT_EQ(hook.failures[1].label, std::nullopt);
  EXPECT_EQ(hook.failures[1].text, QStringLiteral("no disk"));
  EXPECT_FALSE(s.tasks->isBusy());
}

struct DialogCase {
  std::optional<QString> label;
  QString title;
};

class ScreenTaskDefaultHookTest : public ::testing::TestWithParam<DialogCase> {};

TEST_P(ScreenTaskDefaultHookTest, FailureShowsTheErrorDialog) {
  NavigatorWindow w;
  auto* page = w.navigator->currentRoute()->widget();
  auto* tasks = new ScreenTaskRunner(page);
  auto running = tasks->run(GetParam().label, []() -> QCoro::Task<void> {
    throw std::runtime_error("Unable to read /tmp/x.kdbx");
    // Never reached, but it makes the lambda a coroutine: the exception is then stored in the task
    // and comes out when it is awaited, not when the lambda is called.
    co_return;
  });
  EXPECT_FALSE(test::wait(std::move(running)));
  ASSERT_TRUE(waitUntil([&]() { return w.topDialog() != nullptr; }));
  EXPECT_EQ(w.navigator->currentRoute()->name(), QStringLiteral("/dialog/alert/error"));
  EXPECT_EQ(w.topDialog()->findChild<QLabel*>(QStringLiteral("title"))->text(), GetParam().title);
  EXPECT_EQ(w.topDialog()->findChild<QLabel*>(QStringLiteral("content"))->text(),
            QStringLiteral("Unable to read /tmp/x.kdbx"));
  QTest::keyClick(w.topDialog(), Qt::Key_Escape);
  // The shown state is asked of a static function, not of this window, so the test waits for it to
  // clear before the next case begins.
  ASSERT_TRUE(waitUntil([&]() { return !DialogUtils::isErrorDialogShown(); }));
}

// A label ends up in the title after "Error while"; without one the title falls back to "running
// task".
INSTANTIATE_TEST_SUITE_P(Labels, ScreenTaskDefaultHookTest,
                         ::testing::Values(DialogCase{QStringLiteral("opening file"),
                                                      QStringLiteral("Error while opening file")},
                                           DialogCase{std::nullopt, QStringLiteral("Error while running task")}));

TEST(ScreenTaskRunnerTest, WaitingTasksNeverStartOnceTheScreenIsGone) {
  RecordingHook hook;
  auto s = std::make_unique<Screen>();
  Gate a, b;
  std::vector<QString> log;
  auto first = s->tasks->run(QStringLiteral("one"), waitingTask(&a, &log, "a", /*fail=*/true));
  auto second = s->tasks->run(QStringLiteral("two"), waitingTask(&b, &log, "b"));
  // Destroys the page while the first task is suspended at its gate and the second is still
  // queued.
  s.reset();
  a.release();
  EXPECT_FALSE(test::wait(std::move(first)));
  // The wait ends with false although gate b is never opened: a queued task that is dropped must
  // still complete its result, or its caller would wait forever.
  EXPECT_FALSE(test::wait(std::move(second)));
  EXPECT_EQ(log, (std::vector<QString>{"a start", "a end"}));
  // The running one's failure is still reported, without a screen to show it on.
  ASSERT_EQ(hook.failures.size(), 1u);
  EXPECT_EQ(hook.failures[0].context, nullptr);
}

TEST(ScreenTaskRunnerTest, ExclusiveModeRefusesWhileBusyAndHandsErrorsToTheSink) {
  std::vector<QString> unhandled;
  setUnhandledErrorHandler([&](std::exception_ptr e) { unhandled.push_back(ScreenTaskRunner::errorText(e)); });
  RecordingHook hook;
  Screen s(ScreenTaskRunner::Mode::exclusive);
  Gate a;
  std::vector<QString> log;
  std::vector<bool> busy;
  QObject::connect(s.tasks, &ScreenTaskRunner::busyChanged, [&](bool v) { busy.push_back(v); });

  EXPECT_TRUE(s.tasks->tryStart(waitingTask(&a, &log, "a", /*fail=*/true)));
  EXPECT_TRUE(s.tasks->isBusy());
  // Shares gate a, but the log checked below has no "refused start", so the task body was never
  // entered. The pending count of 0 shows it was not put in a queue either.
  EXPECT_FALSE(s.tasks->tryStart(waitingTask(&a, &log, "refused")));
  EXPECT_EQ(s.tasks->pendingCount(), 0);
  a.release();
  ASSERT_TRUE(waitUntil([&]() { return !s.tasks->isBusy(); }));
  EXPECT_EQ(log, (std::vector<QString>{"a start", "a end"}));
  EXPECT_EQ(unhandled, (std::vector<QString>{"disk on fire"}));
  EXPECT_TRUE(hook.failures.empty());  // no dialog of its own
  EXPECT_EQ(busy, (std::vector<bool>{true, false}));

  // Free again: the next action is offered and runs.
  bool ran = false;
  // This task never suspends, so it is finished before tryStart returns; that is why the two
  // checks after it need no waiting.
  EXPECT_TRUE(s.tasks->tryStart([&]() -> QCoro::Task<void> {
    ran = true;
    co_return;
  }));
  EXPECT_TRUE(ran);
  EXPECT_FALSE(s.tasks->isBusy());
  setUnhandledErrorHandler(nullptr);
}

}  // namespace
}  // namespace zentrel
