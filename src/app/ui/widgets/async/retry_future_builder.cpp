/*
 * Holds the parts of the stream view that need no template: swapping the shown child and building
 * the progress and error views. The builder in the header makes a view for each state it shows and
 * hands it to show, which retires the one before.
 */
#include "app/ui/widgets/async/retry_future_builder.h"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "base/logging.h"

namespace zentrel {

namespace {
const Logger& logger() {
  static const Logger l("retry_future_builder");
  return l;
}
}  // namespace

RetryStreamBuilderBase::RetryStreamBuilderBase(QWidget* parent) : QWidget(parent), _layout(new QVBoxLayout(this)) {
  _layout->setContentsMargins(0, 0, 0, 0);
}

void RetryStreamBuilderBase::show(QWidget* view) {
  // A scaffold may return the same widget again; that one stays and is not deleted.
  if (_shown && _shown != view) {
    // Out of the tree at once; deleted once the event that led here is done.
    _shown->hide();
    _shown->setParent(nullptr);
    _shown->deleteLater();
  }
  _shown = view;
  if (view) {
    if (view->parentWidget() != this) view->setParent(this);
    _layout->addWidget(view);
    view->show();
  }
}

QWidget* RetryStreamBuilderBase::progressView() {
  auto* box = new QWidget(this);
  auto* layout = new QVBoxLayout(box);
  auto* progress = new QProgressBar(box);
  progress->setObjectName(QStringLiteral("progressIndicator"));
  // A range of 0 to 0 makes the bar show a busy animation instead of a percentage.
  progress->setRange(0, 0);
  progress->setTextVisible(false);
  progress->setMaximumWidth(160);
  layout->addStretch();
  layout->addWidget(progress, 0, Qt::AlignCenter);
  layout->addStretch();
  return box;
}

QWidget* RetryStreamBuilderBase::errorView(const std::exception_ptr& error, std::function<void()> onRetry) {
  logger().warning(QStringLiteral("Error while creating future."), error);
  auto* box = new QWidget(this);
  box->setObjectName(QStringLiteral("retryErrorView"));
  auto* layout = new QVBoxLayout(box);
  auto* text = new QLabel(QStringLiteral("Error during api call. ") + LogError::fromExceptionPtr(error).text, box);
  text->setObjectName(QStringLiteral("retryErrorText"));
  text->setWordWrap(true);
  text->setAlignment(Qt::AlignCenter);
  auto* button = new QPushButton(QStringLiteral("Retry"), box);
  button->setObjectName(QStringLiteral("retryButton"));
  // Queued, because a retry can replace the view this button is in: the click is fully handled
  // before onRetry runs. With this widget as context, a call still waiting is dropped if the
  // widget is deleted.
  connect(button, &QPushButton::clicked, this, [onRetry]() { onRetry(); }, Qt::QueuedConnection);
  layout->addWidget(text);
  layout->addWidget(button, 0, Qt::AlignCenter);
  layout->addStretch();
  return box;
}

}  // namespace zentrel
