// A change of language reaches the note at the bottom of the window as it
// reaches every page: in the running application, a note shown when the
// language is switched in the preferences reads its catalog words (and its
// action's label) in the new language at once, and back again; words that
// are not in the catalog stay as they are, and the action still acts.

#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>

#include <gtest/gtest.h>

#include "app/gen_l10n/app_localizations.h"
#include "app/gen_l10n/localizations_host.h"
#include "app/ui/screens/entry_details/entry_details_screen.h"
#include "app/ui/screens/password_generator.h"
#include "app/ui/screens/preferences/preferences_screen.h"
#include "app/ui/widgets/snack_bar.h"
#include "app/zentrel_app.h"
#include "scaffold_test_support.h"
#include "unhandled_errors.h"

namespace zentrel {
namespace {

using namespace scaffoldtest;

// The language the test leaves behind is the system's, whatever fails.
struct SystemLanguageAfterwards {
  Harness& s;
  ~SystemLanguageAfterwards() {
    test::wait(s.h.appDataBloc().update([](AppDataBuilder& b, const AppData&) { b.localeOverride() = std::nullopt; }));
    if (auto* host = LocalizationsHost::find(qApp)) host->setLocaleOverride(std::nullopt);
    processEvents();
  }
};

// The note shown in the window; it stays while the test looks at it (it
// would hide after four seconds, which a slow machine may need).
SnackBar* heldNote(QWidget* window) {
  SnackBar* note = SnackBar::current(window);
  if (note) {
    for (QTimer* t : note->findChildren<QTimer*>(QString(), Qt::FindDirectChildrenOnly)) t->stop();
  }
  return note;
}

QString shownWords(SnackBar* note) {
  auto* label = note ? note->findChild<QLabel*>(QStringLiteral("snackBarText")) : nullptr;
  return label && label->isVisible() ? label->text() : QStringLiteral("<none>");
}

// Picks the language in the preferences' language dialog, as a user does.
void chooseLanguage(Navigator* nav, PreferencesScreen* prefs, const char* option) {
  click(prefs->findChild<PreferenceTile*>(QStringLiteral("languageTile")));
  QDialog* dialog = nullptr;
  ASSERT_TRUE(waitUntil([&]() {
    Route* top = nav->currentRoute();
    return top && top->isDialog() && (dialog = qobject_cast<QDialog*>(top->widget())) != nullptr;
  }));
  auto* radio = dialog->findChild<QRadioButton*>(QString::fromLatin1(option));
  ASSERT_NE(radio, nullptr) << option;
  QTest::mouseClick(radio, Qt::LeftButton, Qt::NoModifier, QPoint(8, radio->height() / 2));
  ASSERT_TRUE(waitUntil([&]() { return !nav->currentRoute()->isDialog(); }));
}

TEST(SnackBarLanguage, AShownNoteFollowsALanguageSwitchInThePreferences) {
  Harness s;
  test::UnhandledErrors unhandled;
  SystemLanguageAfterwards restore{s};
  const KdbxOpenedFile file = s.open(s.database(QStringLiteral("Vault"), {QStringLiteral("Mail")}));
  const auto entry = s.entry(file, QStringLiteral("Mail"));
  const auto home = entry->parent();
  const std::unique_ptr<AppLocalizations> en = lookupAppLocalizations(AppLocale(QStringLiteral("en")));
  const std::unique_ptr<AppLocalizations> de = lookupAppLocalizations(AppLocale(QStringLiteral("de")));

  QGuiApplication::setQuitOnLastWindowClosed(false);
  NavigatorKey key;
  auto app = std::make_unique<ZentrelApp>(s.h.deps.env, s.h.deps.deps, key, false);
  app->resize(1000, 700);
  app->show();
  Navigator* nav = app->navigator();
  nav->pushAndRemoveUntil(MainAppScaffold::route(), [](const Route&) { return false; });
  processEvents();

  // The entry goes to the bin: "Deleted entry." with "Undo".
  nav->push(EntryDetailsScreen::route(entry));
  EntryDetailsScreen* page = nullptr;
  ASSERT_TRUE(waitUntil([&]() { return (page = qobject_cast<EntryDetailsScreen*>(nav->currentRoute()->widget())); }));
  page->overflowMenu()->findChild<QAction*>(QStringLiteral("deleteEntry"))->trigger();
  processEvents();
  SnackBar* note = heldNote(app.get());
  ASSERT_NE(note, nullptr);
  EXPECT_EQ(shownWords(note), QStringLiteral("Deleted entry."));
  ASSERT_NE(note->actionButton(), nullptr);
  EXPECT_EQ(note->actionButton()->text(), en->undoButtonLabel());

  // To German in the preferences while the note shows: its action's label
  // follows; its words, which are not the catalog's, stay.
  nav->push(PreferencesScreen::route());
  PreferencesScreen* prefs = nullptr;
  ASSERT_TRUE(waitUntil([&]() {
    prefs = qobject_cast<PreferencesScreen*>(nav->currentRoute()->widget());
    return prefs && prefs->findChild<PreferenceTile*>(QStringLiteral("languageTile"));
  }));
  processEvents();
  ASSERT_NO_FATAL_FAILURE(chooseLanguage(nav, prefs, "locale_de"));
  ASSERT_TRUE(waitUntil([&]() { return note->actionButton()->text() == de->undoButtonLabel(); }))
      << note->actionButton()->text().toStdString();
  EXPECT_FALSE(note->isDismissed());
  EXPECT_TRUE(note->isVisible());
  EXPECT_EQ(shownWords(note), QStringLiteral("Deleted entry."));
  EXPECT_EQ(SnackBar::current(app.get()), note) << "the same note, not a new one";
  // The note still fits the window's bottom edge after its new words.
  EXPECT_TRUE(QRect(QPoint(0, 0), app->size()).contains(note->geometry())) << note->geometry().width();
  click(note->actionButton());
  processEvents();
  EXPECT_EQ(entry->parent(), home) << "the translated action still acts";

  // A note of catalog words shown in German, then back to English.
  nav->push(PasswordGeneratorScreen::route(FinishButtonStyle::save));
  QWidget* generator = nullptr;
  ASSERT_TRUE(waitUntil([&]() {
    generator = nav->currentRoute()->widget()->findChild<QWidget*>(QStringLiteral("generatedPassword"));
    return generator && generator->isVisible();
  }));
  QTest::mouseClick(generator, Qt::LeftButton);
  processEvents();
  note = heldNote(app.get());
  ASSERT_NE(note, nullptr);
  EXPECT_EQ(shownWords(note), de->copiedToClipboard());
  nav->pop();
  ASSERT_TRUE(waitUntil([&]() { return nav->currentRoute()->widget() == prefs; }));
  ASSERT_NO_FATAL_FAILURE(chooseLanguage(nav, prefs, "locale_en"));
  ASSERT_TRUE(waitUntil([&]() { return shownWords(note) == en->copiedToClipboard(); }))
      << shownWords(note).toStdString();
  EXPECT_EQ(note->text(), en->copiedToClipboard());
  EXPECT_EQ(SnackBar::current(app.get()), note);
  EXPECT_TRUE(unhandled.isEmpty()) << unhandled.text();
}

}  // namespace
}  // namespace zentrel
