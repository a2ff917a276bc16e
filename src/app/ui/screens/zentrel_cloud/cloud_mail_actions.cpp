/*
 * Runs an action as a detached coroutine and sorts how it ends. Both entry points go through
 * expectedFailureOf(), which hands back an expected failure as a value and lets others escape to
 * fireAndForget(). run() then logs and may show a dialog, while runLogged() stops at the log.
 */
#include "app/ui/screens/zentrel_cloud/cloud_mail_actions.h"

#include <exception>
#include <utility>

#include <QPointer>

#include "app/ui/dialogs/dialog_utils.h"
#include "app/ui/widgets/screen_task.h"
#include "base/async.h"
#include "base/cancellation.h"
#include "base/logging.h"

namespace zentrel::cloud_mail {

namespace {

const Logger& logger() {
  static const Logger l("cloud_mail_actions");
  return l;
}

struct Outcome {
  std::exception_ptr failure;  // expected, or none
};

// The action's failure, or none; an unexpected one is rethrown.
QCoro::Task<Outcome> expectedFailureOf(Action action) {
  std::exception_ptr failure;
  try {
    // The call sits inside the try so that a throw before the first suspension is caught as well.
    // The by-value parameter keeps a lambda's captures alive while its coroutine is suspended.
    auto running = action();
    co_await std::move(running);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure && !ScreenTaskRunner::isExpectedFailure(failure)) std::rethrow_exception(failure);
  co_return Outcome{failure};
}

QCoro::Task<void> run(QPointer<QWidget> context, QString title, Action action, Tell tell) {
  auto running = expectedFailureOf(std::move(action));
  const std::exception_ptr failure = (co_await std::move(running)).failure;
  if (!failure) co_return;
  // A cancelled action is no error to the user: a fine log entry and no dialog.
  if (isCancellation(failure)) {
    logger().fine(title + QStringLiteral(": cancelled"));
    co_return;
  }
  logger().warning(title, failure);
  // Checked only after the await, since the widget may have been destroyed or hidden meanwhile;
  // the warning is already logged by then.
  if (!context || (tell == Tell::whenVisible && !context->isVisible())) co_return;
  auto showing = DialogUtils::showFailureDialog(context, title, ScreenTaskRunner::errorText(failure));
  co_await std::move(showing);
}

QCoro::Task<void> runLogged(QString what, Action action) {
  auto running = expectedFailureOf(std::move(action));
  const std::exception_ptr failure = (co_await std::move(running)).failure;
  if (failure) logger().warning(what, failure);
}

}  // namespace

void runAction(QWidget* context, QString title, Action action, Tell tell) {
  fireAndForget(run(QPointer<QWidget>(context), std::move(title), std::move(action), tell));
}

void runQuietly(QString what, Action action) { fireAndForget(runLogged(std::move(what), std::move(action))); }

}  // namespace zentrel::cloud_mail
