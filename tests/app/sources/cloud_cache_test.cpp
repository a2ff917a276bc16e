// The cloud content cache behind FileSourceCloudStorage, with a fake provider.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUuid>

#include "app/storage/file_source_cloud_storage.h"
#include "app/cloud_storage/cloud_storage_bloc.h"
#include "sources_test_support.h"

using namespace zentrel;
using namespace zentrel::testing;

namespace {

// Without braces the text can serve directly as the name of a cache file.
QString newUuid() { return QUuid::createUuid().toString(QUuid::WithoutBraces); }

// If `stat` fails, the zeroed structure gives mode 0, so a missing file fails the comparison with
// 0600.
unsigned modeOf(const QString& path) {
  struct stat st {};
  ::stat(QFile::encodeName(path).constData(), &st);
  return st.st_mode & 0777;
}

// The metadata the fake provider attaches to revision `n`; equal numbers make equal metadata, so
// whole `FileContent` values can be compared.
FileMetadata rev(int n) {
  FileMetadata m;
  m.insert(QStringLiteral("rev"), n);
  return m;
}

// Each test gets a new provider and a new uuid. The cache folder is shared, but since the files
// are named after the uuid, no test finds what another one left there.
class CloudCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    provider = std::make_shared<FakeProvider>(*TempPathUtils::shared());
    provider->remote = "remote-v1";
    uuid = newUuid();
    dir = awaitTask(source()->cacheDirectory());
    // A cache entry is a pair: the content in "<uuid>.kdbx" and a JSON record with metadata, date
    // and size next to it. The tests below are mostly about keeping or checking the agreement of
    // the two.
    sideFile = dir + "/" + uuid + ".kdbx.json";
    cacheFile = dir + "/" + uuid + ".kdbx";
  }

  // Builds a separate source on each call. Calls without an id share the fixture's uuid and so
  // meet in the same cache files.
  std::shared_ptr<FileSourceCloudStorage> source(std::optional<QString> id = std::nullopt) {
    return provider->toFileSource(fileInfo("file-id", "db.kdbx", "/remote/db.kdbx"), std::nullopt,
                                  id.value_or(uuid));
  }

  // Waits for the cache write that a load started without waiting.
  void waitForCache(const QByteArray& bytes) {
    // Polls for at most 500 times 10 ms, about five seconds. Running out of time is not reported
    // here; the caller's own checks fail then.
    for (int i = 0; i < 500 && readFile(cacheFile) != bytes; ++i) awaitTask(sleepMs(10));
    // The loop watches the content file alone, so this leaves a moment for the rest of the write,
    // such as the side file.
    awaitTask(sleepMs(20));
  }

  std::shared_ptr<FakeProvider> provider;
  QString uuid, dir, sideFile, cacheFile;
};

}  // namespace

TEST_F(CloudCacheTest, NoSideFileGivesOnlyTheProviderCopyThenCachesIt) {
  ScopedLogCapture logs;
  auto s = source();
  // Taken before the load and again after the write, so the recorded cache date must lie between
  // the two.
  const qint64 before = QDateTime::currentMSecsSinceEpoch();
  auto d = awaitTask(drain(s->content()));
  ASSERT_FALSE(d.error) << d.errorText().toStdString();
  ASSERT_EQ(d.copies.size(), 1u);
  EXPECT_EQ(d.copies[0], FileContent("remote-v1", rev(1), FileContentSource::origin));
  // A cache that doesn't exist yet is the normal first run and is not logged as an error.
  EXPECT_TRUE(logs.find("file_source_cloud_storage", LogLevel::SEVERE, "Error while loading cached kdbx file").empty());
  EXPECT_EQ(logs.find("file_source_cloud_storage", LogLevel::FINER, "loading {type: FileSourceCloudStorage, uuid: " + uuid).size(), 1u);

  waitForCache("remote-v1");
  const QByteArray side = readFile(sideFile);
  const qint64 after = QDateTime::currentMSecsSinceEpoch();
  // Compared as raw text, which also fixes the order of the keys and the absence of spaces. The
  // size at the end is 9, the length of "remote-v1".
  ASSERT_TRUE(side.startsWith(R"({"metadata":{"rev":1},"cacheDate":)")) << side.toStdString();
  EXPECT_TRUE(side.endsWith(R"(,"cacheSize":9})")) << side.toStdString();
  const qint64 cacheDate = QJsonDocument::fromJson(side).object().value("cacheDate").toInteger();
  EXPECT_GE(cacheDate, before);
  EXPECT_LE(cacheDate, after);
  EXPECT_EQ(modeOf(sideFile), 0600u);
  EXPECT_EQ(modeOf(cacheFile), 0600u);
  EXPECT_EQ(logs.find("file_source_cloud_storage", LogLevel::FINER, "Writing cache " + sideFile).size(), 1u);
  EXPECT_EQ(logs.find("file_source_cloud_storage", LogLevel::FINER, "Done: Written cache " + sideFile).size(), 1u);

  // A source rebuilt with the same uuid finds the cache first.
  provider->remote = "remote-v1b";
  auto again = awaitTask(drain(source()->content()));
  ASSERT_EQ(again.copies.size(), 2u);
  EXPECT_EQ(again.copies[0], FileContent("remote-v1", rev(1), FileContentSource::cache));
  // The new bytes still carry revision 1, because the test changed the provider's content without
  // raising its revision.
  EXPECT_EQ(again.copies[1], FileContent("remote-v1b", rev(1), FileContentSource::origin));
}

// Whatever is wrong with the cache, the load must log it once and go on to the provider, so the
// reader sees one copy and no error.
TEST_F(CloudCacheTest, BrokenCachesAreLoggedAndSkipped) {
  struct Case {
    const char* what;
    QByteArray side;
    std::optional<QByteArray> cache;  // none: no cache file
    QString errorText;                // expected inside the logged error
  };
  // Each row breaks the pair in one way. In the second, nine bytes stand against a recorded size
  // of 10. A size that is null or missing counts as a mismatch too, and both are printed as null.
  const std::vector<Case> cases = {
      {"side file without cache file", R"({"metadata":null,"cacheDate":1,"cacheSize":3})", std::nullopt, "FileSystemException"},
      {"one byte short", R"({"metadata":{"rev":1},"cacheDate":1700000000000,"cacheSize":10})", QByteArray("123456789"),
       "Cached size does not match size in cache file. 9 vs {metadata: {rev: 1}, cacheDate: 1700000000000, cacheSize: 10}"},
      {"size null", R"({"metadata":{"rev":1},"cacheDate":1700000000000,"cacheSize":null})", QByteArray("abc"),
       "Cached size does not match size in cache file. 3 vs {metadata: {rev: 1}, cacheDate: 1700000000000, cacheSize: null}"},
      {"size missing", R"({"metadata":null,"cacheDate":5})", QByteArray("abc"),
       "Cached size does not match size in cache file. 3 vs {metadata: null, cacheDate: 5, cacheSize: null}"},
      {"date not an integer", R"({"metadata":null,"cacheDate":"x","cacheSize":3})", QByteArray("abc"), "cacheDate"},
      {"metadata a list", R"({"metadata":[1],"cacheDate":1,"cacheSize":3})", QByteArray("abc"), "metadata"},
      {"not an object", R"([1,2])", QByteArray("abc"), "not a JSON object"},
      {"not JSON", "{garbage", QByteArray("abc"), "Invalid cache record"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new id per row keeps the rows' files apart, including the row that needs the content file
    // to be absent.
    const QString id = newUuid();
    writeFile(dir + "/" + id + ".kdbx.json", c.side);
    if (c.cache) writeFile(dir + "/" + id + ".kdbx", *c.cache);
    ScopedLogCapture logs;
    auto d = awaitTask(drain(source(id)->content()));
    ASSERT_FALSE(d.error);
    ASSERT_EQ(d.copies.size(), 1u);
    EXPECT_EQ(d.copies[0].source(), FileContentSource::origin);
    const auto severe = logs.find("file_source_cloud_storage", LogLevel::SEVERE, "Error while loading cached kdbx file");
    ASSERT_EQ(severe.size(), 1u);
    ASSERT_TRUE(severe[0].error.has_value());
    EXPECT_TRUE(severe[0].error->text.contains(c.errorText)) << severe[0].error->text.toStdString();
  }
}

TEST_F(CloudCacheTest, UnreachableProviderGivesTheCacheCopyThenTheError) {
  // The first load only fills the cache; the source under test is made afterwards and has read
  // nothing itself.
  awaitTask(drain(source()->content()));
  waitForCache("remote-v1");
  provider->unreachable = true;
  auto s = source();
  auto d = awaitTask(drain(s->content()));
  // The copy from the cache reaches the reader although the stream ends in an error.
  ASSERT_EQ(d.copies.size(), 1u);
  EXPECT_EQ(d.copies[0], FileContent("remote-v1", rev(1), FileContentSource::cache));
  EXPECT_EQ(d.errorText(), "Connection refused");
  // The same bytes and metadata, now marked as held in memory, so a failed refresh doesn't take
  // away what was read.
  EXPECT_EQ(*s->lastContent(), FileContent("remote-v1", rev(1), FileContentSource::memoryCache));
}

TEST_F(CloudCacheTest, ReaderTakingOnlyTheCacheCopyDoesNotAskTheProvider) {
  awaitTask(drain(source()->content()));
  waitForCache("remote-v1");
  const int loads = provider->loads;
  // The second argument stops reading after one copy. The unchanged load counter shows that the
  // provider is contacted only when the reader asks for the next copy.
  auto d = awaitTask(drain(source()->content(), 1));
  ASSERT_EQ(d.copies.size(), 1u);
  EXPECT_EQ(d.copies[0].source(), FileContentSource::cache);
  EXPECT_EQ(provider->loads, loads);
}

// The source read revision 1 while the provider has moved on to 2, so the save is based on an old
// state and must change nothing: not the provider, the cache or the last content.
TEST_F(CloudCacheTest, StaleSaveRaisesConflictAndLeavesTheCacheAlone) {
  auto s = source();
  awaitTask(drain(s->content()));
  waitForCache("remote-v1");
  const QByteArray side = readFile(sideFile);
  const QByteArray cache = readFile(cacheFile);
  // Someone else saved meanwhile.
  provider->revision = 2;
  provider->remote = "theirs";

  try {
    awaitTask(s->contentWrite("mine"));
    FAIL() << "no conflict";
  } catch (const StorageConflictException& e) {
    EXPECT_EQ(e.type, StorageExceptionType::conflict);
  }
  // Comparing the whole side file also proves that the cache date wasn't renewed.
  EXPECT_EQ(readFile(sideFile), side);
  EXPECT_EQ(readFile(cacheFile), cache);
  EXPECT_EQ(provider->remote, "theirs");
  EXPECT_EQ(*s->lastContent(), FileContent("remote-v1", rev(1), FileContentSource::memoryCache));
}

TEST_F(CloudCacheTest, SaveRewritesTheCacheWithTheNewMetadata) {
  auto s = source();
  awaitTask(drain(s->content()));
  const qint64 before = QDateTime::currentMSecsSinceEpoch();
  const FileContent written = awaitTask(s->contentWrite("saved bytes!"));
  const qint64 after = QDateTime::currentMSecsSinceEpoch();
  // The result carries the metadata given by the provider for the save, which raised the revision
  // from 1 to 2.
  EXPECT_EQ(written, FileContent("saved bytes!", rev(2), FileContentSource::memoryCache));
  // The cache is written before the save completes.
  const QJsonObject side = QJsonDocument::fromJson(readFile(sideFile)).object();
  EXPECT_EQ(side.value("metadata").toObject().value("rev").toInt(), 2);
  // "saved bytes!" has 12 bytes.
  EXPECT_EQ(side.value("cacheSize").toInt(), 12);
  EXPECT_GE(side.value("cacheDate").toInteger(), before);
  EXPECT_LE(side.value("cacheDate").toInteger(), after);
  EXPECT_EQ(readFile(cacheFile), "saved bytes!");
  // The next save is based on the new revision.
  EXPECT_EQ(awaitTask(s->contentWrite("third")).metadata(), rev(3));
}

// A load and a save run at the same time with various delays. Either may win the cache, but the
// side file and the content file must come from the same version.
TEST_F(CloudCacheTest, SaveRacingALoadNeverLeavesAMismatchedPair) {
  struct Delays {
    int load;
    int save;
  };
  int round = 0;
  for (const auto& delays : std::vector<Delays>{{0, 0}, {1, 0}, {0, 1}, {5, 1}, {1, 5}, {3, 3}, {10, 0}, {0, 10}}) {
    SCOPED_TRACE(round);
    auto writer = source();
    // Gives the writer a revision to base its save on.
    awaitTask(drain(writer->content()));
    provider->loadDelayMs = delays.load;
    provider->saveDelayMs = delays.save;
    auto reader = std::static_pointer_cast<FileSource>(writer->copyWithDatabaseName(QStringLiteral("other")));
    // Different lengths and bytes for every version.
    const QByteArray next = QByteArray("saved-") + QByteArray(round + 1, 'x');
    auto both = [&]() -> QCoro::Task<void> {
      // Both tasks are started before either is awaited; awaiting the load first would run them
      // one after the other and there would be no race.
      auto load = drain(reader->content());
      auto save = [&]() -> QCoro::Task<void> {
        try {
          co_await writer->contentWrite(next);
        } catch (const StorageConflictException&) {
        }
      }();
      co_await load;
      co_await save;
    };
    awaitTask(both());
    provider->loadDelayMs = 0;
    provider->saveDelayMs = 0;
    awaitTask(sleepMs(30));  // the load's cache write is not awaited

    const FileContentCached record = FileContentCached::fromJson(readFile(sideFile));
    const QByteArray cached = readFile(cacheFile);
    ASSERT_TRUE(record.cacheSize.has_value());
    EXPECT_EQ(*record.cacheSize, cached.size());
    ASSERT_TRUE(record.metadata.has_value());
    const int cachedRev = record.metadata->value("rev").toInt();
    // The size check above would miss a pair with equal lengths. This looks up the bytes the
    // provider had for the cached revision, which ties the metadata to the content.
    EXPECT_EQ(provider->history.value(cachedRev), cached) << "rev " << cachedRev;
    ++round;
  }
}

// The cache goes by the uuid of the source, not by the remote file: both sources point to
// "file-id", yet the newer content of the second leaves the first one's entry alone.
TEST_F(CloudCacheTest, TwoSourcesOfOneFileKeepTheirOwnCache) {
  const QString otherUuid = newUuid();
  awaitTask(drain(source()->content()));
  waitForCache("remote-v1");
  provider->remote = "remote-v2";
  provider->revision = 2;
  awaitTask(drain(source(otherUuid)->content()));
  // Waits about one second at most; `waitForCache` can't be used, since it watches the fixture's
  // own file.
  for (int i = 0; i < 100 && readFile(dir + "/" + otherUuid + ".kdbx") != "remote-v2"; ++i) awaitTask(sleepMs(10));
  EXPECT_EQ(readFile(cacheFile), "remote-v1");
  EXPECT_EQ(readFile(dir + "/" + otherUuid + ".kdbx"), "remote-v2");
}

TEST_F(CloudCacheTest, UuidThatIsNoPlainFileNameNeverLeavesTheCacheFolder) {
  ScopedLogCapture logs;
  // Used as a file name, this would place the entry in the parent of the cache folder.
  auto s = source(QStringLiteral("../escape"));
  auto d = awaitTask(drain(s->content()));
  ASSERT_EQ(d.copies.size(), 1u);
  EXPECT_EQ(d.copies[0].source(), FileContentSource::origin);
  // The write runs after the load without being awaited, so it needs time to be attempted before
  // the absence of files means something.
  awaitTask(sleepMs(30));
  EXPECT_FALSE(QFileInfo::exists(dir + "/../escape.kdbx"));
  EXPECT_FALSE(QFileInfo::exists(dir + "/../escape.kdbx.json"));
  // The refused write is only logged; the reader has already had its copy from the provider.
  EXPECT_EQ(logs.find("file_source_cloud_storage", LogLevel::SEVERE, "Error while writing cache for ../escape").size(), 1u);
}

// Lookup goes by the id given to each provider. An unknown id, no id at all or an empty list gives
// a null pointer, so callers must check the result. The list keeps the order in which the
// providers were passed.
TEST(CloudStorageBlocTest, ProviderById) {
  auto a = std::make_shared<FakeProvider>(*TempPathUtils::shared(), "DropboxProvider");
  auto b = std::make_shared<FakeProvider>(*TempPathUtils::shared(), "WebDavProvider");
  CloudStorageBloc empty(nullptr, *TempPathUtils::shared(), std::vector<CloudStorageProviderPtr>{});
  EXPECT_TRUE(empty.providers().empty());
  EXPECT_EQ(empty.providerById(QStringLiteral("WebDavProvider")), nullptr);
  CloudStorageBloc bloc(nullptr, *TempPathUtils::shared(), {a, b});
  EXPECT_EQ(bloc.providerById(QStringLiteral("WebDavProvider")), b);
  EXPECT_EQ(bloc.providerById(QStringLiteral("DropboxProvider")), a);
  EXPECT_EQ(bloc.providerById(QStringLiteral("OneDriveProvider")), nullptr);
  EXPECT_EQ(bloc.providerById(std::nullopt), nullptr);
  ASSERT_EQ(bloc.providers().size(), 2u);
  EXPECT_EQ(bloc.providers()[0], a);
}
