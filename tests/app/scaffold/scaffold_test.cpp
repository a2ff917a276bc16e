// The main scaffold: one or two panes by the window width, what a selection
// does in each, the focus kept by passive highlights, the empty detail pane,
// and typed text on an entry page across a new selection and a layout swap.

#include <QLineEdit>
#include <QPlainTextEdit>

#include <gtest/gtest.h>

#include "app/ui/screens/password_list/entry_list_state.h"
#include "app/ui/screens/password_list/password_list.h"
#include "app/ui/screens/password_list/password_list_view.h"
#include "scaffold_test_support.h"

namespace zentrel {
namespace {

using namespace scaffoldtest;

// Opens a three-entry database in a real window of a chosen width and drives it with simulated
// clicks and keys. The tests then read three things that have to agree: the route names of the
// navigators, the entry on the detail page, and the entry the list and the tablet scaffold hold as
// selected. Clicking a row works in either layout, while the detail page is reached through the
// tablet scaffold and so belongs to two-pane windows. Typed text sits in the editor first, so the
// tests compare the editor with the stored entry to tell whether it was applied.
struct ScaffoldHarness : Harness {
  KdbxOpenedFile file;
  // The base harness is constructed before this member, so its services can already create and
  // open the database here, ahead of the window.
  explicit ScaffoldHarness(int width)
      : file(open(database(QStringLiteral("Vault"), {QStringLiteral("Alpha"), QStringLiteral("Beta"),
                                                     QStringLiteral("Gamma")}))) {
    show(MainAppScaffold::route(), QSize(width, 700));
    // Simulated keys and focus checks need an active window. This is an EXPECT because a fatal
    // assertion cannot be used in a constructor.
    EXPECT_TRUE(QTest::qWaitForWindowActive(window->window.get()));
    processEvents();
  }
  // A failed assertion in here only leaves the helper; the calling test runs on.
  void clickEntry(const QString& t) {
    auto e = entry(file, t);
    auto* v = view();
    ASSERT_NE(v, nullptr);
    ASSERT_TRUE(waitUntil([&]() { return v->entryModel()->rowOf(e) >= 0; }));
    const QModelIndex index = v->model()->index(v->entryModel()->rowOf(e), 0);
    // Scrolling comes first, since the rectangle of a row outside the viewport would give a click
    // point that misses it.
    v->scrollTo(index);
    QTest::mouseClick(v->viewport(), Qt::LeftButton, Qt::NoModifier, v->visualRect(index).center());
    processEvents();
  }
  // Gives null when the top route is something else, such as the empty state or a dialog lying
  // over the page.
  EntryDetailsScreen* detailPage() {
    Route* r = detail()->currentRoute();
    return r ? qobject_cast<EntryDetailsScreen*>(r->widget()) : nullptr;
  }
  QPlainTextEdit* userNameEditor(EntryDetailsScreen* page) {
    EntryField* row = page ? page->rowFor(QStringLiteral("UserName")) : nullptr;
    return row ? row->findChild<QPlainTextEdit*>() : nullptr;
  }
  // The cursor goes to the end so the text is appended: "Alpha-user" plus "-typed" becomes
  // "Alpha-user-typed".
  void type(QPlainTextEdit* w, const QString& text) {
    w->setFocus();
    w->moveCursor(QTextCursor::End);
    QTest::keyClicks(w, text);
    processEvents();
  }
  // Reads the stored entry, not the editor, so typed text shows up here only once it has been
  // applied. A missing field reads as empty.
  QString userName(const QString& t) {
    const auto v = entry(file, t)->getString(kdbx::KdbxKeyCommon::userName());
    return v ? v->getText() : QString();
  }
};

struct WidthCase {
  int width;
  bool twoPane;
};
class ScaffoldWidthTest : public ::testing::TestWithParam<WidthCase> {};

TEST_P(ScaffoldWidthTest, TheWindowWidthChoosesTheLayout) {
  ScaffoldHarness s(GetParam().width);
  // The layout depends on the scaffold's own width, so the case means something only if the
  // scaffold fills the window exactly.
  ASSERT_EQ(s.scaffold()->width(), GetParam().width);
  EXPECT_EQ(s.scaffold()->isTwoPane(), GetParam().twoPane);
  if (GetParam().twoPane) {
    EXPECT_EQ(s.tablet()->listNavigator()->width(), MainAppTabletScaffold::kListWidth);
    EXPECT_EQ(s.detail()->routeNames(), QStringList{"/"});
    auto* add = s.detail()->findChild<QPushButton*>(QStringLiteral("addNewPassword"));
    ASSERT_NE(add, nullptr);
    EXPECT_EQ(add->text(), QStringLiteral("Add new Password"));
    EXPECT_EQ(Harness::labelText(s.detail(), "selectPassword"), QStringLiteral("Select a password."));
  } else {
    EXPECT_EQ(s.scaffold()->phoneNavigator()->routeNames(), QStringList{"/passwordList"});
  }
  EXPECT_NE(s.view(), nullptr);
}

// The two widths sit on either side of the switch: 720 still gives two panes, 719 gives one.
INSTANTIATE_TEST_SUITE_P(Widths, ScaffoldWidthTest, ::testing::Values(WidthCase{720, true}, WidthCase{719, false}));

TEST(ScaffoldTest, TwoPanesShowTheChosenEntryOnTopOfTheEmptyState) {
  ScaffoldHarness s(1000);
  s.clickEntry(QStringLiteral("Alpha"));
  ASSERT_EQ(s.detail()->routeNames(), (QStringList{"/", "/entry"}));
  ASSERT_NE(s.detailPage(), nullptr);
  EXPECT_EQ(s.detailPage()->entry(), s.entry(s.file, QStringLiteral("Alpha")));
  // Kept as a pointer because the route names would look the same if the page were replaced by a
  // fresh one for the same entry.
  Route* shown = s.detail()->currentRoute();

  // The entry already shown pushes nothing.
  s.clickEntry(QStringLiteral("Alpha"));
  EXPECT_EQ(s.detail()->currentRoute(), shown);
  EXPECT_EQ(s.detail()->routeNames(), (QStringList{"/", "/entry"}));

  // A different entry takes the place of the old page instead of stacking on it, so the navigator
  // still holds two routes.
  s.clickEntry(QStringLiteral("Beta"));
  ASSERT_EQ(s.detail()->routeNames(), (QStringList{"/", "/entry"}));
  EXPECT_EQ(s.detailPage()->entry(), s.entry(s.file, QStringLiteral("Beta")));
  EXPECT_EQ(s.tablet()->selectedEntry(), s.entry(s.file, QStringLiteral("Beta")));
  EXPECT_EQ(s.list()->selectedEntry(), s.entry(s.file, QStringLiteral("Beta")));
}

TEST(ScaffoldTest, ArrowKeysWhileTypingInTheSearchKeepTheFocusThere) {
  ScaffoldHarness s(1000);
  s.view()->setFocus();
  QTest::keyClick(s.view(), Qt::Key_F, Qt::ControlModifier);
  processEvents();
  auto* search = s.list()->findChild<QLineEdit*>(QStringLiteral("searchField"));
  ASSERT_NE(search, nullptr);
  ASSERT_TRUE(waitUntil([&]() { return search->hasFocus(); }));
  // All three titles contain an "a", so the results have enough rows for two moves down.
  QTest::keyClicks(search, QStringLiteral("a"));
  processEvents();
  std::vector<std::shared_ptr<kdbx::KdbxEntry>> shown;
  for (int i = 0; i < 2; ++i) {
    QTest::keyClick(search, Qt::Key_Down);
    // The first pass waits for any entry page; the second waits until the page shows another entry
    // than the one recorded before.
    ASSERT_TRUE(waitUntil([&]() { return s.detailPage() != nullptr && (shown.empty() || s.detailPage()->entry() != shown.back()); }));
    processEvents();
    shown.push_back(s.detailPage()->entry());
    EXPECT_TRUE(search->hasFocus()) << "after move " << i;
    EXPECT_EQ(s.detail()->routeNames(), (QStringList{"/", "/entry"}));
  }
  EXPECT_NE(shown[0], shown[1]);
}

TEST(ScaffoldTest, OnePaneAClickPushesTheEntryOverTheList) {
  ScaffoldHarness s(600);
  Navigator* phone = s.scaffold()->phoneNavigator();
  s.clickEntry(QStringLiteral("Alpha"));
  ASSERT_EQ(phone->routeNames(), (QStringList{"/passwordList", "/entry"}));
  EXPECT_EQ(qobject_cast<EntryDetailsScreen*>(phone->currentRoute()->widget())->entry(),
            s.entry(s.file, QStringLiteral("Alpha")));
  // The back action returns to the list.
  EXPECT_TRUE(s.nav().maybePop());
  processEvents();
  EXPECT_EQ(phone->routeNames(), QStringList{"/passwordList"});
  // The root navigator still holds its one route, so the pop was taken by the navigator inside the
  // scaffold.
  EXPECT_EQ(s.routes(), QStringList{"/main"});
}

TEST(ScaffoldTest, AnotherRowAsksAboutTypedTextAndCancelKeepsEverything) {
  ScaffoldHarness s(1000);
  s.clickEntry(QStringLiteral("Alpha"));
  EntryDetailsScreen* page = s.detailPage();
  QPlainTextEdit* editor = s.userNameEditor(page);
  ASSERT_NE(editor, nullptr);
  s.type(editor, QStringLiteral("-typed"));
  s.clickEntry(QStringLiteral("Beta"));
  // The question belongs to the detail pane's navigator, not the root one, hence the second
  // argument.
  ASSERT_TRUE(s.waitDialog(QStringLiteral("/dialog/confirm"), s.detail()));
  EXPECT_EQ(Harness::labelText(s.dialogOn(s.detail()), "title"), QStringLiteral("Unsaved Changes"));
  s.press(s.dialogOn(s.detail()), "negative");
  processEvents();
  EXPECT_EQ(s.detail()->routeNames(), (QStringList{"/", "/entry"}));
  // The same page object must survive, since the typed text lives in its editor.
  EXPECT_EQ(s.detailPage(), page);
  EXPECT_EQ(editor->toPlainText(), QStringLiteral("Alpha-user-typed"));
  EXPECT_EQ(s.tablet()->selectedEntry(), s.entry(s.file, QStringLiteral("Alpha")));
  EXPECT_EQ(s.list()->selectedEntry(), s.entry(s.file, QStringLiteral("Alpha")));

  // Discarding lets the new row in.
  s.clickEntry(QStringLiteral("Beta"));
  ASSERT_TRUE(s.waitDialog(QStringLiteral("/dialog/confirm"), s.detail()));
  s.press(s.dialogOn(s.detail()), "positive");
  ASSERT_TRUE(waitUntil([&]() { return s.detailPage() && s.detailPage()->entry() == s.entry(s.file, "Beta"); }));
  EXPECT_EQ(s.detail()->routeNames(), (QStringList{"/", "/entry"}));
  // The discarded text never reached the entry, which keeps the user name it was created with.
  EXPECT_EQ(s.userName(QStringLiteral("Alpha")), QStringLiteral("Alpha-user"));
}

TEST(ScaffoldTest, NarrowingTheWindowKeepsTheTypedTextInTheEntry) {
  ScaffoldHarness s(1000);
  s.clickEntry(QStringLiteral("Alpha"));
  s.type(s.userNameEditor(s.detailPage()), QStringLiteral("-typed"));
  // Typing alone leaves the file clean, so the dirty state checked at the end must come from the
  // resize.
  ASSERT_FALSE(s.file.kdbxFile()->isDirty());
  s.window->window->resize(600, 700);
  processEvents();
  ASSERT_FALSE(s.scaffold()->isTwoPane());
  // The entry page is not carried over to the single pane, so the entry is where the typed text
  // must survive.
  EXPECT_EQ(s.scaffold()->phoneNavigator()->routeNames(), QStringList{"/passwordList"});
  EXPECT_EQ(s.userName(QStringLiteral("Alpha")), QStringLiteral("Alpha-user-typed"));
  EXPECT_TRUE(s.file.kdbxFile()->isDirty());
}

TEST(ScaffoldTest, AddNewPasswordOpensANewEntryWithoutSelectingIt) {
  ScaffoldHarness s(1000);
  click(s.detail()->findChild<QPushButton*>(QStringLiteral("addNewPassword")));
  ASSERT_EQ(s.detail()->routeNames(), (QStringList{"/", "/entry"}));
  // Three entries from the harness plus the new one, which joins the root group as soon as its
  // page opens.
  EXPECT_EQ(s.file.kdbxFile()->rootGroup()->getAllEntries().size(), 4u);
  EXPECT_EQ(s.detailPage()->entry()->file(), s.file.kdbxFile());
  // Both selections stay null although a page is shown, so an open page does not imply a selected
  // row.
  EXPECT_EQ(s.tablet()->selectedEntry(), nullptr);
  EXPECT_EQ(s.list()->selectedEntry(), nullptr);
}

}  // namespace
}  // namespace zentrel
