// What a read does with the bytes it is given, and where: nothing is done
// with them until the credentials are accepted; then the rest of the work
// runs where they lie (unless someone else still holds them), off the
// calling thread, and stops when cancelled.

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include <QCoreApplication>

#include <gtest/gtest.h>

#include "base/cancellation.h"
#include "base/logging.h"
#include "kdbx/crypto/credentials.h"
#include "kdbx/crypto/kdf_type.h"
#include "kdbx/internal/kdbx_envelope.h"
#include "kdbx/kdbx.h"
#include "kdbx/kdbx_exceptions.h"
#include "kdbx/kdbx_header.h"
#include "kdf_test_support.h"

using namespace kdbx;
using namespace kdftest;

namespace {

const QByteArray kWorkXml = QByteArray(
    "<?xml version=\"1.0\" encoding=\"utf-8\" standalone=\"yes\"?>\n"
    "<KeePassFile><Meta><Generator>Zentrel</Generator><DatabaseName>Work</DatabaseName></Meta>"
    "<Root><Group><UUID>7Xb7oaqMRF6Yf1LhWkl0Qw==</UUID><Name>Root</Name><Times/></Group></Root></KeePassFile>");

CredentialsPtr workPassword(const QString& text = QStringLiteral("work")) {
  return Credentials::create(ProtectedValue::fromString(text));
}

std::shared_ptr<Argon2> workRunner() { return std::make_shared<Argon2Runner>(); }

enum class WorkVersion { v31, v40 };

const char* workVersionName(WorkVersion version) { return version == WorkVersion::v31 ? "3.1" : "4.0"; }

// A file of `version` (AES-KDF with few rounds, AES) around the document,
// with the given compression; for 4.0 the inner header also holds the
// attachments given.
QByteArray workFile(WorkVersion version, Compression compression, std::vector<InnerHeaderField> binaries = {}) {
  QByteArray rounds;
  {
    WriterHelper writer(rounds);
    writer.writeUint64(100);
  }
  const QByteArray compressionFlags = WriterHelper::singleUint32Bytes(uint32_t(compression));
  if (version == WorkVersion::v31) {
    KdbxHeader header(KdbxHeader::signature1, KdbxHeader::signature2, KdbxVersion(3, 1), {});
    header.setHeaderField(HeaderFields::CipherID, CryptoConsts::aesUuid().toBytes());
    header.setHeaderField(HeaderFields::CompressionFlags, compressionFlags);
    header.setHeaderField(HeaderFields::TransformRounds, rounds);
    header.setHeaderField(HeaderFields::InnerRandomStreamID,
                          WriterHelper::singleUint32Bytes(uint32_t(ProtectedValueEncryption::salsa20)));
    return await(writeKdbxEnvelope(header, kWorkXml, workPassword(), workRunner()));
  }
  KdbxHeader header = KdbxHeader::createV4();
  VarDictionary kdf;
  KdfFields::uuid().write(kdf, KdfIds::aesKdf().toBytes());
  KdfFields::rounds().write(kdf, int64_t(100));
  KdfFields::salt().write(kdf, QByteArray(32, 's'));
  header.writeKdfParameters(kdf);
  header.setHeaderField(HeaderFields::CipherID, CryptoConsts::aesUuid().toBytes());
  header.setHeaderField(HeaderFields::CompressionFlags, compressionFlags);
  header.innerHeader().updateBinaries(std::move(binaries));
  return await(writeKdbxEnvelope(header, kWorkXml, workPassword(), workRunner()));
}

// Whether `part` lies inside the `size` bytes from `begin`.
bool liesWithin(const QByteArray& part, const char* begin, qsizetype size) {
  return part.constData() >= begin && part.constData() + part.size() <= begin + size;
}

// Who else holds the bytes while they are read.
enum class OtherHolder { none, keepsThem, letsGoOnceAccepted };

struct WhereCase {
  WorkVersion version;
  OtherHolder holder;
};

class WhereTheFileIsDecrypted : public ::testing::TestWithParam<WhereCase> {};

// Up to the credentials' check the bytes are left as they were, and the
// check runs once, on the calling thread. The document then lies in the
// very buffer given, unless another holder kept it: the read works on a
// copy of its own and the holder's bytes stay as they were.
TEST_P(WhereTheFileIsDecrypted, InTheBufferGivenWhenNobodyElseHoldsIt) {
  const WhereCase c = GetParam();
  const QByteArray original = workFile(c.version, Compression::none);
  QByteArray given = QByteArray(original.constData(), original.size());
  const char* const begin = given.constData();
  const qsizetype size = given.size();
  QByteArray holder = c.holder == OtherHolder::none ? QByteArray() : given;

  int accepted = 0;
  bool onCallingThread = false;
  bool untouched = false;
  const std::thread::id caller = std::this_thread::get_id();
  KdbxEnvelopeOpening opening = await(openKdbxEnvelope(std::move(given), workPassword(), workRunner(), nullptr, [&] {
    ++accepted;
    onCallingThread = std::this_thread::get_id() == caller;
    untouched = QByteArrayView(begin, size) == QByteArrayView(original);
    if (c.holder == OtherHolder::letsGoOnceAccepted) holder = QByteArray();
  }));
  EXPECT_EQ(accepted, 1);
  EXPECT_TRUE(onCallingThread);
  EXPECT_TRUE(untouched);

  const KdbxEnvelopeContent content = opening.decrypt();
  EXPECT_EQ(content.xmlUtf8, kWorkXml);
  EXPECT_EQ(liesWithin(content.xmlUtf8, begin, size), c.holder != OtherHolder::keepsThem);
  if (c.holder == OtherHolder::keepsThem) {
    EXPECT_EQ(holder, original);
  }
}

std::string whereCaseName(const ::testing::TestParamInfo<WhereCase>& info) {
  static const char* const holders[] = {"alone", "kept", "let_go"};
  return std::string(info.param.version == WorkVersion::v31 ? "v31_" : "v40_") + holders[int(info.param.holder)];
}

INSTANTIATE_TEST_SUITE_P(Holders, WhereTheFileIsDecrypted,
                         ::testing::Values(WhereCase{WorkVersion::v31, OtherHolder::none},
                                           WhereCase{WorkVersion::v31, OtherHolder::keepsThem},
                                           WhereCase{WorkVersion::v31, OtherHolder::letsGoOnceAccepted},
                                           WhereCase{WorkVersion::v40, OtherHolder::none},
                                           WhereCase{WorkVersion::v40, OtherHolder::keepsThem},
                                           WhereCase{WorkVersion::v40, OtherHolder::letsGoOnceAccepted}),
                         whereCaseName);

// Wrong credentials never reach the callback; a read cancelled once they are
// accepted ends without a database.
TEST(ReadWork, AcceptanceAndCancelOnceAccepted) {
  for (const WorkVersion version : {WorkVersion::v31, WorkVersion::v40}) {
    SCOPED_TRACE(workVersionName(version));
    const QByteArray file = workFile(version, Compression::gzip);
    const KdbxFormat format(workRunner());
    int accepted = 0;
    EXPECT_THROW(await(format.read(file, workPassword(QStringLiteral("wrong")), nullptr, [&] { ++accepted; })),
                 KdbxInvalidKeyException);
    EXPECT_EQ(accepted, 0);

    auto flag = std::make_shared<std::atomic<int32_t>>(0);
    EXPECT_THROW(await(format.read(file, workPassword(), flag, [&] {
                   ++accepted;
                   flag->store(1);
                 })),
                 zentrel::OperationCancelledException);
    EXPECT_EQ(accepted, 1);

    auto file2 = await(format.read(file, workPassword(), nullptr, [&] { ++accepted; }));
    EXPECT_EQ(accepted, 2);
    EXPECT_EQ(file2->meta()->databaseName().get(), QString("Work"));
  }
}

// Watches the inner header being read: at its `cancelAt`-th attachment it
// asks the calling thread's event loop to cancel the read and waits until
// it has (the reading goes on only once the loop has turned).
class CancelFromTheLoop final : public zentrel::LogAppender {
 public:
  CancelFromTheLoop(std::shared_ptr<std::atomic<int32_t>> flag, int cancelAt, std::thread::id caller)
      : _flag(std::move(flag)), _cancelAt(cancelAt), _caller(caller) {}

  void append(const zentrel::LogRecord& record) override {
    if (!record.message.startsWith(QLatin1String("Reading header InnerHeaderFields.Binary"))) return;
    const int seen = ++_binaries;
    if (std::this_thread::get_id() == _caller) _onCaller = true;
    if (seen != _cancelAt || _onCaller) return;
    auto cancelled = std::make_shared<std::promise<void>>();
    std::future<void> done = cancelled->get_future();
    auto flag = _flag;
    auto loopTurned = _loopTurned;
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [flag, cancelled, loopTurned] {
          // Told here, on the loop itself: the read may end (and the test
          // look) before this thread wakes from its wait below.
          loopTurned->store(true);
          flag->store(1);
          cancelled->set_value();
        },
        Qt::QueuedConnection);
    // A bound on a hang, not a pause: the loop answers at once.
    done.wait_for(std::chrono::seconds(60));
  }

  int binaries() const { return _binaries; }
  bool onCaller() const { return _onCaller; }
  bool loopTurned() const { return *_loopTurned; }

 private:
  std::shared_ptr<std::atomic<int32_t>> _flag;
  int _cancelAt;
  std::thread::id _caller;
  std::atomic<int> _binaries{0};
  std::atomic<bool> _onCaller{false};
  std::shared_ptr<std::atomic<bool>> _loopTurned = std::make_shared<std::atomic<bool>>(false);
};

// The inner header of a 4.0 file is read off the calling thread, whose event
// loop keeps turning meanwhile; a cancel from it ends the read before the
// rest of the inner header is read.
TEST(ReadWork, InnerHeaderReadOffTheLoopAndCancelledFromIt) {
  constexpr int kBinaries = 300000;
  std::vector<InnerHeaderField> binaries;
  binaries.reserve(kBinaries);
  for (int i = 0; i < kBinaries; ++i) {
    QByteArray value(9, '\0');
    std::memcpy(value.data() + 1, &i, sizeof i);
    binaries.push_back({InnerHeaderFields::Binary, value});
  }
  const QByteArray file = workFile(WorkVersion::v40, Compression::gzip, std::move(binaries));

  auto flag = std::make_shared<std::atomic<int32_t>>(0);
  auto watcher = std::make_shared<CancelFromTheLoop>(flag, 1000, std::this_thread::get_id());
  const zentrel::LogLevel previous = zentrel::LogRoot::level();
  zentrel::LogRoot::setLevel(zentrel::LogLevel::ALL);
  zentrel::LogRoot::addAppender(watcher);
  const KdbxFormat format(workRunner());
  EXPECT_THROW(await(format.read(file, workPassword(), flag)), zentrel::OperationCancelledException);
  zentrel::LogRoot::removeAppender(watcher);
  zentrel::LogRoot::setLevel(previous);

  EXPECT_FALSE(watcher->onCaller());
  EXPECT_TRUE(watcher->loopTurned());
  EXPECT_GE(watcher->binaries(), 1000);
  EXPECT_LT(watcher->binaries(), kBinaries);
}

}  // namespace
