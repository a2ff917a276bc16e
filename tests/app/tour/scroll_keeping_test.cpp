// The reader keeps his place: in the two-pane layout the detail pane stays
// scrolled where it was across a save, a delete and its undo, and the list
// beside it keeps its own scroll position through the same changes.

#include <gtest/gtest.h>

#include <QAction>
#include <QMenu>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>

#include "../scaffold/scaffold_test_support.h"
#include "app/ui/screens/main_app_scaffold.h"
#include "app/ui/screens/password_list/password_list_view.h"
#include "app/ui/widgets/snack_bar.h"

namespace zentrel {
namespace {

using namespace scaffoldtest;

constexpr int kEntries = 40;
constexpr int kFields = 24;

QString numbered(const char* prefix, int i) { return QString::fromLatin1(prefix) + QStringLiteral(" %1").arg(i, 2, 10, QLatin1Char('0')); }

struct ScrollFixture : Harness {
  KdbxOpenedFile file = open(database(QStringLiteral("Vault"), {}));
  MainAppScaffold* main = nullptr;
  password_list::PasswordListView* list = nullptr;
  EntryDetailsScreen* entry = nullptr;

  // Many entries, the middle one with many fields of its own; the list
  // scrolled to it and the entry open in the detail pane.
  void openMiddleEntry() {
    auto kdbx = file.kdbxFile();
    for (int i = 1; i <= kEntries; ++i) {
      auto e = kdbx->createEntry(kdbx->rootGroup());
      e->setString(kdbx::KdbxKeyCommon::title(), kdbx::PlainValue::create(numbered("Entry", i)));
      if (i != kEntries / 2) continue;
      for (int f = 1; f <= kFields; ++f) {
        e->setString(kdbx::KdbxKey(numbered("Field", f)), kdbx::PlainValue::create(numbered("value", f)));
      }
    }
    show(MainAppScaffold::route(), QSize(1000, 700));
    main = scaffold();
    ASSERT_NE(main, nullptr);
    list = main->findChild<password_list::PasswordListView*>();
    ASSERT_NE(list, nullptr);
    ASSERT_TRUE(waitUntil([&]() { return list->model() && list->model()->rowCount() > kEntries; }));
    processEvents();
    const QModelIndex middle = rowTitled(numbered("Entry", kEntries / 2));
    ASSERT_TRUE(middle.isValid());
    list->scrollTo(middle, QAbstractItemView::PositionAtCenter);
    processEvents();
    ASSERT_GT(list->verticalScrollBar()->value(), 0) << "the list does not scroll";
    QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, list->visualRect(middle).center());
    ASSERT_TRUE(waitUntil([&]() { return (entry = main->findChild<EntryDetailsScreen*>()) && entry->isVisible(); }));
    processEvents();
  }
  QModelIndex rowTitled(const QString& t) const {
    for (int r = 0; r < list->model()->rowCount(); ++r) {
      const QModelIndex index = list->model()->index(r, 0);
      if (index.data(Qt::DisplayRole).toString().contains(t)) return index;
    }
    return {};
  }
  QScrollArea* detailScroll() const { return entry->findChild<QScrollArea*>(QStringLiteral("entryDetailsScroll")); }
  // The field's row and where the reader sees it (its top in the pane).
  QWidget* fieldRow(const QString& key) const {
    for (QWidget* row : entry->findChildren<QWidget*>(QStringLiteral("entryField"))) {
      if (row->isVisible() && row->property("fieldKey").toString() == key) return row;
    }
    return nullptr;
  }
  // Where the reader sees a widget of the pane (its top in the pane).
  int shownAt(const QWidget* w) const { return w ? w->mapTo(detailScroll()->viewport(), QPoint(0, 0)).y() : -1; }
  int shownAt(const QString& key) const { return shownAt(fieldRow(key)); }
  int listShownAt(const QString& t) const { return list->visualRect(rowTitled(t)).top(); }
};

TEST(ScrollKeepingTest, TheDetailPaneAndTheListStayWhereTheReaderIsAcrossSaveDeleteAndUndo) {
  ScrollFixture s;
  s.openMiddleEntry();
  ASSERT_NE(s.entry, nullptr);
  QScrollBar* bar = s.detailScroll()->verticalScrollBar();
  ASSERT_GT(bar->maximum(), 200) << "the entry does not scroll";
  const QString listed = numbered("Entry", kEntries / 2);
  const int listTop = s.listShownAt(listed);

  // An edit of a field in the middle of the page.
  bar->setValue(bar->maximum() / 2);
  processEvents();
  const QString field = numbered("Field", kFields / 2);
  ASSERT_NE(s.fieldRow(field), nullptr);
  auto* editor = s.fieldRow(field)->findChild<QPlainTextEdit*>(QStringLiteral("fieldEditor"));
  ASSERT_NE(editor, nullptr);
  const int fieldTop = s.shownAt(field);
  ASSERT_GE(fieldTop, 0);
  ASSERT_LT(fieldTop, s.detailScroll()->viewport()->height()) << "the field is not in view";
  QTest::mouseClick(editor->viewport(), Qt::LeftButton, Qt::NoModifier, QPoint(4, 4));
  QTest::keyClick(editor, Qt::Key_End);
  QTest::keyClicks(editor, QStringLiteral(" changed"));
  processEvents();
  ASSERT_TRUE(s.entry->hasUnsavedChanges());
  EXPECT_EQ(s.shownAt(field), fieldTop) << "typing moved the pane";

  // The reader scrolls down to the form's "Save" button and presses it.
  auto* save = s.entry->findChild<QWidget*>(QStringLiteral("saveButton"));
  ASSERT_NE(save, nullptr);
  bar->setValue(bar->maximum());
  processEvents();
  const int saveTop = s.shownAt(save);
  ASSERT_LT(saveTop, s.detailScroll()->viewport()->height()) << "the Save button is not in view";
  click(save);
  ASSERT_TRUE(waitUntil([&]() { return !s.entry->hasUnsavedChanges(); }, 20000));
  processEvents();
  EXPECT_EQ(s.shownAt(save), saveTop) << "the pane moved after the save";
  EXPECT_EQ(s.listShownAt(listed), listTop) << "the list moved after the save";

  // Back in the middle: delete from the entry's menu, then "Undo" in the note.
  bar->setValue(bar->maximum() / 2);
  processEvents();
  ASSERT_EQ(s.shownAt(field), fieldTop);
  QMenu* menu = s.entry->findChild<QMenu*>(QStringLiteral("entryMenu"));
  ASSERT_NE(menu, nullptr);
  QAction* del = menu->findChild<QAction*>(QStringLiteral("deleteEntry"));
  ASSERT_NE(del, nullptr);
  del->trigger();
  processEvents();
  SnackBar* note = SnackBar::current(s.entry);
  ASSERT_NE(note, nullptr);
  ASSERT_NE(note->actionButton(), nullptr);
  EXPECT_EQ(s.shownAt(field), fieldTop) << "the pane moved after the delete";
  click(note->actionButton());
  processEvents();
  EXPECT_EQ(s.shownAt(field), fieldTop) << "the pane moved after the undo";
  EXPECT_EQ(s.listShownAt(listed), listTop) << "the list moved after the undo";
  EXPECT_TRUE(s.entry->isVisible());
}

}  // namespace
}  // namespace zentrel
