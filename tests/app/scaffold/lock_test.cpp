// Locking and closing the window: the leave guards of open pages ask first,
// then "Unsaved Changes" for changed databases (save, discard, cancel); the
// locked screen and its two ways on. A page whose changes a save wrote holds
// nothing unsaved; a lock the user confirmed goes on after the question.

#include <QDir>
#include <QMenu>
#include <QToolButton>

#include <gtest/gtest.h>

#include "app/ui/screens/entry_details/entry_details_screen.h"
#include "app/ui/screens/password_list/password_list.h"
#include "app/ui/widgets/app_bar.h"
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

// An entry page in the two-pane layout, edited with the keyboard and mouse;
// the list's save button and its "Lock Files" as the user reaches them.
struct EditHarness : Harness {
  QString path = database(QStringLiteral("Edits"), {QStringLiteral("Mail"), QStringLiteral("Other")});
  QByteArray before = onDisk();
  KdbxOpenedFile file = open(path);
  EditHarness() {
    show(MainAppScaffold::route());
    EXPECT_TRUE(QTest::qWaitForWindowActive(window->window.get()));
    tablet()->onEntrySelected(entry(file, QStringLiteral("Mail")), EntrySelectionType::activeOpen);
    processEvents();
  }
  EntryDetailsScreen* page() {
    Route* r = detail()->currentRoute();
    return r ? qobject_cast<EntryDetailsScreen*>(r->widget()) : nullptr;
  }
  QPlainTextEdit* editor(const char* key) {
    EntryField* row = page() ? page()->rowFor(QString::fromLatin1(key)) : nullptr;
    return row ? row->editor() : nullptr;
  }
  // Types into the field; Tab then moves on (a protected field stores its
  // text as the focus leaves it).
  void type(const char* key, const QString& text, bool tabAway) {
    QPlainTextEdit* e = editor(key);
    ASSERT_NE(e, nullptr) << key;
    click(e);
    e->moveCursor(QTextCursor::End);
    QTest::keyClicks(e, text);
    if (tabAway) QTest::keyClick(e, Qt::Key_Tab);
    processEvents();
  }
  PasswordListContent* content() { return list()->content(); }
  void clickSave() {
    auto* button = content()->appBar()->findChild<QToolButton*>(QStringLiteral("saveButton"));
    ASSERT_NE(button, nullptr);
    ASSERT_TRUE(button->isVisible());
    click(button);
  }
  // ⋮ → "Lock Files" (the item as the opened menu holds it).
  void clickLockFiles() {
    QMenu* menu = content()->overflowMenu();
    emit menu->aboutToShow();
    QAction* lock = nullptr;
    for (QAction* a : menu->actions()) {
      if (a->objectName() == QLatin1String("lockFiles")) lock = a;
    }
    ASSERT_NE(lock, nullptr);
    ASSERT_TRUE(lock->isVisible() && lock->isEnabled());
    lock->trigger();
    processEvents();
  }
  // The question that is open now (the page's or the databases'), or null.
  QDialog* question() {
    if (scaffold() && scaffold()->tabletScaffold()) {
      if (QDialog* d = dialogOn(detail())) return d;
    }
    return dialog();
  }
  QByteArray onDisk() {
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::ReadOnly));
    return f.readAll();
  }
  // The fields of "Mail" as the file holds them.
  std::map<QString, QString> savedMail() {
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::ReadOnly));
    auto reread = test::wait(h.bloc().kdbxFormat().read(f.readAll(), registrytest::password(QStringLiteral("pw"))));
    std::map<QString, QString> out;
    for (const auto& e : reread->rootGroup()->getAllEntries()) {
      if (title(*e) == QLatin1String("Mail") || title(*e).startsWith(QLatin1String("Mail "))) {
        for (const auto& [key, value] : e->stringEntries()) out[key.key()] = value ? value->getText() : QString();
      }
    }
    return out;
  }
};

// The password is edited (stored as the focus leaves it), perhaps the title
// too (typed only); the list's save writes both, and the page holds nothing
// unsaved any more: Lock Files locks at once.
TEST(LockTest, APageWhoseEditsTheListSavedLocksWithoutAQuestion) {
  for (const bool titleToo : {false, true}) {
    SCOPED_TRACE(titleToo);
    EditHarness s;
    ASSERT_NE(s.page(), nullptr);
    if (titleToo) s.type("Title", QStringLiteral(" at home"), false);
    s.type("Password", QStringLiteral("n3w-secret"), true);
    ASSERT_TRUE(s.file.kdbxFile()->isDirty());
    ASSERT_TRUE(s.page()->hasUnsavedChanges());
    const QByteArray before = s.onDisk();
    s.clickSave();
    ASSERT_TRUE(waitUntil([&]() { return !s.file.kdbxFile()->isDirty(); }));
    // The file is written off the window's thread, after the database was
    // serialised.
    ASSERT_TRUE(waitUntil([&]() { return s.onDisk() != before; }));
    processEvents();
    const auto saved = s.savedMail();
    EXPECT_EQ(saved.at(QStringLiteral("Password")), QStringLiteral("n3w-secret"));
    EXPECT_EQ(saved.at(QStringLiteral("Title")), titleToo ? QStringLiteral("Mail at home") : QStringLiteral("Mail"));
    EXPECT_FALSE(s.page()->hasUnsavedChanges());
    EXPECT_FALSE(s.page()->saveAction()->isVisible());

    s.clickLockFiles();
    EXPECT_TRUE(s.waitRoutes({"/selectFile"})) << s.routes().join(u',').toStdString();
    EXPECT_EQ(s.question(), nullptr);
    EXPECT_TRUE(waitUntil([&]() { return s.h.bloc().openedFiles().isEmpty(); }));
  }
}

// What was edited before Lock Files, and what the user answers to the
// question(s) that come: every question answered the same way.
enum class Edit { typedTitle, storedPassword, both };
struct LockCase {
  const char* name;
  Edit edit;
  bool save;  // "Save" where offered, else "Discard Changes"
};

class LockAfterQuestionTest : public ::testing::TestWithParam<LockCase> {};

TEST_P(LockAfterQuestionTest, TheLockGoesOnAfterTheAnswer) {
  const LockCase c = GetParam();
  EditHarness s;
  ASSERT_NE(s.page(), nullptr);
  if (c.edit != Edit::storedPassword) s.type("Title", QStringLiteral(" at home"), false);
  if (c.edit != Edit::typedTitle) s.type("Password", QStringLiteral("n3w-secret"), true);
  ASSERT_TRUE(s.page()->hasUnsavedChanges());
  s.clickLockFiles();
  QStringList asked;
  const auto locked = [&]() { return s.routes() == QStringList{"/selectFile"}; };
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(waitUntil([&]() { return locked() || s.question() != nullptr; })) << asked.join(u',').toStdString();
    if (locked()) break;
    QDialog* q = s.question();
    const QString title = Harness::labelText(q, "title");
    EXPECT_EQ(title, QStringLiteral("Unsaved Changes"));
    // The page's question has "Discard Changes" (and Cancel); the
    // databases' one offers "Save" too.
    auto* save = q->findChild<QPushButton*>(QStringLiteral("save"));
    auto* discard = q->findChild<QPushButton*>(QStringLiteral("discardChanges"));
    if (!discard) discard = q->findChild<QPushButton*>(QStringLiteral("positive"));
    ASSERT_NE(discard, nullptr);
    EXPECT_EQ(discard->text(), QStringLiteral("Discard Changes"));
    asked << (save ? QStringLiteral("database") : QStringLiteral("page"));
    QPointer<QDialog> answered(q);
    click(c.save && save ? save : discard);
    ASSERT_TRUE(waitUntil([&]() { return !answered || !answered->isVisible(); }));
  }
  ASSERT_TRUE(s.waitRoutes({"/selectFile"})) << s.routes().join(u',').toStdString() << " after " << asked.join(u',').toStdString();
  EXPECT_TRUE(waitUntil([&]() { return s.h.bloc().openedFiles().isEmpty(); }));
  // One question for text typed on the page; its "Discard Changes" takes
  // back what the page stored too (the password stored as the focus left
  // it). Only the password stored with nothing typed after it leaves a
  // change of the database to ask for.
  const QStringList expected{c.edit == Edit::storedPassword ? QStringLiteral("database") : QStringLiteral("page")};
  EXPECT_EQ(asked, expected);
  if (c.save && c.edit == Edit::storedPassword) {
    const auto saved = s.savedMail();
    EXPECT_EQ(saved.at(QStringLiteral("Password")), QStringLiteral("n3w-secret"));
    EXPECT_EQ(saved.at(QStringLiteral("Title")), QStringLiteral("Mail"));
  } else {
    EXPECT_EQ(s.onDisk(), s.before);
  }
}

INSTANTIATE_TEST_SUITE_P(Answers, LockAfterQuestionTest,
                         ::testing::Values(LockCase{"TypedTitleDiscarded", Edit::typedTitle, false},
                                           LockCase{"StoredPasswordDiscarded", Edit::storedPassword, false},
                                           LockCase{"StoredPasswordSaved", Edit::storedPassword, true},
                                           LockCase{"BothDiscarded", Edit::both, false},
                                           LockCase{"BothDiscardedByThePageBeforeAnySave", Edit::both, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The page's question is open (another row was clicked) when the lock comes:
// the lock waits for that answer instead of giving up, and one "Discard
// Changes" lets both go on.
TEST(LockTest, ALockDuringThePagesQuestionGoesOnWithItsAnswer) {
  EditHarness s;
  s.type("Title", QStringLiteral(" at home"), false);
  s.tablet()->onEntrySelected(s.entry(s.file, QStringLiteral("Other")), EntrySelectionType::activeOpen);
  ASSERT_TRUE(s.waitDialog(QStringLiteral("/dialog/confirm"), s.detail()));
  auto locking = UnsavedChanges::lockAll(s.scaffold());
  processEvents();
  EXPECT_EQ(s.routes(), QStringList{"/main"});  // still asking
  s.press(s.dialogOn(s.detail()), "positive");
  EXPECT_TRUE(test::wait(std::move(locking)));
  EXPECT_TRUE(s.waitRoutes({"/selectFile"})) << s.routes().join(u',').toStdString();
  EXPECT_EQ(s.onDisk(), s.before);
}

}  // namespace
}  // namespace zentrel
