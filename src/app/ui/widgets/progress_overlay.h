#pragma once

// The overlay a screen lays over its content while one of its tasks runs:
// the content, and above it, covering it exactly, a layer that cross-fades
// in (200 ms) with the task: tinted black at 12 % holding a centred card with
// a busy indicator and, when the task has one, its progress label below it.
// Without a running task the layer is hidden and the content takes input.
// While the running task can be cancelled, the card also holds a "Cancel"
// button (object name "progressOverlayCancel").

#include <QPointer>
#include <QWidget>

class QLabel;
class QPushButton;
class QPropertyAnimation;
class QGraphicsOpacityEffect;

namespace zentrel {

class ScreenTaskRunner;

// A small circular busy indicator.
class BusyIndicator : public QWidget {
  Q_OBJECT
 public:
  explicit BusyIndicator(QWidget* parent = nullptr);
  QSize sizeHint() const override { return {36, 36}; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void timerEvent(QTimerEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  int _timer = 0;
  int _angle = 0;
};

class ProgressOverlay : public QWidget {
  Q_OBJECT
 public:
  // Takes the content as its child; follows the runner's task.
  ProgressOverlay(ScreenTaskRunner* tasks, QWidget* content, QWidget* parent = nullptr);

  QWidget* content() const { return _content; }
  // Whether the layer shows a task right now.
  bool isCovering() const;
  // The label shown on the card (empty without one).
  QString labelText() const;
  QPushButton* cancelButton() const { return _cancel; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void refresh();

  QPointer<ScreenTaskRunner> _tasks;
  QWidget* _content;
  QWidget* _layer;
  QWidget* _card;
  QLabel* _label;
  QPushButton* _cancel;
  QGraphicsOpacityEffect* _fade;
  QPropertyAnimation* _animation;
  bool _covering = false;
};

}  // namespace zentrel
