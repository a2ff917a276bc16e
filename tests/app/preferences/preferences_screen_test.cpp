/*
 * Opens the preferences screen in a test window, works its tiles, language dialog and overflow
 * menu like a user, and checks the results in three places: the stored settings, the reported
 * analytics events and the text on the screen. The fixture owns the window harness and gathers
 * events and store changes from SetUp on, so a test can compare them before and after a click.
 * Tests either call showScreen or push the route themselves and then set the screen pointer, which
 * the lookup helpers need. Most results arrive through the event loop, which is why checks often
 * follow a waitUntil. The last part runs both menu actions against a table of unsaved-change
 * cases.
 */
#include <gtest/gtest.h>

#include <utility>

#include <QButtonGroup>
#include <QCheckBox>
#include <QDir>
#include <QMenu>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>
#include <QToolButton>
#include <qcoro/qcorosignal.h>

#include "../start/start_test_support.h"
#include "app/theme.h"
#include "look_check.h"
#include "app/gen_l10n/localizations_host.h"
#include "app/ui/screens/preferences/preferences_screen.h"
#include "app/ui/screens/preferences/select_language_dialog.h"
#include "app/ui/screens/preferences/value_selector_tile.h"
#include "app/ui/widgets/snack_bar.h"
#include "plugins/fake_method_channel.h"
#include "plugins/secure_store/channel_secure_store.h"
#include "plugins/secure_store/secret_service_channel.h"
#include "qt_printers.h"

namespace zentrel {
namespace {

using namespace starttest;

// A click on the check mark of a check box or radio button (which may be
// wider than its text).
void clickMark(QAbstractButton* button) {
  // A failed assertion in a helper returns from the helper alone; the calling test goes on.
  ASSERT_NE(button, nullptr);
  // Eight pixels from the left edge at half height lies on the mark, while the centre of a wide
  // button might miss it.
  QTest::mouseClick(button, Qt::LeftButton, Qt::NoModifier, QPoint(8, button->height() / 2));
  processEvents();
}

// Shared ground of the tests: a harness with window and settings, a list of reported preference
// events, and a count of changes to the stored settings.
class PreferencesScreenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each event named "preferences" becomes one string "action=to"; a step of the density to 3.5
    // is kept as "themeVisualDensity=3.5". Events of other names are dropped, so tests can compare
    // the whole list.
    h.deps.deps->analytics()->events().registerTracker([this](const QString& name, const AnalyticsParams& params) {
      if (name != QLatin1String("preferences")) return;
      QString action, to;
      for (const auto& [key, value] : params) {
        if (key == QLatin1String("action")) action = value.toString();
        if (key == QLatin1String("to")) to = value.toString();
      }
      events << action + QStringLiteral("=") + to;
    });
    recordCount = 0;
    // Counts changes even when the stored value stays the same, which a look at the value could
    // not show. Tests compare with an earlier count, not with a fixed number.
    counting = h.appDataBloc().store().changes().listen([this](const AppData&) { ++recordCount; });
  }

  // The preferences on a window, once the settings have arrived.
  void showScreen(std::function<void(Scope&)> extra = nullptr) {
    std::shared_ptr<Scope> child;
    h.show();
    // The optional callback puts objects such as a fake autofill bridge into a child scope, so the
    // harness's own scope is left as it is.
    if (extra) {
      child = std::make_shared<Scope>(h.window->scope);
      extra(*child);
      // The route's builder captures a plain pointer to the scope, so the fixture must keep the
      // child alive after this method returns.
      scopes.push_back(child);
    }
    const Scope* scope = child ? child.get() : h.window->scope.get();
    h.nav().push(Route::page(QString::fromLatin1(PreferencesScreen::kRouteName),
                             [scope](const Scope&, QWidget* parent) { return new PreferencesScreen(*scope, parent); }));
    processEvents();
    screen = h.top<PreferencesScreen>();
    ASSERT_NE(screen, nullptr);
    // The body has no settings at first. Without this wait the tiles could be read before they
    // show stored values.
    ASSERT_TRUE(waitUntil([this]() { return screen->body()->appData().has_value(); }));
  }
  // Changes the settings directly in the store, past the screen, so no tap is involved. It returns
  // after the update has finished and pending events have run.
  void update(std::function<void(AppDataBuilder&)> change) {
    test::wait(h.appDataBloc().update([change](AppDataBuilder& b, const AppData&) { change(b); }));
    processEvents();
  }
  // The last known settings are dereferenced unchecked, so they must have been loaded before, for
  // instance by showScreen or update.
  AppData stored() { return *h.appDataBloc().store().lastKnown(); }
  template <typename T = QWidget>
  T* find(const QString& name) {
    // Gives null when no child has this name and type; the screen pointer must already be set.
    return screen->findChild<T*>(name);
  }
  QString trailing(const QString& tile) {
    return find<PreferenceTile>(tile)->trailingLabel()->text();
  }
  ValueSelectorTile* tile(const QString& name) { return find<ValueSelectorTile>(name); }
  // Opens the overflow menu and lists its entries' keys.
  QStringList menuKeys() {
    QMenu* menu = screen->overflowMenu();
    // Emitting the signal by hand runs the handlers that prepare the menu, without opening a popup
    // that would wait for input.
    emit menu->aboutToShow();
    QStringList keys;
    for (QAction* a : menu->actions()) keys << (a->isSeparator() ? QStringLiteral("-") : a->objectName());
    return keys;
  }
  QAction* menuEntry(const QString& key) {
    // Called for its side effect: the entries are brought up to date before the search. The result
    // is null if no entry has the key.
    menuKeys();
    for (QAction* a : screen->overflowMenu()->actions())
      if (a->objectName() == key) return a;
    return nullptr;
  }
  SelectLanguageDialog* openLanguageDialog() {
    click(find<PreferenceTile>(QStringLiteral("languageTile")));
    EXPECT_TRUE(waitUntil([this]() { return h.window->topDialog() != nullptr; }));
    // The cast gives null if no dialog is open or the top one is of another type, so callers
    // assert the result before they use it.
    return qobject_cast<SelectLanguageDialog*>(h.window->topDialog());
  }
  // A local database with few AES-KDF rounds, opened.
  KdbxOpenedFile openDatabase(const QString& name, bool quickUnlock = false) {
    // Creates a database with the password "pw", writes it to disk and opens it from there through
    // the bloc, so that later saves go to a real file.
    auto file = h.bloc().kdbxFormat().create(registrytest::password(QStringLiteral("pw")), name);
    kdbx::dbtest::useAesKdf(file->header(), 100);
    const QByteArray bytes = test::wait(h.bloc().kdbxFormat().save(file));
    // Each database gets a folder of its own: the name "a" gives a/a.kdbx. A test can then remove
    // that folder to make a save fail, without removing the temporary directory itself.
    QDir().mkpath(dbDir.path() + "/" + name);
    const QString path = dbDir.path() + "/" + name + "/" + name + ".kdbx";
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
    f.close();
    // Kept for tests that read the file again or take its folder away.
    lastPath = path;
    auto source = std::make_shared<FileSourceLocal>(path, AppDataBloc::createUuid());
    auto results = registrytest::Fixture::openAllWith(h.bloc(), source, registrytest::password("pw"), quickUnlock);
    EXPECT_FALSE(results.empty());
    processEvents();
    return results.back().kdbxOpenedFile;
  }

  // Declared before the harness and so destroyed after it: the database files outlast the code
  // that has them open.
  QTemporaryDir dbDir;
  QString lastPath;
  StartHarness h;
  PreferencesScreen* screen = nullptr;
  QStringList events;
  int recordCount = 0;
  // Members are destroyed in reverse order, so this subscription goes before the harness and the
  // counter that its callback uses.
  Subscription counting;
  std::vector<std::shared_ptr<Scope>> scopes;
};

// Holds back the settings folder with a timer, so that the loading state can be examined for as
// long as needed.
TEST_F(PreferencesScreenTest, ShowsLoadingUntilTheSettingsArrive) {
  // Settings whose folder is known only once the gate opens.
  QTimer gate;
  gate.setSingleShot(true);
  QTemporaryDir settingsDir;
  const QString path = settingsDir.path();
  // The folder's path is handed out after the timer fires, and loading the settings has to wait
  // for it.
  auto gated = std::make_shared<AppDataBloc>(std::make_shared<Production>(), [&gate, path]() -> QCoro::Task<QString> {
    co_await qCoro(&gate, &QTimer::timeout);
    co_return path;
  });
  h.show();
  auto child = std::make_shared<Scope>(h.window->scope);
  // The child scope offers the gated bloc in place of the harness's, so this screen alone waits
  // for it.
  child->provide<AppDataBloc>(gated);
  h.nav().push(Route::page(QString::fromLatin1(PreferencesScreen::kRouteName), [child](const Scope&, QWidget* parent) {
    return new PreferencesScreen(*child, parent);
  }));
  // Running events here cannot open the gate, because the timer has not been started yet.
  processEvents();
  screen = h.top<PreferencesScreen>();
  ASSERT_NE(screen, nullptr);
  auto* loading = find<QLabel>(QStringLiteral("preferencesLoading"));
  EXPECT_TRUE(loading->isVisible());
  EXPECT_EQ(loading->text(), "loading");
  EXPECT_FALSE(find(QStringLiteral("preferenceTiles"))->isVisible());

  // A timer of 0 ms fires on the next pass through the event loop, which the following wait
  // provides.
  gate.start(0);
  ASSERT_TRUE(waitUntil([&]() { return find(QStringLiteral("preferenceTiles"))->isVisible(); }));
  EXPECT_FALSE(loading->isVisible());
  EXPECT_EQ(trailing(QStringLiteral("themeTile")), "System Default");
  EXPECT_EQ(trailing(QStringLiteral("languageTile")), "System Default");
  // The bloc's remaining work is finished and the screen closed while the test's local objects,
  // among them the settings folder, still exist.
  test::wait(gated->waitForBookkeeping());
  h.nav().pop();
  processEvents();
}

TEST_F(PreferencesScreenTest, VisualDensityStaysWithinItsRange) {
  // Set before the screen is built, so the tile starts at the upper limit.
  update([](AppDataBuilder& b) { b.themeVisualDensity() = 4.0; });
  showScreen();
  ValueSelectorTile* density = tile(QStringLiteral("visualDensity"));
  EXPECT_EQ(density->valueLabel()->text(), "4.00");

  const int before = recordCount;
  click(density->increaseButton());
  processEvents();
  // A step is 0.5. From 4.0 a step up would leave the range, so neither a change nor an event may
  // follow; the step down below gives 4.0 - 0.5 = 3.5.
  EXPECT_EQ(recordCount, before) << "at the maximum nothing is stored";
  EXPECT_TRUE(events.isEmpty()) << events.join(", ").toStdString();
  EXPECT_EQ(stored().themeVisualDensity(), 4.0);

  click(density->decreaseButton());
  ASSERT_TRUE(waitUntil([&]() { return stored().themeVisualDensity() == 3.5; }));
  EXPECT_EQ(events, QStringList{"themeVisualDensity=3.5"});
  ASSERT_TRUE(waitUntil([&]() { return density->valueLabel()->text() == "3.50"; }));

  click(density->resetButton());
  // Reset removes the value instead of storing the standard one, and the event reports that as
  // "null".
  ASSERT_TRUE(waitUntil([&]() { return !stored().themeVisualDensity().has_value(); }));
  EXPECT_EQ(events.last(), "themeVisualDensity=null");
  click(density->decreaseButton());
  // With nothing stored, the step starts from 0, so 0 - 0.5 = -0.5 is stored.
  ASSERT_TRUE(waitUntil([&]() { return stored().themeVisualDensity() == -0.5; }))
      << "an unset density steps from its standard value 0";
  EXPECT_EQ(events.last(), "themeVisualDensity=-0.5");
}

// The strongest contrast (WCAG) between the icon's pixels and what is
// painted around it, as the window shows it.
double iconContrast(QWidget* icon) {
  QWidget* win = icon->window();
  // The window is grabbed, not the icon alone, so the page behind the icon's transparent pixels is
  // in the image too.
  const QImage image = win->grab(QRect(icon->mapTo(win, QPoint(0, 0)), icon->size())).toImage();
  // The corner pixel stands for the surroundings, which requires that the icon leaves its top left
  // corner unpainted.
  const QColor background = image.pixelColor(0, 0);
  // A ratio of 1 means equal colours and is the lowest possible, so an invisible icon yields
  // exactly 1.
  double best = 1;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) best = std::max(best, test::contrastRatio(image.pixelColor(x, y), background));
  }
  return best;
}

// The icons of the visual density and text scale tiles take the theme's icon
// colour: they stand out (3:1) on the page opened in the dark theme, and
// after each switch of the theme while the page is open.
TEST_F(PreferencesScreenTest, TheValueTilesIconsCanBeSeenInEitherTheme) {
  // The theme is set on the application object, which outlives this test. The destructor brings
  // back the light theme even when an assertion leaves the test early.
  struct LightAgain {
    ~LightAgain() {
      applyTheme(*qApp, zentrelLightTheme());
      processEvents();
    }
  } lightAgain;
  applyTheme(*qApp, zentrelDarkTheme());
  showScreen();
  // The first round checks the theme the page was opened in; the next two check a switch to light
  // and one back to dark with the page still open.
  for (const ZentrelTheme* theme : {&zentrelDarkTheme(), &zentrelLightTheme(), &zentrelDarkTheme()}) {
    SCOPED_TRACE(theme->name.toStdString());
    applyTheme(*qApp, *theme);
    // Lets the tiles handle the theme change before their pixels are read.
    processEvents();
    for (const QString& name : {QStringLiteral("visualDensity"), QStringLiteral("textScaleFactor")}) {
      SCOPED_TRACE(name.toStdString());
      auto* icon = tile(name)->findChild<QLabel*>(QStringLiteral("valueSelectorIcon"));
      ASSERT_NE(icon, nullptr);
      EXPECT_GE(iconContrast(icon), 3.0);
    }
  }
}

TEST_F(PreferencesScreenTest, TextScaleFactorStepsFromDefaultAndResets) {
  showScreen();
  ValueSelectorTile* scale = tile(QStringLiteral("textScaleFactor"));
  EXPECT_EQ(scale->valueLabel()->text(), "Default");

  click(scale->increaseButton());
  // An unset factor counts as 1.0 for the step, so the first click stores 1.0 + 0.1 = 1.1.
  ASSERT_TRUE(waitUntil([&]() { return stored().themeFontSizeFactor() == 1.1; }));
  EXPECT_EQ(events, QStringList{"themeFontSizeFactor=1.1"});
  ASSERT_TRUE(waitUntil([&]() { return scale->valueLabel()->text() == "1.10"; }));

  // The stored number is the unrounded sum; only the tile rounds.
  click(scale->increaseButton());
  // Waits for a change of the number first; the exact value is compared afterwards, so a wrong one
  // fails with both numbers printed.
  ASSERT_TRUE(waitUntil([&]() { return stored().themeFontSizeFactor() != 1.1; }));
  // In double arithmetic 1.1 + 0.1 is 1.2000000000000002, not 1.2. Rounding before storing would
  // break this equality.
  EXPECT_EQ(*stored().themeFontSizeFactor(), 1.1 + 0.1);
  EXPECT_EQ(events.last(), "themeFontSizeFactor=1.2000000000000002");
  ASSERT_TRUE(waitUntil([&]() { return scale->valueLabel()->text() == "1.20"; }));

  click(scale->resetButton());
  ASSERT_TRUE(waitUntil([&]() { return !stored().themeFontSizeFactor().has_value(); }));
  EXPECT_EQ(events.last(), "themeFontSizeFactor=null");
  ASSERT_TRUE(waitUntil([&]() { return scale->valueLabel()->text() == "Default"; }));

  // A reset with nothing set is still handed on.
  const int before = recordCount;
  click(scale->resetButton());
  // The value is unset before and after, so the count of changes is what shows that the reset
  // reached the store.
  ASSERT_TRUE(waitUntil([&]() { return recordCount > before; }));
  EXPECT_EQ(events.last(), "themeFontSizeFactor=null");
  // One event for each click: two steps up and two resets.
  EXPECT_EQ(events.size(), 4);
}

TEST_F(PreferencesScreenTest, NumbersAreReportedInTheirShortestExactForm) {
  // Whole numbers keep one decimal, as in "4.0". Other values get as many digits as are needed to
  // read back the same double, so 1.1 stays short while 1.1 + 0.1 needs 17 digits.
  const std::pair<double, const char*> cases[] = {
      {1.1, "1.1"}, {1.1 + 0.1, "1.2000000000000002"}, {4.0, "4.0"}, {-0.5, "-0.5"}, {0.0, "0.0"}, {-4.0, "-4.0"},
      {2.0, "2.0"}};
  for (const auto& [value, text] : cases) EXPECT_EQ(PreferencesBody::numberText(value), text) << value;
}

TEST_F(PreferencesScreenTest, ThemeTapsCycleThroughTheThreeChoices) {
  showScreen();
  const QString name = QStringLiteral("themeTile");
  EXPECT_EQ(trailing(name), "System Default");
  // The order matters, as each tap starts from the previous choice. No stored theme means the
  // system default, so the third tap clears the setting and closes the circle.
  const std::tuple<const char*, std::optional<AppDataTheme>, const char*> steps[] = {
      {"Light", AppDataTheme::light, "theme=AppDataTheme.light"},
      {"Dark", AppDataTheme::dark, "theme=AppDataTheme.dark"},
      {"System Default", std::nullopt, "theme=null"},
  };
  for (const auto& [text, theme, event] : steps) {
    click(find<PreferenceTile>(name));
    ASSERT_TRUE(waitUntil([&]() { return trailing(name) == text; })) << text;
    EXPECT_EQ(stored().theme(), theme);
    // Waited for separately, because the event may arrive later than the new text on the tile.
    ASSERT_TRUE(waitUntil([&]() { return !events.isEmpty() && events.last() == event; })) << event;
  }
  EXPECT_EQ(events.size(), 3);
}

TEST_F(PreferencesScreenTest, LanguageChoicesAreStoredAndReported) {
  showScreen();
  const QString name = QStringLiteral("languageTile");

  SelectLanguageDialog* dialog = openLanguageDialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(h.routes().last(), "/dialog/selectLanguage");
  EXPECT_EQ(dialog->options()->buttons().size(), 17);
  EXPECT_TRUE(dialog->findChild<QRadioButton*>("locale_systemDefault")->isChecked());
  // Choosing an option closes the dialog by itself; the route checked below is the preferences
  // screen again, with no further button pressed.
  clickMark(dialog->findChild<QRadioButton*>("locale_en"));
  ASSERT_TRUE(waitUntil([&]() { return events.size() == 1; }));
  EXPECT_EQ(events, QStringList{"localeOverride=en"});
  EXPECT_EQ(stored().localeOverride(), "en");
  EXPECT_EQ(h.routes().last(), "/preferences");
  ASSERT_TRUE(waitUntil([&]() { return trailing(name) == "English"; }));

  dialog = openLanguageDialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_TRUE(dialog->findChild<QRadioButton*>("locale_en")->isChecked());
  clickMark(dialog->findChild<QRadioButton*>("locale_systemDefault"));
  ASSERT_TRUE(waitUntil([&]() { return events.size() == 2; }));
  EXPECT_EQ(events.last(), "localeOverride=null");
  // The system default is stored as no override, and not as a language code of its own.
  EXPECT_EQ(stored().localeOverride(), std::nullopt);
  ASSERT_TRUE(waitUntil([&]() { return trailing(name) == "System Default"; }));

  // Dismissed: nothing stored, still reported.
  update([](AppDataBuilder& b) { b.localeOverride() = QStringLiteral("de"); });
  // Counted after the update above, so that the update's own change is not taken for one caused by
  // the dialog.
  const int before = recordCount;
  dialog = openLanguageDialog();
  ASSERT_NE(dialog, nullptr);
  QTest::keyClick(dialog, Qt::Key_Escape);
  ASSERT_TRUE(waitUntil([&]() { return events.size() == 3; }));
  // The same event text as for choosing the system default, but here the stored language stays
  // "de". The event alone does not tell the two apart.
  EXPECT_EQ(events.last(), "localeOverride=null");
  EXPECT_EQ(recordCount, before);
  EXPECT_EQ(stored().localeOverride(), "de");
  EXPECT_EQ(h.routes().last(), "/preferences");
  EXPECT_EQ(trailing(name), "Deutsch");
}

TEST_F(PreferencesScreenTest, TheEnglishEntryHasASubtitleOnlyInOtherLanguages) {
  showScreen();
  auto subtitleOf = [](SelectLanguageDialog* dialog, const QString& option) -> QString {
    for (QLabel* l : dialog->findChildren<QLabel*>(QStringLiteral("localeSubtitle")))
      if (l->property("localeOption").toString() == option) return l->text();
    return QStringLiteral("<none>");
  };
  SelectLanguageDialog* dialog = openLanguageDialog();
  ASSERT_NE(dialog, nullptr);
  // A subtitle gives the language's name in the current language. It is left out where it would
  // repeat the option's own text: "English" in English, "Deutsch" in German.
  EXPECT_EQ(subtitleOf(dialog, "locale_en"), "<none>");
  EXPECT_EQ(subtitleOf(dialog, "locale_de"), "German");
  EXPECT_EQ(subtitleOf(dialog, "locale_systemDefault"), "<none>");
  QTest::keyClick(dialog, Qt::Key_Escape);
  processEvents();

  LocalizationsHost* host = LocalizationsHost::find(qApp);
  ASSERT_NE(host, nullptr);
  // Switches the language shown by the application without touching the stored setting.
  host->setLocaleOverride(QStringLiteral("de"));
  processEvents();
  // Opened anew, so that its subtitles are built in German.
  dialog = openLanguageDialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(subtitleOf(dialog, "locale_en"), "Englisch");
  EXPECT_EQ(subtitleOf(dialog, "locale_de"), "<none>");
  EXPECT_EQ(dialog->findChild<QRadioButton*>("locale_en")->text(), "English");
  QTest::keyClick(dialog, Qt::Key_Escape);
  processEvents();
  // The host belongs to the application object and would carry German over into later tests.
  host->setLocaleOverride(std::nullopt);
  processEvents();
}

TEST_F(PreferencesScreenTest, AStoredLanguageThatIsNotOfferedShowsItsName) {
  // The language's own name, never its code; a code of no language stays.
  struct Case {
    const char* code;
    QString shown;
  };
  bool screenShown = false;
  for (const Case& c : {Case{"pa", QStringLiteral("ਪੰਜਾਬੀ")}, Case{"ar", QStringLiteral("العربية")},
                        Case{"xx", QStringLiteral("xx")}}) {
    SCOPED_TRACE(c.code);
    update([&](AppDataBuilder& b) { b.localeOverride() = QString::fromLatin1(c.code); });
    // std::exchange returns the old flag and sets it, so the screen is opened in the first round
    // alone. The later codes arrive while it is open and check that the tile follows.
    if (!std::exchange(screenShown, true)) showScreen();
    ASSERT_TRUE(waitUntil([&]() { return trailing(QStringLiteral("languageTile")) == c.shown; }))
        << trailing(QStringLiteral("languageTile")).toStdString();
    SelectLanguageDialog* dialog = openLanguageDialog();
    ASSERT_NE(dialog, nullptr);
    // None of the options matches the stored code, so no button is checked, not even the system
    // default.
    EXPECT_EQ(dialog->options()->checkedButton(), nullptr);
    QTest::keyClick(dialog, Qt::Key_Escape);
    processEvents();
    // Dismissing the dialog must leave a language that it cannot offer in place.
    EXPECT_EQ(stored().localeOverride(), QString::fromLatin1(c.code));
  }
}

TEST_F(PreferencesScreenTest, WebsiteIconsAreSwitchedAtOnce) {
  showScreen();
  auto* icons = find<PreferenceCheckTile>(QStringLiteral("fetchWebsiteIcons"));
  EXPECT_FALSE(icons->checkBox()->isChecked());
  EXPECT_EQ(icons->subtitleLabel()->text(),
            AppLocalizations::of(screen).preferenceDynamicLoadIconsSubtitle(QStringLiteral("Website")));
  clickMark(icons->checkBox());
  // One click is enough to store the switch; there is no dialog or confirmation in between.
  ASSERT_TRUE(waitUntil([&]() { return stored().fetchWebsiteIcons() == true; }));
  EXPECT_EQ(events, QStringList{"fetchWebsiteIcons=true"});
  clickMark(icons->checkBox());
  ASSERT_TRUE(waitUntil([&]() { return stored().fetchWebsiteIcons() == false; }));
  EXPECT_EQ(events.last(), "fetchWebsiteIcons=false");
  EXPECT_FALSE(icons->checkBox()->isChecked());
}

TEST_F(PreferencesScreenTest, OnLinuxNoAutofillNorScreenshotTiles) {
  // A named object stays until the end of the test; an unnamed temporary would be destroyed at the
  // end of this line.
  ZentrelPlatform::Override linux(ZentrelPlatform::withOperatingSystem(QStringLiteral("linux")));
  showScreen();
  // The tiles might also be hidden while the status is still unknown. Waiting for it makes the
  // checks below speak about the unsupported platform.
  ASSERT_TRUE(waitUntil([&]() { return screen->body()->autofillStatus().has_value(); }));
  EXPECT_EQ(screen->body()->autofillStatus(), AutofillBridgeStatus::unsupported);
  EXPECT_FALSE(find(QStringLiteral("enableAutofill"))->isVisible());
  EXPECT_FALSE(find(QStringLiteral("enableAutofillDebug"))->isVisible());
  EXPECT_FALSE(find(QStringLiteral("allowScreenshots"))->isVisible());
  // Shows that the page itself is visible, without which the hidden tiles above would prove
  // nothing.
  EXPECT_TRUE(find(QStringLiteral("themeTile"))->isVisible());
}

TEST_F(PreferencesScreenTest, AutofillTilesFollowTheService) {
  ZentrelPlatform::Override android(ZentrelPlatform::withOperatingSystem(QStringLiteral("android")));
  // The fake gives prepared answers by method name and records the calls, so the test plays the
  // part of the Android service.
  auto channel = std::make_shared<FakeMethodChannel>(QString::fromLatin1(kAutofillChannelName));
  channel->answer(QStringLiteral("hasEnabledAutofillServices"), ChannelValue(false));
  channel->answer(QStringLiteral("getPreferences"), ChannelValue::parse(R"({"enableDebug": false})"));
  channel->answer(QStringLiteral("requestSetAutofillService"), ChannelValue(true));
  channel->answer(QStringLiteral("setPreferences"), ChannelValue());
  auto bridge = std::make_shared<AutofillBridge>(channel);
  // The bridge has to be in the scope before the screen is built, as the screen looks for it
  // there.
  showScreen([bridge](Scope& s) { s.provide<AutofillBridge>(bridge); });
  auto* enable = find<PreferenceCheckTile>(QStringLiteral("enableAutofill"));
  auto* debug = find<PreferenceCheckTile>(QStringLiteral("enableAutofillDebug"));
  ASSERT_TRUE(waitUntil([&]() { return enable->isVisible(); }));
  EXPECT_TRUE(debug->isVisible());
  EXPECT_FALSE(enable->checkBox()->isChecked());
  EXPECT_FALSE(debug->checkBox()->isChecked());

  channel->clearCalls();
  // Changed before the click, because the screen asks the service again after the request and must
  // then find it enabled.
  channel->answer(QStringLiteral("hasEnabledAutofillServices"), ChannelValue(true));
  clickMark(enable->checkBox());
  // The last of the three expected calls; once it is recorded, the order of all three can be
  // compared.
  ASSERT_TRUE(waitUntil([&]() { return channel->methods().contains("getPreferences"); }));
  EXPECT_EQ(channel->methods(),
            (QStringList{"requestSetAutofillService", "hasEnabledAutofillServices", "getPreferences"}));
  ASSERT_TRUE(waitUntil([&]() { return enable->checkBox()->isChecked(); }));

  channel->clearCalls();
  channel->answer(QStringLiteral("getPreferences"), ChannelValue::parse(R"({"enableDebug": true})"));
  clickMark(debug->checkBox());
  ASSERT_TRUE(waitUntil([&]() { return channel->methods().contains("getPreferences"); }))
      << channel->methods().join(",").toStdString();
  EXPECT_EQ(channel->methods(), (QStringList{"setPreferences", "hasEnabledAutofillServices", "getPreferences"}));
  EXPECT_EQ(channel->calls().front().arguments, ChannelValue::parse(R"({"preferences": {"enableDebug": true}})"));
  // The mark follows what the service reports on being asked again, for which the answer was
  // changed to true above.
  ASSERT_TRUE(waitUntil([&]() { return debug->checkBox()->isChecked(); }));
  EXPECT_TRUE(enable->checkBox()->isChecked()) << "the service answers the same on every call";
  EXPECT_TRUE(events.isEmpty()) << "autofill changes are not settings of the application";
}

TEST_F(PreferencesScreenTest, AutofillTilesStayHiddenWhenItsPreferencesFail) {
  ZentrelPlatform::Override android(ZentrelPlatform::withOperatingSystem(QStringLiteral("android")));
  auto channel = std::make_shared<FakeMethodChannel>(QString::fromLatin1(kAutofillChannelName));
  channel->answer(QStringLiteral("hasEnabledAutofillServices"), ChannelValue(true));
  // An empty answer stands for preferences that cannot be read, although the service says that it
  // is enabled.
  channel->answer(QStringLiteral("getPreferences"), ChannelValue());
  auto bridge = std::make_shared<AutofillBridge>(channel);
  showScreen([bridge](Scope& s) { s.provide<AutofillBridge>(bridge); });
  ASSERT_TRUE(waitUntil([&]() { return channel->methods().contains("getPreferences"); }));
  // The wait above ends when the call is recorded; its answer still has to reach the screen before
  // hidden tiles mean something.
  processEvents();
  EXPECT_FALSE(find(QStringLiteral("enableAutofill"))->isVisible());
  EXPECT_TRUE(find(QStringLiteral("themeTile"))->isVisible()) << "the rest of the screen stays";
}

// The tile shows the opposite of the stored setting: unticking it stores secureWindow as true and
// reports allowScreenshots=false, ticking it again does the reverse.
TEST_F(PreferencesScreenTest, ScreenshotsAreForbiddenThroughTheSecureWindowSetting) {
  ZentrelPlatform::Override android(ZentrelPlatform::withOperatingSystem(QStringLiteral("android")));
  auto channel = std::make_shared<FakeMethodChannel>(QString::fromLatin1(kAutofillChannelName));
  channel->answer(QStringLiteral("hasEnabledAutofillServices"), ChannelValue());
  auto bridge = std::make_shared<AutofillBridge>(channel);
  showScreen([bridge](Scope& s) { s.provide<AutofillBridge>(bridge); });
  auto* screenshots = find<PreferenceCheckTile>(QStringLiteral("allowScreenshots"));
  ASSERT_TRUE(screenshots->isVisible());
  EXPECT_TRUE(screenshots->checkBox()->isChecked()) << "no setting: screenshots allowed";
  clickMark(screenshots->checkBox());
  ASSERT_TRUE(waitUntil([&]() { return stored().secureWindow() == true; }));
  EXPECT_EQ(events, QStringList{"allowScreenshots=false"});
  // The next click toggles the mark as shown, so the mark must have caught up with the store
  // first.
  ASSERT_TRUE(waitUntil([&]() { return !screenshots->checkBox()->isChecked(); }));
  clickMark(screenshots->checkBox());
  ASSERT_TRUE(waitUntil([&]() { return stored().secureWindow() == false; }));
  EXPECT_EQ(events.last(), "allowScreenshots=true");
}

// --- the overflow menu ----------------------------------------------------------------

TEST_F(PreferencesScreenTest, TheMenuIsEmptyWithoutOpenDatabasesOnTheLinuxStore) {
  ZentrelPlatform::Override linux(ZentrelPlatform::withOperatingSystem(QStringLiteral("linux")));
  // Replaces the harness's store before the screen is built, so the screen judges biometric
  // support by the Secret Service one.
  h.bloc().setSecureStore(std::make_shared<ChannelSecureStore>(std::make_shared<SecretServiceChannel>()));
  showScreen();
  processEvents();
  EXPECT_FALSE(screen->supportsBiometricKeyStore());
  // Both entries are missing: one needs an open database, the other a store that supports
  // biometric keys.
  EXPECT_EQ(menuKeys(), QStringList{});
}

TEST_F(PreferencesScreenTest, LockAllOpenFilesEndsAtTheFileSelectionWithNoWayBack) {
  h.show(SelectFileScreen::route());
  openDatabase(QStringLiteral("a"));
  // Pushed on top of the file selection by its own route, so the navigation stack is /selectFile,
  // /preferences and there is a page to return to.
  h.nav().push(PreferencesScreen::route());
  processEvents();
  screen = h.top<PreferencesScreen>();
  ASSERT_NE(screen, nullptr);
  QAction* lock = menuEntry(QStringLiteral("lockAllFiles"));
  ASSERT_NE(lock, nullptr);
  EXPECT_EQ(lock->text(), "Lock all open files");
  lock->trigger();
  // The whole stack is compared, so a preferences page left underneath would be noticed.
  ASSERT_TRUE(waitUntil([&]() { return h.routes() == QStringList{"/selectFile"}; })) << h.routes().join(",").toStdString();
  EXPECT_TRUE(h.bloc().openedFilesWithSources().empty());
  EXPECT_FALSE(h.nav().canHandleBack());
  // A back request is refused, and the routes are compared once more after pending events have
  // run.
  EXPECT_FALSE(h.nav().maybePop());
  processEvents();
  EXPECT_EQ(h.routes(), QStringList{"/selectFile"});
}

TEST_F(PreferencesScreenTest, ClearBiometricStorageForgetsTheStoredKeys) {
  h.show(SelectFileScreen::route());
  openDatabase(QStringLiteral("a"), true);
  // The key's registration can finish after the file is open; without a stored key the later check
  // for an empty store would prove nothing.
  ASSERT_TRUE(waitUntil([&]() { return !h.store->quickUnlockUuids().isEmpty(); }));
  h.nav().push(PreferencesScreen::route());
  processEvents();
  screen = h.top<PreferencesScreen>();
  ASSERT_NE(screen, nullptr);
  // Support is found out asynchronously, and the menu offers the clear entry only once it is
  // known.
  ASSERT_TRUE(waitUntil([&]() { return screen->supportsBiometricKeyStore(); }));
  EXPECT_EQ(menuKeys(), (QStringList{"clearQuickUnlock", "lockAllFiles"}));
  QAction* clear = menuEntry(QStringLiteral("clearQuickUnlock"));
  EXPECT_EQ(clear->text(), "Clear Biometric Storage");
  clear->trigger();
  ASSERT_TRUE(waitUntil([&]() { return h.routes() == QStringList{"/selectFile"}; })) << h.routes().join(",").toStdString();
  EXPECT_TRUE(h.store->quickUnlockUuids().isEmpty());
  // Clearing the keys also closes the databases, and so ends at the file selection like locking
  // does.
  EXPECT_TRUE(h.bloc().openedFilesWithSources().empty());
  SnackBar* note = SnackBar::current(h.window->window.get());
  ASSERT_NE(note, nullptr);
  EXPECT_EQ(note->text(), "Removed saved master passwords from secure store.");
}

// --- both menu actions ask first about unsaved changes -------------------------------

struct UnsavedCase {
  // Becomes part of the test's name, so it is limited to letters, digits and underscores.
  const char* name;
  bool dirty;
  const char* answer;  // the button of the question ("" when none is expected)
  // The database's folder is removed before the action, so the save chosen in the question cannot
  // succeed.
  bool failingSave;
  bool closes;         // the action went through
  bool changeKept;     // the change is in the file afterwards
};

// An action goes through if there is nothing to save, if the save succeeds or if the changes are
// discarded. Cancelling or a failed save stops it. In the failing row changeKept is not checked,
// since the file is gone.
const UnsavedCase kUnsavedCases[] = {
    {"clean", false, "", false, true, false},
    {"dirtyCancel", true, "cancel", false, false, false},
    {"dirtySave", true, "save", false, true, true},
    {"dirtyFailingSave", true, "save", true, false, false},
    {"dirtyDiscard", true, "discardChanges", false, true, false},
};

// Adds a pair of menu key and case to the fixture; two actions with five cases give ten tests.
class PreferencesUnsavedTest : public PreferencesScreenTest,
                               public ::testing::WithParamInterface<std::tuple<const char*, UnsavedCase>> {};

TEST_P(PreferencesUnsavedTest, MenuActionsAskAboutUnsavedChanges) {
  const QString action = QString::fromLatin1(std::get<0>(GetParam()));
  const UnsavedCase c = std::get<1>(GetParam());
  const bool clear = action == QLatin1String("clearQuickUnlock");
  h.show(SelectFileScreen::route());
  // Quick unlock is asked for when the action is to clear it, so that there is a key to remove.
  const KdbxOpenedFile opened = openDatabase(QStringLiteral("a"), clear);
  const QString path = lastPath;
  if (clear) {
    ASSERT_TRUE(waitUntil([&]() { return !h.store->quickUnlockUuids().isEmpty(); }));
  }
  // Taken before the action, to be compared with the store afterwards.
  const QStringList registered = h.store->quickUnlockUuids();
  // The entry is added in memory alone, so the file read next still holds the state without it.
  if (c.dirty) registrytest::addEntry(opened.kdbxFile(), QStringLiteral("changed"));
  QFile original(path);
  ASSERT_TRUE(original.open(QIODevice::ReadOnly));
  const QByteArray originalBytes = original.readAll();
  original.close();
  if (c.failingSave) {
    // Must come after the original bytes have been read, because the file disappears along with
    // its folder.
    ASSERT_TRUE(QDir(QFileInfo(path).absolutePath()).removeRecursively());
  }

  h.nav().push(PreferencesScreen::route());
  processEvents();
  screen = h.top<PreferencesScreen>();
  ASSERT_NE(screen, nullptr);
  if (clear) {
    ASSERT_TRUE(waitUntil([&]() { return screen->supportsBiometricKeyStore(); }));
  }
  QAction* entry = menuEntry(action);
  ASSERT_NE(entry, nullptr);
  entry->trigger();
  processEvents();

  // For an unchanged database the question is not answered here; if one appeared, it would stay
  // open and the wait for the file selection would fail.
  if (c.dirty) {
    ASSERT_TRUE(waitUntil([&]() { return h.window->topDialog() != nullptr; }));
    QDialog* question = h.window->topDialog();
    auto* button = question->findChild<QPushButton*>(QString::fromLatin1(c.answer));
    ASSERT_NE(button, nullptr) << c.answer;
    click(button);
    if (c.failingSave) {
      ASSERT_TRUE(waitUntil([&]() {
        QDialog* d = h.window->topDialog();
        // The failed save opens an error message as a route of its own. Checking the name keeps
        // the question, if still open, from being taken for it.
        return d && h.nav().currentRoute()->name().startsWith(QLatin1String("/dialog/alert/error"));
      })) << h.routes().join(",").toStdString();
      // The message has to be closed, as the checks below expect the preferences screen with no
      // dialog above it.
      h.window->topDialog()->reject();
      processEvents();
    }
  }

  if (c.closes) {
    ASSERT_TRUE(waitUntil([&]() { return h.routes() == QStringList{"/selectFile"}; }))
        << h.routes().join(",").toStdString();
    EXPECT_TRUE(h.bloc().openedFilesWithSources().empty());
    // Locking leaves the registered keys alone, while clearing removes them.
    EXPECT_EQ(h.store->quickUnlockUuids(), clear ? QStringList() : registered);
  } else {
    // Covers the cancelled question as well as the dismissed error message.
    ASSERT_TRUE(waitUntil([&]() { return h.window->topDialog() == nullptr; }));
    processEvents();
    EXPECT_EQ(h.routes(), (QStringList{"/selectFile", "/preferences"}));
    ASSERT_EQ(h.bloc().openedFilesWithSources().size(), 1u) << "everything stays open";
    // Both cases that do not close started with a change, which must still be waiting to be saved.
    EXPECT_TRUE(opened.kdbxFile()->isDirty());
    EXPECT_EQ(h.store->quickUnlockUuids(), registered);
  }
  // After the failing save there is no file left to open.
  if (!c.failingSave) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray bytes = f.readAll();
    if (!c.changeKept) {
      // Comparing bytes is stricter than comparing entries: it would also notice a save that wrote
      // the same content again.
      EXPECT_EQ(bytes, originalBytes) << "nothing written";
    } else {
      // Reads the file back with its password instead of trusting the state in memory. The
      // database was created without entries, so the added title is the whole list.
      auto file = test::wait(h.bloc().kdbxFormat().read(bytes, registrytest::password(QStringLiteral("pw"))));
      EXPECT_EQ(registrytest::titles(*file), QStringList{"changed"});
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    BothActions, PreferencesUnsavedTest,
    ::testing::Combine(::testing::Values("lockAllFiles", "clearQuickUnlock"), ::testing::ValuesIn(kUnsavedCases)),
    [](const ::testing::TestParamInfo<PreferencesUnsavedTest::ParamType>& info) {
      // Joins action and case, as in "lockAllFiles_dirtySave". Test names must be unique, which
      // holds because the case names differ.
      return std::string(std::get<0>(info.param)) + "_" + std::get<1>(info.param).name;
    });

}  // namespace
}  // namespace zentrel
