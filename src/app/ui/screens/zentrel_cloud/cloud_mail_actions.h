#pragma once

// How the mailbox screens run what the user asks of the service (create,
// delete, disable and enable a mailbox, load the lists, forward and delete
// a mail, open an attachment) without waiting for it.
//
// A failure the program expects (the service refused, sent an answer that
// cannot be read or one past its ceiling, did not answer in time or could
// not be reached; a full disk) is logged and told in words with OK alone,
// titled after the action ("Error while deleting mailbox"). Anything else is
// a fault of the program: it goes on to the unexpected-error sink, whose
// dialog offers to report it.

#include <functional>

#include <QString>
#include <QWidget>
#include <qcoro/qcorotask.h>

namespace zentrel::cloud_mail {

enum class Tell {
  // The failure is shown over `context` whenever it is still there.
  always,
  // Only while `context` is visible: a page asked for on the user's behalf
  // by a tab that is hidden or covered is logged, and asked for again when
  // the tab shows.
  whenVisible,
};

using Action = std::function<QCoro::Task<void>()>;

// Starts `action`; `context` is the widget the failure is shown over (the
// navigator when the page that started it closes at once).
void runAction(QWidget* context, QString title, Action action, Tell tell = Tell::always);

// The same for a retry whose failure the stream view shows by itself: an
// expected failure is only logged.
void runQuietly(QString what, Action action);

}  // namespace zentrel::cloud_mail
