// A change of one entry costs the list one row: the view models of the
// entries that did not change are the very objects of before, the rows move
// with row-wise model changes (never a reset), and the selection and the
// scroll position stay. Website images in the rows come from the icon
// service on 127.0.0.1 through the image cache, for shown rows only.

#include <QBuffer>
#include <QImage>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTemporaryDir>

#include "../../support/fake_http_server.h"
#include "app/bloc/app_data.h"
#include "app/env/env.h"
#include "app/ui/screens/password_list/row_website_images.h"
#include "app/utils/zentrel_cache_manager.h"
#include "password_list_support.h"
#include "solid_png.h"

namespace zentrel::pltest {
namespace {

using password_list::EntryViewModelPtr;

// The zero padding makes text order match number order: numbered(7) is "Entry 0007" and sorts
// before "Entry 0010", where "Entry 7" would sort after "Entry 10". The prefix has six characters,
// which the image tests cut off again to get the number back.
QString numbered(int i) { return QStringLiteral("Entry %1").arg(i, 4, 10, QLatin1Char('0')); }

// The model's row-wise changes and resets while it lives.
struct ModelSignals {
  // The spies count from construction on, so make this only once the list has settled, or the rows
  // of its first filling count too.
  explicit ModelSignals(QAbstractItemModel* m)
      : inserted(m, &QAbstractItemModel::rowsInserted),
        removed(m, &QAbstractItemModel::rowsRemoved),
        changed(m, &QAbstractItemModel::dataChanged),
        reset(m, &QAbstractItemModel::modelReset) {}
  QSignalSpy inserted, removed, changed, reset;
};

// The view model objects of the listed entries, by entry.
std::map<const kdbx::KdbxEntry*, const password_list::EntryViewModel*> viewModels(const Harness& h) {
  // The raw pointers serve as identities only: they are compared, never followed, and keep nothing
  // alive.
  std::map<const kdbx::KdbxEntry*, const password_list::EntryViewModel*> out;
  for (const auto& vm : h.state()->allEntries()) out[vm->entry().get()] = vm.get();
  return out;
}

// The entries whose view model is another object than before.
std::vector<const kdbx::KdbxEntry*> rebuilt(
    const std::map<const kdbx::KdbxEntry*, const password_list::EntryViewModel*>& before, const Harness& h) {
  std::vector<const kdbx::KdbxEntry*> out;
  for (const auto& [entry, vm] : viewModels(h)) {
    const auto it = before.find(entry);
    // An entry that was not listed before counts as rebuilt as well. One that has left the list
    // does not, since the loop runs over the present view models. The result is in the order of
    // the map's keys, not of the rows, so tests compare a single entry or a count.
    if (it == before.end() || it->second != vm) out.push_back(entry);
  }
  return out;
}

// A shown list of n entries in one group. The entries vector is filled once and holds its own
// references, so at(7) and the numbers after it stay valid when an entry is deleted from the file.
struct Scaled {
  Harness h;
  FilePtr file;
  GroupPtr group;
  std::vector<EntryPtr> entries;

  explicit Scaled(int n = 400) {
    file = h.openDb("Big", [&](kdbx::KdbxFile& f) {
      auto g = f.createGroup(f.rootGroup(), QStringLiteral("Work"));
      for (int i = 0; i < n; ++i) addEntry(f, g, numbered(i), QStringLiteral("user%1").arg(i));
    }).kdbxFile();
    // Group and entries come from the opened file. The objects made in the callback above belong
    // to the file that was saved, and changing those would not reach the list.
    group = file->rootGroup()->groups().front();
    entries = group->entries();
    h.show();
    // An EXPECT, because the fatal ASSERT macros return from the function and cannot be used in a
    // constructor.
    EXPECT_EQ(h.rowTitles().size(), n);
  }
  // Takes the number given at creation, not the list row; rowOf() finds the row, which changes
  // with the title.
  EntryPtr at(int i) { return entries[static_cast<std::size_t>(i)]; }
  // The label the list shows for the entry.
  QString labelOf(const EntryPtr& e) const {
    // Read through the model, so it turns to the new title only when the list has taken the change
    // in. Without a view model it gives an empty text, which lets tests poll it.
    const auto vm = h.list()->entryModel()->viewModel(h.rowOf(e));
    return vm ? vm->label().value_or(QString()) : QString();
  }
  void setTitle(const EntryPtr& e, const QString& title) {
    e->setString(kdbx::KdbxKeyCommon::title(), kdbx::PlainValue::create(title));
  }
  void scrollToRowOf(const EntryPtr& e) {
    h.list()->scrollTo(h.list()->entryModel()->index(h.rowOf(e), 0), QAbstractItemView::PositionAtTop);
    processEvents();
  }
};

TEST(PasswordListChangesTest, ATitleChangeInPlaceIsOneChangedRowAndKeepsEverythingElse) {
  Scaled t;
  t.h.page->setSelectedEntry(t.at(150));
  t.scrollToRowOf(t.at(200));
  const int scroll = t.h.list()->verticalScrollBar()->value();
  // At scroll position 0 the comparison below would prove nothing, as a list that jumped to its
  // top would pass too.
  ASSERT_GT(scroll, 0);
  const auto before = viewModels(t.h);
  ModelSignals spy(t.h.list()->entryModel());

  t.setTitle(t.at(210), numbered(210) + QStringLiteral(" b"));  // stays between 0210 and 0211
  ASSERT_TRUE(waitUntil([&]() { return t.labelOf(t.at(210)) == numbered(210) + QStringLiteral(" b"); }));

  EXPECT_EQ(rebuilt(before, t.h), std::vector<const kdbx::KdbxEntry*>{t.at(210).get()});
  EXPECT_EQ(spy.reset.count(), 0);
  // Counts are never negative, so a sum of zero means that both are zero.
  EXPECT_EQ(spy.inserted.count() + spy.removed.count(), 0);
  ASSERT_EQ(spy.changed.count(), 1);
  // The first argument of dataChanged is the top left index of the changed range.
  EXPECT_EQ(spy.changed.front().at(0).toModelIndex().row(), t.h.rowOf(t.at(210)));
  EXPECT_EQ(t.h.list()->verticalScrollBar()->value(), scroll);
  EXPECT_EQ(t.h.state()->selectedEntry(), t.at(150));
}

TEST(PasswordListChangesTest, AMovedTitleAndADeletionAreRowWiseAndTheOrderStaysRight) {
  Scaled t;
  t.h.page->setSelectedEntry(t.at(5));
  const auto before = viewModels(t.h);
  ModelSignals spy(t.h.list()->entryModel());

  // "A first" sorts before every "Entry ...", so the row travels from far down to the top. The
  // move is expected as one removal and one insertion.
  t.setTitle(t.at(300), QStringLiteral("A first"));
  ASSERT_TRUE(waitUntil([&]() { return t.labelOf(t.at(300)) == QStringLiteral("A first"); }));
  // Entry rows start at 1, so this is the first entry.
  EXPECT_EQ(t.h.rowOf(t.at(300)), 1);
  EXPECT_EQ(rebuilt(before, t.h), std::vector<const kdbx::KdbxEntry*>{t.at(300).get()});
  EXPECT_EQ(spy.inserted.count(), 1);
  EXPECT_EQ(spy.removed.count(), 1);

  t.file->deleteEntry(t.at(7));  // into the recycle bin, which the list hides
  ASSERT_TRUE(waitUntil([&]() { return t.h.rowTitles().size() == 399; }));
  // The spy still holds the removal from the move above; the deletion adds the second.
  EXPECT_EQ(spy.removed.count(), 2);
  EXPECT_EQ(spy.reset.count(), 0);
  EXPECT_FALSE(t.h.rowTitles().contains(numbered(7)));
  QStringList sorted = t.h.rowTitles();
  // The expected order ignores case. The titles are all different, so it does not matter that
  // std::sort leaves the order of equal elements open.
  std::sort(sorted.begin(), sorted.end(), [](const QString& a, const QString& b) { return a.toLower() < b.toLower(); });
  EXPECT_EQ(t.h.rowTitles(), sorted);
  EXPECT_EQ(t.h.state()->selectedEntry(), t.at(5));
}

TEST(PasswordListChangesTest, ASaveRebuildsNothingAndAGroupRenameOnlyItsEntries) {
  Scaled t(60);
  // This entry lies outside the group, so renaming the group must leave its view model alone. The
  // wait that follows keeps its own insertion out of the snapshot and the spies.
  auto other = addEntry(*t.file, t.file->rootGroup(), QStringLiteral("Root entry"));
  ASSERT_TRUE(waitUntil([&]() { return t.h.rowTitles().size() == 61; }));
  const auto before = viewModels(t.h);
  ModelSignals spy(t.h.list()->entryModel());

  test::wait(t.h.fx.bloc->saveFile(t.file));
  processEvents();
  EXPECT_TRUE(rebuilt(before, t.h).empty());
  EXPECT_EQ(spy.inserted.count() + spy.removed.count() + spy.changed.count() + spy.reset.count(), 0);

  t.group->name().set(QStringLiteral("Office"));
  ASSERT_TRUE(waitUntil([&]() {
    const auto vm = t.h.list()->entryModel()->viewModel(t.h.rowOf(t.at(0)));
    return vm && vm->groupNames().back() == QStringLiteral("Office");
  }));
  const auto changed = rebuilt(before, t.h);
  // All 60 entries of the group show its name and are made anew; with the one in the root group
  // the list has 61.
  EXPECT_EQ(changed.size(), 60u);
  EXPECT_EQ(std::count(changed.begin(), changed.end(), other.get()), 0);
  EXPECT_EQ(spy.reset.count(), 0);
}

// --- website images ---------------------------------------------------------------

QByteArray greenPng() { return test::solidPng(QColor(0, 200, 0)); }

// The address is a plain member because it is known only at run time, when the fake server of the
// test is listening.
class IconEnv : public Production {
 public:
  QString url;
  QString websiteIconServiceUrl() const override { return url; }
};

// Members are destroyed in reverse order, so the harness with its window goes before the cache,
// its folder and the server. The temporary folder gives each test a cache of its own, without
// images from another test.
struct WithImages {
  test::FakeHttpServer server;
  QTemporaryDir cacheDir;
  std::shared_ptr<ZentrelCacheManager> cache = std::make_shared<ZentrelCacheManager>(nullptr, cacheDir.path());
  std::shared_ptr<ValueStream<AppData>> appData;
  std::shared_ptr<IconEnv> env = std::make_shared<IconEnv>();
  Harness h;
  int delayMs = 0;
  QStringList failing;
  // Sites whose image comes padded to 2 MiB.
  QStringList oversized;

  // The failing and oversized sites are set before the list shows: its
  // first paint already asks.
  explicit WithImages(bool on, int count = 60, QStringList failingSites = {}, QStringList oversizedSites = {})
      : failing(std::move(failingSites)), oversized(std::move(oversizedSites)) {
    appData = std::make_shared<ValueStream<AppData>>(AppData([on](AppDataBuilder& b) { b.fetchWebsiteIcons() = on; }));
    EXPECT_TRUE(server.listen());
    // Set before h.show(), whose first paint already needs the address.
    env->url = server.baseUrl().toString();
    server.on("GET", QStringLiteral("/website/image"), [this](const test::HttpRequest& r) {
      const QString site = r.query().queryItemValue(QStringLiteral("url"), QUrl::FullyDecoded);
      // Checked first, so a site in both lists answers 404.
      if (failing.contains(site)) return test::HttpResponse::text(404, "none");
      test::HttpResponse answer;
      answer.body = greenPng();
      // 2 << 20 is 2097152 bytes; a PNG of 100 bytes would get 2097052 zeros. They follow a
      // complete image, so its size is what sets this answer apart from a good one.
      if (oversized.contains(site)) answer.body.append(QByteArray((2 << 20) - answer.body.size(), '\0'));
      // Read at each request, so a test can still set the delay after construction.
      answer.delayMs = delayMs;
      answer.withHeader("Content-Type", "image/png");
      return answer;
    });
    h.openDb("Sites", [count](kdbx::KdbxFile& f) {
      for (int i = 0; i < count; ++i) {
        auto e = addEntry(f, f.rootGroup(), numbered(i));
        e->setString(kdbx::KdbxKeyCommon::url(), kdbx::PlainValue::create(QStringLiteral("site%1.example/").arg(i)));
      }
    });
    // Must be set before show(), which calls it while the page's scope is filled.
    h.moreServices = [this](Scope& scope) {
      scope.provide<ZentrelCacheManager>(cache);
      scope.provide<Env>(env);
      scope.provideStream<AppData>(appData);
    };
    h.show({640, 800});
  }
  QString siteOf(int i) const { return QStringLiteral("http://site%1.example/").arg(i); }
  QStringList askedSites() const {
    QStringList out;
    // One item per request, repeats included, so the size also shows whether a site was asked
    // twice.
    for (const auto& r : server.requests()) out << r.query().queryItemValue(QStringLiteral("url"), QUrl::FullyDecoded);
    return out;
  }
  // The list rows (from 1) wholly or partly in view.
  std::vector<int> shownRows() const {
    std::vector<int> rows;
    const QRect view = h.list()->viewport()->rect();
    for (int row = 1; row < h.list()->entryModel()->rowCount(); ++row) {
      if (h.rowRect(row).intersects(view)) rows.push_back(row);
    }
    return rows;
  }
  // The row's icon as painted.
  QImage iconImage(int row) const {
    const QImage shot = h.list()->viewport()->grab().toImage();
    const QRect r = h.rowRect(row);
    const int size = password_list::PasswordEntryTile::kIconSize;
    // The offset of border width plus 12 follows the tile's layout and must change along with it,
    // here and in iconPixel().
    const QRect icon(r.left() + password_list::PasswordEntryTile::kBorderWidth + 12, r.center().y() - size / 2, size,
                     size);
    const qreal dpr = shot.devicePixelRatio();
    // Row rectangles are in logical pixels, the grabbed image in device pixels: at a ratio of 2
    // the point (20, 30) is pixel (40, 60).
    return shot.copy(QRect(icon.topLeft() * dpr, icon.size() * dpr));
  }
  // The colour in the middle of the row's icon.
  QColor iconPixel(int row) const {
    const QImage shot = h.list()->viewport()->grab().toImage();
    const QRect r = h.rowRect(row);
    const int x = r.left() + password_list::PasswordEntryTile::kBorderWidth + 12 +
                  password_list::PasswordEntryTile::kIconSize / 2;
    return shot.pixelColor(QPoint(x, r.center().y()) * shot.devicePixelRatio());
  }
};

TEST(PasswordListImagesTest, ShownRowsPaintTheWebsiteImageAndOnlyTheyAsk) {
  WithImages t(true);
  const auto rows = t.shownRows();
  ASSERT_FALSE(rows.empty());
  // If all 60 rows were in view, the test could not tell whether hidden rows ask.
  ASSERT_LT(rows.size(), 60u);
  ASSERT_TRUE(waitUntil([&]() { return t.askedSites().size() == static_cast<int>(rows.size()); }, 5000));
  ASSERT_TRUE(waitUntil([&]() { return t.iconPixel(rows.front()) == QColor(0, 200, 0); }, 5000));
  // The last one may be cut; the one before it is whole once its image came.
  EXPECT_TRUE(waitUntil([&]() { return t.iconPixel(rows[rows.size() - 2]) == QColor(0, 200, 0); }, 5000));
  QStringList expected;
  // "Entry 0012" without its first six characters is "0012", which gives 12 and so the address of
  // site12.
  for (int row : rows) expected << t.siteOf(QString(titleOf(*t.h.list()->entryModel()->viewModel(row)->entry())).mid(6).toInt());
  QStringList asked = t.askedSites();
  // Requests may arrive in another order than the rows, so both lists are sorted before they are
  // compared.
  asked.sort();
  expected.sort();
  EXPECT_EQ(asked, expected);

  // Scrolled to the end: the rows now shown ask, each site once.
  t.h.list()->scrollToBottom();
  processEvents();
  const auto later = t.shownRows();
  ASSERT_TRUE(waitUntil([&]() { return t.iconPixel(later.back()) == QColor(0, 200, 0); }, 5000));
  asked = t.askedSites();
  EXPECT_EQ(asked.size(), QSet<QString>(asked.begin(), asked.end()).size());
  // The rows that the jump to the end passed over were never shown and must not have asked.
  EXPECT_LT(asked.size(), 60);
}

TEST(PasswordListImagesTest, AFailedSiteIsAskedOnceAndKeepsTheIcon) {
  // Entry i is in row i + 1, so the failing site1 belongs to row 2.
  WithImages t(true, 3, {QStringLiteral("http://site1.example/")});
  ASSERT_TRUE(waitUntil([&]() { return t.askedSites().size() == 3; }, 5000));
  ASSERT_TRUE(waitUntil([&]() { return t.iconPixel(1) == QColor(0, 200, 0); }, 5000));
  const QColor failed = t.iconPixel(2);
  EXPECT_NE(failed, QColor(0, 200, 0));
  // Each repaint is a new occasion to ask for the failed image.
  for (int i = 0; i < 3; ++i) {
    t.h.list()->viewport()->repaint();
    processEvents();
  }
  EXPECT_EQ(t.askedSites().size(), 3);
  EXPECT_EQ(t.iconPixel(2), failed);
}

TEST(PasswordListImagesTest, AnImageAnswerPastAMebibytePaintsTheStandardIconAndNoListAsksAgain) {
  WithImages t(true, 3, {QStringLiteral("http://site0.example/")}, {QStringLiteral("http://site1.example/")});
  ASSERT_TRUE(waitUntil([&]() { return t.askedSites().size() == 3; }, 5000));
  ASSERT_TRUE(waitUntil([&]() { return t.iconPixel(3) == QColor(0, 200, 0); }, 5000));
  processEvents();
  // Row 2 shows the same standard icon as row 1, whose site has no image.
  ASSERT_TRUE(waitUntil([&]() { return t.h.content()->websiteImages()->runningFetches() == 0; }, 5000));
  // Lets a repaint queued by the last finished fetch run before the icons are compared.
  processEvents();
  // Compares the whole icon, as two different icons could share the colour in the middle.
  EXPECT_EQ(t.iconImage(2), t.iconImage(1));
  EXPECT_NE(t.iconPixel(2), QColor(0, 200, 0));

  // A list built anew (another layout, another window) does not ask again.
  const auto vm = t.h.list()->entryModel()->viewModel(2);
  ASSERT_TRUE(vm);
  // A new object that gets only the settings, the cache and the address from the list above. It
  // hides the function of the same name in this scope.
  password_list::RowWebsiteImages rebuilt(WebsiteIconServices{t.appData, t.cache, t.env->url},
                                          password_list::PasswordEntryTile::kIconSize);
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(rebuilt.imageFor(*vm, 1.0));
    rebuilt.beginPaint();
    processEvents();
  }
  // No signal tells that a request did not come, so a stray one gets some time to reach the
  // server.
  QTest::qWait(100);
  EXPECT_EQ(t.askedSites().size(), 3);
  EXPECT_EQ(t.askedSites().count(t.siteOf(1)), 1);
}

TEST(PasswordListImagesTest, AtMostAFewFetchesRunAtOnce) {
  // Starts without entries so that the delay is set before the first request; with entries, the
  // first paint would ask while it is still 0.
  WithImages t(true, 0);
  t.delayMs = 300;
  for (int i = 0; i < 20; ++i) {
    auto e = addEntry(*t.h.fx.bloc->openedFilesKdbx().front(), t.h.fx.bloc->openedFilesKdbx().front()->rootGroup(),
                      numbered(i));
    e->setString(kdbx::KdbxKeyCommon::url(), kdbx::PlainValue::create(QStringLiteral("site%1.example/").arg(i)));
  }
  ASSERT_TRUE(waitUntil([&]() { return t.h.rowTitles().size() == 20; }));
  int most = 0;
  waitUntil(
      [&]() {
        // Keeps the highest number seen while polling.
        most = std::max(most, t.h.content()->websiteImages()->runningFetches());
        return t.askedSites().size() == static_cast<int>(t.shownRows().size());
      },
      8000);
  // The result of the wait is not used; if it timed out, this check fails.
  EXPECT_EQ(t.askedSites().size(), static_cast<int>(t.shownRows().size()));
  // More than one at once shows that fetches do overlap; otherwise the upper limit would hold
  // trivially.
  EXPECT_GT(most, 1);
  EXPECT_LE(most, password_list::RowWebsiteImages::kMaxRunning);
}

TEST(PasswordListImagesTest, WithDynamicIconsOffNothingIsAsked) {
  WithImages t(false);
  for (int i = 0; i < 5; ++i) {
    t.h.list()->viewport()->repaint();
    processEvents();
  }
  // Time for a request that should not come, before the list of requests is checked.
  QTest::qWait(100);
  EXPECT_TRUE(t.askedSites().isEmpty());
  EXPECT_NE(t.iconPixel(1), QColor(0, 200, 0));
}

}  // namespace
}  // namespace zentrel::pltest
