/*
 * Lays a tinted layer with a card over a screen's content and fades it in and out as the task
 * runner reports. A report runs refresh(), which reads the runner anew and sets the label, the
 * Cancel button and the direction of the fade. _covering is the state aimed at and changes at
 * once; the opacity follows, and after a task the layer is hidden when the fade out has ended.
 */
#include "app/ui/widgets/progress_overlay.h"

#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QPainter>
#include <QPaintEvent>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/ui/widgets/screen_task.h"
#include "base/logging.h"

namespace zentrel {

namespace {
const Logger& logger() {
  static const Logger l("zentrel.select_file_screen");
  return l;
}
constexpr int kFadeMs = 200;

// The tinted layer: black at 12 %.
class TintLayer : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    QColor scrim = palette().color(QPalette::Shadow);
    scrim.setAlpha(31);
    p.fillRect(rect(), scrim);
  }
};

// The card: the theme's card colour at alpha 250, corners of radius 8.
class Card : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QColor c = palette().color(QPalette::Base);
    c.setAlpha(250);
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    p.drawRoundedRect(QRectF(rect()), 8, 8);
  }
};
}  // namespace

BusyIndicator::BusyIndicator(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("progressIndicator"));
  setFixedSize(sizeHint());
}

void BusyIndicator::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QPen pen(palette().color(QPalette::Highlight), 4);
  pen.setCapStyle(Qt::RoundCap);
  p.setPen(pen);
  const QRectF r = QRectF(rect()).adjusted(4, 4, -4, -4);
  // Arcs count in sixteenths of a degree, counterclockwise, so the negated start turns the arc
  // clockwise: at 12 degrees it is -192, with a span of 4320.
  p.drawArc(r, -_angle * 16, 270 * 16);
}

void BusyIndicator::timerEvent(QTimerEvent*) {
  // Thirty steps of 12 degrees at 33 ms make a full turn in about a second.
  _angle = (_angle + 12) % 360;
  QWidget::update();
}

void BusyIndicator::showEvent(QShowEvent*) {
  // 0 stands for no timer; one runs only while the indicator is shown, so a hidden overlay causes
  // no repaints.
  if (!_timer) _timer = startTimer(33);
}

void BusyIndicator::hideEvent(QHideEvent*) {
  if (_timer) killTimer(_timer);
  _timer = 0;
}

ProgressOverlay::ProgressOverlay(ScreenTaskRunner* tasks, QWidget* content, QWidget* parent)
    : QWidget(parent), _tasks(tasks), _content(content) {
  setObjectName(QStringLiteral("progressOverlay"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(content);

  // Kept out of the layout, which would give it a place beside the content; resizeEvent() and
  // refresh() set its geometry by hand.
  _layer = new TintLayer(this);
  _layer->setObjectName(QStringLiteral("progressOverlayLayer"));
  auto* layerLayout = new QVBoxLayout(_layer);
  _card = new Card(_layer);
  _card->setObjectName(QStringLiteral("progressOverlayCard"));
  auto* cardLayout = new QVBoxLayout(_card);
  cardLayout->setContentsMargins(32, 32, 32, 32);
  cardLayout->setSpacing(16);
  cardLayout->addWidget(new BusyIndicator(_card), 0, Qt::AlignHCenter);
  _label = new QLabel(_card);
  _label->setObjectName(QStringLiteral("progressOverlayLabel"));
  _label->setAlignment(Qt::AlignCenter);
  _label->setWordWrap(true);
  cardLayout->addWidget(_label, 0, Qt::AlignHCenter);
  _cancel = new QPushButton(QStringLiteral("Cancel"), _card);
  _cancel->setObjectName(QStringLiteral("progressOverlayCancel"));
  _cancel->hide();
  cardLayout->addWidget(_cancel, 0, Qt::AlignHCenter);
  connect(_cancel, &QPushButton::clicked, this, [this]() {
    if (_tasks) _tasks->cancelRunning();
  });
  layerLayout->addWidget(_card, 0, Qt::AlignCenter);

  _fade = new QGraphicsOpacityEffect(_layer);
  _fade->setOpacity(0);
  _layer->setGraphicsEffect(_fade);
  _animation = new QPropertyAnimation(_fade, "opacity", this);
  _animation->setDuration(kFadeMs);
  // A fade in ends here too, and then the layer must stay.
  connect(_animation, &QPropertyAnimation::finished, this, [this]() {
    if (!_covering) _layer->hide();
  });
  _layer->hide();

  if (tasks) connect(tasks, &ScreenTaskRunner::progressChanged, this, &ProgressOverlay::refresh);
  // Catches a task that was already running before the connection was made.
  refresh();
}

bool ProgressOverlay::isCovering() const { return _covering; }

QString ProgressOverlay::labelText() const { return _covering ? _label->text() : QString(); }

void ProgressOverlay::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  _layer->setGeometry(rect());
}

void ProgressOverlay::refresh() {
  const bool covering = _tasks && _tasks->isRunning();
  // After the task the old label stays on the card, so the text does not vanish during the fade
  // out; labelText() is already empty then.
  if (covering) {
    const std::optional<QString> label = _tasks->progressLabel();
    logger().fine(QStringLiteral("Generating progress dialog with label ") + label.value_or(QStringLiteral("null")));
    _label->setText(label.value_or(QString()));
    _label->setVisible(label.has_value());
  }
  const bool cancellable = covering && _tasks->isCancellable();
  _cancel->setVisible(cancellable);
  // Only when the cover comes up: later reports of the same task leave the focus where the user
  // moved it.
  if (cancellable && !_covering) _cancel->setFocus();
  if (covering == _covering) return;
  _covering = covering;
  _layer->setGeometry(rect());
  _animation->stop();
  // Starting from the opacity reached so far avoids a jump: a task that ends at 0.4 fades from 0.4
  // to 0.
  _animation->setStartValue(_fade->opacity());
  _animation->setEndValue(covering ? 1.0 : 0.0);
  if (covering) {
    _layer->show();
    _layer->raise();
  }
  _animation->start();
}

}  // namespace zentrel
