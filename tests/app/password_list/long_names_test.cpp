// Names from a file in the list: a group of a megabyte ticked in the drawer
// shows its start in the filter row and the filter menu, within the window;
// a title (and a group) of several lines is painted on one line.

#include <QLabel>
#include <QListView>
#include <QMenu>
#include <QPainter>
#include <QStyleOptionViewItem>

#include <gtest/gtest.h>

#include "app/ui/screens/group_list/group_list_view.h"
#include "app/ui/screens/group_list/password_list_drawer.h"
#include "app/ui/screens/password_list/group_filter.h"
#include "password_list_support.h"

namespace zentrel::pltest {
namespace {

TEST(PasswordListLongNameTest, AGroupOfAMegabyteTickedInTheDrawerShowsItsStartInTheFilterRowAndMenu) {
  const QString name = QStringLiteral("Mail\u00A0accounts ") + QString(1024 * 1024, QLatin1Char('m'));
  Harness h;
  GroupPtr group;
  const auto db = h.openDb("Vault", [&](kdbx::KdbxFile& f) {
    group = f.createGroup(f.rootGroup(), name);
    addEntry(f, group, QStringLiteral("inside"));
    addEntry(f, f.rootGroup(), QStringLiteral("outside"));
  });
  h.show();
  QWidget* window = h.window->window.get();
  const QSize size = window->size();
  h.content()->openDrawer();
  processEvents();
  group_list::GroupListFlatList* groups = h.content()->drawer()->filterList()->list();
  GroupPtr shown;
  for (const auto& g : db.kdbxFile()->rootGroup()->getAllGroups()) {
    if (g->name().get() == name) shown = g;
  }
  ASSERT_NE(shown, nullptr);
  const int row = groups->rowOf(*shown);
  ASSERT_GE(row, 0);
  const QModelIndex index = groups->listView()->model()->index(row, 0);
  EXPECT_LE(index.data(Qt::ToolTipRole).toString().size(), 1001);
  EXPECT_LE(index.data(Qt::DisplayRole).toString().size(), 2001);
  QTest::mouseClick(groups->listView()->viewport(), Qt::LeftButton, Qt::NoModifier, groups->selectRect(row).center());
  processEvents();
  h.content()->closeDrawer();
  processEvents();
  ASSERT_EQ(h.rowTitles(), QStringList{"inside"});

  // The filter row: the start of the name, at most two lines, in the window.
  auto* label = h.content()->prefixRows()->findChild<QLabel*>(QStringLiteral("groupFilterName"));
  ASSERT_NE(label, nullptr);
  EXPECT_TRUE(label->text().startsWith(QStringLiteral("Group: Mail\u00A0accounts mmm")));
  EXPECT_LE(label->text().size(), 300);
  EXPECT_LE(label->height(), 3 * label->fontMetrics().lineSpacing());
  EXPECT_LE(h.content()->prefixRows()->width(), window->width());
  EXPECT_EQ(window->size(), size);
  window->resize(size + QSize(120, 0));
  processEvents();
  EXPECT_EQ(window->size(), size + QSize(120, 0));

  // The filter menu names it by its start as well.
  auto* menu = h.content()->findChild<QMenu*>(QStringLiteral("filterMenu"));
  ASSERT_NE(menu, nullptr);
  menu->popup(window->mapToGlobal(QPoint(10, 10)));
  processEvents();
  QAction* current = nullptr;
  for (QAction* a : menu->actions()) {
    if (a->objectName() == QLatin1String("filterCurrent")) current = a;
  }
  ASSERT_NE(current, nullptr);
  EXPECT_TRUE(current->text().startsWith(QStringLiteral("Group: Mail")));
  EXPECT_LE(current->text().size(), 80);
  EXPECT_LE(menu->sizeHint().width(), window->width());
  menu->hide();
}

// The title row as the list's delegate paints it, without focus or hover.
QImage paintedRow(Harness& h, int row) {
  auto* view = h.list();
  QStyleOptionViewItem option;
  option.initFrom(view->viewport());
  option.state &= ~(QStyle::State_HasFocus | QStyle::State_MouseOver | QStyle::State_Selected);
  option.widget = view;
  const QModelIndex index = view->entryModel()->index(row, 0);
  option.rect = QRect(QPoint(0, 0), view->visualRect(index).size());
  QImage image(option.rect.size(), QImage::Format_ARGB32);
  image.fill(Qt::white);
  QPainter painter(&image);
  view->itemDelegate()->paint(&painter, option, index);
  return image;
}

// Every kind of line break in a title: the row paints exactly what it
// paints for the title with a blank in its place (one line, cut at its
// end), never two lines clipped to the height of one.
TEST(PasswordListLongNameTest, ATitleOfSeveralLinesIsPaintedAsOneLine) {
  const QString breaks[] = {QStringLiteral("\n"), QStringLiteral("\r\n"), QStringLiteral("\r"),
                            QStringLiteral("\u2028"), QStringLiteral("\u2029")};
  Harness h;
  const auto db = h.openDb("Vault", [&](kdbx::KdbxFile& f) {
    addEntry(f, f.rootGroup(), QStringLiteral("Bank old login"), QStringLiteral("ann"));
    f.createGroup(f.rootGroup(), QStringLiteral("Mail old"));
    for (const QString& br : breaks) {
      addEntry(f, f.rootGroup(), QStringLiteral("Bank") + br + QStringLiteral("old login"), QStringLiteral("ann"));
      f.createGroup(f.rootGroup(), QStringLiteral("Mail") + br + QStringLiteral("old"));
    }
  });
  h.show();
  int plainRow = -1;
  for (int row = 1; row < h.list()->entryModel()->rowCount(); ++row) {
    if (titleOf(*h.list()->entryModel()->viewModel(row)->entry()) == QStringLiteral("Bank old login")) plainRow = row;
  }
  ASSERT_GE(plainRow, 1);
  const QImage plain = paintedRow(h, plainRow);
  int compared = 0;
  for (int row = 1; row < h.list()->entryModel()->rowCount(); ++row) {
    if (row == plainRow) continue;
    SCOPED_TRACE(titleOf(*h.list()->entryModel()->viewModel(row)->entry()).toStdString());
    EXPECT_EQ(paintedRow(h, row), plain);
    ++compared;
  }
  EXPECT_EQ(compared, 5);

  // The same in the drawer's list of groups.
  h.content()->openDrawer();
  processEvents();
  group_list::GroupListFlatList* groups = h.content()->drawer()->filterList()->list();
  QListView* view = groups->listView();
  const auto paintedGroup = [&](const GroupPtr& group) {
    QStyleOptionViewItem option;
    option.initFrom(view->viewport());
    option.state &= ~(QStyle::State_HasFocus | QStyle::State_MouseOver | QStyle::State_Selected);
    option.widget = view;
    const QModelIndex index = view->model()->index(groups->rowOf(*group), 0);
    option.rect = QRect(QPoint(0, 0), view->visualRect(index).size());
    QImage image(option.rect.size(), QImage::Format_ARGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    view->itemDelegate()->paint(&painter, option, index);
    return image;
  };
  GroupPtr plainGroup;
  std::vector<GroupPtr> broken;
  for (const auto& g : db.kdbxFile()->rootGroup()->groups()) {
    const QString groupName = g->name().get().value_or(QString());
    if (groupName == QStringLiteral("Mail old")) plainGroup = g;
    else if (groupName.startsWith(QStringLiteral("Mail"))) broken.push_back(g);
  }
  ASSERT_NE(plainGroup, nullptr);
  ASSERT_EQ(broken.size(), 5u);
  const QImage plainGroupRow = paintedGroup(plainGroup);
  for (const auto& g : broken) {
    SCOPED_TRACE(g->name().get().value_or(QString()).toStdString());
    EXPECT_EQ(paintedGroup(g), plainGroupRow);
  }
}

}  // namespace
}  // namespace zentrel::pltest
