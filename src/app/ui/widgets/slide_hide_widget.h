#pragma once

// Hides its content with an animated collapse: hidden, it is a box of
// height 0; shown, it is as tall as its content. Every change between the
// two, and of the content's own height, is animated over 300 ms (times the
// application's animation factor).

#include <QWidget>

class QVariantAnimation;

namespace zentrel {

class SlideHideWidget : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kDurationMs = 300;

  SlideHideWidget(QWidget* content, bool hidden = false, QWidget* parent = nullptr);

  QWidget* content() const { return _content; }
  bool isContentHidden() const { return _hidden; }
  void setContentHidden(bool hidden);
  // The running (or last) height animation.
  QVariantAnimation* animation() const { return _animation; }

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  int targetHeight() const;
  void animateTo(int height);

  QWidget* _content;
  bool _hidden;
  int _height = 0;  // the height shown now
  QVariantAnimation* _animation;
};

}  // namespace zentrel
