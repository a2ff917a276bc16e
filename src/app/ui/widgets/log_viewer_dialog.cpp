/*
 * Shows a log buffer in a read-only view and keeps it current. The constructor fills the view and
 * subscribes to the buffer; each change queues a refresh on the GUI thread, until the destructor
 * cancels the subscription. open wraps the dialog in a route and waits for it to close.
 */
#include "app/ui/widgets/log_viewer_dialog.h"

#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QVBoxLayout>
#include <QLabel>
#include <QHBoxLayout>

#include "app/ui/navigation/navigator.h"
#include "app/utils/logging_utils.h"

namespace zentrel {

LogViewerDialog::LogViewerDialog(QString title, StringBufferWrapper& buffer, std::shared_ptr<const void> keepAlive,
                                 QWidget* parent)
    : QDialog(parent), _buffer(buffer), _keepAlive(std::move(keepAlive)), _text(new QPlainTextEdit(this)) {
  setWindowTitle(title);
  auto* layout = new QVBoxLayout(this);
  auto* heading = new QLabel(title, this);
  heading->setObjectName(QStringLiteral("title"));
  QFont hf = heading->font();
  hf.setBold(true);
  heading->setFont(hf);
  layout->addWidget(heading);
  _text->setObjectName(QStringLiteral("log"));
  _text->setReadOnly(true);
  _text->setLineWrapMode(QPlainTextEdit::NoWrap);
  _text->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  QFont f = _text->font();
  // Half the size but at least 4 points: 10 becomes 5, while 7 becomes 4. A font sized in pixels
  // reports -1 and also gets 4.
  f.setPointSizeF(std::max(4.0, f.pointSizeF() / 2));
  _text->setFont(f);
  layout->addWidget(_text, 1);
  auto* row = new QHBoxLayout();
  row->addStretch();
  auto* ok = new QPushButton(QStringLiteral("Ok"), this);
  ok->setObjectName(QStringLiteral("ok"));
  // Return closes the dialog also while the log text has the keyboard.
  ok->setDefault(true);
  row->addWidget(ok);
  layout->addLayout(row);
  connect(ok, &QPushButton::clicked, this, [this]() {
    // Shown as a route, the dialog is closed by its navigator; accept() serves a dialog used
    // without one.
    if (Navigator* nav = Navigator::maybeOf(this); nav && nav->popRouteOf(this)) return;
    accept();
  });
  resize(720, 480);
  refresh();
  QPointer<LogViewerDialog> self = this;
  // The buffer may change on any thread; redraw on ours.
  _subscription = _buffer.addListener([self]() {
    // Queued on qApp, so the call may run after the dialog is gone; self is then null and nothing
    // is drawn.
    QMetaObject::invokeMethod(
        qApp, [self]() { if (self) self->refresh(); }, Qt::QueuedConnection);
  });
}

LogViewerDialog::~LogViewerDialog() { _subscription.cancel(); }

void LogViewerDialog::refresh() {
  QScrollBar* bar = _text->verticalScrollBar();
  // Read before the text is replaced, since that changes the bar's range. A view at the end
  // follows new lines; an empty log, with value and maximum equal, counts as at the end.
  const bool atEnd = bar->value() == bar->maximum();
  _text->setPlainText(_buffer.toString());
  if (atEnd) bar->setValue(bar->maximum());
}

QCoro::Task<void> LogViewerDialog::open(QWidget* context, QString title, StringBufferWrapper& buffer,
                                        std::shared_ptr<const void> keepAlive) {
  Navigator& nav = Navigator::of(context);
  // The route's builder captures this pointer and a copy of keepAlive, so the buffer's owner can
  // be held until the dialog is built.
  StringBufferWrapper* b = &buffer;
  auto route = Route::dialog(QStringLiteral("/dialog/log"), [title, b, keepAlive](const Scope&, QWidget* parent) {
    return new LogViewerDialog(title, *b, keepAlive, parent);
  });
  co_await nav.pushAndWait(route);
}

}  // namespace zentrel
