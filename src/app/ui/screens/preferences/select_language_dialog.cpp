/*
 * Offers a list of languages as radio buttons and reports the clicked one as a LocaleInfo. The
 * dialog keeps three parallel vectors, the entries, their buttons and their subtitle labels, so
 * one index finds all three and is also the button's id in the group. The constructor builds the
 * buttons without text; retranslate then fills in the labels, at first from the entries as given
 * and after a language change from a fresh list. A click goes through choose, which pops the
 * dialog's route with the entry as its result, and resultLocale unpacks that on the caller's side.
 */
#include "app/ui/screens/preferences/select_language_dialog.h"

#include <QButtonGroup>
#include <QFrame>
#include <QGridLayout>
#include <QLabel>
#include <QLocale>
#include <QRadioButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "app/gen_l10n/app_localizations.h"
#include "app/ui/dialogs/dialog_utils.h"
#include "app/ui/widgets/retranslate.h"

namespace zentrel {

std::vector<LocaleInfo> LocaleInfo::list(const AppLocalizations& l10n) {
  // The code is plain Latin-1, while both names are taken by value and moved on, so a temporary
  // string is handed over without a copy.
  auto entry = [](const char* code, QString native, QString translated) {
    return LocaleInfo{QString::fromLatin1(code), std::move(native), std::move(translated)};
  };
  return {
      LocaleInfo{std::nullopt, l10n.preferenceSystemDefault(), std::nullopt},
      entry("de", QStringLiteral("Deutsch"), l10n.german()),
      entry("en", QStringLiteral("English"), l10n.english()),
      entry("lt", QStringLiteral("lietuviškai"), l10n.lithuanian()),
      entry("ru", QStringLiteral("русский"), l10n.russian()),
      entry("uk", QStringLiteral("українська"), l10n.ukrainian()),
      entry("fr", QStringLiteral("Français"), l10n.french()),
      entry("es", QStringLiteral("Español"), l10n.spanish()),
      entry("id", QStringLiteral("Bahasa Indonesia"), l10n.indonesian()),
      entry("tr", QStringLiteral("Türkçe"), l10n.turkish()),
      entry("he", QStringLiteral("עִבְרִית"), l10n.hebrew()),
      entry("it", QStringLiteral("Italiano"), l10n.italian()),
      entry("zh", QStringLiteral("Chinese Simplified"), l10n.chineseSimplified()),
      entry("zh_TW", QStringLiteral("Chinese Traditional"), l10n.chineseTraditional()),
      entry("pt_BR", QStringLiteral("Portuguese, Brazilian"), l10n.portugueseBrazilian()),
      entry("sk", QStringLiteral("Slovak"), l10n.slovak()),
      entry("nl", QStringLiteral("Nederlands"), l10n.dutch()),
  };
}

// An unknown code makes QLocale fall back to the C locale, which names no language, so such a code
// comes back unchanged, as does an empty one.
QString LocaleInfo::nameOf(const QString& code) {
  const QLocale locale(code);
  if (code.isEmpty() || locale.language() == QLocale::C || locale.language() == QLocale::AnyLanguage) return code;
  const QString name = locale.nativeLanguageName();
  return name.isEmpty() ? code : name;
}

// Compares the optionals themselves: two empty ones are equal, so an empty code finds the system
// default, and an empty return means only that nothing matched. The entry is returned as a copy
// and stays valid when the list goes.
std::optional<LocaleInfo> LocaleInfo::find(const std::vector<LocaleInfo>& list, const std::optional<QString>& code) {
  for (const LocaleInfo& info : list)
    if (info.localeCode == code) return info;
  return std::nullopt;
}

SelectLanguageDialog::SelectLanguageDialog(std::vector<LocaleInfo> locales, std::optional<QString> current,
                                           QWidget* parent)
    : QDialog(parent), _locales(std::move(locales)), _options(new QButtonGroup(this)) {
  setObjectName(QStringLiteral("selectLanguageDialog"));
  auto* layout = new QVBoxLayout(this);
  _title = DialogUtils::createDialogTitle(QString(), this);
  layout->addWidget(_title);

  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* body = new QWidget(scroll);
  auto* grid = new QGridLayout(body);
  grid->setColumnStretch(1, 1);
  grid->setVerticalSpacing(2);
  // Subtitles use the dialog's font at 85 percent, so 10 points become 8.5. It is kept in a member
  // because retranslate may create subtitles long after construction.
  QFont small = font();
  small.setPointSizeF(small.pointSizeF() * 0.85);

  _options->setExclusive(true);
  _grid = grid;
  _subtitleFont = small;
  for (std::size_t i = 0; i < _locales.size(); ++i) {
    const LocaleInfo& info = _locales[i];
    // Each entry owns two grid rows, the button's and the one below for a subtitle: entry 3 has
    // rows 6 and 7. The second row stays reserved even when it is empty, so a subtitle can appear
    // later without moving the others.
    const int row = 2 * static_cast<int>(i);
    auto* option = new QRadioButton(body);
    option->setObjectName(optionName(info.localeCode));
    // A stored code that is not offered marks nothing.
    option->setChecked(info.localeCode == current);
    // The id is the index in _locales, which is what choose expects back from the group.
    _options->addButton(option, static_cast<int>(i));
    _optionButtons.push_back(option);
    grid->addWidget(option, row, 0, 1, 2);
    if (info.localeCode) {
      auto* code = new QLabel(*info.localeCode, body);
      code->setObjectName(QStringLiteral("localeCode"));
      code->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
      grid->addWidget(code, row, 2);
    }
    // The row below holds the translated name where it differs.
    _subtitles.push_back(nullptr);
  }
  // The entries as given first; at a change of language their labels are
  // the new catalog's.
  followLanguage(this, [this, first = true]() mutable {
    retranslate(!first);
    first = false;
  });
  scroll->setWidget(body);
  // Measured after the texts are set, since the size hint depends on them. A body 300 high asks
  // for 308; one 600 high is held at 480 and scrolls.
  scroll->setMinimumSize(body->sizeHint().width() + 24, std::min(body->sizeHint().height() + 8, 480));
  layout->addWidget(scroll, 1);

  // The group emits idClicked for a user's click and not for setChecked, so marking the current
  // entry during construction does not close the dialog.
  connect(_options, &QButtonGroup::idClicked, this, [this](int id) { choose(id); });
}

RoutePtr SelectLanguageDialog::route(std::vector<LocaleInfo> locales, std::optional<QString> current) {
  // Captured by value because the route builds the dialog later, when the caller's arguments may
  // be gone.
  return Route::dialog(QString::fromLatin1(kRouteName), [locales, current](const Scope&, QWidget* parent) {
    return new SelectLanguageDialog(locales, current, parent);
  });
}

std::optional<LocaleInfo> SelectLanguageDialog::resultLocale(const QVariant& result) {
  // A dismissed dialog leaves an invalid variant and ends here. A returned entry without a code is
  // a real choice, the system default, so callers must tell the two apart.
  if (!result.isValid() || !result.canConvert<LocaleInfo>()) return std::nullopt;
  return result.value<LocaleInfo>();
}

QString SelectLanguageDialog::optionName(const std::optional<QString>& code) {
  return QStringLiteral("locale_") + (code ? *code : QStringLiteral("systemDefault"));
}

void SelectLanguageDialog::retranslate(bool relabel) {
  const AppLocalizations& l10n = AppLocalizations::of(parentWidget() ? static_cast<QObject*>(parentWidget()) : this);
  setWindowTitle(l10n.preferenceSelectLanguage());
  _title->setText(l10n.preferenceSelectLanguage());
  const std::vector<LocaleInfo> current = relabel ? LocaleInfo::list(l10n) : std::vector<LocaleInfo>();
  for (std::size_t i = 0; i < _locales.size(); ++i) {
    // Entries are matched by code rather than by position, so a caller's shorter or reordered list
    // keeps its order. An entry whose code is not in the fresh list keeps its old labels.
    for (const LocaleInfo& fresh : current) {
      if (fresh.localeCode == _locales[i].localeCode) _locales[i] = fresh;
    }
    const LocaleInfo& info = _locales[i];
    _optionButtons[i]->setText(info.nativeLabel);
    // A reference to the stored pointer, so creating or deleting the label below also updates the
    // vector.
    QLabel*& subtitle = _subtitles[i];
    if (info.translatedLabel && *info.translatedLabel != info.nativeLabel) {
      if (!subtitle) {
        subtitle = new QLabel(_optionButtons[i]->parentWidget());
        subtitle->setObjectName(QStringLiteral("localeSubtitle"));
        subtitle->setFont(_subtitleFont);
        // Ties the subtitle to its button by object name, as the two are separate widgets in the
        // grid.
        subtitle->setProperty("localeOption", _optionButtons[i]->objectName());
        subtitle->setIndent(24);
        _grid->addWidget(subtitle, 2 * static_cast<int>(i) + 1, 0, 1, 2);
      }
      subtitle->setText(*info.translatedLabel);
    } else if (subtitle) {
      // Deleting the widget also takes it out of the grid. The pointer is cleared at once, so the
      // next language change can create a new label where the names differ again.
      delete subtitle;
      subtitle = nullptr;
    }
  }
}

void SelectLanguageDialog::choose(int index) {
  // The negative test comes first, because a negative index cast to size_t would turn into a huge
  // number.
  if (index < 0 || static_cast<std::size_t>(index) >= _locales.size()) return;
  const QVariant result = QVariant::fromValue(_locales[static_cast<std::size_t>(index)]);
  // Without a navigator, or when it does not pop the route, the dialog closes itself as accepted;
  // the chosen entry is then not passed on.
  if (Navigator* nav = Navigator::maybeOf(this); nav && nav->popRouteOf(this, result)) return;
  accept();
}

}  // namespace zentrel
