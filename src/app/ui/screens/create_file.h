#pragma once

// Creating a new database "/createFile": its name and master password with a
// strength bar; the registry creates the file in the documents folder and
// opens it, and the whole screen stack is replaced by the main scaffold.

#include <optional>

#include <QColor>
#include <QStringList>
#include <QWidget>

#include "app/ui/navigation/navigator.h"
#include "app/utils/password_strength.h"

class QLabel;
class QLineEdit;
class QVariantAnimation;

namespace zentrel {

class AppBar;
class BusyIndicator;
class KdbxBloc;
class PasswordInputField;
class PrimaryButton;
class ScreenTaskRunner;

// The strength bar: a filled part of (score + 1) / 5 of the width in the
// score's colour on a grey track, and the estimator's warning below; without
// a result an empty bar on a red track and a blank line. Changes animate.
class PasswordStrengthDisplay : public QWidget {
  Q_OBJECT
 public:
  static constexpr QRgb kStrengthColors[5] = {0xFFFF5252, 0xFFFF5722, 0xFFFF9800, 0xFFFFEB3B, 0xFFB2FF59};
  static constexpr QRgb kTrackWithResult = 0xFF9E9E9E;
  static constexpr QRgb kTrackWithout = 0xFFFF5252;

  explicit PasswordStrengthDisplay(int durationMs = 500, QWidget* parent = nullptr);
  void setStrength(std::optional<PasswordStrength> strength);
  const std::optional<PasswordStrength>& strength() const { return _strength; }

  // What is drawn now (mid-animation values while it runs).
  double fillFraction() const { return _fraction; }
  QColor fillColor() const { return _fill; }
  QColor trackColor() const { return _track; }
  QString warningText() const;
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  int _durationMs;
  std::optional<PasswordStrength> _strength;
  double _fraction = 0;
  QColor _fill;
  QColor _track;
  QLabel* _warning;
  QVariantAnimation* _animation;
};

class CreateFile : public QWidget {
  Q_OBJECT
 public:
  static constexpr const char* kRouteName = "/createFile";

  CreateFile(const Scope& scope, QWidget* parent = nullptr);
  static RoutePtr route();

  // The estimator's user inputs for a database name: its words, split at
  // blanks, full stops, slashes, underscores, backslashes and hyphens and
  // before each capital A-Z (unless the whole name is in capitals), lower
  // case.
  static QStringList userWordsForName(const QString& name);

  ScreenTaskRunner* tasks() const { return _tasks; }

 private:
  void passwordChanged();
  bool validate();
  void submit();
  // The catalog's texts of the form (and the messages it shows).
  void retranslate();

  std::shared_ptr<KdbxBloc> _kdbxBloc;
  ScreenTaskRunner* _tasks;
  QLineEdit* _name;
  AppBar* _appBar;
  QLabel* _nameLabel;
  QLabel* _passwordLabel;
  // The default name the field was given, replaced in a new language while
  // it stands unchanged.
  QString _defaultName;
  QLabel* _nameError;
  PasswordInputField* _password;
  QLabel* _passwordError;
  bool _passwordInteracted = false;
  PasswordStrengthDisplay* _strengthDisplay;
  PrimaryButton* _create;
  BusyIndicator* _busy;
};

}  // namespace zentrel
