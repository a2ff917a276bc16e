#include <gtest/gtest.h>

#include "plugins/secure_store/channel_secure_store.h"
#include "plugins/secure_store/secret_service_channel.h"
#include "registry_test_support.h"

using namespace zentrel;
using namespace zentrel::registrytest;

namespace {

const QString kEllipsis = QString::fromUtf8(" \u2026 ");

// Three databases opened with quick unlock requested on the fixture's
// registry; then a new registry (the next start) on the same settings and
// credential store.
std::vector<FileSourcePtr> rememberThree(Fixture& fx) {
  std::vector<FileSourcePtr> sources;
  for (const QString name : {"One", "Two", "Three"}) {
    auto source = fx.localFile(name, fx.newDatabase(name));
    fx.open(source, "pw", true);
    sources.push_back(source);
  }
  fx.bloc = fx.newBloc();
  return sources;
}

QStringList uuids(const std::vector<FileSourcePtr>& sources) {
  QStringList out;
  for (const auto& s : sources) out << s->uuid();
  return out;
}

// The Secret Service channel, recording the methods called through it.
class RecordingChannel : public MethodChannel {
 public:
  QStringList calls;
  QString name() const override { return _inner.name(); }
  QCoro::Task<ChannelValue> invokeMethod(QString method, ChannelValue arguments) override {
    calls << method;
    QCoro::Task<ChannelValue> call = _inner.invokeMethod(method, std::move(arguments));
    ChannelValue answer = co_await std::move(call);
    co_return answer;
  }
  void setMethodCallHandler(CallHandler) override {}

 private:
  SecretServiceChannel _inner;
};

}  // namespace

TEST(QuickUnlockTest, EveryRememberedDatabaseIsStored) {
  Fixture fx;
  const auto sources = rememberThree(fx);
  EXPECT_EQ(fx.store->quickUnlockUuids().join(","), uuids(sources).join(","));
}

TEST(QuickUnlockTest, ThreeRememberedOneOpenOpensTwoWithLabels) {
  Fixture fx;
  const auto sources = rememberThree(fx);
  // The second one is open already in this run (without quick unlock).
  fx.openAllWith(*fx.bloc, sources[1], password("pw"));
  QStringList labels;
  EXPECT_EQ(zentrel::test::wait(fx.bloc->reopenQuickUnlock([&](const QString& l) { labels << l; })), 2);
  EXPECT_EQ(labels, (QStringList{"Opening One" + kEllipsis + "(1 / 3)", "Opening Three" + kEllipsis + "(2 / 3)"}));
  EXPECT_EQ(uuids(fx.bloc->quickUnlockSources()).join(","), uuids(sources).join(","));
  EXPECT_TRUE(fx.bloc->hasQuickUnlockOpen());
  const auto entries = fx.bloc->openedFiles().entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].first->uuid(), sources[1]->uuid());
  EXPECT_EQ(entries[1].first->uuid(), sources[0]->uuid());
  EXPECT_EQ(entries[2].first->uuid(), sources[2]->uuid());
}

TEST(QuickUnlockTest, FailingDatabaseIsSkippedAndDoesNotAdvanceTheCount) {
  Fixture fx;
  const auto sources = rememberThree(fx);
  // Two was re-keyed elsewhere: the stored key no longer opens it.
  const QString two = std::static_pointer_cast<FileSourceLocal>(sources[1])->file();
  const QByteArray rekeyed = fx.rekeyed(fx.readFile(two), "pw", "new");
  QFile f(two);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(rekeyed);
  f.close();
  ScopedLogCapture logs;
  QStringList labels;
  EXPECT_EQ(zentrel::test::wait(fx.bloc->reopenQuickUnlock([&](const QString& l) { labels << l; })), 2);
  EXPECT_EQ(labels, (QStringList{"Opening One" + kEllipsis + "(1 / 3)", "Opening Two" + kEllipsis + "(2 / 3)",
                                 "Opening Three" + kEllipsis + "(2 / 3)"}));
  EXPECT_FALSE(fx.bloc->fileForFileSource(*sources[1]).has_value());
  EXPECT_EQ(fx.bloc->openedFiles().length(), 2u);
  EXPECT_EQ(uuids(fx.bloc->quickUnlockSources()).join(","), uuids(sources).join(","));
  const auto panic = logs.find("kdbx_bloc", LogLevel::SEVERE,
                                "Panic, error while trying to open file from quick unlock. ignoring file for now. {");
  ASSERT_EQ(panic.size(), 1u);
  EXPECT_TRUE(panic[0].message.contains("uuid: " + sources[1]->uuid())) << panic[0].message.toStdString();
}

TEST(QuickUnlockTest, ConcurrentReopenCallsShareOneRun) {
  Fixture fx;
  rememberThree(fx);
  const int readsBefore = fx.store->reads;
  QStringList first;
  QStringList second;
  int a = -1;
  int b = -1;
  auto run = [&]() -> QCoro::Task<void> {
    auto one = fx.bloc->reopenQuickUnlock([&](const QString& l) { first << l; });
    auto two = fx.bloc->reopenQuickUnlock([&](const QString& l) { second << l; });
    a = co_await std::move(one);
    b = co_await std::move(two);
  };
  zentrel::test::wait(run());
  EXPECT_EQ(a, 3);
  EXPECT_EQ(b, 3);
  EXPECT_EQ(fx.store->reads - readsBefore, 1);
  EXPECT_EQ(first.size(), 3);
  EXPECT_TRUE(second.isEmpty());
  EXPECT_EQ(fx.bloc->openedFiles().length(), 3u);
  // Once the run is over, a new call runs again (nothing left to open).
  EXPECT_EQ(zentrel::test::wait(fx.bloc->reopenQuickUnlock()), 0);
  EXPECT_EQ(fx.store->reads - readsBefore, 2);
}

TEST(QuickUnlockTest, UserCancelGivesZero) {
  Fixture fx;
  rememberThree(fx);
  fx.store->cancelRead = true;
  ScopedLogCapture logs;
  EXPECT_EQ(zentrel::test::wait(fx.bloc->reopenQuickUnlock()), 0);
  EXPECT_FALSE(fx.bloc->hasQuickUnlockOpen());
  EXPECT_TRUE(fx.bloc->openedFiles().isEmpty());
  EXPECT_EQ(logs.find("kdbx_bloc", LogLevel::INFO, "User canceled quick unlock.").size(), 1u);
}

// The store of this platform cannot authenticate the user: opening with quick
// unlock requested lists the database but writes nothing, and reopening opens
// nothing.
TEST(QuickUnlockTest, LinuxStoreWritesNothingAndReopensNothing) {
  Fixture fx;
  auto channel = std::make_shared<RecordingChannel>();
  fx.bloc->setSecureStore(createSecureStore(nullptr, channel));
  ScopedLogCapture logs;
  auto source = fx.localFile("l", fx.newDatabase("L"));
  fx.open(source, "pw", true);
  EXPECT_TRUE(fx.bloc->hasQuickUnlockOpen());
  EXPECT_EQ(logs.find("kdbx_bloc", LogLevel::SEVERE,
                       "updateQuickUnlockFile must not be called when biometric store is not supported.")
                .size(),
            1u);
  auto next = fx.newBloc();
  next->setSecureStore(createSecureStore(nullptr, channel));
  EXPECT_EQ(zentrel::test::wait(next->reopenQuickUnlock()), 0);
  EXPECT_TRUE(next->openedFiles().isEmpty());
  // Only the authentication check reached the store.
  EXPECT_EQ(channel->calls, (QStringList{"canAuthenticate", "canAuthenticate"}));
}

// "Clear Biometric Storage" in a run that reopened nothing (the user
// cancelled, or opened nothing yet): the keys of the earlier run go all the same.
TEST(QuickUnlockTest, ClearingForgetsKeysThisRunNeverListed) {
  Fixture fx;
  rememberThree(fx);
  ASSERT_EQ(fx.store->quickUnlockUuids().size(), 3);
  ASSERT_TRUE(fx.bloc->quickUnlockSources().empty());
  zentrel::test::wait(fx.bloc->closeAllFiles(true));
  EXPECT_TRUE(fx.store->quickUnlockUuids().isEmpty());
  EXPECT_EQ(zentrel::test::wait(fx.newBloc()->reopenQuickUnlock()), 0);
}

// A database opened with quick unlock while the start screen's reopen still
// reads the (empty) store stays listed, so that clearing reaches its key.
TEST(QuickUnlockTest, ADatabaseOpenedWhileTheStoreIsReadStaysListed) {
  Fixture fx;
  auto source = fx.localFile("a", fx.newDatabase("A"));
  // The read ends after the open listed the database, before its key lands.
  fx.store->readDelayMs = 150;
  fx.store->writeDelayMs = 400;
  int reopened = -1;
  // The reopen runs on its own (as the start screen starts it); the open
  // starts while it waits for the store.
  auto reopen = [&]() -> QCoro::Task<void> { reopened = co_await fx.bloc->reopenQuickUnlock(); };
  auto run = [&]() -> QCoro::Task<void> {
    auto reopening = reopen();
    auto opening = Fixture::openAllTask(fx.bloc.get(), source, password("pw"), true);
    co_await std::move(opening);
    co_await std::move(reopening);
  };
  zentrel::test::wait(run());
  EXPECT_EQ(reopened, 0);
  EXPECT_EQ(uuids(fx.bloc->quickUnlockSources()), QStringList{source->uuid()});
  EXPECT_EQ(fx.store->quickUnlockUuids(), QStringList{source->uuid()});
  zentrel::test::wait(fx.bloc->closeAllFiles(true));
  EXPECT_TRUE(fx.store->quickUnlockUuids().isEmpty());
}

TEST(QuickUnlockStorageTest, ForgetAfterWriteWinsAndEmptyDeletes) {
  Fixture fx;
  QuickUnlockStorage storage(fx.cloud, fx.env, fx.store);
  auto s = fx.localFile("x", QByteArray("x"));
  auto run = [&]() -> QCoro::Task<void> {
    auto write = storage.updateQuickUnlockFile({{s, password("pw")}});
    auto forget = storage.updateQuickUnlockFile({});
    co_await std::move(write);
    co_await std::move(forget);
  };
  zentrel::test::wait(run());
  EXPECT_FALSE(fx.store->entries.contains(QuickUnlockStorage::entryName()));
  EXPECT_EQ(fx.store->writes, 1);
  EXPECT_EQ(fx.store->removes, 1);
}

// Later updates still address the named entry (the kept handle is not used up).
TEST(QuickUnlockStorageTest, RepeatedUpdatesWriteTheSameEntry) {
  Fixture fx;
  QuickUnlockStorage storage(fx.cloud, fx.env, fx.store);
  auto a = fx.localFile("a", QByteArray("a"));
  auto b = fx.localFile("b", QByteArray("b"));
  zentrel::test::wait(storage.updateQuickUnlockFile({{a, password("pw")}}));
  zentrel::test::wait(storage.updateQuickUnlockFile({{a, password("pw")}, {b, password("pw")}}));
  zentrel::test::wait(storage.updateQuickUnlockFile({{b, password("pw")}, {a, password("pw")}}));
  EXPECT_EQ(fx.store->entries.keys(), QStringList{QuickUnlockStorage::entryName()});
  EXPECT_EQ(fx.store->quickUnlockUuids(), (QStringList{b->uuid(), a->uuid()}));
  const auto loaded = zentrel::test::wait(storage.loadQuickUnlockFile([&](QString uuid) -> QCoro::Task<FileSourcePtr> {
    FileSourcePtr found = uuid == a->uuid() ? a : FileSourcePtr();
    co_return found;
  }));
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0].first->uuid(), a->uuid());
  EXPECT_EQ(loaded[0].second->getHash(), password("pw")->getHash());
}
