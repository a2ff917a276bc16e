// A group's own elements are found wherever the file puts them around its
// entries and sub-groups, and a change of one keeps the element single.

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "kdbx/kdbx_entry.h"
#include "kdbx/kdbx_group.h"
#include "model_test_support.h"

namespace kdbx {
namespace {

// The UUIDs of the entry, the sub-group and the enclosing group all differ, so no two of them can
// be taken for the same element. The sub-group has a Name of its own, which lets the test notice
// when it is read as the outer group's.
const char* const kEntry = "<Entry><UUID>AAAAAAAAAAAAAAAAAAAAAQ==</UUID><Times/></Entry>";
const char* const kSubGroup = "<Group><UUID>AAAAAAAAAAAAAAAAAAAAAg==</UUID><Name>sub</Name><Times/></Group>";

struct LookupCase {
  // Becomes the suffix of the test's name, so it has to stay unique within the table once spaces
  // are turned into underscores.
  const char* what;
  // The group's children; "E" an entry, "G" a sub-group, anything else as is.
  std::vector<const char*> children;
  // Holds nullopt both when the element is absent and when it occurs twice, because the accessor
  // reads either layout as no value.
  std::optional<QString> name;
  std::optional<QString> notes;
};

std::string groupXml(const std::vector<const char*>& children) {
  std::string xml = "<Group><UUID>AAAAAAAAAAAAAAAAAAAAAA==</UUID><Times/>";
  for (const char* c : children) {
    // Compared as text, because comparing the pointers would depend on whether equal literals
    // share one address.
    if (std::string(c) == "E") {
      xml += kEntry;
    } else if (std::string(c) == "G") {
      xml += kSubGroup;
    } else {
      xml += c;
    }
  }
  return xml + "</Group>";
}

class GroupLookupTest : public ::testing::TestWithParam<LookupCase> {};

TEST_P(GroupLookupTest, ReadsTheGroupsOwnElements) {
  auto ctx = test::makeCtx(4);
  auto element = test::loadXml(*ctx, QString::fromStdString(groupXml(GetParam().children)));
  auto group = KdbxGroup::read(ctx, nullptr, element);
  EXPECT_EQ(group->name().get(), GetParam().name);
  EXPECT_EQ(group->notes().get(), GetParam().notes);
  // Guards against the sub-group's Name and the outer one being mixed up. A layout with "G" must
  // give a first sub-group named "sub", and one without must give no sub-groups, which both sides
  // express as an empty QString.
  EXPECT_EQ(group->groups().empty() ? QString() : group->groups().front()->name().get().value_or(QString()),
            std::find(GetParam().children.begin(), GetParam().children.end(), std::string_view("G")) !=
                    GetParam().children.end()
                ? QStringLiteral("sub")
                : QString());
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, GroupLookupTest,
    ::testing::Values(
        LookupCase{"before", {"<Name>a</Name>", "<Notes>n</Notes>", "E", "E", "G"}, QStringLiteral("a"),
                   QStringLiteral("n")},
        LookupCase{"after", {"E", "G", "E", "<Name>a</Name>", "<Notes>n</Notes>"}, QStringLiteral("a"),
                   QStringLiteral("n")},
        LookupCase{"around", {"<Name>a</Name>", "E", "E", "<Notes>n</Notes>"}, QStringLiteral("a"),
                   QStringLiteral("n")},
        LookupCase{"between", {"E", "<Name>a</Name>", "E", "G", "<Notes>n</Notes>", "E"}, QStringLiteral("a"),
                   QStringLiteral("n")},
        LookupCase{"twice around the run", {"<Name>a</Name>", "E", "<Name>b</Name>"}, std::nullopt, std::nullopt},
        LookupCase{"twice between", {"E", "<Name>a</Name>", "E", "<Name>b</Name>", "E"}, std::nullopt,
                   std::nullopt},
        LookupCase{"none", {"E", "E"}, std::nullopt, std::nullopt}),
    [](const auto& info) {
      // GoogleTest accepts only letters, digits and underscores in a parameter name, so "twice
      // between" is registered as twice_between.
      std::string n = info.param.what;
      for (char& c : n) {
        if (c == ' ') c = '_';
      }
      return n;
    });

// Starts with Name before a run of three entries and no Notes at all, so the first set has to
// create the element and later calls have to find that same one.
TEST(GroupLookup, ElementsAddedToALoadedGroupAreFoundAndStaySingle) {
  auto ctx = test::makeCtx(4);
  auto element = test::loadXml(*ctx, QString::fromStdString(groupXml({"<Name>a</Name>", "E", "E", "E"})));
  auto group = KdbxGroup::read(ctx, nullptr, element);
  ASSERT_EQ(group->entries().size(), 3u);
  group->notes().set(QStringLiteral("first"));
  EXPECT_EQ(group->notes().get(), QStringLiteral("first"));
  group->notes().set(QStringLiteral("second"));
  group->name().set(QStringLiteral("b"));
  EXPECT_EQ(group->notes().get(), QStringLiteral("second"));
  EXPECT_EQ(group->name().get(), QStringLiteral("b"));
  int notes = 0;
  // Counts in the document itself and not through the accessor, since two Notes elements would
  // make get() return nullopt without telling how many there are.
  for (auto c : element.children("Notes")) notes += c ? 1 : 0;
  EXPECT_EQ(notes, 1);
  group->notes().remove();
  EXPECT_EQ(group->notes().get(), std::nullopt);
  // Removing must take the element out of the tree; one left behind empty would still be found
  // here.
  EXPECT_FALSE(element.child("Notes"));
}

}  // namespace
}  // namespace kdbx
