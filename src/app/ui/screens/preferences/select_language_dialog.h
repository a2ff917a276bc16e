#pragma once

// The languages the preferences offer and the dialog to choose one of them:
// one radio button per language in a fixed order, the stored one marked;
// choosing one closes the dialog with it, Esc closes it without a choice.

#include <optional>
#include <vector>

#include <QDialog>
#include <QMetaType>
#include <QString>

#include "app/ui/navigation/navigator.h"

class QButtonGroup;
class QRadioButton;

namespace zentrel {

class AppLocalizations;

struct LocaleInfo {
  std::optional<QString> localeCode;  // none: follow the system
  QString nativeLabel;
  std::optional<QString> translatedLabel;  // in the current language; none for the system default

  friend bool operator==(const LocaleInfo&, const LocaleInfo&) = default;

  // The offered languages, system default first (17 entries).
  static std::vector<LocaleInfo> list(const AppLocalizations& l10n);
  // The entry whose code is the given one (none selects the system default);
  // none when the code is not offered.
  static std::optional<LocaleInfo> find(const std::vector<LocaleInfo>& list, const std::optional<QString>& code);
};

class SelectLanguageDialog : public QDialog {
  Q_OBJECT
 public:
  static constexpr const char* kRouteName = "/dialog/selectLanguage";

  SelectLanguageDialog(std::vector<LocaleInfo> locales, std::optional<QString> current, QWidget* parent = nullptr);
  // The route's result is a QVariant holding the chosen LocaleInfo; invalid
  // when dismissed.
  static RoutePtr route(std::vector<LocaleInfo> locales, std::optional<QString> current);
  static std::optional<LocaleInfo> resultLocale(const QVariant& result);

  // The option of an entry: objectName "locale_" and the code, or
  // "locale_systemDefault".
  static QString optionName(const std::optional<QString>& code);
  QButtonGroup* options() const { return _options; }

 private:
  void choose(int index);

  std::vector<LocaleInfo> _locales;
  QButtonGroup* _options;
};

}  // namespace zentrel

Q_DECLARE_METATYPE(zentrel::LocaleInfo)
