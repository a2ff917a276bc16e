/*
 * Drives the password list screen through clicks, keys and file changes, and checks rows, notices,
 * buttons, saves and copies. A Harness opens databases, usually filled by a callback, h.show()
 * puts the page up, and the test then acts on it. Outcomes are read from the widgets, from
 * h.state() and from h.selections, which collects the reported entry selections in order. File
 * changes, saves and stored settings take effect later, so those steps poll with waitUntil, while
 * processEvents() is enough for filters and simple clicks. viewModel(n), rowRect(n), swipe(n) and
 * click(n) count the first entry as 1, whereas entries() starts at 0.
 */
#include <QAction>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>

#include <gtest/gtest.h>

#include "app/storage/file_source_url.h"
#include "app/ui/screens/group_list/group_list_view.h"
#include "app/ui/screens/group_list/password_list_drawer.h"
#include "app/ui/screens/password_list/group_filter.h"
#include "app/ui/screens/password_list/password_list_notices.h"
#include "app/ui/screens/password_list/search_app_bar.h"
#include "app/ui/widgets/app_bar.h"
#include "base/async.h"
#include "fake_http_server.h"
#include "app/ui/widgets/screen_task.h"
#include "password_list_support.h"
#include "unhandled_errors.h"

namespace zentrel::pltest {
namespace {

// Gives an entry a fixed UUID, so that an order or identity that depends on it can be stated in
// the test.
void setUuid(const EntryPtr& e, const char* base64) { e->uuidNode().set(kdbx::KdbxUuid(QString::fromLatin1(base64))); }

// Searches the whole subtree by object name and type. A null parent, an unknown name or another
// widget type all give null, so callers that use the result assert on it first.
template <typename T = QWidget>
T* child(QWidget* in, const char* name) {
  return in ? in->findChild<T*>(QString::fromLatin1(name)) : nullptr;
}

// --- order ----------------------------------------------------------------------

TEST(PasswordListOrderTest, CaseTiesByUuidUnlabelledFirstAndCopiesOfOneDatabaseAreTwoRows) {
  Harness h;
  const auto a = h.openDb("A", [](kdbx::KdbxFile& f) {
    auto root = f.rootGroup();
    // "mail" goes in before "Mail" but carries the UUID that sorts later. The expected rows have
    // them the other way round, so insertion order can't be what decides the tie.
    setUuid(addEntry(f, root, QStringLiteral("mail")), "AAAAAAAAAAAAAAAAAAAAAg==");
    setUuid(addEntry(f, root, QStringLiteral("Mail")), "AAAAAAAAAAAAAAAAAAAAAQ==");
    addEntry(f, root, QStringLiteral("Zed"));
    addEntry(f, root, std::nullopt);
    setUuid(addEntry(f, root, QStringLiteral("Shared")), "AAAAAAAAAAAAAAAAAAAAAw==");
  });
  // A second database holding an entry of the same UUID and label.
  const auto b = h.openDb("B", [](kdbx::KdbxFile& f) {
    setUuid(addEntry(f, f.rootGroup(), QStringLiteral("Shared")), "AAAAAAAAAAAAAAAAAAAAAw==");
  });
  h.show();
  // "Shared" follows "mail" here, which a case-sensitive comparison would reverse, because capital
  // letters sort before small ones.
  EXPECT_EQ(h.rowTitles(), (QStringList{"<none>", "Mail", "mail", "Shared", "Shared", "Zed"}));
  const auto& rows = h.list()->entryModel()->entries();
  // Equal label and UUID: the registry's order.
  EXPECT_EQ(rows[3]->entry()->file(), a.kdbxFile());
  EXPECT_EQ(rows[4]->entry()->file(), b.kdbxFile());
  EXPECT_EQ(rows[1]->entry()->uuid().toString(), QStringLiteral("AAAAAAAAAAAAAAAAAAAAAQ=="));

  // An entry reached through two chosen groups stays one row.
  h.state()->createGroupFilter({a.kdbxFile()->rootGroup(), a.kdbxFile()->rootGroup()});
  processEvents();
  EXPECT_EQ(h.rowTitles(), (QStringList{"<none>", "Mail", "mail", "Shared", "Zed"}));
}

// The new entry "a" sorts to the top and moves the others down one row, so a selection held by row
// index would end up on the wrong entry.
TEST(PasswordListOrderTest, ChangesOfADatabaseRebuildTheListKeepingTheSelection) {
  Harness h;
  EntryPtr keep;
  const auto a = h.openDb("A", [&](kdbx::KdbxFile& f) {
    addEntry(f, f.rootGroup(), QStringLiteral("b"));
    addEntry(f, f.rootGroup(), QStringLiteral("d"));
  });
  h.show();
  keep = a.kdbxFile()->rootGroup()->getAllEntries().back();
  h.page->setSelectedEntry(keep);
  // This changes the live file after the page is up; the list has to notice it without being told.
  addEntry(*a.kdbxFile(), a.kdbxFile()->rootGroup(), QStringLiteral("a"));
  ASSERT_TRUE(waitUntil([&]() { return h.rowTitles().size() == 3; }));
  EXPECT_EQ(h.rowTitles(), (QStringList{"a", "b", "d"}));
  EXPECT_EQ(h.state()->selectedEntry(), keep);
}

// --- notices --------------------------------------------------------------------

struct BackupCase {
  // Serves as the failure message and, once cleaned up below, as the suffix of the test's name, so
  // it must stay unique after that clean-up.
  const char* name;
  std::function<void(kdbx::KdbxFile&)> fill;
  // Whether the banner is expected for the database that fill builds.
  bool shown;
};

class BackupBannerTest : public ::testing::TestWithParam<BackupCase> {};

TEST_P(BackupBannerTest, CountsEntriesOutsideTheBinOnce) {
  Harness h;
  h.openDb("Vault", GetParam().fill);
  h.show();
  auto* banner = child<password_list::BackupBanner>(h.content()->prefixRows(), "backupBanner");
  // A mismatch is recorded without stopping, and the branch below follows what was really found,
  // so a missing banner is not dereferenced.
  EXPECT_EQ(banner != nullptr, GetParam().shown) << GetParam().name;
  if (banner) {
    EXPECT_EQ(banner->textLabel()->text(), QStringLiteral("Your passwords in Vault are only saved locally!"));
    EXPECT_EQ(banner->dismissButton()->text(), QStringLiteral("DISMISS"));
    auto* save = child<QToolButton>(banner, "saveAsButton");
    ASSERT_NE(save, nullptr);
    EXPECT_EQ(save->text(), QStringLiteral("SAVE TO CLOUD"));
  } else {
    // Despite the word, "banner" is the prefix name expected when no notice is up. Other tests
    // wait for it to learn that a notice has gone.
    EXPECT_EQ(h.prefixName(), QStringLiteral("banner"));
  }
}

// The limit lies between two and three entries: two give no banner, three do. The remaining rows
// show what counts towards the three.
INSTANTIATE_TEST_SUITE_P(
    Table, BackupBannerTest,
    ::testing::Values(
        BackupCase{"two live entries",
                   [](kdbx::KdbxFile& f) {
                     addEntry(f, f.rootGroup(), QStringLiteral("a"));
                     addEntry(f, f.rootGroup(), QStringLiteral("b"));
                   },
                   false},
        BackupCase{"three entries",
                   [](kdbx::KdbxFile& f) {
                     for (auto t : {"a", "b", "c"}) addEntry(f, f.rootGroup(), QString::fromLatin1(t));
                   },
                   true},
        BackupCase{"three with one directly in the bin",
                   [](kdbx::KdbxFile& f) {
                     for (auto t : {"a", "b"}) addEntry(f, f.rootGroup(), QString::fromLatin1(t));
                     // Deleted on its own, "c" drops out of the count: 3 - 1 = 2, so no banner.
                     f.deleteEntry(addEntry(f, f.rootGroup(), QStringLiteral("c")));
                   },
                   false},
        BackupCase{"a root with one group of two entries",
                   [](kdbx::KdbxFile& f) {
                     // The two entries sit one level down and must be counted once. Counting them
                     // both for the root and for G would give 4 and show the banner.
                     auto g = f.createGroup(f.rootGroup(), QStringLiteral("G"));
                     addEntry(f, g, QStringLiteral("a"));
                     addEntry(f, g, QStringLiteral("b"));
                   },
                   false},
        BackupCase{"a deleted group's entries count",
                   [](kdbx::KdbxFile& f) {
                     auto g = f.createGroup(f.rootGroup(), QStringLiteral("G"));
                     addEntry(f, f.rootGroup(), QStringLiteral("a"));
                     addEntry(f, g, QStringLiteral("b"));
                     addEntry(f, g, QStringLiteral("c"));
                     // Unlike a single deleted entry, those in a deleted group still count: "a" in
                     // the root plus "b" and "c" in G make 3.
                     f.deleteGroup(g);
                   },
                   true}),
    [](const auto& info) {
      QString n = QString::fromLatin1(info.param.name);
      // GoogleTest accepts only letters, digits and underscores in parameter names, so "two live
      // entries" becomes "two_live_entries".
      n.replace(QRegularExpression(QStringLiteral("[^A-Za-z0-9]")), QStringLiteral("_"));
      return n.toStdString();
    });

// Three is the smallest number in the table above that brings up the banner.
void threeEntries(kdbx::KdbxFile& f) {
  for (auto t : {"a", "b", "c"}) addEntry(f, f.rootGroup(), QString::fromLatin1(t));
}

TEST(BackupBannerTest, OnlyTheFirstQualifyingDatabaseAndDismissalIsRemembered) {
  QString firstUuid;
  {
    Harness h;
    const auto first = h.openDb("First", threeEntries);
    h.openDb("Second", threeEntries);
    h.show();
    auto* banner = child<password_list::BackupBanner>(h.content()->prefixRows(), "backupBanner");
    ASSERT_NE(banner, nullptr);
    EXPECT_TRUE(banner->textLabel()->text().contains(QStringLiteral("First")));
    // Both databases qualify, yet one banner at a time is shown, for the one opened first.
    EXPECT_EQ(h.content()->prefixRows()->findChildren<password_list::BackupBanner*>().size(), 1);

    firstUuid = first.fileSource()->uuid();
    QTest::mouseClick(banner->dismissButton(), Qt::LeftButton);
    // The banner is looked up again at each poll, because the one that was clicked may have been
    // replaced by a new widget.
    ASSERT_TRUE(waitUntil([&]() {
      auto* b = child<password_list::BackupBanner>(h.content()->prefixRows(), "backupBanner");
      return b && b->textLabel()->text().contains(QStringLiteral("Second"));
    }));
    // Loads from the store instead of looking at the screen, which proves that the dismissal was
    // saved and that it is keyed by the file source's UUID. "Second" must not be in the list.
    const auto stored = test::wait(h.fx.appData->store().load()).dismissedBackupLocalFiles();
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(*stored, QStringList{firstUuid});
  }
}

TEST(BackupBannerTest, ADismissedDatabaseStaysWithoutBannerAfterARestart) {
  // Declared outside the block so that the folder outlives the first harness and is removed after
  // the second one.
  QTemporaryDir settingsDir;
  const QString settings = settingsDir.path();
  QString path;
  QString uuid;
  {
    Harness h;
    // The settings service must be replaced before the database is opened and the page shown, so
    // that the dismissal is written to the shared folder.
    h.fx.appData = std::make_shared<AppDataBloc>(std::make_shared<Production>(),
                                                 [settings]() -> QCoro::Task<QString> { co_return settings; });
    const auto db = h.openDb("Vault", threeEntries);
    // Carried over to the second start, since a dismissal is remembered under this UUID.
    uuid = db.fileSource()->uuid();
    path = std::static_pointer_cast<FileSourceLocal>(db.fileSource())->file();
    h.show();
    auto* banner = child<password_list::BackupBanner>(h.content()->prefixRows(), "backupBanner");
    ASSERT_NE(banner, nullptr);
    QTest::mouseClick(banner->dismissButton(), Qt::LeftButton);
    // With a single database there is no next banner to wait for, so the end of the dismissal
    // shows in the prefix name.
    ASSERT_TRUE(waitUntil([&]() { return h.prefixName() == QStringLiteral("banner"); }));
    // Keep the database file for the next start.
    QFile::copy(path, settings + "/Vault.kdbx");
  }
  // The next start: new settings service on the same folder, the same source.
  Harness h;
  h.fx.appData = std::make_shared<AppDataBloc>(std::make_shared<Production>(),
                                               [settings]() -> QCoro::Task<QString> { co_return settings; });
  // The path differs from the first start and only the UUID is the same, so the UUID alone must
  // keep the banner away.
  h.fx.open(std::make_shared<FileSourceLocal>(settings + "/Vault.kdbx", uuid));
  h.show();
  ASSERT_TRUE(waitUntil([&]() { return h.prefixName() == QStringLiteral("banner"); }));
  // One more round of events gives a late banner the chance to appear before its absence is
  // checked.
  processEvents();
  EXPECT_EQ(child<password_list::BackupBanner>(h.content()->prefixRows(), "backupBanner"), nullptr);
}

TEST(PasswordListNoticesTest, GroupFilterBannerClearsTheFilter) {
  Harness h;
  GroupPtr group;
  const auto db = h.openDb("Vault", [&](kdbx::KdbxFile& f) {
    auto g = f.createGroup(f.rootGroup(), QStringLiteral("Mail"));
    addEntry(f, g, QStringLiteral("inside"));
    addEntry(f, f.rootGroup(), QStringLiteral("outside"));
  });
  h.show();
  EXPECT_EQ(h.prefixName(), QStringLiteral("banner"));
  // The filter needs the group object that belongs to the opened file, so it is looked up in that
  // file's tree by name.
  for (const auto& g : db.kdbxFile()->rootGroup()->getAllGroups()) {
    if (g->name().get() == QStringLiteral("Mail")) group = g;
  }
  h.state()->createGroupFilter({group});
  processEvents();
  // Filtering on Mail leaves out the entry that sits directly in the root.
  EXPECT_EQ(h.rowTitles(), QStringList{"inside"});
  auto* name = child<QLabel>(h.content()->prefixRows(), "groupFilterName");
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(name->text(), QStringLiteral("Group: Mail"));
  QTest::mouseClick(child<QPushButton>(h.content()->prefixRows(), "clearFilter"), Qt::LeftButton);
  processEvents();
  // Clearing must bring back the default filter itself, not merely one that happens to list the
  // same rows.
  EXPECT_EQ(h.state()->filter(), password_list::GroupFilter::defaultGroupFilter());
  EXPECT_EQ(h.rowTitles(), (QStringList{"inside", "outside"}));
  EXPECT_EQ(h.prefixName(), QStringLiteral("banner"));
}

TEST(PasswordListNoticesTest, ANewDrawerAtEachOpeningWhoseTicksFilterTheList) {
  Harness h;
  const auto db = h.openDb("Vault", [&](kdbx::KdbxFile& f) {
    auto g = f.createGroup(f.rootGroup(), QStringLiteral("Mail"));
    addEntry(f, g, QStringLiteral("inside"));
    addEntry(f, f.rootGroup(), QStringLiteral("outside"));
  });
  h.show();
  QTest::mouseClick(child<QToolButton>(h.content(), "openDrawer"), Qt::LeftButton);
  processEvents();
  // A QPointer turns null when its object is destroyed, which is how the test later sees that
  // closing the drawer really deletes it.
  QPointer<group_list::PasswordListDrawer> first = h.content()->drawer();
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(first->isVisible());
  group_list::GroupListFlatList* groups = first->filterList()->list();
  GroupPtr mail;
  for (const auto& g : db.kdbxFile()->rootGroup()->getAllGroups()) {
    if (g->name().get() == QStringLiteral("Mail")) mail = g;
  }
  // A negative row would mean that the group isn't in the list, and the click position below would
  // then be meaningless.
  const int row = groups->rowOf(*mail);
  ASSERT_GE(row, 0);
  // Item views take mouse input through their viewport, and the click has to hit the row's tick
  // area, not just the row.
  QTest::mouseClick(groups->listView()->viewport(), Qt::LeftButton, Qt::NoModifier, groups->selectRect(row).center());
  processEvents();
  EXPECT_EQ(h.rowTitles(), QStringList{"inside"});
  auto* name = child<QLabel>(h.content()->prefixRows(), "groupFilterName");
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(name->text(), QStringLiteral("Group: Mail"));

  h.content()->closeDrawer();
  // Objects released with deleteLater() go when a DeferredDelete event is delivered, which
  // processEvents() does not guarantee here, so those events are sent explicitly.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(first.isNull());
  h.content()->openDrawer();
  processEvents();
  auto* second = h.content()->drawer();
  ASSERT_NE(second, nullptr);
  // The new drawer starts from the list's filter.
  EXPECT_EQ(second->filterList()->filter()->selectedGroups(), group_list::GroupSet{mail});
}

// --- add button -----------------------------------------------------------------

TEST(PasswordListAddTest, NoneOnAnEmptyListOrWithTheSearchOpen) {
  Harness h;
  // A null callback leaves the database without entries.
  h.openDb("Vault", nullptr);
  h.show();
  EXPECT_FALSE(h.content()->addButton()->isVisible());
  // The empty view creates in the root group.
  auto* create = child<QPushButton>(h.content()->emptyView(), "createFirstPassword");
  ASSERT_NE(create, nullptr);
  ASSERT_TRUE(create->isVisible());
  QTest::mouseClick(create, Qt::LeftButton);
  processEvents();
  ASSERT_EQ(h.selections.size(), 1u);
  // Creating an entry opens it at once, in contrast to the passive highlight that arrow keys give.
  EXPECT_EQ(h.selections[0].second, EntrySelectionType::activeOpen);
  // The list now has its first entry, so the regular add button takes over from the empty view.
  ASSERT_TRUE(waitUntil([&]() { return h.content()->addButton()->isVisible(); }));
  h.shortcut(KeyboardShortcutType::search);
  EXPECT_FALSE(h.content()->addButton()->isVisible());
  h.shortcut(KeyboardShortcutType::escape);
  EXPECT_TRUE(h.content()->addButton()->isVisible());
}

TEST(PasswordListAddTest, OneDatabaseOrOneGroupFilterCreatesThereTwoDatabasesOfferASpeedDial) {
  Harness h;
  const auto a = h.openDb("A", [](kdbx::KdbxFile& f) {
    auto g = f.createGroup(f.rootGroup(), QStringLiteral("G"));
    addEntry(f, g, QStringLiteral("a1"));
  });
  h.show();
  // The same button is used through the whole test; what a click on it does depends on the open
  // databases and the filter.
  QToolButton* add = h.content()->addButton();
  ASSERT_TRUE(add->isVisible());
  EXPECT_EQ(add->toolTip(), QStringLiteral("Add New Password"));
  // With one database there is nothing to choose, so no menu exists and a click creates directly
  // in the root group.
  EXPECT_EQ(h.content()->speedDial(), nullptr);
  QTest::mouseClick(add, Qt::LeftButton);
  processEvents();
  ASSERT_EQ(h.selections.size(), 1u);
  EXPECT_EQ(h.selections[0].first->parent(), a.kdbxFile()->rootGroup());

  const auto b = h.openDb("B", [](kdbx::KdbxFile& f) { addEntry(f, f.rootGroup(), QStringLiteral("b1")); });
  // The second database is opened while the page is showing, so the menu appears only after the
  // list has caught up.
  ASSERT_TRUE(waitUntil([&]() { return h.content()->speedDial() != nullptr; }));
  QStringList names;
  for (QAction* action : h.content()->speedDial()->actions()) names << action->text();
  EXPECT_EQ(names, (QStringList{"A", "B"}));
  QTest::mouseClick(add, Qt::LeftButton);
  processEvents();
  EXPECT_TRUE(h.content()->isSpeedDialOpen());
  // The tooltip is emptied while the menu is open.
  EXPECT_EQ(add->toolTip(), QString());
  // The action is fetched before the menu closes and triggered afterwards, which stands for
  // picking its second item, "B".
  QAction* second = h.content()->speedDial()->actions()[1];
  h.content()->speedDial()->close();
  second->trigger();
  processEvents();
  // Two selections in total: opening the menu created nothing, and picking B created one entry.
  ASSERT_EQ(h.selections.size(), 2u);
  EXPECT_EQ(h.selections[1].first->parent(), b.kdbxFile()->rootGroup());

  // Two databases, a filter of one group: the plain button creates in it.
  GroupPtr g;
  for (const auto& group : a.kdbxFile()->rootGroup()->getAllGroups()) {
    if (group->name().get() == QStringLiteral("G")) g = group;
  }
  h.state()->createGroupFilter({g});
  processEvents();
  // One chosen group settles where to create, so the menu goes away although both databases are
  // still open.
  EXPECT_EQ(h.content()->speedDial(), nullptr);
  QTest::mouseClick(add, Qt::LeftButton);
  processEvents();
  ASSERT_EQ(h.selections.size(), 3u);
  EXPECT_EQ(h.selections[2].first->parent(), g);
}

// --- save -----------------------------------------------------------------------

TEST(PasswordListSaveTest, SavesChangedDatabasesInOrderAndNamesThem) {
  Harness h;
  const auto a = h.openDb("A", [](kdbx::KdbxFile& f) { addEntry(f, f.rootGroup(), QStringLiteral("a")); });
  const auto b = h.openDb("B", [](kdbx::KdbxFile& f) { addEntry(f, f.rootGroup(), QStringLiteral("b")); });
  h.show();
  // Nothing has been changed yet, so there is nothing to save.
  EXPECT_FALSE(h.content()->saveAction()->isVisible());
  // B is changed before A, yet the message below names A first: the order follows the opening of
  // the databases, not their changes.
  addEntry(*b.kdbxFile(), b.kdbxFile()->rootGroup(), QStringLiteral("b2"));
  addEntry(*a.kdbxFile(), a.kdbxFile()->rootGroup(), QStringLiteral("a2"));
  ASSERT_TRUE(waitUntil([&]() { return h.content()->saveAction()->isVisible(); }));
  auto* button = child<QToolButton>(h.content()->appBar(), "saveButton");
  ASSERT_NE(button, nullptr);
  QTest::mouseClick(button, Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&]() { return !h.snack().isEmpty(); }, 5000));
  EXPECT_EQ(h.snack(), QStringLiteral("2 files saved: A, B"));
  EXPECT_FALSE(a.kdbxFile()->isDirty());
  EXPECT_FALSE(b.kdbxFile()->isDirty());
  // Reads the file from disk again: "b" and "b2" make two titles, so the change was written and
  // not just marked as saved.
  EXPECT_EQ(registrytest::titles(*h.fx.readBack(h.fx.readFile(h.fx.path("B")))).size(), 2);
  EXPECT_FALSE(h.content()->saveAction()->isVisible());

  // Without this the old message would still be there and the next wait for a snack bar would end
  // at once.
  SnackBar::hideCurrent(h.window->window.get());
  addEntry(*a.kdbxFile(), a.kdbxFile()->rootGroup(), QStringLiteral("a3"));
  ASSERT_TRUE(waitUntil([&]() { return h.content()->saveAction()->isVisible(); }));
  QTest::mouseClick(button, Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&]() { return !h.snack().isEmpty(); }, 5000));
  // Only A was changed this time, so B is neither saved again nor named, and the wording switches
  // to the singular.
  EXPECT_EQ(h.snack(), QStringLiteral("One file saved: A"));
}

TEST(PasswordListSaveTest, AFailingSaveStopsTheLoopWithoutSnackBar) {
  Harness h;
  // Only A lives in this folder, so removing it breaks A's save and leaves B's own folder intact.
  const QString folder = h.fx.dir.path() + "/gone";
  const auto a = h.openDb("A", [](kdbx::KdbxFile& f) { addEntry(f, f.rootGroup(), QStringLiteral("a")); }, folder);
  const auto b = h.openDb("B", [](kdbx::KdbxFile& f) { addEntry(f, f.rootGroup(), QStringLiteral("b")); });
  h.show();
  // Set up before the failing save so that an error escaping from it is collected here; the save
  // must handle it itself.
  test::UnhandledErrors unhandled;
  addEntry(*a.kdbxFile(), a.kdbxFile()->rootGroup(), QStringLiteral("a2"));
  addEntry(*b.kdbxFile(), b.kdbxFile()->rootGroup(), QStringLiteral("b2"));
  ASSERT_TRUE(QDir(folder).removeRecursively());
  ASSERT_TRUE(waitUntil([&]() { return h.content()->saveAction()->isVisible(); }));
  h.content()->saveAction()->trigger();
  // A folder that is gone is told in words, in the save's own dialog.
  ASSERT_TRUE(waitUntil([&]() { return h.window->topDialog() != nullptr; }, 5000));
  QDialog* d = h.window->topDialog();
  QStringList texts;
  for (auto* l : d->findChildren<QLabel*>()) texts << l->text();
  EXPECT_TRUE(texts.contains(QStringLiteral("Error while saving"))) << texts.join(" | ").toStdString();
  EXPECT_TRUE(unhandled.isEmpty()) << unhandled.text();
  // Closing the dialog lets the save run to its end. Only then do the missing snack bar and the
  // two changed databases mean that the loop stopped at A.
  d->reject();
  processEvents();
  EXPECT_EQ(h.snack(), QString());
  EXPECT_TRUE(a.kdbxFile()->isDirty());
  EXPECT_TRUE(b.kdbxFile()->isDirty());  // never reached
}

TEST(PasswordListSaveTest, AChangedUrlDatabaseShowsTheCardAndSavesLocally) {
  Harness h;
  auto file = h.fx.format().create(registrytest::password(QStringLiteral("pw")), QStringLiteral("Remote"));
  kdbx::dbtest::useAesKdf(file->header(), 100);
  addEntry(*file, file->rootGroup(), QStringLiteral("r"));
  // The handler below captures these bytes by reference, so they are declared before the server
  // and outlive it.
  const QByteArray bytes = test::wait(h.fx.format().save(file));
  test::FakeHttpServer server;
  ASSERT_TRUE(server.listen());
  server.on("GET", QStringLiteral("/db.kdbx"), [&](const test::HttpRequest&) {
    test::HttpResponse r;
    r.body = bytes;
    return r;
  });
  const auto record = h.fx.open(std::make_shared<FileSourceUrl>(QUrl(server.baseUrl().toString() + "/db.kdbx"),
                                                                AppDataBloc::createUuid()));
  h.show();
  // Being opened from a URL isn't a reason for a notice; the card comes only with a change.
  EXPECT_EQ(h.prefixName(), QStringLiteral("banner"));
  addEntry(*record.kdbxFile(), record.kdbxFile()->rootGroup(), QStringLiteral("r2"));
  ASSERT_TRUE(waitUntil([&]() { return child<QWidget>(h.content()->prefixRows(), "unsupportedWrite") != nullptr; }));
  // The card takes the place of the save action, as this source can't be written to.
  EXPECT_FALSE(h.content()->saveAction()->isVisible());
  auto* card = child<password_list::UnsupportedWrite>(h.content()->prefixRows(), "unsupportedWrite");
  // The card calls the database "db", as in the URL, while the local copy below is named after the
  // database itself, "Remote".
  EXPECT_EQ(card->textLabel()->text(),
            QStringLiteral("You have changes in \"db\", which does not support writing of changes."));
  EXPECT_EQ(card->pathLabel()->text(), QStringLiteral("http://127.0.0.1:%1/db.kdbx").arg(server.port()));
  QTest::mouseClick(child<QPushButton>(card, "saveLocally"), Qt::LeftButton);
  const QString target = h.fx.docs() + "/Remote.kdbx";
  // A missing file has size 0, and a new QFileInfo at each poll avoids a cached size, so this
  // waits until something has been written.
  ASSERT_TRUE(waitUntil([&]() { return QFileInfo(target).size() > 0; }, 5000));
  const auto saved = h.fx.readBack(h.fx.readFile(target));
  // The copy holds "r" from the server and the unsaved "r2".
  EXPECT_EQ(registrytest::titles(*saved).size(), 2);
  // Either outcome will do: another prefix is showing, or the prefix rows are still there without
  // the card.
  ASSERT_TRUE(waitUntil([&]() { return h.prefixName() != QStringLiteral("prefixRows") ||
                                       !child<QWidget>(h.content()->prefixRows(), "unsupportedWrite"); }));
}

// --- swipe and context menu -----------------------------------------------------

TEST(PasswordListCopyTest, SwipesCopyPasswordAndUserNameAndKeepTheRows) {
  Harness h;
  EntryPtr full, empty;
  h.openDb("Vault", [&](kdbx::KdbxFile& f) {
    addEntry(f, f.rootGroup(), QStringLiteral("a full"), QStringLiteral("alice"), QStringLiteral("s3cret"));
    addEntry(f, f.rootGroup(), QStringLiteral("b empty"), QStringLiteral(""), QStringLiteral(""));
  });
  h.show();
  full = h.list()->entryModel()->viewModel(1)->entry();
  empty = h.list()->entryModel()->viewModel(2)->entry();
  // Selects the row that isn't swiped first, so a swipe that moved the selection would be noticed.
  h.page->setSelectedEntry(empty);

  // A positive distance copies the password, a negative one the user name.
  h.swipe(1, 0.6);
  EXPECT_EQ(h.clipboard(), QStringLiteral("s3cret"));
  EXPECT_EQ(h.snack(), QStringLiteral("Copied password to clipboard."));
  // The row slides back into place.
  EXPECT_TRUE(waitUntil([&]() { return h.list()->swipeOffset(h.list()->entryModel()->viewModel(1)->uuidText()) == 0.0; },
                        1000));

  h.swipe(1, -0.6);
  EXPECT_EQ(h.clipboard(), QStringLiteral("alice"));
  EXPECT_EQ(h.snack(), QStringLiteral("Copied username to clipboard."));
  EXPECT_EQ(h.state()->selectedEntry(), empty);
  EXPECT_TRUE(h.selections.empty());

  h.swipe(2, 0.6);
  // With no password to copy, the clipboard keeps the user name from the swipe before.
  EXPECT_EQ(h.clipboard(), QStringLiteral("alice"));
  EXPECT_EQ(h.snack(), QStringLiteral("Entry has no password defined."));
  EXPECT_EQ(h.rowTitles(), (QStringList{"a full", "b empty"}));

  // A short drag copies nothing.
  QGuiApplication::clipboard()->clear();
  // The clipboard was just cleared, so an empty one proves that 0.2 is too short to copy; 0.6
  // above was enough.
  h.swipe(1, 0.2);
  EXPECT_EQ(h.clipboard(), QString());
  EXPECT_TRUE(h.selections.empty());
}

TEST(PasswordListCopyTest, ContextMenuOffersBothCopies) {
  Harness h;
  h.openDb("Vault", [&](kdbx::KdbxFile& f) {
    addEntry(f, f.rootGroup(), QStringLiteral("a"), QStringLiteral("bob"), QStringLiteral("pw1"));
  });
  h.show();
  const QPoint at = h.rowRect(1).center();
  // The event carries both the position inside the viewport and the same point on the screen.
  QContextMenuEvent event(QContextMenuEvent::Mouse, at, h.list()->viewport()->mapToGlobal(at));
  QApplication::sendEvent(h.list()->viewport(), &event);
  processEvents();
  QMenu* menu = h.content()->contextMenu();
  ASSERT_NE(menu, nullptr);
  QStringList texts;
  for (QAction* a : menu->actions()) texts << a->text();
  EXPECT_EQ(texts, (QStringList{"Copy Password", "Copy Username"}));
  QAction* user = menu->findChild<QAction*>(QStringLiteral("swipeCopyUsername"));
  // Closes the menu before triggering the action directly, so it doesn't stay open as a popup.
  menu->close();
  user->trigger();
  processEvents();
  EXPECT_EQ(h.clipboard(), QStringLiteral("bob"));
}

// --- selection and keys ---------------------------------------------------------

TEST(PasswordListKeysTest, SearchShortcutEvenWithoutEntriesAndEscapeCloses) {
  Harness h;
  h.openDb("Vault", nullptr);
  h.show();
  auto* bars = h.content()->findChild<QStackedWidget*>();
  ASSERT_NE(bars, nullptr);
  h.shortcut(KeyboardShortcutType::search);
  // Focus arrives through the event loop, so it is polled for, and Escape is typed only once the
  // field has it.
  ASSERT_TRUE(waitUntil([&]() { return QApplication::focusWidget() == h.content()->searchBar()->field(); }));
  EXPECT_TRUE(h.state()->isSearching());
  EXPECT_TRUE(h.content()->searchBar()->isVisible());
  // Searching an empty list must not hide the empty view.
  EXPECT_TRUE(h.content()->emptyView()->isVisible());
  // Escape typed in the search field closes it.
  QTest::keyClick(h.content()->searchBar()->field(), Qt::Key_Escape);
  processEvents();
  EXPECT_FALSE(h.state()->isSearching());
  EXPECT_FALSE(h.content()->searchBar()->isVisible());
}

TEST(PasswordListKeysTest, DownWrapsAroundAndNothingMovesFromAForeignField) {
  Harness h;
  h.openDb("Vault", [&](kdbx::KdbxFile& f) {
    for (auto t : {"a", "b", "c"}) addEntry(f, f.rootGroup(), QString::fromLatin1(t));
  });
  h.show();
  const auto first = h.list()->entryModel()->viewModel(1)->entry();
  const auto last = h.list()->entryModel()->viewModel(3)->entry();
  // Setting the selection from outside isn't reported; the single selection counted below comes
  // from the Down key.
  h.page->setSelectedEntry(last);
  h.list()->setFocus();
  processEvents();
  QTest::keyClick(h.list(), Qt::Key_Down);
  processEvents();
  ASSERT_EQ(h.selections.size(), 1u);
  // Down on "c", the third and last row, goes round to "a".
  EXPECT_EQ(h.selections[0].first, first);
  // Arrow keys highlight an entry without opening it.
  EXPECT_EQ(h.selections[0].second, EntrySelectionType::passiveHighlight);
  EXPECT_EQ(h.state()->selectedEntry(), first);

  // A text field outside the search (an entry field of the detail pane).
  auto* field = new QLineEdit(h.window->window.get());
  field->show();
  field->setFocus();
  processEvents();
  // If the field didn't get the focus, the unchanged selection below would prove nothing.
  ASSERT_EQ(QApplication::focusWidget(), field);
  QTest::keyClick(field, Qt::Key_Up);
  processEvents();
  // Up belongs to the text field here, so no second selection is reported.
  EXPECT_EQ(h.selections.size(), 1u);
  EXPECT_EQ(h.state()->selectedEntry(), first);
}

TEST(PasswordListKeysTest, DownWhileTypingInTheSearchKeepsTheFocusThere) {
  Harness h;
  h.openDb("Vault", [&](kdbx::KdbxFile& f) {
    for (auto t : {"mail 1", "mail 2", "bank"}) addEntry(f, f.rootGroup(), QString::fromLatin1(t));
  });
  h.show();
  h.shortcut(KeyboardShortcutType::search);
  QLineEdit* field = h.content()->searchBar()->field();
  ASSERT_TRUE(waitUntil([&]() { return QApplication::focusWidget() == field; }));
  QTest::keyClicks(field, QStringLiteral("mail"));
  processEvents();
  // "bank" doesn't match and is left out, so the arrow key moves among the two matches.
  EXPECT_EQ(h.rowTitles(), (QStringList{"mail 1", "mail 2"}));
  QTest::keyClick(field, Qt::Key_Down);
  processEvents();
  // One press lands on the second match, not the first.
  EXPECT_EQ(titleOf(*h.state()->selectedEntry()), QStringLiteral("mail 2"));
  EXPECT_EQ(QApplication::focusWidget(), field);
  // The key moved the selection in the list without disturbing the typed text.
  EXPECT_EQ(field->text(), QStringLiteral("mail"));
}

TEST(PasswordListPageTest, OnePaneClickPushesTheEntryAndNoDatabaseOffersOpenFile) {
  Harness h;
  h.openDb("Vault", [&](kdbx::KdbxFile& f) { addEntry(f, f.rootGroup(), QStringLiteral("a")); });
  // At this size the page has a single pane, so an entry opens as a route of its own and not
  // beside the list.
  h.show({640, 800}, PasswordList::route());
  EXPECT_EQ(h.window->navigator->currentRoute()->name(), QStringLiteral("/passwordList"));
  h.click(1);
  EXPECT_EQ(h.window->navigator->routeNames(), (QStringList{"/home", "/passwordList", "/entry"}));
  h.window->navigator->pop();
  processEvents();

  test::wait(h.fx.bloc->closeAllFiles(true));
  processEvents();
  // Without an open database the page drops its list content altogether and offers emptyPage()
  // instead.
  ASSERT_EQ(h.page->content(), nullptr);
  auto* open = child<QPushButton>(h.page->emptyPage(), "openFile");
  ASSERT_NE(open, nullptr);
  EXPECT_EQ(open->text(), QStringLiteral("Open File"));
  EXPECT_TRUE(open->isVisible());
  QTest::mouseClick(open, Qt::LeftButton);
  processEvents();
  // Opening a file replaces the whole stack, so going back can't lead to a list without databases.
  EXPECT_EQ(h.window->navigator->routeNames(), QStringList{"/selectFile"});
  // The file selection looks for databases to reopen by quick unlock on its
  // own; that look ends before the registry it runs on goes with the test.
  auto* tasks = h.window->navigator->currentRoute()->widget()->findChild<ScreenTaskRunner*>();
  ASSERT_NE(tasks, nullptr);
  EXPECT_TRUE(waitUntil([&]() { return !tasks->isBusy(); }));
}

}  // namespace
}  // namespace zentrel::pltest
