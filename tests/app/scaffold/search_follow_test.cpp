// The search of the two-pane layout against the open entry: the results
// follow a deletion at once (row by row), and typing a query while the open
// entry holds unsaved changes only moves the highlight, so no question comes
// up to take the keys typed next; Return opens the highlighted entry and
// only then asks. The copy keys copy once, from the row the user sees
// marked, whichever entry the pane shows.

#include <QClipboard>
#include <QImage>
#include <QToolButton>
#include <QGuiApplication>
#include <QLineEdit>
#include <QMenu>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include "app/ui/screens/password_list/entry_list_state.h"
#include "app/ui/screens/password_list/password_list.h"
#include "app/ui/screens/password_list/password_list_view.h"
#include "app/ui/widgets/entry_meta_info.h"
#include "app/ui/widgets/keyboard_handler.h"
#include "app/ui/widgets/snack_bar.h"
#include "scaffold_test_support.h"

namespace zentrel {
namespace {

using namespace scaffoldtest;

struct SearchHarness : Harness {
  KdbxOpenedFile file;
  explicit SearchHarness(const QStringList& titles, int width = 1000)
      : file(open(database(QStringLiteral("Vault"), titles))) {
    show(MainAppScaffold::route(), QSize(width, 700));
    EXPECT_TRUE(QTest::qWaitForWindowActive(window->window.get()));
    processEvents();
  }
  QLineEdit* searchField() { return list()->findChild<QLineEdit*>(QStringLiteral("searchField")); }
  EntryDetailsScreen* detailPage() {
    Route* r = detail()->currentRoute();
    return r ? qobject_cast<EntryDetailsScreen*>(r->widget()) : nullptr;
  }
  // The labels of the rows the list shows, in order.
  QStringList rows() {
    QStringList out;
    const auto* model = view()->entryModel();
    for (int r = 1; r < model->rowCount(); ++r) out << model->index(r, 0).data().toString();
    return out;
  }
  void clickRow(const QString& label) {
    auto* v = view();
    const int row = static_cast<int>(rows().indexOf(label)) + 1;
    ASSERT_GT(row, 0) << label.toStdString();
    const QModelIndex index = v->model()->index(row, 0);
    v->scrollTo(index);
    QTest::mouseClick(v->viewport(), Qt::LeftButton, Qt::NoModifier, v->visualRect(index).center());
    processEvents();
  }
  // Keys as a user types them: each goes to whatever has the keyboard then.
  void typeKeys(const QString& text) {
    for (const QChar c : text) {
      QWidget* focus = QApplication::focusWidget();
      ASSERT_NE(focus, nullptr);
      QTest::keyClick(focus, c.toLatin1());
      processEvents();
    }
  }
  void pressKey(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QWidget* focus = QApplication::focusWidget();
    ASSERT_NE(focus, nullptr);
    QTest::keyClick(focus, key, modifiers);
    processEvents();
  }
  // The open entry's "Delete" from its menu.
  void deleteOpenEntry() {
    QMenu* menu = detailPage()->overflowMenu();
    ASSERT_NE(menu, nullptr);
    QAction* del = menu->findChild<QAction*>(QStringLiteral("deleteEntry"));
    ASSERT_NE(del, nullptr);
    del->trigger();
    processEvents();
  }
  void openSearch() {
    view()->setFocus();
    pressKey(Qt::Key_F, Qt::ControlModifier);
    ASSERT_TRUE(waitUntil([&]() { return searchField() && searchField()->hasFocus(); }));
  }
  // Types at the end of the open page's field (text not yet in the entry).
  void typeIntoOpenPage(const QString& key, const QString& text) {
    EntryField* row = detailPage() ? detailPage()->rowFor(key) : nullptr;
    ASSERT_NE(row, nullptr) << key.toStdString();
    ASSERT_NE(row->editor(), nullptr);
    click(row->editor());
    row->editor()->moveCursor(QTextCursor::End);
    QTest::keyClicks(row->editor(), text);
    processEvents();
  }
  QString groupShown() {
    auto* info = detailPage()->findChild<EntryMetaInfo*>(QStringLiteral("entryInfoGroup"));
    return info ? info->valueWidget()->text() : QString();
  }
};

TEST(SearchFollowTest, ADeletedEntryLeavesTheResultsAtOnceAndUndoBringsItBack) {
  SearchHarness s({QStringLiteral("Alpha"), QStringLiteral("Findme One"), QStringLiteral("Findme Two"),
                   QStringLiteral("Other")});
  s.openSearch();
  s.typeKeys(QStringLiteral("findme"));
  ASSERT_EQ(s.rows(), (QStringList{"Findme One", "Findme Two"}));
  s.clickRow(QStringLiteral("Findme One"));
  ASSERT_NE(s.detailPage(), nullptr);
  ASSERT_EQ(s.detailPage()->entry(), s.entry(s.file, QStringLiteral("Findme One")));

  auto* model = s.view()->entryModel();
  QSignalSpy removed(model, &QAbstractItemModel::rowsRemoved);
  QSignalSpy reset(model, &QAbstractItemModel::modelReset);
  s.deleteOpenEntry();
  // The row goes with the change, while the page shows the entry in the bin.
  ASSERT_TRUE(waitUntil([&]() { return s.rows() == QStringList{"Findme Two"}; })) << s.rows().join(", ").toStdString();
  const auto bin = s.file.kdbxFile()->recycleBin();
  ASSERT_NE(bin, nullptr);
  const QString binName = bin->name().get().value_or(QString());
  ASSERT_FALSE(binName.isEmpty());
  EXPECT_TRUE(s.groupShown().endsWith(binName)) << s.groupShown().toStdString();
  EXPECT_EQ(s.searchField()->text(), QStringLiteral("findme"));
  EXPECT_TRUE(s.list()->content()->state()->isSearching());
  EXPECT_GE(removed.count(), 1);
  EXPECT_EQ(reset.count(), 0);

  // Undo puts it back into the results at its place.
  SnackBar* bar = SnackBar::current(s.window->window.get());
  ASSERT_NE(bar, nullptr);
  ASSERT_NE(bar->actionButton(), nullptr);
  click(bar->actionButton());
  ASSERT_TRUE(waitUntil([&]() { return s.rows() == QStringList{"Findme One", "Findme Two"}; }))
      << s.rows().join(", ").toStdString();
  EXPECT_FALSE(s.groupShown().endsWith(binName)) << s.groupShown().toStdString();

  // A change that makes an entry match brings it in; one that makes a match
  // stop matching takes it out.
  s.entry(s.file, QStringLiteral("Other"))
      ->setString(kdbx::KdbxKeyCommon::title(), kdbx::PlainValue::create(QStringLiteral("Findme Three")));
  ASSERT_TRUE(waitUntil([&]() { return s.rows() == QStringList{"Findme One", "Findme Three", "Findme Two"}; }))
      << s.rows().join(", ").toStdString();
  // (Its user name held the old title too.)
  const auto two = s.entry(s.file, QStringLiteral("Findme Two"));
  two->setString(kdbx::KdbxKeyCommon::userName(), kdbx::PlainValue::create(QStringLiteral("zulu-user")));
  two->setString(kdbx::KdbxKeyCommon::title(), kdbx::PlainValue::create(QStringLiteral("Zulu")));
  ASSERT_TRUE(waitUntil([&]() { return s.rows() == QStringList{"Findme One", "Findme Three"}; }))
      << s.rows().join(", ").toStdString();
  EXPECT_EQ(reset.count(), 0);
}

TEST(SearchFollowTest, TypingAQueryOverUnsavedChangesMovesTheHighlightAndReturnOpensIt) {
  SearchHarness s({QStringLiteral("Alpha"), QStringLiteral("General Mail"), QStringLiteral("General Store")});
  s.clickRow(QStringLiteral("Alpha"));
  const auto alpha = s.entry(s.file, QStringLiteral("Alpha"));
  ASSERT_EQ(s.detailPage()->entry(), alpha);
  // Delete, then Undo: the open entry now holds unsaved changes.
  s.deleteOpenEntry();
  SnackBar* bar = SnackBar::current(s.window->window.get());
  ASSERT_NE(bar, nullptr);
  click(bar->actionButton());
  ASSERT_TRUE(s.file.kdbxFile()->isDirty());

  s.openSearch();
  s.typeKeys(QStringLiteral("General"));
  // Every key reached the search field; no question came up.
  EXPECT_EQ(s.searchField()->text(), QStringLiteral("General"));
  EXPECT_TRUE(s.searchField()->hasFocus());
  EXPECT_EQ(s.dialogOn(s.detail()), nullptr);
  EXPECT_EQ(s.dialog(), nullptr);
  EXPECT_EQ(s.rows(), (QStringList{"General Mail", "General Store"}));
  // The highlight is on the first match; the pane still shows the open entry.
  const auto mail = s.entry(s.file, QStringLiteral("General Mail"));
  EXPECT_EQ(s.list()->content()->state()->selectedEntry(), mail);
  EXPECT_EQ(s.view()->currentIndex().row(), 1);
  EXPECT_EQ(s.detailPage()->entry(), alpha);

  // Return opens it: now the open entry asks, and its question has the keys.
  s.pressKey(Qt::Key_Return);
  ASSERT_TRUE(s.waitDialog(QStringLiteral("/dialog/confirm"), s.detail()));
  QDialog* question = s.dialogOn(s.detail());
  EXPECT_EQ(Harness::labelText(question, "title"), QStringLiteral("Unsaved Changes"));
  ASSERT_TRUE(waitUntil([&]() {
    QWidget* focus = QApplication::focusWidget();
    return focus && (focus == question || question->isAncestorOf(focus));
  }));
  s.press(question, "positive");
  ASSERT_TRUE(waitUntil([&]() { return s.detailPage() && s.detailPage()->entry() == mail; }));
  EXPECT_EQ(s.detail()->routeNames(), (QStringList{"/", "/entry"}));
}

TEST(SearchFollowTest, CopyKeysOnTheListCopyTheSelectedRowAndSaySo) {
  for (const bool twoPane : {true, false}) {
    SCOPED_TRACE(twoPane);
    SearchHarness s({QStringLiteral("Alpha"), QStringLiteral("Beta")}, twoPane ? 1000 : 600);
    for (const QString& t : {QStringLiteral("Alpha"), QStringLiteral("Beta")}) {
      s.entry(s.file, t)->setString(kdbx::KdbxKeyCommon::password(), kdbx::ProtectedValue::create(t + "-secret"));
    }
    processEvents();
    QString selected = QStringLiteral("Alpha");
    if (twoPane) {
      s.clickRow(QStringLiteral("Beta"));  // shown in the detail pane, marked in the list
      selected = QStringLiteral("Beta");
      s.view()->setFocus();
    } else {
      s.view()->setFocus();
      s.pressKey(Qt::Key_Down);  // the highlight on the first row
    }
    QGuiApplication::clipboard()->clear();
    s.pressKey(Qt::Key_C, Qt::ControlModifier);
    ASSERT_TRUE(waitUntil([&]() { return QGuiApplication::clipboard()->text() == selected + "-secret"; }))
        << QGuiApplication::clipboard()->text().toStdString();
    ASSERT_TRUE(waitUntil([&]() { return SnackBar::current(s.window->window.get()) != nullptr; }));
    EXPECT_EQ(SnackBar::current(s.window->window.get())->text(), QStringLiteral("Copied password to clipboard."));
    EXPECT_TRUE(SnackBar::current(s.window->window.get())->isVisible());

    s.pressKey(Qt::Key_B, Qt::ControlModifier);
    ASSERT_TRUE(waitUntil([&]() { return QGuiApplication::clipboard()->text() == selected + "-user"; }))
        << QGuiApplication::clipboard()->text().toStdString();
    EXPECT_EQ(SnackBar::current(s.window->window.get())->text(), QStringLiteral("Copied username to clipboard."));
  }
}

// The page's own keys (a new password, opening its address) act on the page
// beside the list only while the keyboard is in that page: typed in the list
// they change nothing there.
TEST(PageKeysTest, AGeneratedPasswordNeedsTheKeyboardInThePage) {
  // Every password the row shows, and the shortcuts that went out (made
  // before the window, so they outlive what reports to them).
  QStringList shown;
  std::vector<KeyboardShortcutType> published;
  SearchHarness s({QStringLiteral("Alpha"), QStringLiteral("Beta")});
  const auto alpha = s.entry(s.file, QStringLiteral("Alpha"));
  alpha->setString(kdbx::KdbxKeyCommon::password(), kdbx::ProtectedValue::create(QStringLiteral("Alpha-secret")));
  processEvents();
  s.clickRow(QStringLiteral("Alpha"));
  ASSERT_NE(s.detailPage(), nullptr);
  ASSERT_EQ(s.detailPage()->entry(), alpha);
  EntryField* password = s.detailPage()->rowFor(QStringLiteral("Password"));
  ASSERT_NE(password, nullptr);
  QObject::connect(password->editor(), &QPlainTextEdit::textChanged, password->editor(),
                   [&]() { shown << password->editor()->toPlainText(); });
  auto* handler = KeyboardHandler::of(s.detailPage());
  ASSERT_NE(handler, nullptr);
  QObject::connect(handler->events(), &KeyboardShortcutEvents::shortcut, s.detailPage(),
                   [&](const KeyboardShortcut& e) { published.push_back(e.type); });
  s.view()->setFocus();
  s.pressKey(Qt::Key_G, Qt::ControlModifier);
  // The key went out as the shortcut; the page beside the list let it be.
  ASSERT_TRUE(waitUntil([&]() { return published == std::vector{KeyboardShortcutType::generatePassword}; }));
  processEvents();
  EXPECT_EQ(password->valueCurrent(), QStringLiteral("Alpha-secret"));
  EXPECT_EQ(alpha->getString(kdbx::KdbxKeyCommon::password())->getText(), QStringLiteral("Alpha-secret"));
  EXPECT_FALSE(s.detailPage()->holdsTypedChanges());
  // In the page the key is the page's: one new password, whose making began
  // after the list's key, so a password made for that key would be here
  // by now too.
  click(s.detailPage()->rowFor(QStringLiteral("Title"))->editor());
  s.pressKey(Qt::Key_G, Qt::ControlModifier);
  EXPECT_TRUE(waitUntil([&]() { return password->valueCurrent() != QStringLiteral("Alpha-secret"); }));
  processEvents();
  shown.removeAll(QString());
  shown.removeDuplicates();
  EXPECT_EQ(shown.size(), 1) << shown.join(", ").toStdString();
}

// The rows whose mark (the selected row's colour at its end edge) is
// painted, by label.
QStringList markedRowsOf(SearchHarness& s) {
  auto* v = s.view();
  const QImage shot = v->viewport()->grab().toImage();
  const QColor base = v->palette().color(QPalette::Base);
  QStringList out;
  const auto* model = v->entryModel();
  for (int r = 1; r < model->rowCount(); ++r) {
    const QRect rect = v->visualRect(model->index(r, 0));
    if (!rect.isValid() || !v->viewport()->rect().intersects(rect)) continue;
    const QPoint edge(rect.right() - 1, rect.center().y());
    const qreal dpr = shot.devicePixelRatio();
    const QColor painted = shot.pixelColor(QPoint(qRound(edge.x() * dpr), qRound(edge.y() * dpr)));
    if (painted != base) out << model->index(r, 0).data().toString();
  }
  return out;
}

// A query whose highlight did not replace the open page (it holds unsaved
// changes) marks the match while the results show; leaving the search, by
// Escape or by the search bar's back arrow, marks the open entry's row.
TEST(SearchFollowTest, LeavingTheSearchMarksTheOpenEntryAgain) {
  for (const bool byEscape : {true, false}) {
    SCOPED_TRACE(byEscape ? "Escape" : "back arrow");
    SearchHarness s({QStringLiteral("Alpha"), QStringLiteral("General Mail"), QStringLiteral("General Store")});
    s.clickRow(QStringLiteral("Alpha"));
    const auto alpha = s.entry(s.file, QStringLiteral("Alpha"));
    ASSERT_EQ(s.detailPage()->entry(), alpha);
    s.typeIntoOpenPage(QStringLiteral("URL"), QStringLiteral("typed"));
    ASSERT_TRUE(s.detailPage()->hasUnsavedChanges());
    EXPECT_EQ(markedRowsOf(s), QStringList{"Alpha"});

    s.openSearch();
    s.typeKeys(QStringLiteral("General"));
    ASSERT_EQ(s.rows(), (QStringList{"General Mail", "General Store"}));
    EXPECT_EQ(s.detailPage()->entry(), alpha);
    EXPECT_EQ(markedRowsOf(s), QStringList{"General Mail"});

    if (byEscape) {
      s.pressKey(Qt::Key_Escape);
    } else {
      click(s.list()->findChild<QToolButton*>(QStringLiteral("searchBack")));
    }
    ASSERT_TRUE(waitUntil([&]() { return !s.list()->content()->state()->isSearching(); }));
    processEvents();
    EXPECT_EQ(s.rows(), (QStringList{"Alpha", "General Mail", "General Store"}));
    EXPECT_EQ(markedRowsOf(s), QStringList{"Alpha"});
    EXPECT_EQ(s.detailPage()->entry(), alpha);
    EXPECT_EQ(s.detailPage()->rowFor(QStringLiteral("URL"))->editor()->toPlainText(), QStringLiteral("typed"));
    EXPECT_EQ(s.dialogOn(s.detail()), nullptr);
    EXPECT_EQ(s.dialog(), nullptr);
    // Down from the mark goes on from the open entry.
    s.view()->setFocus();
    s.pressKey(Qt::Key_Down);
    EXPECT_EQ(s.list()->content()->state()->selectedEntry(), s.entry(s.file, QStringLiteral("General Mail")));
  }
}

// Where the keyboard is when the copy keys are pressed, and which row is
// marked then.
enum class Marked { clickedRow, movedOverTypedText, queryOverTypedText, queryThenList, insideThePage };
struct CopyCase {
  const char* name;
  Marked marked;
};

class CopyOnceTest : public ::testing::TestWithParam<CopyCase> {};

TEST_P(CopyOnceTest, EachCopyKeyCopiesOnceFromTheMarkedRow) {
  const CopyCase c = GetParam();
  SearchHarness s({QStringLiteral("Alpha"), QStringLiteral("Beta"), QStringLiteral("Gamma")});
  for (const QString& t : {QStringLiteral("Alpha"), QStringLiteral("Beta"), QStringLiteral("Gamma")}) {
    s.entry(s.file, t)->setString(kdbx::KdbxKeyCommon::password(), kdbx::ProtectedValue::create(t + "-secret"));
  }
  processEvents();
  const auto alpha = s.entry(s.file, QStringLiteral("Alpha"));
  // What the keys must copy, and what the snack bar then says (none: the
  // page's own copy, which shows its highlight instead).
  QString password = QStringLiteral("Beta-secret"), user = QStringLiteral("Beta-user");
  std::optional<QString> passwordNote = QStringLiteral("Copied password to clipboard.");
  std::optional<QString> userNote = QStringLiteral("Copied username to clipboard.");
  switch (c.marked) {
    case Marked::clickedRow:
      s.clickRow(QStringLiteral("Beta"));
      ASSERT_EQ(s.detailPage()->entry(), s.entry(s.file, QStringLiteral("Beta")));
      s.view()->setFocus();
      break;
    case Marked::movedOverTypedText:
      s.clickRow(QStringLiteral("Alpha"));
      s.typeIntoOpenPage(QStringLiteral("URL"), QStringLiteral("typed"));
      s.view()->setFocus();
      s.pressKey(Qt::Key_Down);
      break;
    case Marked::queryOverTypedText:
    case Marked::queryThenList:
      s.clickRow(QStringLiteral("Alpha"));
      s.typeIntoOpenPage(QStringLiteral("URL"), QStringLiteral("typed"));
      s.openSearch();
      s.typeKeys(QStringLiteral("beta"));
      ASSERT_TRUE(s.searchField()->hasFocus());
      if (c.marked == Marked::queryThenList) {
        s.view()->setFocus();
      } else {
        // Ctrl+C in the search field is the field's: no selection, no copy.
        password.clear();
        passwordNote.reset();
      }
      break;
    case Marked::insideThePage:
      // The keyboard in the open page's title: its own copy of that row
      // (Ctrl+C) and of the user name (Ctrl+B), once each.
      s.clickRow(QStringLiteral("Alpha"));
      click(s.detailPage()->rowFor(QStringLiteral("Title"))->editor());
      password = QStringLiteral("Alpha");
      user = QStringLiteral("Alpha-user");
      passwordNote.reset();
      userNote.reset();
      break;
  }
  const auto beta = s.entry(s.file, QStringLiteral("Beta"));
  if (c.marked != Marked::insideThePage) {
    EXPECT_EQ(s.list()->content()->state()->selectedEntry(), beta);
  }
  if (c.marked == Marked::movedOverTypedText || c.marked == Marked::queryOverTypedText ||
      c.marked == Marked::queryThenList) {
    EXPECT_EQ(s.detailPage()->entry(), alpha);  // the pane kept the open page
  }
  EXPECT_EQ(s.dialog(), nullptr);
  EXPECT_EQ(s.dialogOn(s.detail()), nullptr);

  QClipboard* clipboard = QGuiApplication::clipboard();
  const auto copyOnce = [&](Qt::Key key, const QString& expected, const std::optional<QString>& note) {
    SCOPED_TRACE(QKeySequence(key | Qt::ControlModifier).toString().toStdString());
    clipboard->clear();
    SnackBar::hideCurrent(s.window->window.get());
    processEvents();
    QSignalSpy changes(clipboard, &QClipboard::dataChanged);
    s.pressKey(key, Qt::ControlModifier);
    if (expected.isEmpty()) {
      processEvents();
      EXPECT_EQ(changes.count(), 0);
      EXPECT_EQ(clipboard->text(), QString());
      return;
    }
    ASSERT_TRUE(waitUntil([&]() { return clipboard->text() == expected; })) << clipboard->text().toStdString();
    if (note) {
      ASSERT_TRUE(waitUntil([&]() {
        SnackBar* bar = SnackBar::current(s.window->window.get());
        return bar && bar->isVisible();
      }));
      EXPECT_EQ(SnackBar::current(s.window->window.get())->text(), *note);
    }
    processEvents();
    EXPECT_EQ(changes.count(), 1);
    EXPECT_EQ(clipboard->text(), expected);
  };
  copyOnce(Qt::Key_C, password, passwordNote);
  copyOnce(Qt::Key_B, user, userNote);
  // Nothing was changed by the keys.
  EXPECT_EQ(s.detailPage()->entry(), c.marked == Marked::clickedRow ? beta : alpha);
}

INSTANTIATE_TEST_SUITE_P(Marks, CopyOnceTest,
                         ::testing::Values(CopyCase{"ClickedRow", Marked::clickedRow},
                                           CopyCase{"HighlightMovedOverTypedText", Marked::movedOverTypedText},
                                           CopyCase{"QueryOverTypedText", Marked::queryOverTypedText},
                                           CopyCase{"QueryOverTypedTextThenTheList", Marked::queryThenList},
                                           CopyCase{"KeyboardInsideThePage", Marked::insideThePage}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zentrel
