#pragma once

// The long work of a screen. A screen owns one runner and starts its long
// operations through it:
//
//   _tasks = new ScreenTaskRunner(this);                    // queued mode
//   _tasks->start(QStringLiteral("Opening file"), [=]() -> QCoro::Task<void> {...});
//   auto ok = co_await _tasks->run(std::nullopt, [=]() -> QCoro::Task<void> {...});
//
// Queued mode (the screens with a progress label): one task runs at a time;
// a task started meanwhile waits and starts, in order, when the running one
// ends. The running task's progress label (or none) is shown by a
// ProgressOverlay; a task may change it while it runs (setProgressLabel). A
// failed task is reported through the failure hook installed at start-up
// (by default the error dialog titled "Error while " + label, or
// "Error while running task" without label, with the error's text), then the
// next waiting task starts.
//
// Exclusive mode (editors: the entry screen and its field rows): no queue and
// no label. While a task runs, tryStart refuses another one, so the action
// that would start it is not offered (watch busyChanged); an error the task
// does not handle goes to the process-wide unhandled-error sink.
//
// A task that has not started when its runner goes away never starts; one
// that is running finishes, and its failure is still reported. A running task
// may offer to be cancelled (setCancelAction): the overlay then shows "Cancel".

#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <qcoro/qcorotask.h>

namespace zentrel {

class ScreenTaskRunner : public QObject {
  Q_OBJECT
 public:
  enum class Mode { queued, exclusive };
  using TaskFn = std::function<QCoro::Task<void>()>;
  // How a failed queued task is reported: the screen that ran it (null when
  // it is gone), the task's label, the error.
  using FailureHook = std::function<void(QWidget* context, std::optional<QString> label, std::exception_ptr error)>;

  explicit ScreenTaskRunner(QWidget* context, Mode mode = Mode::queued);
  ~ScreenTaskRunner() override;

  Mode mode() const { return _mode; }
  // A task runs (queued mode: or waits) right now.
  bool isBusy() const;
  // A task runs (not only waits) right now.
  bool isRunning() const;
  // Tasks waiting behind the running one.
  int pendingCount() const;
  // The label of the running task; none without task or without label.
  std::optional<QString> progressLabel() const;
  // Changes the label of the running task (ignored without one).
  void setProgressLabel(std::optional<QString> label);
  // Makes the running task cancellable: cancelRunning() calls `cancel`, which
  // should make the task end soon. Cleared when the task ends. A task that
  // ends with OperationCancelledException is not reported as failed.
  void setCancelAction(std::function<void()> cancel);
  bool isCancellable() const;
  // Calls the running task's cancel action once (nothing without one).
  void cancelRunning();

  // Queued mode: runs the task now or after the ones before it. Completes
  // when it has ended: true when it succeeded, false when it failed (already
  // reported) or never started because the runner went away.
  QCoro::Task<bool> run(std::optional<QString> label, TaskFn fn);
  // The same without waiting for the outcome.
  void start(std::optional<QString> label, TaskFn fn);

  // Exclusive mode: starts the task unless one runs; false when refused.
  bool tryStart(TaskFn fn);

  // The title and the text of the error the default hook shows: the
  // error's own message, not the text form of its record.
  static QString failureTitle(const std::optional<QString>& label);
  static QString errorText(std::exception_ptr error);
  // Whether the error is one the program expects (a file that is missing or
  // refused, a server's error status, a full disk, a damaged database, a
  // storage's refusal...): it is shown in words in the failing operation's
  // own dialog. Anything else is an internal fault, for the error dialog
  // with its ways to report it.
  static bool isExpectedFailure(std::exception_ptr error);
  // Installed at start-up; without one, the default below is used.
  static void setFailureHook(FailureHook hook);
  static void defaultFailureHook(QWidget* context, std::optional<QString> label, std::exception_ptr error);

 signals:
  void busyChanged(bool busy);
  // The running task, or its label, changed.
  void progressChanged();

 private:
  struct State;
  static QCoro::Task<bool> runQueued(std::shared_ptr<State> state, std::optional<QString> label, TaskFn fn);
  static QCoro::Task<void> runExclusive(std::shared_ptr<State> state, TaskFn fn);

  Mode _mode;
  std::shared_ptr<State> _state;
};

// Reads a file the user chose for a screen, off the window's thread and
// bounded like every read of an open. A file that cannot be read, or whose
// disk does not answer, is told in words (`doing` names what the read was
// for: "adding the icon"); nothing comes back then, nor when the screen has
// gone meanwhile.
QCoro::Task<std::optional<QByteArray>> readChosenFile(QPointer<QWidget> screen, QString path, QString doing);

}  // namespace zentrel
