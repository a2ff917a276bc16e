/*
 * Builds the preferences page from two kinds of tile, a scrolling body and an app bar with an
 * overflow menu. A change does not set the tiles directly: it is written to the settings store,
 * whose stream delivers the saved record back, and the body then refreshes every tile from it.
 * Autofill is the exception, since its state is read from the platform bridge and read again after
 * each change. Slow work runs in coroutines started without waiting, so those that use the widget
 * after a wait first check that it still exists.
 */
#include "app/ui/screens/preferences/preferences_screen.h"

#include <QEvent>
#include <QCheckBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollArea>
#include <QStyle>
#include <QStyleOption>
#include <QVBoxLayout>

#include "app/bloc/analytics.h"
#include "app/bloc/analytics_events.h"
#include "app/bloc/kdbx_bloc.h"
#include "app/gen_l10n/app_localizations.h"
#include "app/ui/screens/common_fields.h"
#include "app/ui/screens/preferences/select_language_dialog.h"
#include "app/ui/screens/preferences/value_selector_tile.h"
#include "app/ui/screens/select_file_screen/select_file_screen.h"
#include "app/ui/widgets/app_bar.h"
#include "app/ui/flows/app_bar_menu.h"
#include "app/ui/widgets/icon_font.h"
#include "app/ui/widgets/text_direction.h"
#include "app/ui/widgets/snack_bar.h"
#include "app/ui/flows/unsaved_changes.h"
#include "app/ui/widgets/retranslate.h"
#include "base/async.h"
#include "base/logging.h"
#include "base/zentrel_platform.h"

namespace zentrel {

namespace {

// Built on first use, so it does not depend on the order in which static objects of other files
// are set up.
const Logger& logger() {
  static const Logger l("preferences");
  return l;
}

QIcon glyphIcon(char32_t code) { return IconFont::icon(IconGlyph{IconGlyph::Style::solid, code}); }

QString boolText(bool value) { return value ? QStringLiteral("true") : QStringLiteral("false"); }

// An absent value stays absent, so analytics can tell a cleared setting from a number such as 0.0.
std::optional<QString> optionalNumberText(const std::optional<double>& value) {
  if (!value) return std::nullopt;
  return PreferencesBody::numberText(*value);
}

}  // namespace

// --- PreferenceTile ---------------------------------------------------------------

PreferenceTile::PreferenceTile(QWidget* parent) : QWidget(parent) {
  // Focus by Tab as well as by click; without it keyPressEvent would get no keys and the row could
  // not be used from the keyboard.
  setFocusPolicy(Qt::StrongFocus);
  setCursor(Qt::PointingHandCursor);
  // Makes Qt repaint the row when the pointer enters or leaves, which paintEvent needs to draw and
  // remove the hover tint.
  setAttribute(Qt::WA_Hover);
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(16, 10, 16, 10);
  _title = new QLabel(this);
  _title->setObjectName(QStringLiteral("tileTitle"));
  _title->setWordWrap(true);
  _trailing = new QLabel(this);
  _trailing->setObjectName(QStringLiteral("tileTrailing"));
  layout->addWidget(_title, 1);
  layout->addWidget(_trailing);
  applyDirection();
}

void PreferenceTile::applyDirection() {
  // The title at the start of the row, the value at its end, in either
  // reading direction and whatever language the texts are in.
  _title->setAlignment(leadingEdge(this) | Qt::AlignVCenter);
  _trailing->setAlignment(trailingEdge(this) | Qt::AlignVCenter);
}

void PreferenceTile::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // The alignments are computed from the direction once and stored in the labels, so they have to
  // be set again when it flips.
  if (event->type() == QEvent::LayoutDirectionChange) applyDirection();
}

void PreferenceTile::setTitle(const QString& title) {
  _title->setText(title);
  // The row is a bare widget to a screen reader; the title becomes its name and the trailing value
  // its description.
  setAccessibleName(title);
}

void PreferenceTile::setTrailing(const QString& text) {
  _trailing->setText(text);
  setAccessibleDescription(text);
}

void PreferenceTile::mouseReleaseEvent(QMouseEvent* event) {
  // The click counts on release and only inside the row, so a press can be called off by dragging
  // away before letting go.
  if (event->button() == Qt::LeftButton && isEnabled() && rect().contains(event->position().toPoint())) {
    event->accept();
    emit clicked();
    return;
  }
  QWidget::mouseReleaseEvent(event);
}

void PreferenceTile::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space) {
    event->accept();
    emit clicked();
    return;
  }
  QWidget::keyPressEvent(event);
}

void PreferenceTile::paintEvent(QPaintEvent* event) {
  QWidget::paintEvent(event);
  // The tint is painted on the row itself, beneath the two labels, which are child widgets and
  // drawn afterwards.
  if (!hasFocus() && !underMouse()) return;
  QPainter painter(this);
  QColor highlight = palette().color(QPalette::Highlight);
  // Focus wins over hover: a focused row gets alpha 48 of 255, about a fifth, whether or not the
  // pointer is on it, and a row merely hovered gets half of that.
  highlight.setAlpha(hasFocus() ? 48 : 24);
  painter.fillRect(rect(), highlight);
}

// --- PreferenceCheckTile ------------------------------------------------------------

PreferenceCheckTile::PreferenceCheckTile(QWidget* parent) : QWidget(parent) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(16, 8, 16, 8);
  layout->setSpacing(2);
  _checkBox = new QCheckBox(this);
  _checkBox->setObjectName(QStringLiteral("tileCheckBox"));
  _subtitle = new QLabel(this);
  _subtitle->setObjectName(QStringLiteral("tileSubtitle"));
  _subtitle->setWordWrap(true);
  QFont small = _subtitle->font();
  small.setPointSizeF(small.pointSizeF() * 0.9);
  _subtitle->setFont(small);
  layout->addWidget(_checkBox);
  // The subtitle starts under the check box's text: a space at the start of
  // the reading direction, made by the layout (which mirrors it; a label's
  // own indent goes by the direction of its text's letters). A letter may
  // be drawn past the width its line was wrapped to (the final letter of a
  // Hebrew line reaches beyond its advance): the label keeps room for it
  // inside its edges, where nothing cuts it off.
  constexpr int kOverhang = 3;
  _subtitle->setContentsMargins(kOverhang, 0, kOverhang, 0);
  auto* under = new QHBoxLayout();
  under->setContentsMargins(0, 0, 0, 0);
  under->setSpacing(0);
  // The space and the label's own margin add up to 24: 21 here and 3 inside the label. Changing
  // kOverhang therefore leaves the text where it is.
  under->addSpacing(24 - kOverhang);
  under->addWidget(_subtitle, 1);
  layout->addLayout(under);
  _subtitle->hide();
  // clicked comes from the user's action and not from setChecked, so toggled stands for a wish to
  // change the setting, never for a refresh of the display.
  connect(_checkBox, &QCheckBox::clicked, this, [this](bool checked) { emit toggled(checked); });
}

void PreferenceCheckTile::setTexts(const QString& title, const QString& subtitle) {
  _checkBox->setText(title);
  _subtitle->setText(subtitle);
  // A hidden label takes no room in the layout, so tiles without a subtitle stay one line high.
  _subtitle->setVisible(!subtitle.isEmpty());
}

void PreferenceCheckTile::setChecked(bool checked) {
  // Keeps every signal of the check box quiet while the stored state is shown; otherwise a
  // listener could take the refresh for a change and store it again.
  const QSignalBlocker block(_checkBox);
  _checkBox->setChecked(checked);
}

// --- PreferencesBody ----------------------------------------------------------------

PreferencesBody::PreferencesBody(const Scope& scope, QWidget* parent)
    : QWidget(parent),
      _kdbxBloc(scope.tryGet<KdbxBloc>()),
      _appDataBloc(scope.get<AppDataBloc>()),
      _analytics(scope.get<Analytics>()),
      _autofill(scope.tryGet<AutofillBridge>()) {
  setObjectName(QStringLiteral("preferencesBody"));
  // With no bridge in the scope the shared instance is used. The pointer is built with an empty
  // owner, so it points to the instance without counting references and never deletes it.
  if (!_autofill) _autofill = std::shared_ptr<AutofillBridge>(std::shared_ptr<AutofillBridge>(), &AutofillBridge::instance());

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 8, 0, 8);
  outer->setSpacing(0);
  // This label and the tiles' container share the layout, and update() shows exactly one of them,
  // depending on whether a settings record has arrived.
  _loading = new QLabel(QStringLiteral("loading"), this);
  _loading->setObjectName(QStringLiteral("preferencesLoading"));
  _loading->setAlignment(Qt::AlignCenter);
  outer->addWidget(_loading);

  _tiles = new QWidget(this);
  _tiles->setObjectName(QStringLiteral("preferenceTiles"));
  auto* layout = new QVBoxLayout(_tiles);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  outer->addWidget(_tiles);
  outer->addStretch();

  // 1. Autofill (only where the platform offers it).
  _autofillTile = new PreferenceCheckTile(_tiles);
  _autofillTile->setObjectName(QStringLiteral("enableAutofill"));
  // A slot cannot wait for a coroutine, so the task is started and left to finish by itself. The
  // tile is corrected later, when changeAutofill reads the status again.
  connect(_autofillTile, &PreferenceCheckTile::toggled, this,
          [this](bool on) { fireAndForgetCall([this, on]() { return changeAutofill(on); }); });
  layout->addWidget(_autofillTile);
  _autofillDebugTile = new PreferenceCheckTile(_tiles);
  _autofillDebugTile->setObjectName(QStringLiteral("enableAutofillDebug"));
  connect(_autofillDebugTile, &PreferenceCheckTile::toggled, this,
          [this](bool on) { fireAndForgetCall([this, on]() { return changeAutofillDebug(on); }); });
  layout->addWidget(_autofillDebugTile);

  // 2. Screenshots (Android only).
  _screenshotsTile = new PreferenceCheckTile(_tiles);
  _screenshotsTile->setObjectName(QStringLiteral("allowScreenshots"));
  connect(_screenshotsTile, &PreferenceCheckTile::toggled, this, [this](bool on) { storeAllowScreenshots(on); });
  layout->addWidget(_screenshotsTile);

  // 3. Theme.
  _themeTile = new PreferenceTile(_tiles);
  _themeTile->setObjectName(QStringLiteral("themeTile"));
  connect(_themeTile, &PreferenceTile::clicked, this,
          [this]() { fireAndForgetCall([this]() { return nextTheme(); }); });
  layout->addWidget(_themeTile);

  // 4. and 5. Visual density and text scale factor.
  // Both icons in the theme's icon colour.
  _densityTile = new ValueSelectorTile(IconFont::icon(IconGlyph{IconGlyph::Style::solid, 0xF066}, ThemeColor::icon),
                                       QString(), {0.0, -4.0, 4.0, 16},
                                       [this](std::optional<double> v) { storeDensity(v); }, _tiles);
  _densityTile->setObjectName(QStringLiteral("visualDensity"));
  layout->addWidget(_densityTile);
  // The label is empty here, as with the density tile; retranslate() fills in both, so the texts
  // are set in one place for the start and for a later language change.
  _textScaleTile = new ValueSelectorTile(IconFont::icon(IconGlyph{IconGlyph::Style::solid, 0xF034}, ThemeColor::icon),
                                         QString(), {1.0, 0.5, 2.0, 15},
                                         [this](std::optional<double> v) { storeTextScale(v); }, _tiles);
  _textScaleTile->setObjectName(QStringLiteral("textScaleFactor"));
  layout->addWidget(_textScaleTile);

  // 6. Language.
  _languageTile = new PreferenceTile(_tiles);
  _languageTile->setObjectName(QStringLiteral("languageTile"));
  connect(_languageTile, &PreferenceTile::clicked, this,
          [this]() { fireAndForgetCall([this]() { return selectLanguage(); }); });
  layout->addWidget(_languageTile);

  // 7. Website icons.
  _websiteIconsTile = new PreferenceCheckTile(_tiles);
  _websiteIconsTile->setObjectName(QStringLiteral("fetchWebsiteIcons"));
  connect(_websiteIconsTile, &PreferenceCheckTile::toggled, this, [this](bool on) { storeFetchWebsiteIcons(on); });
  layout->addWidget(_websiteIconsTile);

  // Both steps are needed after a language change: retranslate() sets the fixed titles, and
  // update() sets the trailing values, such as the theme's name, which are translated too but
  // depend on the record.
  followLanguage(this, [this]() {
    retranslate();
    update();
  });

  // The settings: the current record once loaded, then every saved one.
  _subscriptions.push_back(_appDataBloc->store().changes().listen([this](const AppData& record) {
    _appData = record;
    update();
  }));
  // Loads only if subscribing has not already delivered a record. The result is not used here,
  // since the listener above is the one place that fills _appData. The task holds the bloc and not
  // this widget, so it may outlast the page.
  if (!_appData) {
    auto bloc = _appDataBloc;
    fireAndForgetCall([bloc]() -> QCoro::Task<void> {
      auto load = bloc->store().load();
      co_await load;
    });
  }
  startInit();
}

// The listener writes to _appData and to the tiles. _subscriptions is declared first and would be
// destroyed last, so it is emptied here, while everything the listener touches still exists.
PreferencesBody::~PreferencesBody() { _subscriptions.clear(); }

QString PreferencesBody::numberText(double value) {
  // Gives the fewest digits that read back as the same double, so 1.1 does not turn into a long
  // row of digits.
  QString text = QString::number(value, 'g', QLocale::FloatingPointShortest);
  bool plain = true;
  // Only text made of digits and minus signs gets the suffix: -4 gives "-4" and becomes "-4.0",
  // while "-0.5" has a point and "1e+20" a letter, so both stay as they are.
  for (const QChar c : text) plain = plain && (c.isDigit() || c == QLatin1Char('-'));
  if (plain) text += QStringLiteral(".0");
  return text;
}

// Sets the texts that depend on the language alone. It needs all tiles to exist, so the
// constructor registers it after creating them.
void PreferencesBody::retranslate() {
  const AppLocalizations& l10n = AppLocalizations::of(this);
  _autofillTile->setTexts(l10n.preferenceEnableAutoFill(), QString());
  _autofillDebugTile->setTexts(l10n.enableAutofillDebug(), l10n.enableAutofillDebugSubtitle());
  _screenshotsTile->setTexts(l10n.preferenceAllowScreenshots(), QString());
  _themeTile->setTitle(l10n.preferenceTheme());
  _densityTile->setLabel(l10n.preferenceVisualDensity());
  _densityTile->retranslate();
  _textScaleTile->setLabel(l10n.preferenceTextScaleFactor());
  _textScaleTile->retranslate();
  _languageTile->setTitle(l10n.preferenceLanguage());
  // The subtitle names the URL field by the display name that CommonFields gives it, so both use
  // the same word in every language.
  _websiteIconsTile->setTexts(l10n.preferenceDynamicLoadIcons(),
                              l10n.preferenceDynamicLoadIconsSubtitle(CommonFields(l10n).url().displayName));
}

// Brings all tiles in line with _appData and the autofill fields. It can be called at any time and
// in any order, as it reads only stored state and reports no change. It hides QWidget::update(),
// so a plain update() inside this class refreshes the tiles and does not ask for a repaint.
void PreferencesBody::update() {
  _loading->setVisible(!_appData);
  _tiles->setVisible(_appData.has_value());
  if (!_appData) return;
  const AppData& data = *_appData;
  const AppLocalizations& l10n = AppLocalizations::of(this);

  // Both answers must be there. A settings record can arrive between the status and the
  // preferences, and the tiles then stay hidden; this also keeps the two dereferences below valid.
  const bool autofill = _autofillStatus && *_autofillStatus != AutofillBridgeStatus::unsupported && _autofillPrefs;
  _autofillTile->setVisible(autofill);
  _autofillDebugTile->setVisible(autofill);
  if (autofill) {
    _autofillTile->setChecked(*_autofillStatus == AutofillBridgeStatus::enabled);
    _autofillDebugTile->setChecked(_autofillPrefs->enableDebug);
  }

  _screenshotsTile->setVisible(ZentrelPlatform::isAndroid());
  // The setting is stored the other way round, as a secure window. An unset value counts as not
  // secure, so the box is ticked until the user unticks it.
  _screenshotsTile->setChecked(data.secureWindow() != true);

  // No stored theme means that the system's choice is followed, which is a third state beside
  // light and dark.
  if (!data.theme()) {
    _themeTile->setTrailing(l10n.preferenceSystemDefault());
  } else {
    _themeTile->setTrailing(*data.theme() == AppDataTheme::light ? l10n.preferenceThemeLight()
                                                                 : l10n.preferenceThemeDark());
  }

  _densityTile->setValue(data.themeVisualDensity());
  _textScaleTile->setValue(data.themeFontSizeFactor());
  // The gap follows the density: -4 gives 24, unset or 0 gives 32, and 4 gives 40. The cast drops
  // the fraction, so 0.3 adds 0.6 and still gives 32.
  const int gap = 32 + static_cast<int>(2 * data.themeVisualDensity().value_or(0.0));
  _densityTile->setLabelGap(gap);
  _textScaleTile->setLabelGap(gap);

  // A stored code this list does not offer shows the language's own name.
  const std::optional<LocaleInfo> locale = LocaleInfo::find(LocaleInfo::list(l10n), data.localeOverride());
  _languageTile->setTrailing(locale ? locale->nativeLabel : LocaleInfo::nameOf(data.localeOverride().value_or(QString())));

  // Here an unset value counts as off, unlike the screenshots box above.
  _websiteIconsTile->setChecked(data.fetchWebsiteIcons() == true);
}

void PreferencesBody::startInit() {
  fireAndForgetCall([this]() { return doInit(); });
}

// Reads the autofill status and, where supported, its preferences, then refreshes the tiles. It
// runs at the start and again after each autofill change, so the boxes show what the bridge
// reports and not what was clicked.
QCoro::Task<void> PreferencesBody::doInit() {
  QPointer<PreferencesBody> self(this);
  auto bridge = _autofill;
  auto statusTask = bridge->status();
  const AutofillBridgeStatus status = co_await statusTask;
  // The page may have been closed during the wait, and members must not be touched after that. The
  // same check follows each wait whose result is stored.
  if (!self) co_return;
  _autofillStatus = status;
  if (status != AutofillBridgeStatus::unsupported) {
    auto prefsTask = bridge->getPreferences();
    const AutofillPreferences prefs = co_await prefsTask;
    if (!self) co_return;
    _autofillPrefs = prefs;
  }
  update();
}

// Passes the wish to the bridge and then asks for the real status. If autofill is still not
// enabled after a request, update() takes away the tick that the click had set.
QCoro::Task<void> PreferencesBody::changeAutofill(bool enable) {
  QPointer<PreferencesBody> self(this);
  auto bridge = _autofill;
  if (enable) {
    auto request = bridge->requestSetAutofillService();
    co_await request;
  } else {
    auto disable = bridge->disableAutofillServices();
    co_await disable;
  }
  if (!self) co_return;
  auto init = doInit();
  co_await init;
}

QCoro::Task<void> PreferencesBody::changeAutofillDebug(bool enableDebug) {
  QPointer<PreferencesBody> self(this);
  auto bridge = _autofill;
  logger().fine(QStringLiteral("Setting debug to ") + boolText(enableDebug));
  // Replaces the preferences as a whole, so a field added to AutofillPreferences has to be passed
  // on here as well or it falls back to its default.
  auto set = bridge->setPreferences(AutofillPreferences{enableDebug});
  co_await set;
  if (!self) co_return;
  auto init = doInit();
  co_await init;
}

QCoro::Task<void> PreferencesBody::nextTheme() {
  // Copied before the wait: nothing after it uses this, so the event is still sent if the page has
  // closed meanwhile. The tile's text changes through the settings listener.
  auto analytics = _analytics;
  auto next = _appDataBloc->updateNextTheme();
  const std::optional<AppDataTheme> theme = co_await next;
  analytics->events().trackPreferences(QStringLiteral("theme"),
                                       theme ? std::optional<QString>(toString(*theme)) : std::nullopt);
}

QCoro::Task<void> PreferencesBody::selectLanguage() {
  Navigator* nav = Navigator::maybeOf(this);
  // Without a navigator there is nowhere to show the dialog, and without a record there is no
  // current language to mark in it.
  if (!nav || !_appData) co_return;
  // The dialog can stay open for long, so what is needed afterwards is copied now and this is not
  // used again.
  auto analytics = _analytics;
  auto bloc = _appDataBloc;
  auto dialog = nav->pushAndWait(
      SelectLanguageDialog::route(LocaleInfo::list(AppLocalizations::of(this)), _appData->localeOverride()));
  const QVariant result = co_await dialog;
  const std::optional<LocaleInfo> chosen = SelectLanguageDialog::resultLocale(result);
  // Two kinds of empty are kept apart: no result leaves the setting alone, while a chosen entry
  // without a code is stored and clears the override.
  if (chosen) {
    const std::optional<QString> code = chosen->localeCode;
    auto store = bloc->update([code](AppDataBuilder& b, const AppData&) { b.localeOverride() = code; });
    co_await store;
  }
  analytics->events().trackPreferences(QStringLiteral("localeOverride"),
                                       chosen ? chosen->localeCode : std::nullopt);
}

// An empty value clears the setting. The write holds the bloc itself, so it can finish after the
// page has closed, and the tile gets its new value when the saved record comes back. The other
// store methods work in the same way.
void PreferencesBody::storeDensity(std::optional<double> value) {
  auto bloc = _appDataBloc;
  fireAndForgetCall([bloc, value]() {
    return bloc->update([value](AppDataBuilder& b, const AppData&) { b.themeVisualDensity() = value; });
  });
  _analytics->events().trackPreferences(QStringLiteral("themeVisualDensity"), optionalNumberText(value));
}

void PreferencesBody::storeTextScale(std::optional<double> value) {
  auto bloc = _appDataBloc;
  fireAndForgetCall([bloc, value]() {
    return bloc->update([value](AppDataBuilder& b, const AppData&) { b.themeFontSizeFactor() = value; });
  });
  _analytics->events().trackPreferences(QStringLiteral("themeFontSizeFactor"), optionalNumberText(value));
}

void PreferencesBody::storeAllowScreenshots(bool allow) {
  auto bloc = _appDataBloc;
  fireAndForgetCall([bloc, allow]() {
    // Turned round to match the stored meaning: allowing screenshots stores false. update() turns
    // it back, so the two must change together. Analytics gets the value as the user sees it.
    return bloc->update([allow](AppDataBuilder& b, const AppData&) { b.secureWindow() = !allow; });
  });
  _analytics->events().trackPreferences(QStringLiteral("allowScreenshots"), boolText(allow));
}

void PreferencesBody::storeFetchWebsiteIcons(bool fetch) {
  logger().fine(QStringLiteral("Changed to ") + boolText(fetch));
  _analytics->events().trackPreferences(QStringLiteral("fetchWebsiteIcons"), boolText(fetch));
  auto bloc = _appDataBloc;
  fireAndForgetCall([bloc, fetch]() {
    return bloc->update([fetch](AppDataBuilder& b, const AppData&) { b.fetchWebsiteIcons() = fetch; });
  });
}

// --- PreferencesScreen ----------------------------------------------------------------

PreferencesScreen::PreferencesScreen(const Scope& scope, QWidget* parent)
    : QWidget(parent), _kdbxBloc(scope.tryGet<KdbxBloc>()) {
  setObjectName(QStringLiteral("preferencesScreen"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  _appBar = new AppBar(QString(), this);
  layout->addWidget(_appBar);
  _menu = new QMenu(this);
  _menu->setObjectName(QStringLiteral("preferencesMenu"));
  _appBar->setOverflowMenu(_menu);
  // Filled anew at each opening, because the entries depend on which files are open at that
  // moment.
  connect(_menu, &QMenu::aboutToShow, this, [this]() { AppBarMenu::fillMenu(_menu, menuEntries()); });

  auto* scroll = new QScrollArea(this);
  scroll->setObjectName(QStringLiteral("preferencesScroll"));
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  _body = new PreferencesBody(scope, scroll);
  scroll->setWidget(_body);
  layout->addWidget(scroll, 1);

  followLanguage(this, [this]() { _appBar->setTitle(AppLocalizations::of(this).preferenceTitle()); });
  // Asked as soon as the page is built, since the answer comes later and the menu cannot wait for
  // it when it opens.
  fireAndForgetCall([this]() { return askBiometricKeyStore(); });
}

RoutePtr PreferencesScreen::route() {
  return Route::page(QString::fromLatin1(kRouteName),
                     [](const Scope& scope, QWidget* parent) { return new PreferencesScreen(scope, parent); });
}

QCoro::Task<void> PreferencesScreen::askBiometricKeyStore() {
  // Without a bloc the flag keeps its initial false.
  if (!_kdbxBloc) co_return;
  QPointer<PreferencesScreen> self(this);
  auto bloc = _kdbxBloc;
  auto ask = bloc->quickUnlockStorage().supportsBiometricKeyStore();
  const bool supported = co_await ask;
  if (self) _supportsBiometricKeyStore = supported;
}

// Builds the entries for the present state: none at all without a bloc, clearing quick unlock only
// if the store supports it, and locking only while files are open. The actions hold a guarded
// pointer, so one that runs after the page is gone does nothing.
std::vector<AppBarMenuEntry> PreferencesScreen::menuEntries() {
  std::vector<AppBarMenuEntry> entries;
  if (!_kdbxBloc) return entries;
  const AppLocalizations& l10n = AppLocalizations::of(this);
  QPointer<PreferencesScreen> self(this);
  if (_supportsBiometricKeyStore) {
    entries.push_back(AppBarMenuEntry::action(
        QStringLiteral("clearQuickUnlock"), l10n.clearQuickUnlock(), glyphIcon(0xF577),
        [self]() {
          if (self) fireAndForgetCall([self]() { return self->clearQuickUnlock(); });
        },
        l10n.clearQuickUnlockSubtitle()));
  }
  if (!_kdbxBloc->openedFilesWithSources().empty()) {
    entries.push_back(AppBarMenuEntry::action(QStringLiteral("lockAllFiles"), l10n.lockAllFiles(), glyphIcon(0xF023),
                                              [self]() {
                                                if (self) fireAndForgetCall([self]() { return self->lockAllFiles(); });
                                              }));
  }
  // Ask again for the next opening (answered at once once known).
  fireAndForgetCall([this]() { return askBiometricKeyStore(); });
  return entries;
}

QCoro::Task<void> PreferencesScreen::clearQuickUnlock() {
  QPointer<PreferencesScreen> self(this);
  auto bloc = _kdbxBloc;
  // Unsaved changes are saved or dropped first; a cancel keeps everything.
  auto confirm = UnsavedChanges::confirmClose(this);
  const bool mayClose = co_await confirm;
  // Stops on a cancel and also if the page was destroyed while the question was open; in both
  // cases no file is closed here.
  if (!mayClose || !self) co_return;
  auto close = bloc->closeAllFiles(true);
  co_await close;
  if (!self) co_return;
  // The message is shown while this page is still in place to find its window and language; the
  // navigation comes last, so nothing here uses the page after it.
  SnackBar::show(this, AppLocalizations::of(this).clearQuickUnlockSuccess());
  SelectFileScreen::navigate(this);
}

// The questions about unsaved changes are left to lockAll. Nothing follows the wait, so no check
// for the page is needed.
QCoro::Task<void> PreferencesScreen::lockAllFiles() {
  auto lock = UnsavedChanges::lockAll(this);
  co_await lock;
}

}  // namespace zentrel
