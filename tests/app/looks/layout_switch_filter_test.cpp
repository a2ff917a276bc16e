// Crossing 720 px replaces the layout and drops its pages, but the list's
// group filter is no page: the list of the new layout is filtered as the old
// one was, with its "Group: ..." notice, in both directions.

#include <QLabel>
#include <QToolButton>

#include <gtest/gtest.h>

#include "app/ui/screens/group_list/group_list_flat.h"
#include "app/ui/screens/group_list/group_list_view.h"
#include "app/ui/screens/group_list/password_list_drawer.h"
#include "app/ui/screens/password_list/password_list_view.h"
#include "looks_test_support.h"
#include "qt_printers.h"

namespace zentrel {
namespace {

using namespace scaffoldtest;
using namespace looktest;

// The harness holds a database with one entry in a group "Work" and one outside it, and shows the
// main page at the width it is given. The test ticks "Work" in the drawer, then compares the shown
// titles and the notice before a resize, after it and after the way back. The helpers look the
// list up anew at each call, because a pointer kept across a resize could belong to the replaced
// layout.
struct FilterHarness : Harness {
  KdbxOpenedFile file;
  std::shared_ptr<kdbx::KdbxGroup> work;

  // The Harness base is complete before the file is initialised, so its database() and open() can
  // be used here. The group and its entry are added before the page is shown, so the list has both
  // entries from the start.
  explicit FilterHarness(int width) : file(open(database(QStringLiteral("Vault"), {QStringLiteral("Home page")}))) {
    kdbx::KdbxFile& f = *file.kdbxFile();
    work = f.createGroup(f.rootGroup(), QStringLiteral("Work"));
    auto inside = f.createEntry(work);
    inside->setString(kdbx::KdbxKeyCommon::title(), kdbx::PlainValue::create(QStringLiteral("Office")));
    show(MainAppScaffold::route(), QSize(width, 700));
    // An ASSERT macro returns from its function in a way a constructor does not allow, hence
    // EXPECT.
    EXPECT_TRUE(QTest::qWaitForWindowActive(window->window.get()));
    processEvents();
  }
  password_list::PasswordListView* view() {
    PasswordList* l = list();
    return l && l->content() ? l->content()->listView() : nullptr;
  }
  QStringList shownTitles() {
    QStringList out;
    auto* v = view();
    // A hidden or absent list gives no titles, so waiting for two titles also waits until the list
    // is visible.
    if (!v || !v->isVisible()) return out;
    for (const auto& vm : v->entryModel()->entries()) out << title(*vm->entry());
    return out;
  }
  // The filter's notice above the list, as shown.
  QString notice() {
    PasswordList* l = list();
    QWidget* rows = l && l->content() ? l->content()->prefixRows() : nullptr;
    auto* name = rows ? rows->findChild<QLabel*>(QStringLiteral("groupFilterName")) : nullptr;
    return name && name->isVisible() ? name->text() : QString();
  }
  // Ticks the group in the drawer, as a user does, and closes the drawer.
  void tickInDrawer(const kdbx::KdbxGroup& group) {
    // Neither pointer is tested here: the caller must have waited for the titles, which need both
    // the list and its content.
    PasswordListContent* content = list()->content();
    QTest::mouseClick(content->findChild<QToolButton*>(QStringLiteral("openDrawer")), Qt::LeftButton);
    processEvents();
    auto* drawer = content->drawer();
    ASSERT_NE(drawer, nullptr);
    group_list::GroupListFlatList* groups = drawer->filterList()->list();
    const int row = groups->rowOf(group);
    ASSERT_GE(row, 0);
    QTest::mouseClick(groups->listView()->viewport(), Qt::LeftButton, Qt::NoModifier, groups->selectRect(row).center());
    processEvents();
    content->closeDrawer();
    processEvents();
  }
};

TEST(LayoutSwitchFilterTest, TheGroupFilterOutlivesTheLayout) {
  struct Case {
    const char* name;
    int from;
    int to;
  };
  for (const Case& c : {Case{"two panes to one", 1000, 600}, Case{"one pane to two", 600, 1000}}) {
    SCOPED_TRACE(c.name);
    LookScope look(Look::light);
    FilterHarness h(c.from);
    ASSERT_TRUE(waitUntil([&]() { return h.shownTitles().size() == 2; }));
    // A failed ASSERT in the helper leaves only the helper; this macro ends the test too, before
    // it compares an unfiltered list.
    ASSERT_NO_FATAL_FAILURE(h.tickInDrawer(*h.work));
    ASSERT_EQ(h.shownTitles(), QStringList{"Office"});
    ASSERT_EQ(h.notice(), QStringLiteral("Group: Work"));
    // The starting layout is recorded, not assumed, so the same checks serve both directions.
    const bool twoPanes = h.scaffold()->isTwoPane();

    h.window->window->resize(c.to, 700);
    processEvents();
    // Without this check the test would also pass if the resize had kept the old layout, where the
    // filter has nothing to outlive.
    ASSERT_NE(h.scaffold()->isTwoPane(), twoPanes);
    ASSERT_TRUE(waitUntil([&]() { return h.view() && h.view()->isVisible(); }));
    EXPECT_EQ(h.shownTitles(), QStringList{"Office"});
    EXPECT_EQ(h.notice(), QStringLiteral("Group: Work"));

    // And back again.
    h.window->window->resize(c.from, 700);
    processEvents();
    ASSERT_EQ(h.scaffold()->isTwoPane(), twoPanes);
    // The list may be missing or hidden while the layout is exchanged, and the titles would then
    // read as empty.
    ASSERT_TRUE(waitUntil([&]() { return h.view() && h.view()->isVisible(); }));
    EXPECT_EQ(h.shownTitles(), QStringList{"Office"});
    EXPECT_EQ(h.notice(), QStringLiteral("Group: Work"));
  }
}

}  // namespace
}  // namespace zentrel
