// Locking and closing the window: the leave guards of open pages ask first,
// then "Unsaved Changes" for changed databases (save, discard, cancel); the
// locked screen and its two ways on.

#include <QDir>

#include <gtest/gtest.h>

#include "app/ui/screens/entry_details/entry_details_screen.h"
#include "app/ui/screens/password_list/password_list.h"
#include "app/zentrel_app.h"
#include "scaffold_test_support.h"

namespace zentrel {
namespace {

using namespace scaffoldtest;

void changeTitle(const std::shared_ptr<kdbx::KdbxEntry>& e, const QString& t) {
  e->setString(kdbx::KdbxKeyCommon::title(), kdbx::PlainValue::create(t));
}

TEST(LockTest, CleanDatabasesLeadStraightToTheFileSelection) {
  Harness s;
  s.open(s.database(QStringLiteral("Clean"), {QStringLiteral("Mail")}));
  s.show(MainAppScaffold::route());
  ASSERT_EQ(s.routes(), QStringList{"/main"});
  // The list's lock action.
  auto* content = s.scaffold()->findChild<PasswordListContent*>();
  ASSERT_NE(content, nullptr);
  test::wait(content->lockFiles());
  ASSERT_TRUE(s.waitRoutes({"/selectFile"}));
  EXPECT_TRUE(waitUntil([&]() { return s.h.bloc().openedFiles().isEmpty(); }));
}

TEST(LockTest, TheCloseButtonForgetsTheQuickUnlockRegistrations) {
  Harness s;
  s.open(s.database(QStringLiteral("Quick"), {QStringLiteral("Mail")}), /*quickUnlock=*/true);
  ASSERT_TRUE(s.h.bloc().hasQuickUnlockOpen());
  s.show(MainAppScaffold::route());
  test::wait(UnsavedChanges::lockAll(s.scaffold()));
  ASSERT_TRUE(s.waitRoutes({"/lock"}));
  processEvents();
  EXPECT_EQ(s.routes(), QStringList{"/lock"});  // a registration keeps the locked screen
  auto* screen = qobject_cast<LockedScreen*>(s.nav().currentRoute()->widget());
  ASSERT_NE(screen, nullptr);
  EXPECT_EQ(screen->closeButton()->text(), QStringLiteral("CLOSE PASSWORD FILES"));
  EXPECT_EQ(screen->findChild<QPushButton*>(QStringLiteral("unlockFiles"))->text(), QStringLiteral("Unlock Files"));
  click(screen->findChild<QPushButton*>(QStringLiteral("closePasswordFiles")));
  ASSERT_TRUE(s.waitRoutes({"/selectFile"}));
  EXPECT_FALSE(s.h.bloc().hasQuickUnlockOpen());
  EXPECT_TRUE(s.h.store->quickUnlockUuids().isEmpty());
}

TEST(LockTest, UnlockFilesReopensTheRegisteredDatabases) {
  Harness s;
  s.open(s.database(QStringLiteral("Again"), {QStringLiteral("Mail")}), /*quickUnlock=*/true);
  s.show(MainAppScaffold::route());
  test::wait(UnsavedChanges::lockAll(s.scaffold()));
  ASSERT_TRUE(s.waitRoutes({"/lock"}));
  ASSERT_TRUE(waitUntil([&]() { return s.h.bloc().openedFiles().isEmpty(); }));
  click(s.nav().currentRoute()->widget()->findChild<QPushButton*>(QStringLiteral("unlockFiles")));
  ASSERT_TRUE(waitUntil([&]() { return s.routes() == QStringList{"/main"}; }, 10000)) << s.routes().join(",").toStdString();
  EXPECT_EQ(s.h.bloc().openedFiles().length(), 1u);
}

// What the user answers in "Unsaved Changes", and what stays afterwards.
enum class Answer { cancel, save, failingSave, discard };
struct Case {
  const char* name;
  Answer answer;
  bool windowClose;  // the window's close instead of the lock action
};

class UnsavedChangesTest : public ::testing::TestWithParam<Case> {};

TEST_P(UnsavedChangesTest, AsksBeforeDatabasesGo) {
  const Case c = GetParam();
  Harness s;
  const QString dir = s.dbs.cli.path(QStringLiteral("gone"));
  QDir().mkpath(dir);
  QString path = s.database(QStringLiteral("Work"), {QStringLiteral("Mail")});
  const QString moved = dir + QStringLiteral("/Work.kdbx");
  ASSERT_TRUE(QFile::rename(path, moved));
  path = moved;
  const QByteArray before = [&]() {
    QFile f(path);
    f.open(QIODevice::ReadOnly);
    return f.readAll();
  }();
  const KdbxOpenedFile file = s.open(path);
  changeTitle(s.entry(file, QStringLiteral("Mail")), QStringLiteral("Changed"));
  ASSERT_TRUE(file.kdbxFile()->isDirty());
  // The save fails: its folder is gone.
  if (c.answer == Answer::failingSave) {
    ASSERT_TRUE(QDir(dir).removeRecursively());
  }

  std::unique_ptr<ZentrelApp> app;
  Navigator* nav = nullptr;
  std::optional<QCoro::Task<bool>> locking;
  if (c.windowClose) {
    QGuiApplication::setQuitOnLastWindowClosed(false);
    NavigatorKey key;
    app = std::make_unique<ZentrelApp>(s.h.deps.env, s.h.deps.deps, key, false);
    app->show();
    nav = app->navigator();
    nav->pushAndRemoveUntil(MainAppScaffold::route(), [](const Route&) { return false; });
    processEvents();
    app->close();
  } else {
    s.show(MainAppScaffold::route());
    nav = &s.nav();
    locking.emplace(UnsavedChanges::lockAll(s.scaffold()));
  }
  ASSERT_TRUE(s.waitDialog(QString::fromLatin1(UnsavedChanges::kDialogRouteName), nav));
  QDialog* d = s.dialogOn(nav);
  EXPECT_EQ(Harness::labelText(d, "title"), QStringLiteral("Unsaved Changes"));
  EXPECT_EQ(Harness::labelText(d, "content"), QStringLiteral("There are unsaved changes in \"Work\"."));
  ASSERT_NE(d->findChild<QPushButton*>(QStringLiteral("save")), nullptr);
  switch (c.answer) {
    case Answer::cancel: s.press(d, "cancel"); break;
    case Answer::save:
    case Answer::failingSave: s.press(d, "save"); break;
    case Answer::discard: s.press(d, "discardChanges"); break;
  }
  if (c.answer == Answer::failingSave) {
    ASSERT_TRUE(s.waitDialog(QStringLiteral("/dialog/alert/error"), nav));
    EXPECT_EQ(Harness::labelText(s.dialogOn(nav), "title"), QStringLiteral("Error while saving"));
    s.dialogOn(nav)->reject();
    processEvents();
  }
  const bool closes = c.answer == Answer::save || c.answer == Answer::discard;
  if (closes) {
    if (c.windowClose) {
      ASSERT_TRUE(waitUntil([&]() { return !app->isVisible(); }));
    } else {
      ASSERT_TRUE(s.waitRoutes({"/selectFile"}));
      EXPECT_TRUE(waitUntil([&]() { return s.h.bloc().openedFiles().isEmpty(); }));
    }
  } else {
    if (locking) {
      EXPECT_FALSE(test::wait(std::move(*locking)));
    }
    processEvents();
    EXPECT_EQ(nav->routeNames(), QStringList{"/main"});
    EXPECT_EQ(s.h.bloc().openedFiles().length(), 1u);
    EXPECT_TRUE(file.kdbxFile()->isDirty());
    if (c.windowClose) {
      EXPECT_TRUE(app->isVisible());
    }
  }
  if (c.answer == Answer::save) {
    // Saved for real: the file holds the change.
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    auto reread = test::wait(s.h.bloc().kdbxFormat().read(f.readAll(), registrytest::password("pw")));
    EXPECT_EQ(registrytest::titles(*reread), QStringList{"Changed"});
  } else if (c.answer != Answer::failingSave) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), before);
  }
  if (app) app.reset();
}

INSTANTIATE_TEST_SUITE_P(Answers, UnsavedChangesTest,
                         ::testing::Values(Case{"LockCancel", Answer::cancel, false},
                                           Case{"LockSave", Answer::save, false},
                                           Case{"LockFailingSave", Answer::failingSave, false},
                                           Case{"LockDiscard", Answer::discard, false},
                                           Case{"CloseCancel", Answer::cancel, true},
                                           Case{"CloseSave", Answer::save, true},
                                           Case{"CloseFailingSave", Answer::failingSave, true},
                                           Case{"CloseDiscard", Answer::discard, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// An open entry page without changes answers its guard at once: one close
// closes the window, without a question.
TEST(LockTest, TheWindowClosesAtOnceOverAnUnchangedEntryPage) {
  Harness s;
  const KdbxOpenedFile file = s.open(s.database(QStringLiteral("Calm"), {QStringLiteral("Mail")}));
  QGuiApplication::setQuitOnLastWindowClosed(false);
  NavigatorKey key;
  auto app = std::make_unique<ZentrelApp>(s.h.deps.env, s.h.deps.deps, key, false);
  app->show();
  Navigator* nav = app->navigator();
  nav->pushAndRemoveUntil(MainAppScaffold::route(), [](const Route&) { return false; });
  nav->push(EntryDetailsScreen::route(s.entry(file, QStringLiteral("Mail"))));
  processEvents();
  ASSERT_TRUE(UnsavedChanges::mayAsk(nav));
  app->close();
  EXPECT_TRUE(waitUntil([&]() { return !app->isVisible(); }));
  EXPECT_EQ(s.dialogOn(nav), nullptr);
}

TEST(LockTest, TwoChangedDatabasesAreNamedAndSavedInRegistryOrder) {
  Harness s;
  const KdbxOpenedFile a = s.open(s.database(QStringLiteral("A"), {QStringLiteral("One")}));
  const KdbxOpenedFile b = s.open(s.database(QStringLiteral("B"), {QStringLiteral("Two")}));
  changeTitle(s.entry(b, QStringLiteral("Two")), QStringLiteral("Two!"));
  changeTitle(s.entry(a, QStringLiteral("One")), QStringLiteral("One!"));
  s.show(MainAppScaffold::route());
  auto locking = UnsavedChanges::lockAll(s.scaffold());
  ASSERT_TRUE(s.waitDialog(QString::fromLatin1(UnsavedChanges::kDialogRouteName)));
  EXPECT_EQ(Harness::labelText(s.dialog(), "content"), QStringLiteral("There are unsaved changes in \"A\", \"B\"."));
  s.press(s.dialog(), "save");
  ASSERT_TRUE(s.waitRoutes({"/selectFile"}));
  EXPECT_TRUE(test::wait(std::move(locking)));
  EXPECT_FALSE(a.kdbxFile()->isDirty());
  EXPECT_FALSE(b.kdbxFile()->isDirty());
}

TEST(LockTest, AnEntryPageWithTypedTextAsksFirstAndItsCancelStops) {
  Harness s;
  const KdbxOpenedFile file = s.open(s.database(QStringLiteral("Typed"), {QStringLiteral("Mail")}));
  s.show(MainAppScaffold::route());
  auto* tablet = s.scaffold()->tabletScaffold();
  ASSERT_NE(tablet, nullptr);
  QPlainTextEdit* editor =
      typeIntoEntryPage(*tablet, s.entry(file, QStringLiteral("Mail")), QStringLiteral("UserName"), QStringLiteral("typed"));
  ASSERT_NE(editor, nullptr);
  auto locking = UnsavedChanges::lockAll(s.scaffold());
  ASSERT_TRUE(s.waitDialog(QStringLiteral("/dialog/confirm"), tablet->detailNavigator()));
  EXPECT_EQ(Harness::labelText(s.dialogOn(tablet->detailNavigator()), "title"), QStringLiteral("Unsaved Changes"));
  s.press(s.dialogOn(tablet->detailNavigator()), "negative");
  EXPECT_FALSE(test::wait(std::move(locking)));
  EXPECT_EQ(s.routes(), QStringList{"/main"});
  EXPECT_EQ(tablet->detailNavigator()->routeNames(), (QStringList{"/", "/entry"}));
  EXPECT_TRUE(editor->toPlainText().endsWith(QStringLiteral("typed")));
}

}  // namespace
}  // namespace zentrel
