// What an opening keeps of the file's bytes, and how a cancel ends it: the
// record and the source's memory copy keep the digest, size and stamp once
// the read took the bytes; a cancel ends the opening while the read still
// works on them.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include <QCoreApplication>

#include "base/cancellation.h"
#include "base/logging.h"
#include "log_capture.h"
#include "registry_test_support.h"

using namespace zentrel;
using namespace zentrel::registrytest;

namespace {

struct ReloadSeen {
  std::vector<ReloadStatus> statuses;
  std::exception_ptr error;
};

QCoro::Task<ReloadSeen> reloadToTheEnd(QCoro::AsyncGenerator<ReloadStatus> gen) {
  ReloadSeen out;
  try {
    for (auto it = co_await gen.begin(); it != gen.end(); co_await ++it) out.statuses.push_back(*it);
  } catch (...) {
    out.error = std::current_exception();
  }
  co_return out;
}

void replaceBytes(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write(bytes);
}

}  // namespace

// A wrong password leaves the memory copy whole; an opening with the right one
// takes its bytes, and the record keeps what tells a later copy from this
// one: a reload of the same file changes nothing, of a changed one merges.
TEST(OpenedBytesTest, RecordAndMemoryCopyKeepTheDigestOnceTheBytesAreRead) {
  Fixture fx;
  const QByteArray bytes = fx.newDatabase("Kept");
  auto source = fx.localFile("kept", bytes);
  const QByteArray digest = FileContent::digestOf(bytes);

  EXPECT_TRUE(throwsType<kdbx::KdbxInvalidKeyException>([&] { fx.openAll(source, "wrong"); }));
  ASSERT_TRUE(source->lastContent().has_value());
  EXPECT_TRUE(source->lastContent()->hasBytes());
  EXPECT_EQ(source->lastContent()->content(), bytes);

  const KdbxOpenedFile record = fx.open(source);
  for (const FileContent& copy : {record.fileContent(), *source->lastContent()}) {
    EXPECT_FALSE(copy.hasBytes());
    EXPECT_TRUE(copy.content().isEmpty());
    EXPECT_EQ(copy.digest(), digest);
    EXPECT_EQ(copy.size(), bytes.size());
    const auto stamp = LocalFileStamp::fromMetadata(copy.metadata());
    ASSERT_TRUE(stamp.has_value());
    EXPECT_EQ(stamp->size, bytes.size());
  }
  EXPECT_EQ(record.fileContent(), source->lastContent()->withSource(record.fileContent().source()));

  const ReloadSeen same = zentrel::test::wait(reloadToTheEnd(fx.bloc->reload(record)));
  ASSERT_FALSE(same.error);
  EXPECT_EQ(same.statuses, (std::vector<ReloadStatus>{ReloadStatus::downloading, ReloadStatus::didNotChange}));

  replaceBytes(fx.path("kept"), fx.withEntry(bytes, "Elsewhere"));
  const ReloadSeen changed = zentrel::test::wait(reloadToTheEnd(fx.bloc->reload(record)));
  ASSERT_FALSE(changed.error);
  EXPECT_EQ(changed.statuses.back(), ReloadStatus::merged);
  EXPECT_EQ(titles(*record.kdbxFile()), QStringList{"Elsewhere"});
}

namespace {

// Holds the read's worker as it starts on the payload, cancels the opening
// from the event loop, and lets the worker go on only once released.
class HoldTheRead final : public LogAppender {
 public:
  HoldTheRead(CancellationPtr cancellation, std::thread::id caller)
      : _cancellation(std::move(cancellation)), _caller(caller), _released(_release.get_future().share()) {}

  void append(const LogRecord& record) override {
    if (record.loggerName != QLatin1String("kdbx.format") ||
        !record.message.startsWith(QLatin1String("compression:")) || _held.exchange(true)) {
      return;
    }
    _offCaller = std::this_thread::get_id() != _caller;
    if (!_offCaller) return;
    CancellationPtr cancellation = _cancellation;
    QMetaObject::invokeMethod(
        cancellation.get(), [cancellation] { cancellation->cancel(); }, Qt::QueuedConnection);
    // A bound on a hang, not a pause: released as soon as the opening ended.
    _heldUntilReleased = _released.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    _left.set_value();
  }

  void release() { _release.set_value(); }
  // Waits until the held worker went on (bounded, as above).
  bool workerWentOn() { return _left.get_future().wait_for(std::chrono::seconds(60)) == std::future_status::ready; }

  bool held() const { return _held; }
  bool offCaller() const { return _offCaller; }
  bool heldUntilReleased() const { return _heldUntilReleased; }

 private:
  CancellationPtr _cancellation;
  std::thread::id _caller;
  std::promise<void> _release;
  std::shared_future<void> _released;
  std::promise<void> _left;
  std::atomic<bool> _held{false};
  std::atomic<bool> _offCaller{false};
  std::atomic<bool> _heldUntilReleased{false};
};

}  // namespace

// The decryption runs off the event loop's thread; a cancel from the loop
// ends the opening while the read is still held inside its work, and nothing
// is registered.
TEST(OpenedBytesTest, CancelEndsTheOpeningWhileTheReadStillWorks) {
  Fixture fx;
  auto source = fx.localFile("held", fx.newDatabase("Held"));
  auto cancellation = std::make_shared<Cancellation>();
  auto hold = std::make_shared<HoldTheRead>(cancellation, std::this_thread::get_id());
  const LogLevel previous = LogRoot::level();
  LogRoot::setLevel(LogLevel::ALL);
  LogRoot::addAppender(hold);

  auto opening = [&]() -> QCoro::Task<bool> {
    try {
      auto gen = fx.bloc->openFile(source, password("pw"), false, cancellation);
      for (auto it = co_await gen.begin(); it != gen.end(); co_await ++it) {
      }
    } catch (const OperationCancelledException&) {
      co_return true;
    }
    co_return false;
  };
  const bool cancelled = zentrel::test::wait(opening());
  hold->release();
  const bool wentOn = !hold->held() || !hold->offCaller() || hold->workerWentOn();
  LogRoot::removeAppender(hold);
  LogRoot::setLevel(previous);

  EXPECT_TRUE(cancelled);
  EXPECT_TRUE(hold->held());
  EXPECT_TRUE(hold->offCaller());
  EXPECT_TRUE(wentOn);
  EXPECT_TRUE(hold->heldUntilReleased()) << "the opening ended only once the read was let go";
  EXPECT_TRUE(fx.bloc->openedFiles().isEmpty());
  EXPECT_TRUE(zentrel::test::wait(fx.appData->store().load()).previousFiles().empty());
}
