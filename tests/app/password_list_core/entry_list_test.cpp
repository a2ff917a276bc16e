/*
 * Tests the logic behind the password list without a visible screen: how entries become sorted
 * rows, which entries a group filter lets through, how a typed query narrows the rows, and how
 * matches are marked in the shown text. Most cases build small in-memory databases, pass them
 * through a filter or into an EntryListState, and compare titles in order. EntryListState ties the
 * steps together: setFiles gives it databases, a group filter picks the entries, and
 * updateFilterQuery searches among those and may move the selection. Signals are counted with
 * QSignalSpy, so each spy has to exist before the call it watches.
 */
#include <QSignalSpy>
#include <gtest/gtest.h>

#include "app/ui/screens/password_list/entry_list_state.h"
#include "app/ui/screens/password_list/entry_search.h"
#include "app/ui/screens/password_list/entry_view_model.h"
#include "app/ui/screens/password_list/group_filter.h"
#include "list_fixture.h"
#include "log_capture.h"
#include "plugins/autofill/autofill_bridge.h"

namespace zentrel::password_list {
namespace {

using namespace zentrel::listtest;

// Wraps an entry the way the list does, with the second constructor argument left empty.
EntryViewModelPtr vm(const EntryPtr& e) { return std::make_shared<const EntryViewModel>(e, std::nullopt); }

// Gives an entry a fixed UUID, since a tie between equal labels is decided by it and a test needs
// that outcome to be predictable.
void setUuid(const EntryPtr& e, const char* base64) { e->uuidNode().set(kdbx::KdbxUuid(QString::fromLatin1(base64))); }

// --- view model ---------------------------------------------------------------

TEST(EntryViewModelTest, OrdersByLowerCaseLabelThenByUuidText) {
  // "Mail" and "mail" are equal once lower-cased, so the UUID text decides: the two texts differ
  // in one letter, and Q sorts before g, which puts mailA first. mailB is created first and also
  // stands earlier in the unsorted list, so neither order could give the expected result by
  // chance.
  auto file = newFile(QStringLiteral("Vault"));
  const auto root = file->rootGroup();
  // Labels: Title, else URL, else none (which sorts first).
  auto mailB = addEntry(file, root, QStringLiteral("mail"));
  auto mailA = addEntry(file, root, QStringLiteral("Mail"));
  auto none = addEntry(file, root, std::nullopt);
  // An empty title counts as no title: the label falls through to the URL, and the row sorts under
  // "bank.example".
  auto blankTitle = addEntry(file, root, QStringLiteral(""), QStringLiteral("Bank.example"));
  auto zed = addEntry(file, root, QStringLiteral("Zed"));
  setUuid(mailA, "AAAAAAAAAAAAAAAAAAAAAQ==");
  setUuid(mailB, "AAAAAAAAAAAAAAAAAAAAAg==");
  std::vector<EntryViewModelPtr> list{vm(zed), vm(mailB), vm(none), vm(mailA), vm(blankTitle)};
  std::sort(list.begin(), list.end(), EntryViewModelLess{});
  QStringList order;
  for (const auto& m : list) order << m->label().value_or(QStringLiteral("<none>"));
  EXPECT_EQ(order, (QStringList{"<none>", "Bank.example", "Mail", "mail", "Zed"}));
  // An entry without a label has an empty sort key rather than a missing one, which is why it
  // comes before the others.
  EXPECT_EQ(list[0]->lowerCaseLabel(), QString());
  EXPECT_EQ(list[2]->compareTo(*list[2]), 0);
  // Compared in both directions, because std::sort needs an ordering that is consistent when the
  // operands are swapped.
  EXPECT_LT(vm(mailA)->compareTo(*vm(mailB)), 0);
  EXPECT_GT(vm(mailB)->compareTo(*vm(mailA)), 0);
}

TEST(EntryViewModelTest, GroupNamesFromTheRootDown) {
  Tree t;
  const auto m = vm(t.w1);
  // Has to be an ASSERT: the lines below index the list, which would be out of range if it were
  // shorter.
  ASSERT_EQ(m->groupNames().size(), 3u);
  EXPECT_EQ(m->groupNames()[0], QStringLiteral("Vault"));
  EXPECT_EQ(m->groupNames()[1], QStringLiteral("Email"));
  EXPECT_EQ(m->groupNames()[2], QStringLiteral("Work"));
}

// One row of the URL table. A missing url means the entry has no URL field at all, and a missing
// website means nothing usable could be made of it.
struct WebsiteCase {
  std::optional<QString> url;
  std::optional<QString> website;
};

class WebsiteTest : public ::testing::TestWithParam<WebsiteCase> {};

TEST_P(WebsiteTest, NormalisesTheUrlField) {
  auto file = newFile(QStringLiteral("Vault"));
  auto e = addEntry(file, file->rootGroup(), QStringLiteral("t"), GetParam().url);
  EXPECT_EQ(vm(e)->website(), GetParam().website) << GetParam().url.value_or("<none>").toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Table, WebsiteTest,
    ::testing::Values(WebsiteCase{QStringLiteral("  host/p?q  "), QStringLiteral("http://host/")},
                      WebsiteCase{QStringLiteral("//host/x"), QStringLiteral("https://host/")},
                      WebsiteCase{QStringLiteral(""), std::nullopt}, WebsiteCase{QStringLiteral("   "), std::nullopt},
                      WebsiteCase{std::nullopt, std::nullopt},
                      WebsiteCase{QStringLiteral("https://user@host.example:8443/a/b?c=1#f"),
                                  QStringLiteral("https://user@host.example:8443/")},
                      WebsiteCase{QStringLiteral("ftp://files.example.org/pub"), QStringLiteral("ftp://files.example.org/")},
                      WebsiteCase{QStringLiteral("http://exa mple.com/"), std::nullopt},
                      WebsiteCase{QStringLiteral("http://[::1/"), std::nullopt}));

// --- filters --------------------------------------------------------------------

TEST(GroupFilterTest, EntriesOfEveryFilterKind) {
  // The expected titles also fix the order: a group's subgroups come before its own entries. From
  // the root that gives w1 (in Work) before e1 (in Email), then b1, then the bin with o1 before
  // d1, and r1 from the root itself last.
  Tree t;
  ASSERT_TRUE(t.bin);
  ASSERT_TRUE(t.bin->containsGroup(*t.old));
  const std::vector<FilePtr> files{t.file};
  struct Case {
    const char* name;
    GroupFilterPtr filter;
    QStringList titles;
  };
  // Builds a filter with a free choice of both flags, which forGroups does not offer: it sets
  // showActive and leaves showRecycleBin off.
  const auto groups = [](std::vector<GroupPtr> g, bool bin, bool active) {
    std::vector<GroupFilterEntry> entries;
    for (auto& x : g) entries.push_back({x, true});
    return std::make_shared<const GroupFilter>(entries, bin, active, QStringLiteral("x"));
  };
  // The active-only rule drops the bin when the walk meets it from above, not when the bin or a
  // group in it is the chosen starting point: that is why choosing the bin gives o1 and d1 under
  // the same flags. Bin-only lists hold d1 but not o1, which sits one group deeper. Overlapping
  // choices are not merged here: Email yields w1 and e1, then Work yields w1 again.
  const std::vector<Case> cases{
      // The whole bin stays out of the active lists, deleted groups included.
      {"default", GroupFilter::defaultGroupFilter(), {"w1", "e1", "b1", "r1"}},
      {"recycle bin", GroupFilter::recycleBinGroupFilter(), {"d1"}},
      {"no groups, both", std::make_shared<const GroupFilter>(std::vector<GroupFilterEntry>{}, true, true, "x"),
       {"w1", "e1", "b1", "o1", "d1", "r1"}},
      {"one group", GroupFilter::forGroups({t.email}), {"w1", "e1"}},
      {"root, active", GroupFilter::forGroups({t.root}), {"w1", "e1", "b1", "r1"}},
      {"the bin chosen itself", GroupFilter::forGroups({t.bin}), {"o1", "d1"}},
      {"a group inside the bin", GroupFilter::forGroups({t.old}), {"o1"}},
      {"root, bin only", groups({t.root}, true, false), {"d1"}},
      {"root, both", groups({t.root}, true, true), {"w1", "e1", "b1", "o1", "d1", "r1"}},
      {"nested choice comes twice", GroupFilter::forGroups({t.email, t.work}), {"w1", "e1", "w1"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(titles(c.filter->getEntries(files)), c.titles) << c.name;
  }
}

TEST(GroupFilterTest, NamesSharedInstancesAndTheImpossibleFilter) {
  Tree t;
  EXPECT_EQ(GroupFilter::defaultGroupFilter()->name(), QStringLiteral("Hide Deleted Entries"));
  EXPECT_EQ(GroupFilter::recycleBinGroupFilter()->name(), QStringLiteral("Deleted Entries"));
  // Compares pointers: an empty choice returns the shared default filter itself, so callers can
  // recognise the default by identity.
  EXPECT_EQ(GroupFilter::forGroups({}), GroupFilter::defaultGroupFilter());
  // A single group lends the filter its name; with several, the name gives their number instead.
  EXPECT_EQ(GroupFilter::forGroups({t.email})->name(), QStringLiteral("Group: Email"));
  EXPECT_EQ(GroupFilter::forGroups({t.email, t.bank, t.work})->name(), QStringLiteral("Custom Filter (3 Groups)"));
  const auto f = GroupFilter::forGroups({t.email});
  EXPECT_FALSE(f->showRecycleBin());
  EXPECT_TRUE(f->showActive());

  // A filter that shows neither part can be constructed; the error comes when its entries are
  // asked for.
  const GroupFilter impossible({{t.root, true}}, false, false, QStringLiteral("x"));
  try {
    impossible.getEntries({t.file});
    // Reached when nothing was thrown, so a missing exception cannot pass unnoticed.
    FAIL() << "no error";
  } catch (const kdbx::StateError& e) {
    EXPECT_EQ(e.message(), QStringLiteral("Impossible. (showRecycleBin: false,showActive: false)"));
  }
}

TEST(GroupFilterTest, DatabasesInOrderAndOneWithoutRecycleBin) {
  Tree t;
  // This database has no recycle bin. The bin filter has to skip it without failing, and the
  // default filter lists its entry first because it is first in the vector.
  auto plain = newFile(QStringLiteral("Other"));
  addEntry(plain, plain->rootGroup(), QStringLiteral("p1"));
  ASSERT_FALSE(plain->recycleBin());
  EXPECT_EQ(titles(GroupFilter::recycleBinGroupFilter()->getEntries({plain, t.file})), QStringList{"d1"});
  EXPECT_EQ(titles(GroupFilter::defaultGroupFilter()->getEntries({plain, t.file})),
            (QStringList{"p1", "w1", "e1", "b1", "r1"}));
}

// --- search ---------------------------------------------------------------------

struct SearchFixture {
  // Two databases with four entries, one of them without title, URL or user name. Members are
  // initialised in the order they are declared, so a and b have to stay above the group and the
  // entries made from them.
  FilePtr a = newFile(QStringLiteral("Vault1"));
  FilePtr b = newFile(QStringLiteral("Other"));
  GroupPtr work = a->createGroup(a->rootGroup(), QStringLiteral("Work Stuff"));
  EntryPtr github = addEntry(a, work, QStringLiteral("GitHub"), QStringLiteral("https://github.com"), QStringLiteral("octo"));
  EntryPtr mail = addEntry(a, a->rootGroup(), QStringLiteral("Mail"), std::nullopt, QStringLiteral("me@home"));
  EntryPtr bare = addEntry(b, b->rootGroup(), std::nullopt);
  EntryPtr bank = addEntry(b, b->rootGroup(), QStringLiteral("Bank"), QStringLiteral("bank.example"));
  EntryListState state;
  SearchFixture() { state.setFiles({a, b}); }
  // Calls the search function directly on the state's entries, so the state's own query and
  // selection stay untouched.
  QStringList found(const QString& q) {
    QStringList out;
    for (const auto& m : filterEntries(state.allEntries(), q)) out << titleOf(*m->entry());
    return out;
  }
};

TEST(EntrySearchTest, TermsAcrossFieldsAndGroupNames) {
  SearchFixture f;
  // Case is ignored, and each term may be found in a different place: "github" in the title,
  // "work" in the group name "Work Stuff".
  EXPECT_EQ(f.found(QStringLiteral("GITHUB work")), QStringList{"GitHub"});  // title + group name
  // "home" occurs in the user name of another entry, but one entry has to satisfy both terms.
  EXPECT_EQ(f.found(QStringLiteral("github home")), QStringList{});
  EXPECT_EQ(f.found(QStringLiteral("OCTO")), QStringList{"GitHub"});         // user name
  EXPECT_EQ(f.found(QStringLiteral("example")), QStringList{"Bank"});        // URL
  // A term only in the root group's name matches every entry of that database.
  EXPECT_EQ(f.found(QStringLiteral("vault1")), (QStringList{"GitHub", "Mail"}));
  // Two blanks add an empty term: every existing field (or named group) has it.
  EXPECT_EQ(f.found(QStringLiteral("mail  ")), QStringList{"Mail"});
  // Entries of both databases come back as one list sorted by label, not one database after the
  // other.
  EXPECT_EQ(f.found(QStringLiteral("  ")), (QStringList{"<none>", "Bank", "GitHub", "Mail"}));
  // The empty term and "mail" would both match here; the unmatched "xyz" alone rules the entry
  // out.
  EXPECT_EQ(f.found(QStringLiteral("xyz  mail")), QStringList{});
}

TEST(EntrySearchTest, StopsAtTheFifteenthMatchInListOrder) {
  auto file = newFile(QStringLiteral("Vault"));
  // The number is padded to two digits because labels sort as text: without it "item 10" would
  // come before "item 2" and the fifteenth match would not be "item 14".
  for (int i = 0; i < 20; ++i) addEntry(file, file->rootGroup(), QStringLiteral("item %1").arg(i, 2, 10, QLatin1Char('0')));
  EntryListState state;
  state.setFiles({file});
  // The returned count is the capped one: 15, although 20 entries match.
  EXPECT_EQ(state.updateFilterQuery(QStringLiteral("item")), 15);
  ASSERT_EQ(state.filteredEntries()->size(), 15u);
  EXPECT_EQ(*state.filteredEntries()->front()->label(), QStringLiteral("item 00"));
  EXPECT_EQ(*state.filteredEntries()->back()->label(), QStringLiteral("item 14"));
}

TEST(EntrySearchTest, TypingKeepsOrMovesTheSelection) {
  SearchFixture f;
  // The spy is in place before the selection is set, so the zero count below also shows that
  // setSelectedEntry emits nothing itself.
  QSignalSpy selected(&f.state, &EntryListState::entrySelected);
  f.state.setSelectedEntry(f.mail);
  // The selected entry is among the matches: it stays.
  EXPECT_EQ(f.state.updateFilterQuery(QStringLiteral("m")), 3);  // GitHub (.com), Mail, Bank (example)
  EXPECT_EQ(selected.count(), 0);
  EXPECT_EQ(f.state.selectedEntry(), f.mail);
  // Not among them: the first match is highlighted passively.
  EXPECT_EQ(f.state.updateFilterQuery(QStringLiteral("git")), 1);
  ASSERT_EQ(selected.count(), 1);
  EXPECT_EQ(selected[0][0].value<std::shared_ptr<kdbx::KdbxEntry>>(), f.github);
  EXPECT_EQ(selected[0][1].value<EntrySelectionType>(), EntrySelectionType::passiveHighlight);
  // No match: nothing changes.
  EXPECT_EQ(f.state.updateFilterQuery(QStringLiteral("nothing")), 0);
  EXPECT_EQ(selected.count(), 1);
  EXPECT_EQ(f.state.selectedEntry(), f.github);
  EXPECT_TRUE(f.state.isSearching());
  // Cancelling removes the query altogether, unlike applying a group filter, which leaves the
  // recorded query in place.
  f.state.cancelFilter();
  EXPECT_FALSE(f.state.isSearching());
  EXPECT_EQ(f.state.filterQuery(), std::nullopt);
}

TEST(EntrySearchTest, QueryAfterTheScreenIsGoneIsLoggedAndIgnored) {
  SearchFixture f;
  test::ScopedLogCapture logs;
  // From here on the state has to treat a late query as a no-op: it returns 0 and does not enter
  // search mode.
  f.state.unmount();
  EXPECT_EQ(f.state.updateFilterQuery(QStringLiteral("git")), 0);
  EXPECT_FALSE(f.state.isSearching());
  bool logged = false;
  // The flag turns true when the message is there at the right level and the record carries a
  // stack trace; a record without one still fails the test.
  for (const auto& r : logs.capture().recordsOf(QStringLiteral("password_list"))) {
    if (r.level == LogLevel::SEVERE && r.message == QStringLiteral("No longer mounted after updating filter query."))
      logged = !r.stackTrace.isEmpty();
  }
  EXPECT_TRUE(logged);
}

TEST(EntryListStateTest, MovesWrapAroundAndShortcutsRespectForeignFocus) {
  SearchFixture f;  // shown order: <none>, Bank, GitHub, Mail
  // The list is a ring: one step back from the first row lands on the last, and one step forward
  // from there returns to the first.
  f.state.selectNextEntry(1);  // nothing selected: the first row
  EXPECT_EQ(f.state.selectedEntry(), f.bare);
  f.state.selectNextEntry(-1);
  EXPECT_EQ(f.state.selectedEntry(), f.mail);
  f.state.selectNextEntry(1);
  EXPECT_EQ(f.state.selectedEntry(), f.bare);
  // Focus in a text field outside the list blocks moves and escape, but not the search shortcut,
  // which is tried further down with the flag set.
  f.state.handleShortcut({KeyboardShortcutType::moveDown}, /*focusInForeignTextField=*/true);
  EXPECT_EQ(f.state.selectedEntry(), f.bare);
  f.state.handleShortcut({KeyboardShortcutType::moveDown}, false);
  EXPECT_EQ(f.state.selectedEntry(), f.bank);

  // The search shortcut enters search mode over all entries.
  QSignalSpy focus(&f.state, &EntryListState::searchFocusRequested);
  f.state.handleShortcut({KeyboardShortcutType::search}, true);
  // The query is set but empty, which differs from no query: the state is searching, and the four
  // entries are still shown.
  EXPECT_EQ(f.state.filterQuery(), QString());
  EXPECT_EQ(f.state.filteredEntries()->size(), 4u);
  EXPECT_EQ(focus.count(), 1);
  f.state.updateFilterQuery(QStringLiteral("a"));
  // Ignored because of the foreign focus, so the search for "a" goes on until the second escape.
  f.state.handleShortcut({KeyboardShortcutType::escape}, true);
  EXPECT_TRUE(f.state.isSearching());
  f.state.handleShortcut({KeyboardShortcutType::escape}, false);
  EXPECT_FALSE(f.state.isSearching());
}

TEST(EntryListStateTest, GroupFilterLeavesSearchModeAndSetsEachEntryOnce) {
  Tree t;
  EntryListState state;
  state.setFiles({t.file});
  // Six entries exist, but o1 and d1 are in the bin, which the default filter hides.
  EXPECT_EQ(state.allEntries().size(), 4u);
  QSignalSpy replaced(&state, &EntryListState::searchTextReplaced);
  // Enters search mode first, so that there is something for the group filter to leave.
  state.updateFilterQuery(QStringLiteral("w"));
  state.createGroupFilter({t.email, t.work});
  EXPECT_EQ(state.filter()->name(), QStringLiteral("Custom Filter (2 Groups)"));
  EXPECT_FALSE(state.isSearching());
  EXPECT_EQ(state.searchText(), QString());
  EXPECT_EQ(state.filterQuery(), QStringLiteral("w"));  // the recorded query stays
  // Counted over both calls above, so typing a query does not announce a replaced text while the
  // group filter does so once.
  ASSERT_EQ(replaced.count(), 1);
  // w1 reached through both groups is listed once.
  QStringList shown;
  // The filter itself yields w1, e1, w1 for these two groups; the state removes the repeat and
  // sorts by label, which gives e1, w1.
  for (const auto& m : state.allEntries()) shown << *m->label();
  EXPECT_EQ(shown, (QStringList{"e1", "w1"}));
  state.createGroupFilter({});
  EXPECT_EQ(state.filter(), GroupFilter::defaultGroupFilter());
  EXPECT_EQ(state.allEntries().size(), 4u);
}

TEST(EntryListStateTest, AutofillTermAndSearch) {
  struct Case {
    QStringList packages;
    std::vector<AutofillWebDomain> domains;
    std::optional<QString> term;
  };
  // Web domains go before package names, blank domains are passed over, and so is the package
  // "android". The first row therefore gives "github.com", the second "com.bank.app", and the
  // third has no candidate left.
  const std::vector<Case> cases{
      {{"android", "com.bank.app"}, {{std::nullopt, ""}, {QStringLiteral("https"), "github.com"}}, QStringLiteral("github.com")},
      {{"android", "com.bank.app"}, {}, QStringLiteral("com.bank.app")},
      {{"android"}, {{std::nullopt, ""}}, std::nullopt},
  };
  for (const Case& c : cases) {
    AutofillMetadata m;
    m.packageNames = c.packages;
    m.webDomains = c.domains;
    EXPECT_EQ(EntryListState::autofillSearchTerm(m), c.term);
  }
  SearchFixture f;
  AutofillMetadata m;
  m.webDomains = {{QStringLiteral("https"), QStringLiteral("github.com")}};
  QSignalSpy replaced(&f.state, &EntryListState::searchTextReplaced);
  const auto applied = f.state.applyAutofillMetadata(m);
  // The members are read through the optional right below, so an empty result has to stop the test
  // here.
  ASSERT_TRUE(applied);
  EXPECT_EQ(applied->term, QStringLiteral("github.com"));
  // The term equals no title; it matches inside GitHub's URL, and in no other entry.
  EXPECT_EQ(applied->matches, 1);
  ASSERT_EQ(replaced.count(), 1);
  EXPECT_EQ(replaced[0][0].toString(), QStringLiteral("github.com"));
  EXPECT_EQ(f.state.filterQuery(), QStringLiteral("github.com"));
  // The same answer again changes nothing; none while none is stored neither.
  EXPECT_FALSE(f.state.applyAutofillMetadata(m));
  EntryListState fresh;
  EXPECT_FALSE(fresh.applyAutofillMetadata(std::nullopt));
}

// --- highlight ------------------------------------------------------------------

QString render(const std::vector<HighlightSpan>& spans) {
  // Puts brackets around each highlighted span, so two marked neighbours stay distinguishable from
  // one long span.
  QString out;
  for (const auto& s : spans) out += s.highlighted ? QStringLiteral("[") + s.text + QStringLiteral("]") : s.text;
  return out;
}

struct HighlightCase {
  QString text;
  QString query;
  QString rendered;
};

class HighlightTest : public ::testing::TestWithParam<HighlightCase> {};

TEST_P(HighlightTest, MarksPiecesOfTheOriginalText) {
  const auto& c = GetParam();
  const auto spans = highlightFilterQuery(c.text, c.query);
  ASSERT_TRUE(spans);
  EXPECT_EQ(render(*spans), c.rendered);
  // Joining the spans without brackets has to give back the input, so no character is lost,
  // repeated or changed in case.
  QString joined;
  for (const auto& s : *spans) joined += s.text;
  EXPECT_EQ(joined, c.text);
}

// Matching works on lower-cased text, whose positions can differ from the original. In "İstanbul"
// the "s" is at 1 but at 2 after lower-casing; in "İstanbul İzmir" the "z" moves from 10 to 12. A
// query hitting just one of the two characters made from "İ" still marks the whole letter, and two
// matched neighbours remain two spans.
INSTANTIATE_TEST_SUITE_P(
    Table, HighlightTest,
    ::testing::Values(
        HighlightCase{"aBC", "bc", "a[BC]"}, HighlightCase{"GitHub Work", "git WORK", "[Git]Hub [Work]"},
        HighlightCase{"a.b*c", ".b*", "a[.b*]c"},            // terms are literal
        HighlightCase{"abc", "", "abc"}, HighlightCase{"abc", "x", "abc"},
        HighlightCase{"mail box", "mail  box", "[mail] [box]"},  // the empty term marks nothing
        // Lower-casing "İ" gives two characters: spans still cut the shown text.
        HighlightCase{"İstanbul İzmir", "zmir", "İstanbul İ[zmir]"},
        HighlightCase{"İstanbul", "stan", "İ[stan]bul"},
        HighlightCase{"İİx", QString::fromUtf8("i\u0307"), "[İ][İ]x"},
        HighlightCase{"xİ", QString::fromUtf8("i"), "x[İ]"}));

TEST(HighlightTest, NoneAndHtml) {
  // A missing text gives no spans at all, while a missing query gives the text back unmarked.
  EXPECT_EQ(highlightFilterQuery(std::nullopt, QStringLiteral("a")), std::nullopt);
  const auto plain = highlightFilterQuery(QStringLiteral("abc"), std::nullopt);
  ASSERT_TRUE(plain);
  EXPECT_EQ(render(*plain), QStringLiteral("abc"));
  // Matching is done on the raw text and escaping happens when the HTML is written, so the text's
  // own angle brackets cannot act as markup while the added span does.
  const auto spans = highlightFilterQuery(QStringLiteral("<a>b"), QStringLiteral("b"));
  EXPECT_EQ(highlightToHtml(*spans), QStringLiteral("&lt;a&gt;<span style=\"font-weight:700;color:#4caf50\">b</span>"));
}

}  // namespace
}  // namespace zentrel::password_list
