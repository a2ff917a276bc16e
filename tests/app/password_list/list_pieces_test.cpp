// A database too large to list in one go is listed in slices from the event
// loop: until the last slice the list keeps what it showed (nothing for a
// database just opened, never the page of an empty database), and the
// finished list is the very list one pass makes, also when the database
// changes while the slices run.

#include <QSignalSpy>

#include "app/ui/screens/password_list/password_list_notices.h"
#include "password_list_support.h"

namespace zentrel::pltest {
namespace {

using password_list::EntryListState;

constexpr int kLarge = static_cast<int>(EntryListState::kPiecesAbove) + 700;

// Labels that repeat (ties are ordered by UUID) in a mixed-up order, in two
// groups and the root group.
FilePtr largeDatabase(Harness& h) {
  return h.openDb("Large", [](kdbx::KdbxFile& f) {
           auto a = f.createGroup(f.rootGroup(), QStringLiteral("Alpha"));
           auto b = f.createGroup(a, QStringLiteral("Beta"));
           for (int i = 0; i < kLarge; ++i) {
             const GroupPtr& g = i % 3 == 0 ? a : (i % 3 == 1 ? b : f.rootGroup());
             addEntry(f, g, QStringLiteral("Site %1").arg((i * 7919) % 1000), QStringLiteral("user%1").arg(i));
           }
         })
      .kdbxFile();
}

// What the list shows, entry by entry, with its label.
std::vector<std::pair<const kdbx::KdbxEntry*, QString>> listed(const EntryListState& state) {
  std::vector<std::pair<const kdbx::KdbxEntry*, QString>> out;
  for (const auto& vm : state.allEntries()) out.emplace_back(vm->entry().get(), vm->label().value_or(QString()));
  return out;
}

std::vector<std::pair<const kdbx::KdbxEntry*, QString>> onePass(Harness& h, const FilePtr& file) {
  EntryListState state(h.fx.bloc.get());
  state.setFiles({file});
  return listed(state);
}

TEST(PasswordListPiecesTest, ALargeListIsMadeFromTheEventLoopAndEndsAsOnePassWouldMakeIt) {
  Harness h;
  const FilePtr file = largeDatabase(h);
  EntryListState state(h.fx.bloc.get());
  state.setBuildInPieces(true);
  QSignalSpy changed(&state, &EntryListState::changed);

  state.setFiles({file});
  EXPECT_TRUE(state.isBuilding());
  EXPECT_TRUE(state.allEntries().empty());
  EXPECT_EQ(changed.count(), 0);

  ASSERT_TRUE(waitUntil([&]() { return !state.isBuilding(); }));
  EXPECT_EQ(changed.count(), 1);
  EXPECT_EQ(state.allEntries().size(), static_cast<std::size_t>(kLarge));
  EXPECT_EQ(listed(state), onePass(h, file));

  // A small change afterwards is done at once and keeps the other rows.
  const auto before = state.allEntries();
  const EntryPtr edited = before[10]->entry();
  edited->setString(kdbx::KdbxKeyCommon::title(), kdbx::PlainValue::create(QStringLiteral("Aaa first")));
  state.updateAllEntries();
  EXPECT_FALSE(state.isBuilding());
  EXPECT_EQ(state.allEntries().front()->entry(), edited);
  EXPECT_EQ(state.allEntries()[1], before[0]);
  EXPECT_EQ(listed(state), onePass(h, file));
}

// Changes that reach the list while its slices run, after `turns` turns of
// the event loop.
struct Interruption {
  const char* name;
  int turns;
  bool retitle;
  bool remove;
  bool add;
};

class PasswordListPiecesInterrupted : public ::testing::TestWithParam<Interruption> {};

TEST_P(PasswordListPiecesInterrupted, TheFinishedListHasTheChanges) {
  const Interruption& c = GetParam();
  Harness h;
  const FilePtr file = largeDatabase(h);
  EntryListState state(h.fx.bloc.get());
  state.setBuildInPieces(true);
  state.setFiles({file});
  for (int i = 0; i < c.turns; ++i) QCoreApplication::processEvents();

  const auto entries = file->rootGroup()->getAllEntries();
  const EntryPtr retitled = entries[5];
  const EntryPtr removed = entries[6];
  EntryPtr added;
  if (c.retitle) retitled->setString(kdbx::KdbxKeyCommon::title(), kdbx::PlainValue::create(QStringLiteral("Zz last")));
  if (c.remove) file->deleteEntry(removed);
  if (c.add) added = addEntry(*file, file->rootGroup(), QStringLiteral("Aa new"));
  state.updateAllEntries();
  ASSERT_TRUE(waitUntil([&]() { return !state.isBuilding(); }));

  EXPECT_EQ(listed(state), onePass(h, file));
  const auto rows = listed(state);
  if (c.retitle) {
    EXPECT_EQ(rows.back().first, retitled.get());
    EXPECT_EQ(rows.back().second, QStringLiteral("Zz last"));
  }
  const auto has = [&](const EntryPtr& e) {
    return std::any_of(rows.begin(), rows.end(), [&](const auto& r) { return r.first == e.get(); });
  };
  if (c.remove) {
    EXPECT_FALSE(has(removed));
  }
  if (c.add) {
    EXPECT_EQ(rows.front().first, added.get());
  }
}

INSTANTIATE_TEST_SUITE_P(Changes, PasswordListPiecesInterrupted,
                         ::testing::Values(Interruption{"BeforeTheFirstSlice", 0, true, true, true},
                                           Interruption{"AfterASlice", 1, true, false, false},
                                           Interruption{"AfterSomeSlices", 3, false, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PasswordListPiecesTest, ALargeDatabaseNeverShowsTheEmptyDatabasePage) {
  Harness h;
  h.show();
  // The page of a database without entries must not come up meanwhile.
  struct ShowSpy : QObject {
    int shown = 0;
    bool eventFilter(QObject*, QEvent* e) override {
      if (e->type() == QEvent::Show) ++shown;
      return false;
    }
  } spy;
  QObject watcher;
  const auto watchEmptyPages = [&]() {
    if (!h.content()) return;
    for (auto* empty : h.content()->findChildren<password_list::NoPasswordsEmptyView*>()) {
      empty->removeEventFilter(&spy);
      empty->installEventFilter(&spy);
      if (empty->isVisible()) ++spy.shown;
    }
  };
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, &watcher, watchEmptyPages);
  poll.start(0);

  const FilePtr file = largeDatabase(h);
  ASSERT_TRUE(waitUntil([&]() { return h.content() && h.rowTitles().size() == kLarge; }));
  poll.stop();
  EXPECT_EQ(spy.shown, 0);
  EXPECT_TRUE(h.list()->isVisible());
  EXPECT_EQ(h.state()->allEntries().size(), static_cast<std::size_t>(kLarge));
  Q_UNUSED(file);
}

}  // namespace
}  // namespace zentrel::pltest
