#pragma once

// The languages the preferences offer and the dialog to choose one of them:
// one radio button per language in a fixed order, the stored one marked;
// choosing one closes the dialog with it, Esc closes it without a choice.

#include <optional>
#include <vector>

#include <QDialog>
#include <QFont>
#include <QMetaType>
#include <QString>

#include "app/ui/navigation/navigator.h"

class QButtonGroup;
class QGridLayout;
class QLabel;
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
  // The language's own name for a code the list does not offer ("ar":
  // "العربية"); the code itself only when the system knows no such language.
  static QString nameOf(const QString& code);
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
  // The title from the current catalog; with `relabel` the entries' labels
  // too.
  void retranslate(bool relabel);

  std::vector<LocaleInfo> _locales;
  QButtonGroup* _options;
  QLabel* _title;
  std::vector<QRadioButton*> _optionButtons;
  std::vector<QLabel*> _subtitles;  // none where the names are equal
  QGridLayout* _grid;
  QFont _subtitleFont;
};

}  // namespace zentrel

Q_DECLARE_METATYPE(zentrel::LocaleInfo)
