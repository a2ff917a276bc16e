// Keyboard and focus as a desktop user expects them: typed text reaches the
// field the screen gives the keyboard to after each step, the Control
// shortcuts of the database screens win over a text field's own bindings,
// Return and Enter press the focused button, and each pane's back action
// leaves that pane's own page.

#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QToolButton>

#include "../scaffold/scaffold_test_support.h"
#include "app/ui/screens/create_file.h"
#include "app/ui/screens/onboarding/onboarding.h"
#include "app/ui/screens/password_generator.h"
#include "app/ui/screens/password_list/password_list.h"
#include "app/ui/screens/password_list/password_list_view.h"
#include "app/ui/screens/password_list/search_app_bar.h"
#include "app/ui/widgets/app_bar.h"
#include "widget_names.h"

namespace zentrel {
namespace {

using namespace scaffoldtest;
using starttest::shownText;

// Reads either kind of text field through one call. A widget of another class, or null, gives an
// empty string, which matches none of the texts the focus cases expect.
QString textOf(QWidget* w) {
  if (auto* e = qobject_cast<QLineEdit*>(w)) return e->text();
  if (auto* e = qobject_cast<QPlainTextEdit*>(w)) return e->toPlainText();
  return {};
}

// A window on the application's services; the database "Vault" (password
// "pw") with the entries Alpha (with a URL) and Beta.
struct Fixture : Harness {
  // Initialized after the Harness base is constructed, since the helper that makes it belongs
  // there. The result is what credentials() gives the file source and what the tests give open().
  QString vault = database(QStringLiteral("Vault"), {QStringLiteral("Alpha"), QStringLiteral("Beta")});

  // Puts /home at the bottom first, so a page pushed here has something to go back to. The wait
  // for an active window comes before the push because Qt reports no focus widget while none of
  // the program's windows is active. A null first leaves /home alone on the stack.
  void start(RoutePtr first, QSize size = QSize(1000, 700)) {
    show(placeholderRoute({QStringLiteral("/home"), {}}), size);
    EXPECT_TRUE(QTest::qWaitForWindowActive(window->window.get()));
    if (first) nav().push(std::move(first));
    processEvents();
  }
  QWidget* topPage() { return nav().currentRoute() ? nav().currentRoute()->widget() : nullptr; }
  // Searches all descendants of the window and skips hidden ones, so a widget of the same name on
  // a page that is not showing is not returned by mistake. Null means none is visible yet, which
  // lets callers poll it inside waitUntil.
  template <typename T>
  T* find(const char* name) {
    for (T* w : window->window->findChildren<T*>(QString::fromLatin1(name))) {
      if (w->isVisible()) return w;
    }
    return nullptr;
  }
  void credentials() {
    start(CredentialsScreen::route(std::make_shared<FileSourceLocal>(vault, AppDataBloc::createUuid())));
    ASSERT_TRUE(waitUntil([&]() { return find<QLineEdit>("masterPassword") != nullptr; }));
  }
  // Presses Return in the focused field and waits for the attempt to end.
  void submit() {
    // Sent to whatever holds the focus, not to a field looked up by name, so the step also depends
    // on the screen having put the focus in the right place.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    // A successful unlock can take the credentials page away while the wait runs. The QPointer
    // then turns null and ends the wait; without it the lambda would read a deleted widget. If
    // another page is already on top, the cast gives null and the wait ends at once.
    const QPointer<CredentialsScreen> screen = qobject_cast<CredentialsScreen*>(topPage());
    ASSERT_TRUE(waitUntil([&]() { return !screen || !screen->isUnlockPending(); }, 20000));
    processEvents();
  }
  // Types into the current focus owner without naming it, so text that lands in the wrong widget
  // shows up as a wrong value in the field under test.
  void typeHere(const QString& text) {
    QTest::keyClicks(QApplication::focusWidget(), text);
    processEvents();
  }
  // Unlocks the vault through the credentials screen.
  void unlock() {
    // Goes through the real screen instead of opening the file directly, so the focus found
    // afterwards is what the app sets after an unlock. It relies on the password field having the
    // focus as soon as credentials() returns.
    credentials();
    typeHere(QStringLiteral("pw"));
    submit();
    ASSERT_TRUE(waitRoutes({QStringLiteral("/main")}));
    processEvents();
  }
};

struct FocusCase {
  const char* step;
  // Runs the step and answers the field that must hold the keyboard.
  std::function<QWidget*(Fixture&)> run;
  // The keys sent to the focus owner, and below them the whole text the field must then hold. The
  // two are equal in these cases, so anything already in the field has to be selected and
  // replaced, not added to.
  const char* typed;
  const char* expected;
};

// For each case a new window is built, the step is run, the returned field must gain the focus,
// and then text is typed blind and read back from that field.
TEST(FocusTest, TypedTextReachesTheIntendedFieldAfterEachStep) {
  const FocusCase cases[] = {
      {"Create Database opens: the name field, its default name selected",
       [](Fixture& f) -> QWidget* {
         f.start(CreateFile::route());
         return f.find<QLineEdit>("databaseName");
       },
       "Work", "Work"},
      {"Return in the name field goes on to the password field",
       [](Fixture& f) -> QWidget* {
         f.start(CreateFile::route());
         // Nothing is clicked before this key, so the case also needs the name field to have the
         // focus when the page opens.
         QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
         return f.find<QLineEdit>("masterPassword");
       },
       "s3cret", "s3cret"},
      {"Create with an empty name: back to the name field",
       [](Fixture& f) -> QWidget* {
         f.start(CreateFile::route());
         // Ctrl+A and Backspace empty the name whatever the default was, so the click on Create
         // meets an empty field.
         QTest::keyClick(QApplication::focusWidget(), Qt::Key_A, Qt::ControlModifier);
         QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backspace);
         click(f.find<QPushButton>("createDatabase"));
         processEvents();
         return f.find<QLineEdit>("databaseName");
       },
       "Again", "Again"},
      {"The unlock screen opens: the password field",
       [](Fixture& f) -> QWidget* {
         f.credentials();
         return f.find<QLineEdit>("masterPassword");
       },
       "pw", "pw"},
      {"Return on the empty password field: the field keeps the keyboard",
       [](Fixture& f) -> QWidget* {
         f.credentials();
         f.submit();
         EXPECT_EQ(shownText(f.window->window.get(), QStringLiteral("masterPasswordError")),
                   QStringLiteral("Please enter your password."));
         return f.find<QLineEdit>("masterPassword");
       },
       "pw", "pw"},
      {"A wrong password: the field gets the keyboard back, its text selected",
       [](Fixture& f) -> QWidget* {
         f.credentials();
         // The rejected text stays in the field. Typing pw over a selected "wrong" gives "pw",
         // while an unselected one would give a mix of both, such as "wrongpw", and fail the
         // comparison.
         f.typeHere(QStringLiteral("wrong"));
         f.submit();
         EXPECT_EQ(shownText(f.window->window.get(), QStringLiteral("masterPasswordError")),
                   QStringLiteral("Invalid password"));
         return f.find<QLineEdit>("masterPassword");
       },
       "pw", "pw"},
      {"After unlocking, Ctrl+F reaches the list: the search field",
       [](Fixture& f) -> QWidget* {
         f.unlock();
         // The shortcut below is sent to the focus owner, so this first checks that it is the
         // list. As an EXPECT it reports a wrong owner and still lets the case go on.
         EXPECT_NE(qobject_cast<password_list::PasswordListView*>(QApplication::focusWidget()), nullptr)
             << describeWidget(QApplication::focusWidget()).toStdString();
         QTest::keyClick(QApplication::focusWidget(), Qt::Key_F, Qt::ControlModifier);
         processEvents();
         return f.find<QLineEdit>("searchField");
       },
       "Be", "Be"},
  };
  for (const FocusCase& c : cases) {
    SCOPED_TRACE(c.step);
    Fixture f;
    QWidget* field = c.run(f);
    ASSERT_NE(field, nullptr);
    // Focus may move in an event handled after the step returns, so it is polled, not read once.
    // The description of the actual owner is built only when the wait fails.
    ASSERT_TRUE(waitUntil([&]() { return QApplication::focusWidget() == field; }))
        << "focus on " << describeWidget(QApplication::focusWidget()).toStdString();
    f.typeHere(QString::fromLatin1(c.typed));
    EXPECT_EQ(textOf(field), QString::fromLatin1(c.expected));
  }
}

TEST(FocusTest, AnotherKeyFileClearsTheMessageOfTheRejectedOne) {
  Fixture f;
  const QString wrongKey = f.dbs.keyFile(QStringLiteral("wrong.key"));
  f.credentials();
  // The answer is set before the click, because the click is what asks for a file. The button
  // showing the file's name is the sign that the choice was taken in.
  f.h.dialogs->answerOpen(wrongKey);
  click(f.find<QPushButton>("keyFileButton"));
  ASSERT_TRUE(waitUntil([&]() { return f.find<QPushButton>("keyFileButton")->text() == QStringLiteral("wrong.key"); }));
  click(f.find<QPushButton>("continue"));
  const QPointer<CredentialsScreen> screen = qobject_cast<CredentialsScreen*>(f.topPage());
  ASSERT_TRUE(waitUntil([&]() { return !screen->isUnlockPending(); }, 20000));
  processEvents();
  QWidget* window = f.window->window.get();
  // The password field was left empty, so this is the message that has to be on screen before the
  // second key file is chosen; otherwise the last check would pass without anything having been
  // cleared.
  ASSERT_EQ(shownText(window, QStringLiteral("masterPasswordError")), QStringLiteral("Please enter your password."));

  const QString otherKey = f.dbs.keyFile(QStringLiteral("other.key"));
  f.h.dialogs->answerOpen(otherKey);
  click(f.find<QPushButton>("keyFileButton"));
  ASSERT_TRUE(waitUntil([&]() { return f.find<QPushButton>("keyFileButton")->text() == QStringLiteral("other.key"); }));
  EXPECT_EQ(shownText(window, QStringLiteral("masterPasswordError")), QString());
}

// Ctrl shortcuts typed in the search field while the detail pane shows
// Alpha (highlighted by the search and opened with Return).
struct ShortcutCase {
  const char* what;
  Qt::Key key;
  // True selects the whole query before the shortcut is sent, which is what decides whether Ctrl+C
  // belongs to the field.
  bool selectQuery;
  const char* clipboard;  // what the clipboard holds afterwards
  const char* query;      // what the search field holds afterwards
};

// "before" marks an untouched clipboard. Ctrl+C with nothing selected must leave it there, while
// the same key with "Alph" selected must replace it with "Alph".
TEST(ShortcutTest, ControlShortcutsInTheSearchFieldAreTheHandlersUnlessTextIsSelected) {
  const ShortcutCase cases[] = {
      {"Ctrl+U copies the shown entry's URL", Qt::Key_U, false, "https://alpha.example.org/", "Alph"},
      {"Ctrl+B copies its user name", Qt::Key_B, false, "Alpha-user", "Alph"},
      {"Ctrl+C without a selection is not the field's: nothing is copied", Qt::Key_C, false, "before", "Alph"},
      {"Ctrl+C with selected text copies the selection", Qt::Key_C, true, "Alph", "Alph"},
  };
  for (const ShortcutCase& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    KdbxOpenedFile file = f.open(f.vault);
    auto alpha = f.entry(file, QStringLiteral("Alpha"));
    // Set on the opened entry before the main screen is built, so the detail page finds the values
    // in place. The user name Alpha-user is not set here; it comes with the entry.
    alpha->setString(kdbx::KdbxKeyCommon::url(), kdbx::PlainValue::create(QStringLiteral("https://alpha.example.org/")));
    // Differs from every expected clipboard text, so a shortcut that copied the password by
    // mistake would fail the case.
    alpha->setString(kdbx::KdbxKeyCommon::password(), kdbx::ProtectedValue::create(QStringLiteral("alpha-secret")));
    f.start(MainAppScaffold::route());
    ASSERT_TRUE(waitUntil([&]() { return f.find<QWidget>("passwordList") != nullptr; }));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_F, Qt::ControlModifier);
    auto* search = f.find<QLineEdit>("searchField");
    ASSERT_NE(search, nullptr);
    ASSERT_TRUE(waitUntil([&]() { return search->hasFocus(); }));
    // "Alph" fits Alpha and not Beta, so Return opens Alpha. The wait below compares the entry
    // itself, not just that some detail page is showing.
    QTest::keyClicks(search, QStringLiteral("Alph"));
    QTest::keyClick(search, Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&]() {
      auto* page = f.find<EntryDetailsScreen>("entryDetailsScreen");
      return page && page->entry() == alpha;
    }));
    processEvents();
    // Back in the field, as a user clicks into it to go on typing.
    if (!search->hasFocus()) QTest::mouseClick(search, Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&]() { return search->hasFocus(); }));
    QGuiApplication::clipboard()->setText(QStringLiteral("before"));
    if (c.selectQuery) search->selectAll();
    QTest::keyClick(search, c.key, Qt::ControlModifier);
    // QLatin1String compares the characters; comparing the two char pointers would compare
    // addresses. A case that expects a change waits for it, but one that expects none has nothing
    // to wait for, so it runs the pending events and then looks.
    if (QLatin1String(c.clipboard) != QLatin1String("before")) {
      ASSERT_TRUE(waitUntil([&]() { return QGuiApplication::clipboard()->text() != QLatin1String("before"); }));
    } else {
      processEvents();
    }
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QString::fromLatin1(c.clipboard));
    // The query must survive too: on some platforms a line edit takes Ctrl+U as delete the line,
    // which would leave this empty.
    EXPECT_EQ(search->text(), QString::fromLatin1(c.query));
  }
}

struct ReturnCase {
  const char* what;
  // Brings up the screen and returns the widget to press. The test gives it the focus itself, so
  // the case does not depend on where the screen puts it.
  std::function<QWidget*(Fixture&)> focusButton;
  Qt::Key key;
  Qt::KeyboardModifiers modifiers;
  std::function<bool(Fixture&)> pressed;
};

TEST(ReturnKeyTest, ReturnAndEnterPressTheFocusedButtonOrCard) {
  const auto onboardingCard = [](Fixture& f) -> QWidget* {
    f.start(OnboardingScreen::route());
    return f.find<QWidget>("onboardingNew");
  };
  // Looks at the last route alone, so the pages below it do not matter.
  const auto createPushed = [](Fixture& f) { return f.routes().endsWith(QStringLiteral("/createFile")); };
  const ReturnCase cases[] = {
      {"Return on the onboarding card", onboardingCard, Qt::Key_Return, Qt::NoModifier, createPushed},
      {"keypad Enter on the onboarding card", onboardingCard, Qt::Key_Enter, Qt::KeypadModifier, createPushed},
      {"Return on the unlock screen's link button",
       [](Fixture& f) -> QWidget* {
         f.credentials();
         return f.find<QWidget>("continue");
       },
       Qt::Key_Return, Qt::NoModifier,
       [](Fixture& f) {
         return shownText(f.window->window.get(), QStringLiteral("masterPasswordError")) ==
                QStringLiteral("Please enter your password.");
       }},
      {"Return on the empty detail pane's primary button",
       [](Fixture& f) -> QWidget* {
         // The file is opened but no entry is chosen, so the detail pane is empty and offers its
         // add button.
         f.open(f.vault);
         f.start(MainAppScaffold::route());
         return f.find<QWidget>("addNewPassword");
       },
       Qt::Key_Return, Qt::NoModifier,
       [](Fixture& f) { return f.find<EntryDetailsScreen>("entryDetailsScreen") != nullptr; }},
      {"Return on an app bar's tool button (the generator's back arrow)",
       [](Fixture& f) -> QWidget* {
         // Pushed on top of /home, so a route list of exactly /home afterwards shows that the
         // arrow removed this page and nothing else.
         f.start(PasswordGeneratorScreen::route(FinishButtonStyle::done));
         QWidget* back = f.find<QWidget>("appBarBack");
         return back;
       },
       Qt::Key_Return, Qt::NoModifier, [](Fixture& f) { return f.routes() == QStringList{"/home"}; }},
  };
  for (const ReturnCase& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    QWidget* button = c.focusButton(f);
    ASSERT_NE(button, nullptr);
    button->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(waitUntil([&]() { return button->hasFocus(); }));
    QTest::keyClick(button, c.key, c.modifiers);
    // Polled because the page or message may appear some events after the key.
    EXPECT_TRUE(waitUntil([&]() { return c.pressed(f); }));
  }
}

// The two-pane layout: every pane leaves its own pages, and a resize or a
// dialog leaves no arrow behind.
TEST(PaneBackTest, EachPaneLeavesItsOwnPageAndNoArrowStaysBehind) {
  Fixture f;
  f.open(f.vault);
  f.start(MainAppScaffold::route());
  MainAppScaffold* scaffold = f.scaffold();
  // The default width of 1000 gives two panes. The check comes first because tabletScaffold() is
  // used right after it.
  ASSERT_TRUE(scaffold && scaffold->isTwoPane());
  Navigator* list = scaffold->tabletScaffold()->listNavigator();
  Navigator* detail = scaffold->tabletScaffold()->detailNavigator();
  // Captures list by reference, so once list is pointed at another navigator further down, the
  // same lambda looks there. Hidden bars are skipped, as pages that are covered may keep theirs.
  // The cast on null gives both returns one type, which the deduced return type needs.
  auto listBar = [&]() {
    for (AppBar* bar : list->findChildren<AppBar*>()) {
      if (bar->isVisible()) return bar;
    }
    return static_cast<AppBar*>(nullptr);
  };
  ASSERT_NE(listBar(), nullptr);
  EXPECT_FALSE(listBar()->backButton()->isVisible());

  // An entry in the detail pane: the list keeps no arrow.
  auto* view = scaffold->findChild<password_list::PasswordListView*>();
  const QModelIndex first = view->model()->index(0, 0);
  // An item view takes its mouse events through the viewport, and visualRect() is in viewport
  // coordinates, so the click goes there and not to the view.
  QTest::mouseClick(view->viewport(), Qt::LeftButton, Qt::NoModifier, view->visualRect(first).center());
  processEvents();
  ASSERT_EQ(detail->routeNames(), (QStringList{"/", "/entry"}));
  EXPECT_FALSE(listBar()->backButton()->isVisible());

  // The generator pushed on the list pane shows its arrow, which leaves it
  // and only it.
  list->push(PasswordGeneratorScreen::route(FinishButtonStyle::save));
  processEvents();
  ASSERT_TRUE(listBar()->backButton()->isVisible());
  click(listBar()->backButton());
  processEvents();
  EXPECT_EQ(list->routeNames(), QStringList{"/passwordList"});
  // Shows that the arrow acted on the list pane's stack alone: the entry opened earlier is still
  // on the detail pane's.
  EXPECT_EQ(detail->routeNames(), (QStringList{"/", "/entry"}));

  // Escape in the detail pane leaves the entry; the row opens it again.
  auto* page = qobject_cast<EntryDetailsScreen*>(detail->currentRoute()->widget());
  ASSERT_NE(page, nullptr);
  // Moves the focus into the entry page, so that Escape starts in the detail pane; after the
  // clicks in the list it could otherwise go to the list pane.
  Navigator::focusInitial(page);
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
  processEvents();
  EXPECT_EQ(detail->routeNames(), QStringList{"/"});
  // The same row as before, so a click must open the entry even when that row is already the
  // current one.
  QTest::mouseClick(view->viewport(), Qt::LeftButton, Qt::NoModifier, view->visualRect(first).center());
  processEvents();
  EXPECT_EQ(detail->routeNames(), (QStringList{"/", "/entry"}));

  // Narrow and wide again: still no arrow beside the list's title.
  f.window->window->resize(600, 700);
  processEvents();
  f.window->window->resize(1000, 700);
  processEvents();
  // Fetched again because the change to narrow and back may have built a new two-pane layout,
  // which would leave the old navigator pointer dangling. listBar() follows the new value.
  list = f.scaffold()->tabletScaffold()->listNavigator();
  ASSERT_NE(listBar(), nullptr);
  EXPECT_FALSE(listBar()->backButton()->isVisible());
}

}  // namespace
}  // namespace zentrel
