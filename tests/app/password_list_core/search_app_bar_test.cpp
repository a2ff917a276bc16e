/*
 * Sends real key and mouse events to the bar's search field and checks the query, the filtered
 * entries and the search mode in the state object that the bar and the test share.
 */
#include <QLineEdit>
#include <QTest>
#include <QToolButton>
#include <gtest/gtest.h>

#include "../frame/frame_test_support.h"
#include "app/ui/screens/password_list/entry_list_state.h"
#include "app/ui/screens/password_list/search_app_bar.h"
#include "list_fixture.h"

namespace zentrel::password_list {
namespace {

using namespace zentrel::listtest;
using test::waitUntil;

TEST(SearchAppBarTest, TypingSearchesAndBackLeavesSearchMode) {
  frame_test::installLocalizations();
  auto file = newFile(QStringLiteral("Vault"));
  addEntry(file, file->rootGroup(), QStringLiteral("GitHub"));
  addEntry(file, file->rootGroup(), QStringLiteral("Mail"));
  EntryListState state;
  state.setFiles({file});
  QWidget window;
  auto* bar = new SearchAppBar(&state, &window);
  window.resize(400, 80);
  window.show();
  QApplication::setActiveWindow(&window);
  // Key events and focus need an active window, so the test stops here if the window does not
  // become active.
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  QLineEdit* field = window.findChild<QLineEdit*>(QStringLiteral("searchField"));
  ASSERT_TRUE(field);
  EXPECT_FALSE(field->placeholderText().isEmpty());
  // The field takes the focus when the bar is shown.
  ASSERT_TRUE(waitUntil([&]() { return field->hasFocus(); }));

  QTest::keyClicks(field, QStringLiteral("git"));
  EXPECT_EQ(state.filterQuery(), QStringLiteral("git"));
  ASSERT_TRUE(state.filteredEntries());
  ASSERT_EQ(state.filteredEntries()->size(), 1u);
  QTest::keyClick(field, Qt::Key_Backspace);
  QTest::keyClick(field, Qt::Key_Backspace);
  QTest::keyClick(field, Qt::Key_Backspace);
  // Emptying the field leaves a query that is set but empty, and both entries match it. That
  // differs from std::nullopt, which the back button leaves at the end of the test.
  EXPECT_EQ(state.filterQuery(), QString());
  EXPECT_EQ(state.filteredEntries()->size(), 2u);

  // The state puts a text into the field with all of it selected.
  field->setText(QStringLiteral("ma"));
  // The selection may come after this call returns, hence the wait on the next line.
  state.startSearch();
  ASSERT_TRUE(waitUntil([&]() { return field->selectedText() == QStringLiteral("ma"); }));

  QTest::mouseClick(window.findChild<QToolButton*>(QStringLiteral("searchBack")), Qt::LeftButton);
  EXPECT_FALSE(state.isSearching());
  EXPECT_EQ(state.filterQuery(), std::nullopt);
  (void)bar;
}

}  // namespace
}  // namespace zentrel::password_list
