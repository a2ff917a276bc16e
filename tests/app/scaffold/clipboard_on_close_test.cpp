// A value copied from a database does not outlive the database on the
// clipboard. In both layouts, by each way a user closes or locks (the list's
// menu → the database → Close/Lock, the entry page's menu → Close/Lock, Lock
// Files by mouse and by keys, Preferences → "Lock all open files", the
// window's close): a password copied from the list or the page is gone from
// the clipboard afterwards, contents and targets; what the user copied
// after it (here or in another program) stays; with two databases open only
// the closed one's value goes. Every copied secret (the password, a
// protected field, the one-time code and its seed, a generated password, a
// part of a revealed password) carries the target that keeps clipboard
// histories from storing it; plain values do not.

#include <deque>

#include <QClipboard>
#include <QContextMenuEvent>
#include <QMimeData>

#include <gtest/gtest.h>

#include "app/ui/screens/entry_details/entry_field.h"
#include "app/ui/screens/entry_details/entry_totp_field.h"
#include "app/ui/screens/password_generator.h"
#include "app/ui/widgets/database_clipboard.h"
#include "app/zentrel_app.h"
#include "page_life_support.h"
#include "unhandled_errors.h"

namespace zentrel {
namespace {

using namespace pagelife;

const QString kHint = QString::fromLatin1(DatabaseClipboard::kPasswordManagerHint);

QClipboard* clipboard() { return QGuiApplication::clipboard(); }
QString clipboardText() { return clipboard()->text(); }
QStringList clipboardTargets() {
  const QMimeData* data = clipboard()->mimeData();
  return data ? data->formats() : QStringList();
}
bool markedSecret() {
  const QMimeData* data = clipboard()->mimeData();
  return data && data->formats().contains(kHint) && data->data(kHint) == QByteArray("secret");
}

// The list's row of the entry, by its context menu ("Copy Password" or
// "Copy Username") in the list of `root`.
void copyFromList(QWidget* root, const std::shared_ptr<kdbx::KdbxEntry>& entry, const char* action) {
  password_list::PasswordListView* view = nullptr;
  ASSERT_TRUE(waitUntil([&]() {
    for (auto* v : root->findChildren<password_list::PasswordListView*>()) {
      if (v->isVisible() && v->entryModel()->rowOf(entry) >= 0) view = v;
    }
    return view != nullptr;
  }));
  const QModelIndex index = view->model()->index(view->entryModel()->rowOf(entry), 0);
  view->scrollTo(index);
  const QPoint at = view->visualRect(index).center();
  QContextMenuEvent event(QContextMenuEvent::Mouse, at, view->viewport()->mapToGlobal(at));
  QApplication::sendEvent(view->viewport(), &event);
  processEvents();
  QMenu* menu = nullptr;
  for (auto* content : root->findChildren<PasswordListContent*>()) {
    if (content->isVisible() && content->contextMenu()) menu = content->contextMenu();
  }
  ASSERT_NE(menu, nullptr);
  ASSERT_TRUE(waitUntil([&]() { return menu->isVisible(); }));
  QAction* chosen = menu->findChild<QAction*>(QString::fromLatin1(action));
  ASSERT_NE(chosen, nullptr);
  QTest::mouseClick(menu, Qt::LeftButton, Qt::NoModifier, menu->actionGeometry(chosen).center());
  processEvents();
}

// The page's copy key (Ctrl+C copies the password, Ctrl+B the user name)
// with the keyboard on the page, outside its editors.
void copyOnPage(EntryDetailsScreen* page, Qt::Key key = Qt::Key_C) {
  page->setFocus(Qt::MouseFocusReason);
  processEvents();
  QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : page, key, Qt::ControlModifier);
  processEvents();
}

// Reveals the password on the page, selects its first characters and
// copies them with the editor's own key.
void copyRevealedPart(EntryDetailsScreen* page, int length) {
  EntryField* password = page->rowFor(QStringLiteral("Password"));
  ASSERT_NE(password, nullptr);
  click(password->findChild<QPushButton*>(QStringLiteral("revealButton")));
  ASSERT_TRUE(waitUntil([&]() { return password->editor()->isVisible(); }));
  QPlainTextEdit* editor = password->editor();
  editor->setFocus(Qt::MouseFocusReason);
  QTextCursor cursor = editor->textCursor();
  cursor.setPosition(0);
  cursor.setPosition(length, QTextCursor::KeepAnchor);
  editor->setTextCursor(cursor);
  QTest::keyClick(editor, Qt::Key_C, Qt::ControlModifier);
  processEvents();
}

// Another program (or the user elsewhere) copies a text of its own.
const QString kCopiedAfter = QStringLiteral("copied elsewhere afterwards");
void copyElsewhere() {
  clipboard()->setText(kCopiedAfter);
  processEvents();
}

void expectCleared(const MarkedDb& db) {
  EXPECT_EQ(clipboardText(), QString()) << "the clipboard is emptied";
  EXPECT_EQ(clipboardTargets(), QStringList()) << "no target is left";
  for (const QString& secret : db.secrets()) EXPECT_FALSE(clipboardText().contains(secret));
}

void expectKeptAfter() {
  EXPECT_EQ(clipboardText(), kCopiedAfter) << "what was copied since stays";
  EXPECT_FALSE(markedSecret());
}

// --- every close path ----------------------------------------------------------

struct ClipboardCase {
  const char* name;
  Path path;
  bool twoPane;
  bool copiedAfter;
};

class ClipboardOnCloseTest : public ::testing::TestWithParam<ClipboardCase> {};

TEST_P(ClipboardOnCloseTest, TheClosedDatabasesValueLeavesTheClipboard) {
  const ClipboardCase& c = GetParam();
  Harness s;
  test::UnhandledErrors unhandled;
  clipboard()->setText(QStringLiteral("before"));
  const MarkedDb db = markedDatabase(s, QStringLiteral("Closing"), QStringLiteral("kappaQW3"));
  const KdbxOpenedFile file = s.open(db.path);
  s.show(MainAppScaffold::route(), c.twoPane ? QSize(1000, 700) : QSize(600, 800));
  const auto entry = s.entry(file, db.title);
  ASSERT_NE(entry, nullptr);
  EntryDetailsScreen* page = nullptr;
  // Copied where the close starts: the list's row for the list's ways (in
  // one pane with the list in front), else the open page.
  if (fromList(c.path)) {
    if (c.twoPane) {
      page = openByClick(s, entry);
      ASSERT_NE(page, nullptr);
    }
    copyFromList(s.window->window.get(), entry, "swipeCopyPassword");
  } else {
    page = openByClick(s, entry);
    ASSERT_NE(page, nullptr);
    copyOnPage(page);
  }
  if (HasFatalFailure()) return;
  ASSERT_EQ(clipboardText(), db.password);
  EXPECT_TRUE(markedSecret()) << clipboardTargets().join(", ").toStdString();
  EXPECT_TRUE(clipboardTargets().contains(QStringLiteral("text/plain")));
  if (c.copiedAfter) copyElsewhere();

  closeBy(s, c.path, c.twoPane, page, 0);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(waitUntil([&]() { return s.h.bloc().openedFiles().isEmpty(); }, 10000)) << "the database closes";
  // After a lock, and in one pane after the last close: the file selection.
  const QString next = locksAll(c.path) || !c.twoPane ? QStringLiteral("/selectFile") : QStringLiteral("/main");
  ASSERT_TRUE(s.waitRoutes({next})) << s.routes().join(",").toStdString();
  processEvents();
  if (c.copiedAfter) {
    expectKeptAfter();
  } else {
    expectCleared(db);
  }
  EXPECT_TRUE(unhandled.isEmpty()) << unhandled.text();
}

std::vector<ClipboardCase> clipboardCases() {
  std::vector<ClipboardCase> out;
  struct P {
    Path path;
    const char* name;
  };
  for (const P& p : {P{Path::listManage, "ListManage"}, P{Path::pageManage, "PageManage"},
                     P{Path::lockByMouse, "LockByMouse"}, P{Path::lockByKeys, "LockByKeys"},
                     P{Path::preferencesLockAll, "PreferencesLockAll"}}) {
    for (const bool twoPane : {true, false}) {
      for (const bool after : {false, true}) {
        static std::deque<std::string> names;
        names.push_back(std::string(p.name) + (twoPane ? "TwoPanes" : "OnePane") + (after ? "CopiedAfter" : ""));
        out.push_back(ClipboardCase{names.back().c_str(), p.path, twoPane, after});
      }
    }
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Paths, ClipboardOnCloseTest, ::testing::ValuesIn(clipboardCases()),
                         [](const ::testing::TestParamInfo<ClipboardCase>& info) { return std::string(info.param.name); });

// --- the window's close --------------------------------------------------------

TEST(ClipboardOnQuitTest, TheWindowsCloseTakesTheValueWithIt) {
  for (const bool twoPane : {true, false}) {
    for (const bool after : {false, true}) {
      SCOPED_TRACE(std::string(twoPane ? "two panes" : "one pane") + (after ? ", copied after" : ""));
      Harness s;
      test::UnhandledErrors unhandled;
      const MarkedDb db = markedDatabase(s, QStringLiteral("Quit"), QStringLiteral("lambdaER8"));
      const KdbxOpenedFile file = s.open(db.path);
      QGuiApplication::setQuitOnLastWindowClosed(false);
      NavigatorKey key;
      auto app = std::make_unique<ZentrelApp>(s.h.deps.env, s.h.deps.deps, key, false);
      app->resize(twoPane ? QSize(1000, 700) : QSize(600, 800));
      app->show();
      app->navigator()->pushAndRemoveUntil(MainAppScaffold::route(), [](const Route&) { return false; });
      processEvents();
      copyFromList(app.get(), s.entry(file, db.title), "swipeCopyPassword");
      ASSERT_EQ(clipboardText(), db.password);
      ASSERT_TRUE(markedSecret());
      if (after) copyElsewhere();
      app->close();
      ASSERT_TRUE(waitUntil([&]() { return !app->isVisible(); }));
      if (after) {
        expectKeptAfter();
      } else {
        expectCleared(db);
      }
      app.reset();
      QGuiApplication::setQuitOnLastWindowClosed(true);
      EXPECT_TRUE(unhandled.isEmpty()) << unhandled.text();
    }
  }
}

// --- two databases --------------------------------------------------------------

// Closing B leaves A's value; closing A then takes it. A value of A copied
// over by one of B is B's: closing A leaves it, closing B takes it.
TEST(ClipboardTwoDatabasesTest, OnlyTheClosedDatabasesValueGoes) {
  for (const bool twoPane : {true, false}) {
    for (const bool copyB : {false, true}) {
      SCOPED_TRACE(std::string(twoPane ? "two panes" : "one pane") + (copyB ? ", B copied last" : ", A copied"));
      Harness s;
      test::UnhandledErrors unhandled;
      const MarkedDb a = markedDatabase(s, QStringLiteral("Alpha"), QStringLiteral("alphaTY2"));
      const MarkedDb b = markedDatabase(s, QStringLiteral("Beta"), QStringLiteral("betaUI5"));
      const KdbxOpenedFile fa = s.open(a.path);
      const KdbxOpenedFile fb = s.open(b.path);
      s.show(MainAppScaffold::route(), twoPane ? QSize(1000, 700) : QSize(600, 800));
      copyFromList(s.window->window.get(), s.entry(fa, a.title), "swipeCopyPassword");
      ASSERT_EQ(clipboardText(), a.password);
      if (copyB) {
        copyFromList(s.window->window.get(), s.entry(fb, b.title), "swipeCopyPassword");
        ASSERT_EQ(clipboardText(), b.password);
      }
      const MarkedDb& held = copyB ? b : a;
      const MarkedDb& other = copyB ? a : b;
      const int otherIndex = copyB ? 0 : 1;
      // The database whose value is not on the clipboard closes first.
      closeBy(s, Path::listManage, twoPane, nullptr, otherIndex);
      if (HasFatalFailure()) return;
      ASSERT_TRUE(waitUntil([&]() { return s.h.bloc().openedFiles().length() == 1u; }, 10000));
      ASSERT_TRUE(s.waitRoutes({"/main"}));
      processEvents();
      EXPECT_EQ(clipboardText(), held.password) << "the open database's value stays";
      EXPECT_TRUE(markedSecret());
      for (const QString& secret : other.secrets()) EXPECT_FALSE(clipboardText().contains(secret));
      // Then the one whose value it is.
      closeBy(s, Path::listManage, twoPane, nullptr, 0);
      if (HasFatalFailure()) return;
      ASSERT_TRUE(waitUntil([&]() { return s.h.bloc().openedFiles().isEmpty(); }, 10000));
      processEvents();
      expectCleared(held);
      EXPECT_TRUE(unhandled.isEmpty()) << unhandled.text();
    }
  }
}

// A part of the revealed password copied with the editor's own key goes
// with the database too (both layouts, by a lock: in one pane the page
// covers the list, so from the page's menu through Preferences).
TEST(ClipboardEditorCopyTest, APartCopiedFromTheEditorGoesWithTheDatabase) {
  for (const bool twoPane : {true, false}) {
    SCOPED_TRACE(twoPane ? "two panes" : "one pane");
    Harness s;
    test::UnhandledErrors unhandled;
    const MarkedDb db = markedDatabase(s, QStringLiteral("Part"), QStringLiteral("nuBV6"));
    const KdbxOpenedFile file = s.open(db.path);
    s.show(MainAppScaffold::route(), twoPane ? QSize(1000, 700) : QSize(600, 800));
    EntryDetailsScreen* page = openByClick(s, s.entry(file, db.title));
    ASSERT_NE(page, nullptr);
    copyRevealedPart(page, 12);
    if (HasFatalFailure()) return;
    ASSERT_EQ(clipboardText(), db.password.left(12));
    EXPECT_TRUE(markedSecret());
    closeBy(s, twoPane ? Path::lockByMouse : Path::preferencesLockAll, twoPane, page, 0);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(s.waitRoutes({"/selectFile"}));
    processEvents();
    expectCleared(db);
    EXPECT_TRUE(unhandled.isEmpty()) << unhandled.text();
  }
}

// --- what a copy is marked with ------------------------------------------------

enum class Copy {
  listPassword,
  listUsername,
  pagePasswordKey,
  pageUsernameKey,
  protectedFieldMenu,
  plainFieldMenu,
  otpCode,
  otpSecret,
  revealedPart,
  generated,
};

struct MarkCase {
  const char* name;
  Copy copy;
  bool secret;
};

class ClipboardMarksTest : public ::testing::TestWithParam<MarkCase> {};

// Chooses the action of the row's own menu (by mouse).
void chooseFromRowMenu(EntryField* row, const char* action) {
  click(row->menuButton());
  ASSERT_TRUE(waitUntil([&]() { return row->menu()->isVisible(); }));
  QAction* chosen = row->menu()->findChild<QAction*>(QString::fromLatin1(action));
  ASSERT_NE(chosen, nullptr) << action;
  QTest::mouseClick(row->menu(), Qt::LeftButton, Qt::NoModifier, row->menu()->actionGeometry(chosen).center());
  processEvents();
}

TEST_P(ClipboardMarksTest, SecretsAreMarkedAndPlainValuesAreNot) {
  const MarkCase& c = GetParam();
  Harness s;
  test::UnhandledErrors unhandled;
  clipboard()->setText(QStringLiteral("before"));
  const MarkedDb db = markedDatabase(s, QStringLiteral("Marks"), QStringLiteral("muXC1"));
  const KdbxOpenedFile file = s.open(db.path);
  const auto entry = s.entry(file, db.title);
  const QString pin = QStringLiteral("pin-muXC1");
  const QString branch = QStringLiteral("branch-muXC1");
  const QString seed = QStringLiteral("JBSWY3DPEHPK3PXP");
  entry->setString(kdbx::KdbxKey(QStringLiteral("PIN")), kdbx::ProtectedValue::create(pin));
  entry->setString(kdbx::KdbxKey(QStringLiteral("Branch")), kdbx::PlainValue::create(branch));
  entry->setString(kdbx::KdbxKey(QStringLiteral("otp")), kdbx::ProtectedValue::create(seed));
  s.show(MainAppScaffold::route());
  QString expected;
  const auto row = [&](EntryDetailsScreen* page, const char* key) {
    EntryField* r = page->rowFor(QString::fromLatin1(key));
    EXPECT_NE(r, nullptr) << key;
    return r;
  };
  switch (c.copy) {
    case Copy::listPassword:
    case Copy::listUsername:
      copyFromList(s.window->window.get(), entry,
                   c.copy == Copy::listPassword ? "swipeCopyPassword" : "swipeCopyUsername");
      expected = c.copy == Copy::listPassword ? db.password : db.user;
      break;
    case Copy::generated: {
      ASSERT_TRUE(chooseFromMenu(menuButtonWith(s.list(), QStringLiteral("openPasswordGenerator")),
                                 QStringLiteral("openPasswordGenerator"), false));
      GeneratePassword* generator = nullptr;
      ASSERT_TRUE(waitUntil([&]() {
        for (auto* g : s.window->window->findChildren<GeneratePassword*>()) {
          if (g->isVisible() && !g->password().isEmpty()) generator = g;
        }
        return generator != nullptr;
      }));
      QTest::mouseClick(generator->findChild<QWidget*>(QStringLiteral("generatedPassword")), Qt::LeftButton);
      processEvents();
      expected = generator->password();
      break;
    }
    default: {
      EntryDetailsScreen* page = openByClick(s, entry);
      ASSERT_NE(page, nullptr);
      switch (c.copy) {
        case Copy::pagePasswordKey:
          copyOnPage(page, Qt::Key_C);
          expected = db.password;
          break;
        case Copy::pageUsernameKey:
          copyOnPage(page, Qt::Key_B);
          expected = db.user;
          break;
        case Copy::protectedFieldMenu:
          chooseFromRowMenu(row(page, "PIN"), "copy");
          expected = pin;
          break;
        case Copy::plainFieldMenu:
          chooseFromRowMenu(row(page, "Branch"), "copy");
          expected = branch;
          break;
        case Copy::otpCode: {
          auto* otp = qobject_cast<EntryTotpField*>(row(page, "otp"));
          ASSERT_NE(otp, nullptr);
          chooseFromRowMenu(otp, "copy");
          expected = otp->currentCode();
          ASSERT_EQ(expected.size(), 6);
          break;
        }
        case Copy::otpSecret:
          chooseFromRowMenu(row(page, "otp"), "copyRawData");
          expected = seed;
          break;
        case Copy::revealedPart:
          copyRevealedPart(page, 8);
          expected = db.password.left(8);
          break;
        default: break;
      }
      break;
    }
  }
  if (HasFatalFailure()) return;
  ASSERT_TRUE(waitUntil([&]() { return clipboardText() == expected; })) << clipboardText().toStdString();
  EXPECT_EQ(markedSecret(), c.secret) << clipboardTargets().join(", ").toStdString();
  EXPECT_TRUE(clipboardTargets().contains(QStringLiteral("text/plain")));
  EXPECT_TRUE(unhandled.isEmpty()) << unhandled.text();
}

INSTANTIATE_TEST_SUITE_P(
    Copies, ClipboardMarksTest,
    ::testing::Values(MarkCase{"ListPassword", Copy::listPassword, true},
                      MarkCase{"ListUsername", Copy::listUsername, false},
                      MarkCase{"PagePasswordKey", Copy::pagePasswordKey, true},
                      MarkCase{"PageUsernameKey", Copy::pageUsernameKey, false},
                      MarkCase{"ProtectedFieldMenu", Copy::protectedFieldMenu, true},
                      MarkCase{"PlainFieldMenu", Copy::plainFieldMenu, false},
                      MarkCase{"OtpCode", Copy::otpCode, true}, MarkCase{"OtpSecret", Copy::otpSecret, true},
                      MarkCase{"RevealedPasswordPart", Copy::revealedPart, true},
                      MarkCase{"GeneratedPassword", Copy::generated, true}),
    [](const ::testing::TestParamInfo<MarkCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zentrel
