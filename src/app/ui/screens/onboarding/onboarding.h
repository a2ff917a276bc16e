#pragma once

// The first screen of a first run, "/onboarding": one question and two large
// buttons, to the file selection (replacing the whole stack) or to creating
// a new database (kept below it).

#include <functional>

#include <QPixmap>
#include <QPushButton>
#include <QWidget>

#include "app/ui/navigation/navigator.h"

class QLabel;
class QScrollArea;

namespace zentrel {

// A large raised button: an image in a 96 x 96 box and a label of up to two
// lines.
class OnboardingButton : public QPushButton {
  Q_OBJECT
 public:
  OnboardingButton(const QString& imagePath, const QString& label, QWidget* parent = nullptr);
  QLabel* label() const { return _label; }
  void setLabel(const QString& label);
  QLabel* image() const { return _image; }
  // The label at 1.5 times the body size, times 0.8 on narrow screens.
  void setNarrow(bool narrow);
  QSize sizeHint() const override;

 private:
  QLabel* _image;
  QLabel* _label;
  double _baseSize;
};

class OnboardingScreen : public QWidget {
  Q_OBJECT
 public:
  static constexpr const char* kRouteName = "/onboarding";
  OnboardingScreen(const Scope& scope, QWidget* parent = nullptr);
  static RoutePtr route();

  // 0.5 in portrait below 600 pixels of height, else 1.
  static double scaleFactor(const QSize& screen);
  double factor() const { return _factor; }
  QLabel* headline() const { return _headline; }
  QLabel* headerImage() const { return _header; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void applySize(const QSize& size);

  std::function<void()> _trackExisting;
  std::function<void()> _trackNew;
  QLabel* _header;
  QLabel* _headline;
  OnboardingButton* _existing;
  OnboardingButton* _new;
  double _headlineBase;
  double _factor = 1;
  QPixmap _headerPixmap;
};

}  // namespace zentrel
