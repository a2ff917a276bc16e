#pragma once

// The password generator screen "/passwordGenerator": the character sets and
// the length of a password, a fresh password after every change, copying it
// with a tap, and a finish button that stores the choice as the default and
// hands the password back (the route's result; none when left otherwise).

#include <functional>
#include <memory>
#include <vector>

#include <QList>
#include <QString>
#include <QWidget>

#include "app/bloc/app_data.h"
#include "app/ui/navigation/navigator.h"
#include "app/utils/password_generator.h"
#include "base/value_stream.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QSlider;

namespace zentrel {

class AppDataBloc;
class PrimaryButton;
class SlideHideWidget;

// Only the finish button's text: "Done" (the entry editor) or "Use as
// Default" (the application menu).
enum class FinishButtonStyle { done, save };

// A check box followed by its label; a tap anywhere on the row toggles it.
class OptionToggleTile : public QWidget {
  Q_OBJECT
 public:
  OptionToggleTile(const QString& label, bool value, std::function<void(bool)> onChanged, QWidget* parent = nullptr);
  void setValue(bool value);
  bool value() const { return _value; }
  void setLabel(const QString& label);
  QCheckBox* checkBox() const { return _checkBox; }
  QLabel* label() const { return _label; }

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  QCheckBox* _checkBox;
  QLabel* _label;
  bool _value;
  std::function<void(bool)> _onChanged;
};

// The generator view.
class GeneratePassword : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kMinLength = 5;
  static constexpr int kSliderMax = 40;
  static constexpr int kMaxLength = 10000;

  // The finish button's label (a new language's text).
  void setFinishButtonLabel(const QString& label);
  GeneratePassword(const Scope& scope, QString finishButtonLabel, std::function<void(const QString&)> onDone,
                   QWidget* parent = nullptr);

  const QString& password() const { return _password; }
  int length() const { return _length; }
  const QList<CharacterSetPtr>& selectedSets() const { return _selectedSets; }

 private:
  struct SetTile {
    CharacterSetPtr set;
    OptionToggleTile* tile;
  };
  void readStoredDefaults();
  void updateLabels();
  void generatePassword();
  void setLength(int length);
  void toggleSet(const CharacterSetPtr& set, bool checked);
  void syncView();
  void copyPassword();
  void finish();

  std::shared_ptr<AppDataBloc> _appDataBloc;
  QString _finishButtonLabel;
  std::function<void(const QString&)> _onDone;
  std::vector<std::pair<QString, CharacterSetPtr>> _characterSets;
  QList<CharacterSetPtr> _selectedSets;
  int _length = 20;
  QString _password;

  QLabel* _passwordCaption;
  QLabel* _passwordText;
  std::vector<SetTile> _tiles;
  QLabel* _lengthLabel;
  QSlider* _slider;
  QLabel* _lengthValue;
  SlideHideWidget* _customSlide;
  QLineEdit* _customLength;
  QLabel* _customLabel;
  QLabel* _customHelper;
  PrimaryButton* _finish;
  std::optional<AppData> _record;
  Subscription _appData;
  bool _syncing = false;
};

class PasswordGeneratorScreen : public QWidget {
  Q_OBJECT
 public:
  static constexpr const char* kRouteName = "/passwordGenerator";

  PasswordGeneratorScreen(const Scope& scope, FinishButtonStyle finishButtonStyle, QWidget* parent = nullptr);
  // A page route whose result is the password (a QString) when finished.
  static RoutePtr route(FinishButtonStyle finishButtonStyle);

  GeneratePassword* view() const { return _view; }

 private:
  GeneratePassword* _view;
};

}  // namespace zentrel
