/*
 * Runs coroutine tasks for a widget and signals their state. run and start go through runQueued,
 * which waits on a mutex, runs the task, clears the running state and hands a failure to the
 * installed hook or the default dialog; tryStart goes through runExclusive, which has no queue and
 * lets errors escape. Both coroutines hold the shared State, not the runner, so they can finish
 * after the runner is destroyed. errorText and isExpectedFailure classify a stored exception by
 * rethrowing it.
 */
#include "app/ui/widgets/screen_task.h"

#include <utility>

#include "app/cloud_storage/cloud_storage_provider.h"
#include "app/cloud_storage/google_drive/google_drive_provider.h"
#include "app/cloud_storage/oauth/oauth_credentials.h"
#include "app/storage/file_source_local.h"
#include "app/storage/file_source_url.h"
#include "app/storage/storage_exception.h"
#include "app/ui/dialogs/dialog_utils.h"
#include "base/async.h"
#include "base/async_mutex.h"
#include "base/cancellation.h"
#include "base/logging.h"
#include "kdbx/kdbx_exceptions.h"
#include "plugins/secure_store/secure_store.h"
#include "http/http_limits.h"
#include "zentrel_cloud_shared/api/request_sender.h"
#include "zentrel_cloud_shared/api/zentrel_cloud_client.h"
#include "zentrel_cloud_shared/json_answer.h"

namespace zentrel {

namespace {
const Logger& logger() {
  static const Logger l("screen_task");
  return l;
}
// Process-wide and empty until setFailureHook fills it; while it is empty, runQueued uses
// defaultFailureHook.
ScreenTaskRunner::FailureHook& failureHook() {
  static ScreenTaskRunner::FailureHook hook;
  return hook;
}
}  // namespace

// Held by shared_ptr in the runner and in its coroutines, so a task that outlives the runner still
// has valid fields to reset.
struct ScreenTaskRunner::State {
  QPointer<ScreenTaskRunner> owner;
  QPointer<QWidget> context;
  AsyncMutex mutex;
  // Cleared first thing in the runner's destructor, when `owner` can still be non-null; the
  // notifiers therefore test both.
  bool alive = true;
  bool running = false;
  // Counts a task from its call until it gets the mutex, even when nothing is ahead of it.
  int pending = 0;
  std::optional<QString> label;
  std::function<void()> cancel;

  bool busy() const { return running || pending > 0; }
  // Takes the busy value from before the change and emits only on a flip: when a task ends while
  // another is pending, busy() stays true and no signal goes out.
  void notifyBusy(bool wasBusy) {
    if (!alive || !owner) return;
    if (wasBusy != busy()) emit owner->busyChanged(busy());
  }
  void notifyProgress() {
    if (alive && owner) emit owner->progressChanged();
  }
};

ScreenTaskRunner::ScreenTaskRunner(QWidget* context, Mode mode)
    : QObject(context), _mode(mode), _state(std::make_shared<State>()) {
  _state->owner = this;
  _state->context = context;
}

ScreenTaskRunner::~ScreenTaskRunner() { _state->alive = false; }

bool ScreenTaskRunner::isBusy() const { return _state->busy(); }
bool ScreenTaskRunner::isRunning() const { return _state->running; }
int ScreenTaskRunner::pendingCount() const { return _state->pending; }
std::optional<QString> ScreenTaskRunner::progressLabel() const {
  if (!_state->running) return std::nullopt;
  return _state->label;
}

void ScreenTaskRunner::setProgressLabel(std::optional<QString> label) {
  if (!_state->running || _state->label == label) return;
  _state->label = std::move(label);
  _state->notifyProgress();
}

// An empty function withdraws the offer, since isCancellable tests the stored function.
void ScreenTaskRunner::setCancelAction(std::function<void()> cancel) {
  if (!_state->running) return;
  _state->cancel = std::move(cancel);
  _state->notifyProgress();
}

bool ScreenTaskRunner::isCancellable() const { return _state->running && bool(_state->cancel); }

void ScreenTaskRunner::cancelRunning() {
  if (!_state->running || !_state->cancel) return;
  // Moved out before the signal and the call: listeners already see isCancellable() as false, a
  // second request does nothing, and the function stays alive even if the task ends inside the
  // call and clears the state.
  std::function<void()> cancel = std::move(_state->cancel);
  _state->cancel = nullptr;
  _state->notifyProgress();
  cancel();
}

QString ScreenTaskRunner::failureTitle(const std::optional<QString>& label) {
  if (!label) return QStringLiteral("Error while running task");
  return QStringLiteral("Error while ") + *label;
}

// Handlers are tried in order, so the general std::exception one must stay last of the typed ones.
// A blank user text or blank details fall back to what(); a null error throws nothing and ends as
// "Unknown error".
QString ScreenTaskRunner::errorText(std::exception_ptr error) {
  // An error's own message; the record around it (its kind, its fields,
  // the server's body) is for the log, which keeps the whole error.
  try {
    if (error) std::rethrow_exception(error);
  } catch (const StorageConflictException& e) {
    if (!e.userText().trimmed().isEmpty()) return e.userText();
    return QString::fromUtf8(e.what());
  } catch (const StorageException& e) {
    if (!e.details.trimmed().isEmpty()) return e.details;
    return QString::fromUtf8(e.what());
  } catch (const FileSystemException& e) {
    return e.userText();
  } catch (const HttpClientException& e) {
    return e.userText();
  } catch (const HttpAnswerException& e) {
    // A limit, a coding, the answer's framing, a redirect not followed.
    return e.message();
  } catch (const LoadFileException& e) {
    return e.message();
  } catch (const SecureStoreException& e) {
    return e.message();
  } catch (const AuthException& e) {
    return e.message();
  } catch (const std::exception& e) {
    if (const auto words = kdbx::readErrorMessage(e)) return *words;
    return QString::fromUtf8(e.what());
  } catch (...) {
  }
  return QStringLiteral("Unknown error");
}

// A null error, or a type without a handler here, counts as unexpected and gets the error dialog.
bool ScreenTaskRunner::isExpectedFailure(std::exception_ptr error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const FileSystemException&) {
    return true;
  } catch (const HttpClientException&) {
    return true;
  } catch (const HttpAnswerException&) {
    // Past a limit, a compressed answer that is damaged, cut short or in an
    // unknown coding, an answer framed wrongly, a redirect not followed.
    return true;
  } catch (const zentrel_cloud::HttpClientException&) {
    // The mailbox service did not answer, answered past the ceiling or too
    // slowly.
    return true;
  } catch (const JsonAnswerException&) {
    // A server's answer that is no JSON the program can read.
    return true;
  } catch (const zentrel_cloud::ServiceAnswerError&) {
    // The mailbox service refused ("Unexpected response from server 403"),
    // or sent a record that cannot be read.
    return true;
  } catch (const OAuthResponseException&) {
    // The authorization server answered something that is no token answer.
    return true;
  } catch (const OAuthAuthorizationException&) {
    // The authorization server refused (an expired or refused code).
    return true;
  } catch (const GoogleAuthorizationException&) {
    return true;
  } catch (const StorageException&) {
    return true;
  } catch (const LoadFileException&) {
    return true;
  } catch (const SecureStoreException&) {
    return true;
  } catch (const AuthException&) {
    return true;
  } catch (const OperationCancelledException&) {
    return true;
  } catch (const kdbx::KdbxException&) {
    // Damaged, unsupported or wrongly keyed files, a database open twice, a
    // file name taken.
    return true;
  } catch (const kdbx::UnsupportedError&) {
    // A source that cannot be written ("Cannot write to urls.").
    return true;
  } catch (...) {
  }
  return false;
}

void ScreenTaskRunner::setFailureHook(FailureHook hook) { failureHook() = std::move(hook); }

void ScreenTaskRunner::defaultFailureHook(QWidget* context, std::optional<QString> label, std::exception_ptr error) {
  const QString title = failureTitle(label);
  if (!context) {
    // The screen has gone: there is no place to show the report.
    logger().warning(title + QStringLiteral(" (screen closed)"), error);
    return;
  }
  const QString message = errorText(error);
  const bool expected = isExpectedFailure(error);
  // The widget may be destroyed before the coroutine body runs, so it is tracked and tested again
  // there; the texts are computed beforehand and need no widget.
  QPointer<QWidget> ctx = context;
  fireAndForgetCall([ctx, title, message, expected]() -> QCoro::Task<void> {
    if (!ctx) co_return;
    auto showing = expected ? DialogUtils::showFailureDialog(ctx, title, message)
                            : DialogUtils::showErrorDialog(ctx, title, message);
    co_await std::move(showing);
  });
}

// Static, with the state passed by value, so nothing here touches the runner after a suspension.
// `fn` lives in the coroutine frame, which keeps a lambda's captures alive while its task runs.
QCoro::Task<bool> ScreenTaskRunner::runQueued(std::shared_ptr<State> state, std::optional<QString> label, TaskFn fn) {
  const bool wasBusy = state->busy();
  ++state->pending;
  state->notifyBusy(wasBusy);
  // The guard is held until this coroutine ends, so the failure hook returns before the next
  // waiting task starts.
  auto guard = co_await state->mutex.lock();
  --state->pending;
  // The runner went away during the wait: the task is dropped, and releasing the guard lets later
  // waiters leave the same way.
  if (!state->alive) co_return false;
  state->running = true;
  state->label = std::move(label);
  state->notifyProgress();
  // The error is kept and handled further down, so success, failure and cancellation share one
  // cleanup.
  std::exception_ptr failure;
  try {
    auto task = fn();
    co_await std::move(task);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!state->alive) logger().warning(QStringLiteral("Task finished after its screen was removed."));
  // Read before the reset, because the task may have changed its label: the report names the last
  // one set, for example "Error while Opening file".
  const std::optional<QString> endedLabel = state->label;
  state->running = false;
  state->label.reset();
  state->cancel = nullptr;
  state->notifyProgress();
  // Emits busyChanged(false) only if no task is pending.
  state->notifyBusy(true);
  if (failure && isCancellation(failure)) {
    // The user asked for it: back to the screen, nothing to report.
    logger().fine(failureTitle(endedLabel) + QStringLiteral(": cancelled"));
    co_return false;
  }
  if (failure) {
    logger().fine(failureTitle(endedLabel), failure);
    // Null when the screen is gone; the hook is still called and has to cope with that.
    QWidget* context = state->context.data();
    try {
      if (const auto& hook = failureHook()) {
        hook(context, endedLabel, failure);
      } else {
        defaultFailureHook(context, endedLabel, failure);
      }
    } catch (...) {
      // An error thrown by the hook itself must not escape to the caller of run, which still gets
      // false.
      reportUnhandledError(std::current_exception());
    }
  }
  co_return !failure;
}

QCoro::Task<bool> ScreenTaskRunner::run(std::optional<QString> label, TaskFn fn) {
  return runQueued(_state, std::move(label), std::move(fn));
}

void ScreenTaskRunner::start(std::optional<QString> label, TaskFn fn) {
  fireAndForget(runQueued(_state, std::move(label), std::move(fn)));
}

QCoro::Task<void> ScreenTaskRunner::runExclusive(std::shared_ptr<State> state, TaskFn fn) {
  // Resets the state from a destructor, so it also happens when the task throws; the runner is
  // then idle before the error reaches the sink.
  struct Done {
    std::shared_ptr<State> s;
    ~Done() {
      if (!s->alive) logger().warning(QStringLiteral("Task finished after its screen was removed."));
      s->running = false;
      s->notifyProgress();
      s->notifyBusy(true);
    }
  } done{state};
  auto task = fn();
  co_await std::move(task);
}

// Refuses while anything runs or waits. The running flag is set before the signals and before the
// task starts, so a nested tryStart from a slot or from the task is refused too.
bool ScreenTaskRunner::tryStart(TaskFn fn) {
  if (_state->busy()) return false;
  _state->running = true;
  _state->notifyBusy(false);
  _state->notifyProgress();
  // An escaping error reaches the unhandled-error sink.
  fireAndForgetCall([state = _state, fn = std::move(fn)]() { return runExclusive(state, fn); });
  return true;
}

QCoro::Task<std::optional<QByteArray>> readChosenFile(QPointer<QWidget> screen, QString path, QString doing) {
  auto job = [file = path]() { return FileSourceLocal::readWholeFile(file); };
  QCoro::Task<QByteArray> reading =
      FileSourceLocal::onDisk(path, 0, FileSystemException::Stopped::reading, std::move(job));
  QByteArray bytes;
  std::exception_ptr failure;
  try {
    bytes = co_await std::move(reading);
  } catch (const FileSystemException&) {
    // Only file system errors are turned into a report; other exceptions pass to the caller.
    failure = std::current_exception();
  }
  // Tested before the failure, so a read that fails after the screen has gone is not reported.
  if (!screen) co_return std::nullopt;
  if (failure) {
    ScreenTaskRunner::defaultFailureHook(screen, doing, failure);
    co_return std::nullopt;
  }
  co_return bytes;
}

}  // namespace zentrel
