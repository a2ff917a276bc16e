// The stored client state: defaults, the file written on update, unreadable
// files kept aside, failed writes leaving the previous file whole.

#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "log_capture.h"
#include "qt_printers.h"
#include "task_wait.h"
#include "tavro_client/tavro_client.h"

namespace tavro {
namespace {

using zentrel::test::ScopedLogCapture;
using zentrel::test::wait;

// Runs the client's state store against a real file in a temporary directory that each test has to
// itself. A store loads the file or makes a default, update changes the state and writes it, and
// listeners receive the loaded state and each saved one. Calling makeStore again over the same
// directory plays the part of the next run of the program, so what it loads shows what really
// reached the disk. The tests also cover broken files, a failing directory lookup and a write that
// the system cuts short.
class JsonFileStoreTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so no test works without its
  // directory.
  void SetUp() override { ASSERT_TRUE(_dir.isValid()); }

  std::shared_ptr<TavroClient::Store> makeStore() {
    const QString dir = _dir.path();
    TavroOpts opts([]() -> QCoro::Task<TavroPackageInfo> { co_return TavroPackageInfo{}; },
                   [dir]() -> QCoro::Task<QString> { co_return dir; });
    _opts = std::make_unique<TavroOpts>(std::move(opts));
    // The default callback keeps this raw pointer, so _opts must live as long as the store may
    // still need a default. Another makeStore call replaces _opts; by then an earlier store must
    // have loaded already or be gone.
    const TavroOpts* o = _opts.get();
    return TavroClient::Store::create(
        QStringLiteral("TavroData"), o->storeDirectory, [](const Json& j) { return TavroData::fromJson(j); },
        [](const TavroData& d) { return d.toJson(); }, [o]() { return TavroClient::defaultData(*o); });
  }

  QString filePath() const { return QDir(_dir.path()).filePath(QStringLiteral("TavroData.json")); }
  // The file is flushed and closed when f goes out of scope, so a store made afterwards reads all
  // the bytes. A failed open ends only this helper, not the calling test.
  void writeFile(const QByteArray& bytes) const {
    QFile f(filePath());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
  }
  // A file that cannot be opened reads as empty, so a caller that compares contents should first
  // make sure the expected bytes are not empty.
  QByteArray readFile(const QString& path) const {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  }
  QStringList brokenFiles() const {
    return QDir(_dir.path()).entryList({QStringLiteral("TavroData.json.broken-*")}, QDir::Files);
  }
  // Takes the state by value and hands it back changed, the shape that update expects of its
  // callback.
  static TavroData appendSeen(TavroData d, const QString& id) {
    d.seen.push_back(TavroHistory{id, QStringLiteral("k"), std::nullopt, std::nullopt});
    return d;
  }

  QTemporaryDir _dir;
  std::unique_ptr<TavroOpts> _opts;
};

void expectDefault(const TavroData& d) {
  EXPECT_FALSE(d.deviceId.isNull());
  // The id is random, so only its version can be checked, not its value.
  EXPECT_EQ(d.deviceId.version(), QUuid::Random);
  EXPECT_TRUE(d.seen.isEmpty());
  EXPECT_EQ(d.lastConfigFetchedAt.toIsoString(), QStringLiteral("1970-01-01T00:00:00.000Z"));
  // This must stop the helper on failure, since the next line dereferences the optional.
  ASSERT_TRUE(d.lastConfig.has_value());
  EXPECT_EQ(*d.lastConfig, TavroOpts::defaultInitialConfig());
  EXPECT_TRUE(d.firstLaunch.isUtc());
}

TEST_F(JsonFileStoreTest, MissingFileGivesTheDefaultAndNoFileUntilTheFirstUpdate) {
  auto store = makeStore();
  const TavroData loaded = wait(store->load());
  expectDefault(loaded);
  EXPECT_FALSE(QFile::exists(filePath()));
  // The value is kept: a second load is the same state, not a new default.
  EXPECT_EQ(wait(store->load()), loaded);

  const TavroData updated = wait(store->update([](TavroData d) { return appendSeen(std::move(d), "u1"); }));
  ASSERT_TRUE(QFile::exists(filePath()));
  const QByteArray text = readFile(filePath());
  // The file holds exactly the compact dump, on one line, with nothing added around it.
  EXPECT_EQ(text.toStdString(), updated.toJson().dump());
  EXPECT_FALSE(text.contains('\n'));
  // The update builds on the default already loaded; a fresh default would carry another id.
  EXPECT_EQ(updated.deviceId, loaded.deviceId);

  // A new store of the next run reads it back.
  EXPECT_EQ(wait(makeStore()->load()), updated);
}

TEST_F(JsonFileStoreTest, ARunWithoutUpdateLeavesNoFileAndTheNextRunStartsAnew) {
  const TavroData first = wait(makeStore()->load());
  const TavroData second = wait(makeStore()->load());
  // Each default draws its own random id. Since neither run saved anything, the second cannot know
  // the first one's.
  EXPECT_NE(first.deviceId, second.deviceId);
  EXPECT_FALSE(QFile::exists(filePath()));
}

TEST_F(JsonFileStoreTest, ConcurrentFirstLoadsShareOneRead) {
  auto store = makeStore();
  // Both loads are requested before either is waited for. Two separate reads of the missing file
  // would make two defaults with different ids.
  auto a = store->load();
  auto b = store->load();
  const TavroData x = wait(std::move(a));
  const TavroData y = wait(std::move(b));
  EXPECT_EQ(x.deviceId, y.deviceId);
}

TEST_F(JsonFileStoreTest, EmptyFileGivesTheDefaultAndIsLogged) {
  writeFile(QByteArray());
  ScopedLogCapture logs;
  expectDefault(wait(makeStore()->load()));
  const QStringList messages = logs.capture().messagesOf(QStringLiteral("tavro.json_file_store"));
  EXPECT_TRUE(messages.filter(QStringLiteral("is empty")).size() == 1) << messages.join('\n').toStdString();
  // An empty file holds nothing worth keeping, so unlike a broken one it is not put aside.
  EXPECT_TRUE(brokenFiles().isEmpty());
}

struct BrokenCase {
  const char* name;
  const char* content;
  friend void PrintTo(const BrokenCase& c, std::ostream* os) { *os << c.name; }
};

class JsonFileStoreBrokenTest : public JsonFileStoreTest, public ::testing::WithParamInterface<BrokenCase> {};

TEST_P(JsonFileStoreBrokenTest, UnreadableFileIsKeptAsideAndTheStoreStartsFresh) {
  const QByteArray content(GetParam().content);
  writeFile(content);
  ScopedLogCapture logs;
  auto store = makeStore();
  const TavroData loaded = wait(store->load());
  expectDefault(loaded);

  const QStringList aside = brokenFiles();
  ASSERT_EQ(aside.size(), 1);
  EXPECT_EQ(readFile(QDir(_dir.path()).filePath(aside[0])), content);
  // The broken file is moved, not copied: its old name is free until the first update writes
  // there.
  EXPECT_FALSE(QFile::exists(filePath()));

  const auto records = logs.capture().recordsOf(QStringLiteral("tavro.json_file_store"));
  bool severe = false;
  for (const auto& r : records) {
    // The log may name the file but must not quote it. Some rows carry this marker in their
    // content to show up any leak.
    EXPECT_FALSE(r.message.contains(QStringLiteral("SECRET-MARKER"))) << r.message.toStdString();
    if (r.level == zentrel::LogLevel::SEVERE && r.message.contains(aside[0])) severe = true;
  }
  EXPECT_TRUE(severe);

  // The first update writes the new state.
  wait(store->update([](TavroData d) { return appendSeen(std::move(d), "u1"); }));
  // The id in the new file equals the one loaded earlier, so the fresh state was kept in memory
  // and not made a second time.
  EXPECT_EQ(TavroData::fromJson(Json::parse(readFile(filePath()).toStdString())).deviceId, loaded.deviceId);
}

// The first two rows fail as JSON. The others are well-formed JSON that cannot be read as the
// state: a field is absent, a date is unreadable, or the top level is an array.
INSTANTIATE_TEST_SUITE_P(
    Table, JsonFileStoreBrokenTest,
    ::testing::Values(BrokenCase{"not_json", "{"}, BrokenCase{"text", "SECRET-MARKER"},
                      BrokenCase{"no_seen", R"({"deviceId":"0f8fad5b-d9cb-469f-a165-70867728950e",)"
                                            R"("firstLaunch":"SECRET-MARKER","lastConfigFetchedAt":)"
                                            R"("1970-01-01T00:00:00.000Z","lastConfig":null})"},
                      BrokenCase{"bad_date", R"({"deviceId":"0f8fad5b-d9cb-469f-a165-70867728950e",)"
                                             R"("firstLaunch":"SECRET-MARKER","seen":[],"lastConfigFetchedAt":)"
                                             R"("1970-01-01T00:00:00.000Z","lastConfig":null})"},
                      BrokenCase{"an_array", "[]"}));

TEST_F(JsonFileStoreTest, ChangeStreamDeliversTheLoadedValueThenEverySavedOne) {
  auto store = makeStore();
  QList<TavroData> seen;
  auto sub = store->listen([&seen](const TavroData& d) { seen.push_back(d); });
  ASSERT_TRUE(zentrel::test::waitUntil([&] { return seen.size() == 1; }));
  expectDefault(seen[0]);
  // Both updates start before either is waited for, so the second must queue behind the first and
  // see its entry. The sizes 1 and then 2 show that neither change is lost.
  auto first = store->update([](TavroData d) { return appendSeen(std::move(d), "u1"); });
  auto second = store->update([](TavroData d) { return appendSeen(std::move(d), "u2"); });
  wait(std::move(first));
  const TavroData last = wait(std::move(second));
  ASSERT_EQ(seen.size(), 3);
  EXPECT_EQ(seen[1].seen.size(), 1);
  EXPECT_EQ(last.seen.size(), 2);
  EXPECT_EQ(seen[2], last);
  // A listener that comes later gets the latest value at once.
  QList<TavroData> late;
  auto lateSub = store->listen([&late](const TavroData& d) { late.push_back(d); });
  // Checked without waiting: the latest value must arrive during the listen call itself.
  ASSERT_EQ(late.size(), 1);
  EXPECT_EQ(late[0], last);
}

TEST_F(JsonFileStoreTest, FailedLoadReachesListenersAsAnError) {
  auto store = TavroClient::Store::create(
      QStringLiteral("TavroData"),
      []() -> QCoro::Task<QString> {
        throw std::runtime_error("no data directory");
        // Never reached, but co_return makes the lambda a coroutine. The exception is then held in
        // the task and comes out when it is awaited, instead of being thrown by the call itself.
        co_return QString();
      },
      [](const Json& j) { return TavroData::fromJson(j); }, [](const TavroData& d) { return d.toJson(); },
      []() { return TavroData{}; });
  bool error = false;
  auto sub = store->listen([](const TavroData&) {}, [&error](std::exception_ptr) { error = true; });
  EXPECT_TRUE(zentrel::test::waitUntil([&] { return error; }));
}

// Limits the size of files this process may write while it lives.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    // Writing past the limit raises SIGXFSZ, which by default ends the process. With the signal
    // ignored the write fails with an error instead, so this must come before the limit is set.
    _previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &_previous);
    rlimit limit = _previous;
    // Only the soft limit is lowered. The hard one stays, so the destructor can raise the soft
    // limit again without privileges.
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    // The limit goes first and the handler second, so the default action is never back while the
    // small limit still holds.
    setrlimit(RLIMIT_FSIZE, &_previous);
    std::signal(SIGXFSZ, _previousHandler);
  }

 private:
  rlimit _previous{};
  void (*_previousHandler)(int) = nullptr;
};

TEST_F(JsonFileStoreTest, FailedWriteLeavesThePreviousFileWholeAndReachesTheUpdater) {
  auto store = makeStore();
  wait(store->update([](TavroData d) { return appendSeen(std::move(d), "u1"); }));
  const QByteArray before = readFile(filePath());
  ASSERT_FALSE(before.isEmpty());
  {
    // The limit covers the whole process, so it lives only in this block. The 2000 ids alone take
    // over 12,000 bytes, well past 4096, so the write must fail.
    FileSizeLimit limit(4096);
    EXPECT_THROW(wait(store->update([](TavroData d) {
                   for (int i = 0; i < 2000; ++i) d = appendSeen(std::move(d), QStringLiteral("many-%1").arg(i));
                   return d;
                 })),
                 JsonFileStoreException);
  }
  EXPECT_EQ(readFile(filePath()), before);
  // The failed write leaves no partial file beside the state file, nor is the good file put aside
  // as broken.
  EXPECT_EQ(QDir(_dir.path()).entryList(QDir::Files), QStringList{QStringLiteral("TavroData.json")});
  EXPECT_EQ(wait(makeStore()->load()).seen.size(), 1);
}

}  // namespace
}  // namespace tavro
