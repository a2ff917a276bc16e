/*
 * Checks the flat list of view models built from the open databases, and the group filter that
 * works on such a list, without showing any window. createViewModels turns the group trees into
 * rows with a depth, a name, an icon and a bin mark; GroupFilter takes those rows and works out
 * which groups the selected ones cover. Two helpers write rows and cover as one line of text, so a
 * single comparison checks content and order together. Lists and filters know the groups that
 * existed when they were built, so tests build new ones after a change.
 */
#include <gtest/gtest.h>

#include "app/ui/screens/group_list/group_view_model.h"
#include "app/ui/widgets/icons/predefined_icons.h"
#include "groups_fixture.h"

namespace zentrel::groupstest {
namespace {

using namespace group_list;

// Writes each row as one dot per level, the name, and a star if it is in the bin: "..Old*" is Old
// at depth 2 inside the bin.
QString describe(const std::vector<GroupViewModelPtr>& vms) {
  QStringList out;
  for (const auto& vm : vms) out << QStringLiteral("%1%2%3").arg(QString(vm->depth(), u'.'), vm->name(), vm->inRecycleBin() ? "*" : "");
  return out.join(u' ');
}

// Names come in list order, not in the order of selection. A selected group counts as covered by
// itself, so ticking Email gives "Email Work".
QString covered(const GroupFilter& filter) {
  QStringList out;
  for (const auto& vm : filter.viewModels()) {
    if (filter.isCovered(*vm->group())) out << vm->name();
  }
  return out.join(u' ');
}

TEST(GroupViewModelTest, TwoDatabasesInRegistryOrderDepthFirstWithTheBinMarked) {
  Fixture f;
  f.open(QStringLiteral("A"));
  f.open(QStringLiteral("B"));
  const auto vms = createViewModels(*f.fx.bloc, std::nullopt, nullptr);
  EXPECT_EQ(describe(vms),
            QStringLiteral("A .Email ..Work .Bank .Empty .Trash* ..Old* ...OldSub* "
                           "B .Email ..Work .Bank .Empty .Trash* ..Old* ...OldSub*"));
  EXPECT_TRUE(vms[0]->isRoot());
  EXPECT_FALSE(vms[1]->isRoot());
}

TEST(GroupViewModelTest, RootGroupListsOnlyItsSubtreeInItsDatabase) {
  Fixture f;
  f.open(QStringLiteral("A"));
  const auto b = f.open(QStringLiteral("B"));
  const auto email = findGroup(*b.kdbxFile(), QStringLiteral("Email"));
  // Depth counts from the group that was asked for: Email stands at 0 here, though it is at 1 in
  // the list of its whole database.
  EXPECT_EQ(describe(createViewModels(*f.fx.bloc, b, email)), QStringLiteral("Email .Work"));
  EXPECT_EQ(describe(createViewModels(*f.fx.bloc, b, b.kdbxFile()->recycleBin())),
            QStringLiteral("Trash* .Old* ..OldSub*"));
}

TEST(GroupViewModelTest, NamesAndIcons) {
  Fixture f;
  const auto a = f.open(QStringLiteral("A"));
  const auto file = a.kdbxFile();
  file->rootGroup()->name().set(QStringLiteral("Root's own name"));
  auto bank = findGroup(*file, QStringLiteral("Bank"));
  bank->name().set(std::nullopt);
  auto email = findGroup(*file, QStringLiteral("Email"));
  email->icon().set(std::nullopt);
  auto work = findGroup(*file, QStringLiteral("Work"));
  work->icon().set(kdbx::KdbxIcon::Money);

  // Built after the edits above. The indexes follow the depth-first order: 0 is the root, 1 Email,
  // 2 Work and 3 Bank.
  auto vms = createViewModels(*f.fx.bloc, std::nullopt, nullptr);
  EXPECT_EQ(vms[0]->name(), QStringLiteral("A"));  // the database name, not the group's
  EXPECT_EQ(vms[3]->name(), QStringLiteral("(Unnamed)"));
  EXPECT_EQ(vms[1]->icon(), FileSourceIconUi::iconData(FileSourceIcon::hdd));  // no IconID: the source's glyph
  EXPECT_EQ(vms[2]->icon(), PredefinedIcons::iconFor(kdbx::KdbxIcon::Money));

  file->meta()->databaseName().set(QString());
  vms = createViewModels(*f.fx.bloc, std::nullopt, nullptr);
  // An empty database name gives the placeholder and does not fall back to the root group's own
  // name set above.
  EXPECT_EQ(vms[0]->name(), QStringLiteral("(Unnamed)"));
}

// One case: the groups to select, those to deselect afterwards, and the names expected to be
// covered, joined by spaces in list order. The name becomes part of the test's name, so it must be
// unique and hold only letters, digits or underscores.
struct CoverCase {
  const char* name;
  std::vector<const char*> add;
  std::vector<const char*> remove;
  const char* covered;
};

class GroupFilterCoverTest : public ::testing::TestWithParam<CoverCase> {};

TEST_P(GroupFilterCoverTest, CoveredSet) {
  const CoverCase& c = GetParam();
  Fixture f;
  const auto a = f.open(QStringLiteral("A"));
  GroupFilter filter(createViewModels(*f.fx.bloc, std::nullopt, nullptr));
  // "A" is taken as the root group, because the root is listed under the database's name; other
  // names are looked up among the groups.
  auto vmOf = [&](const char* name) {
    const QString n = QString::fromLatin1(name);
    const auto g = n == QLatin1String("A") ? a.kdbxFile()->rootGroup() : findGroup(*a.kdbxFile(), n);
    return filter.vmByGroup(*g);
  };
  // All additions come before the first removal, so a removal acts on the full selection. With A
  // and Email added and A removed, Bank and Empty lose their cover while Email still covers Work.
  for (const char* n : c.add) filter.add(vmOf(n));
  for (const char* n : c.remove) filter.remove(vmOf(n));
  EXPECT_EQ(covered(filter), QString::fromLatin1(c.covered));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GroupFilterCoverTest,
    ::testing::Values(
        CoverCase{"RootCoversAllButTheBin", {"A"}, {}, "A Email Work Bank Empty"},
        CoverCase{"GroupCoversItsSubtree", {"Email"}, {}, "Email Work"},
        CoverCase{"RemovingUncoversTheSubtree", {"Email"}, {"Email"}, ""},
        CoverCase{"BinSelectedDirectlyCoversNothing", {"Trash"}, {}, ""},
        // What another selected ancestor covers stays covered.
        CoverCase{"RemovingAChildKeepsTheAncestorsCover", {"A", "Email"}, {"Email"}, "A Email Work Bank Empty"},
        CoverCase{"RemovingTheAncestorKeepsTheChildsCover", {"A", "Email"}, {"A"}, "Email Work"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(GroupFilterTest, SelectAllThenDeselectAllAndUnknownGroups) {
  Fixture f;
  const auto a = f.open(QStringLiteral("A"));
  const auto vms = createViewModels(*f.fx.bloc, std::nullopt, nullptr);
  GroupFilter filter(vms);
  filter.add(vms[1]);
  EXPECT_FALSE(filter.allSelected());  // covered groups do not count
  // Email is selected already and is not counted twice: the selection ends up exactly as large as
  // the list.
  filter.addAll(vms);
  EXPECT_TRUE(filter.allSelected());
  EXPECT_EQ(filter.selectedGroups().size(), vms.size());
  filter.clear();
  EXPECT_EQ(filter.selectedCount(), 0u);
  EXPECT_EQ(filter.coveredCount(), 0u);

  // Created after the filter was built, so the filter has no row for it, and asking for one throws
  // instead of returning null.
  auto created = a.kdbxFile()->createGroup(a.kdbxFile()->rootGroup(), QStringLiteral("Later"));
  EXPECT_EQ(registrytest::errorText([&]() { filter.vmByGroup(*created); }),
            QStringLiteral("no view model for group ") + created->toString());
  // A model over the new list knows it and carries the selection over.
  filter.add(vms[1]);
  // The selection is handed over as groups, not as view models, because the new list consists of
  // new view models for the same groups.
  const auto next = GroupFilter::carriedOver(createViewModels(*f.fx.bloc, std::nullopt, nullptr), filter.selectedGroups());
  EXPECT_EQ(next.selectedGroups(), (GroupSet{vms[1]->group()}));
  EXPECT_TRUE(next.contains(*created));
}

}  // namespace
}  // namespace zentrel::groupstest
