// The configuration client against a fake message service on 127.0.0.1,
// with a clock the tests step: when it fetches, what it sends, what it
// stores and what it logs when the service misbehaves.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTcpServer>
#include <QTemporaryDir>

#include "fake_tavro_service.h"
#include "log_capture.h"
#include "qt_printers.h"
#include "task_wait.h"
#include "tavro_client/tavro_client.h"

namespace tavro {
namespace {

using namespace std::chrono_literals;
using zentrel::test::FakeTavroService;
using zentrel::test::ScopedLogCapture;
using zentrel::test::wait;
using zentrel::test::waitUntil;

// Lets queued work run for a while (to see that nothing more happens).
void settle(int ms = 300) {
  // Measures real time, not the stepped clock, so waiting here does not age a configuration. The
  // short sleep keeps the loop from using a full core.
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(2);
  }
}

// Every test has its own directory, service and clock. Time moves only when a test advances the
// clock, which is why stored times can be compared for equality.
class TavroClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(_dir.isValid());
    ASSERT_TRUE(_service.listen());
    _clock->set(kdbx::KdbxDateTime{std::chrono::sys_days{std::chrono::year{2025} / 3 / 4}});
  }

  // An empty endpoint means the fake service; the server-down test passes its own.
  TavroOpts opts(QString endpoint = {}) {
    const QString dir = _dir.path();
    // The providers capture copies, not the fixture, so a test that changes _packageInfo has to do
    // so before calling opts().
    auto info = _packageInfo;
    TavroOpts o([info]() -> QCoro::Task<TavroPackageInfo> { co_return info; },
                [dir]() -> QCoro::Task<QString> { co_return dir; },
                endpoint.isEmpty() ? _service.endpointUrl() : endpoint);
    // Shared with the fixture, so advancing _clock also moves the time a running client sees.
    o.clock = _clock;
    return o;
  }

  // Starts a client and records every state its store delivers.
  std::shared_ptr<TavroClient> start(TavroOpts o) {
    auto client = TavroClient::create(std::move(o));
    // Lets a second start in the same test count its states from one again.
    _states.clear();
    _sub = client->store()->listen([this](const TavroData& d) { _states.push_back(d); });
    return client;
  }

  // Reads the file on disk instead of asking the store, to show what was really persisted. Gives
  // nullopt when the file cannot be opened, as before the first successful write.
  std::optional<TavroData> storedFile() const {
    QFile f(QDir(_dir.path()).filePath(QStringLiteral("TavroData.json")));
    if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
    return TavroData::fromJson(Json::parse(f.readAll().toStdString()));
  }

  kdbx::IsoDateTime now() const {
    return kdbx::IsoDateTime::fromMicroseconds(_clock->now().time_since_epoch().count(), true);
  }

  // Appends a history entry: one more store value, as a dismissal gives.
  void recordDismissal(TavroClient& client) {
    // Returns once the update is done; a fetch it triggers may still be running. Repeated calls
    // append equal entries, and both are kept.
    wait(client.store()->update([](TavroData d) {
      d.seen.push_back(TavroHistory{QStringLiteral("m1"), QStringLiteral("hello"), std::nullopt, QStringLiteral("a")});
      return d;
    }));
  }

  static TavroConfig config(const QString& updatedAt) {
    // Parses the same JSON the fake service serves for that date, so a comparison covers the whole
    // configuration.
    return TavroConfig::fromJson(Json::parse(FakeTavroService::configJson(updatedAt).toStdString()));
  }

  QTemporaryDir _dir;
  FakeTavroService _service;
  std::shared_ptr<kdbx::FakeClock> _clock = std::make_shared<kdbx::FakeClock>();
  TavroPackageInfo _packageInfo{QStringLiteral("P"), QStringLiteral("1.2.3"), QStringLiteral("45")};
  QList<TavroData> _states;
  // Last member, so it is released before the _states list its callback fills.
  zentrel::Subscription _sub;
};

TEST_F(TavroClientTest, FirstRunSendsOneRequestAndStoresTheConfiguration) {
  _service.answerConfig(FakeTavroService::configJson(QStringLiteral("2025-03-01T12:00:00.000Z")));
  auto client = start(opts());
  // The first state is the one loaded at start, the second the same state with the fetched
  // configuration.
  ASSERT_TRUE(waitUntil([&] { return _states.size() == 2; }));
  // Gives a surplus request or state time to show up before the exact counts below.
  settle();
  ASSERT_EQ(_service.requestCount(), 1);
  EXPECT_EQ(_states.size(), 2);

  const auto& request = _service.requests().front();
  EXPECT_EQ(request.method, QByteArray("POST"));
  EXPECT_EQ(request.target, QByteArray("/tavro/messages.json?package=P&platform=linux"));
  EXPECT_EQ(request.header("User-Agent"), QByteArray("tavro (linux, P@1.2.3+45)"));
  // The id is already in the first state, before any answer, and the checks at the end show it
  // survives the configuration update.
  EXPECT_EQ(request.header("X-Device"), _states[0].deviceId.toString(QUuid::WithoutBraces).toUtf8());
  EXPECT_TRUE(request.body.isEmpty());
  // -1 stands for not found. The check after the loop needs ua to be at least 0 and device to be
  // larger, so it proves that both headers exist and that User-Agent comes first.
  qsizetype ua = -1, device = -1;
  for (qsizetype i = 0; i < request.headers.size(); ++i) {
    if (request.headers[i].first.compare("User-Agent", Qt::CaseInsensitive) == 0) ua = i;
    if (request.headers[i].first.compare("X-Device", Qt::CaseInsensitive) == 0) device = i;
  }
  EXPECT_TRUE(ua >= 0 && device > ua);

  const auto stored = storedFile();
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->lastConfig, config(QStringLiteral("2025-03-01T12:00:00.000Z")));
  EXPECT_EQ(stored->lastConfigFetchedAt, now());
  EXPECT_EQ(stored->deviceId, _states[0].deviceId);
  EXPECT_EQ(*stored, _states[1]);
}

TEST_F(TavroClientTest, QueryIsFormEncoded) {
  // Has to come before opts(), which copies the package info.
  _packageInfo.packageName = QStringLiteral("app é&x=1");
  auto client = start(opts());
  ASSERT_TRUE(waitUntil([&] { return _service.requestCount() == 1; }));
  // The space becomes a plus, é its two UTF-8 bytes, and & and = are escaped so they cannot split
  // the query. The User-Agent below carries the same name as raw UTF-8.
  EXPECT_EQ(_service.requests().front().target,
            QByteArray("/tavro/messages.json?package=app+%C3%A9%26x%3D1&platform=linux"));
  EXPECT_EQ(_service.requests().front().header("User-Agent"), QString("tavro (linux, app é&x=1@1.2.3+45)").toUtf8());
}

TEST_F(TavroClientTest, RestartMinutesLaterFetchesOnce) {
  {
    auto client = start(opts());
    ASSERT_TRUE(waitUntil([&] { return _states.size() == 2; }));
    // The first client is finished before another one opens the same directory.
    wait(client->dispose());
  }
  // Five minutes is far below the hour that applies to later events, yet a newly started client
  // fetches on its first event. That makes two requests, one per run.
  _clock->advance(5min);
  _service.answerConfig(FakeTavroService::configJson(QStringLiteral("2025-03-04T00:01:00.000Z")));
  auto client = start(opts());
  ASSERT_TRUE(waitUntil([&] { return _states.size() == 2; }));
  settle();
  EXPECT_EQ(_service.requestCount(), 2);
  EXPECT_EQ(storedFile()->lastConfig, config(QStringLiteral("2025-03-04T00:01:00.000Z")));
  // The same device, as stored by the first run.
  EXPECT_EQ(_service.requests()[1].header("X-Device"), _service.requests()[0].header("X-Device"));
}

TEST_F(TavroClientTest, LaterEventsFetchOnlyWhenTheConfigurationIsOlderThanAnHour) {
  auto client = start(opts());
  ASSERT_TRUE(waitUntil([&] { return _states.size() == 2; }));
  // The configuration is now half an hour old, so the event fetches nothing. The next step makes
  // it two and a half hours old, and the same kind of event does fetch.
  _clock->advance(30min);
  recordDismissal(*client);
  settle();
  EXPECT_EQ(_service.requestCount(), 1);

  _clock->advance(2h);
  recordDismissal(*client);
  ASSERT_TRUE(waitUntil([&] { return _service.requestCount() == 2; }));
  // The request arrives before its answer is stored, so the file is polled separately. Storing the
  // answer is itself a store event, but the configuration is then new and no further request
  // follows.
  ASSERT_TRUE(waitUntil([&] { return storedFile()->lastConfigFetchedAt == now(); }));
  settle();
  EXPECT_EQ(_service.requestCount(), 2);
  // The history survived the configuration update.
  EXPECT_EQ(storedFile()->seen.size(), 2);
}

TEST_F(TavroClientTest, TwoStaleEventsCauseOneRequest) {
  auto client = start(opts());
  ASSERT_TRUE(waitUntil([&] { return _states.size() == 2; }));
  _clock->advance(2h);
  // Keeps the first request open while the second event arrives. The expected total of two
  // includes the request made at start.
  _service.setDelayMs(300);
  recordDismissal(*client);
  recordDismissal(*client);
  ASSERT_TRUE(waitUntil([&] { return _service.requestCount() == 2; }));
  // Twice the answer delay, so a follow-up request sent after the answer would still be counted.
  settle(600);
  EXPECT_EQ(_service.requestCount(), 2);
}

TEST_F(TavroClientTest, ConcurrentReloadsShareOneRequest) {
  TavroOpts o = opts();
  o.firstCheckInterval = 24h;
  o.initialConfig = config(QStringLiteral("2020-01-01T00:00:00.000Z"));
  // A fresh state with a configuration: the first event fetches nothing.
  auto seed = start(o);
  ASSERT_TRUE(waitUntil([&] { return _states.size() == 1; }));
  // Puts the current clock time into the state, so that this update does not start a fetch of its
  // own.
  wait(seed->store()->update([this](TavroData d) { return d.copyWith(std::nullopt, std::nullopt, now()); }));
  settle();
  // Taken as a baseline, so the test depends on the increase and not on what happened during the
  // start.
  const int before = _service.requestCount();
  _service.setDelayMs(200);
  // QCoro tasks begin running at the call, so both reloads are under way before the first is
  // awaited. The delay keeps the request open for the second one to join.
  auto a = seed->reloadConfigFromServer();
  auto b = seed->reloadConfigFromServer();
  wait(std::move(a));
  wait(std::move(b));
  EXPECT_EQ(_service.requestCount(), before + 1);
}

struct AnswerCase {
  // More than a label: "invalid_utf8" and "not_json" select special answers by this name, and
  // their status and body are then not used.
  const char* name;
  int status;
  const char* body;
  // Whether the answer must end up in the store and on disk.
  bool stored;
  // Whether the answer fails while being fetched or decoded, as opposed to being turned down for
  // its status.
  bool fetchWarning;
  // Found by GoogleTest through argument lookup; failures then show the row's name instead of raw
  // bytes.
  friend void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }
};

class TavroClientAnswerTest : public TavroClientTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(TavroClientAnswerTest, AnswerIsStoredOrIgnored) {
  const AnswerCase& c = GetParam();
  if (QByteArray(c.name) == "invalid_utf8") {
    _service.answerInvalidUtf8();
  } else if (QByteArray(c.name) == "not_json") {
    _service.answerNonJson();
  } else {
    _service.answerStatus(c.status, QByteArray(c.body));
  }
  ScopedLogCapture logs;
  auto client = start(opts());
  ASSERT_TRUE(waitUntil([&] { return _service.requestCount() == 1; }));
  if (c.stored) {
    ASSERT_TRUE(waitUntil([&] { return _states.size() == 2; }));
  }
  // Rows that store nothing give no state to wait for; awaiting a reload makes sure the log is
  // complete.
  wait(client->reloadConfigFromServer());  // joins or follows the first reload; never fails
  settle(100);
  const QStringList messages = logs.capture().messagesOf(QStringLiteral("tavro.tavro_client"));
  const bool warned = !messages.filter(QStringLiteral("Error while fetching configuration from ")).isEmpty();
  EXPECT_EQ(warned, c.fetchWarning) << messages.join('\n').toStdString();
  if (c.stored) {
    ASSERT_TRUE(storedFile().has_value());
    EXPECT_EQ(storedFile()->lastConfig, config(QStringLiteral("2025-01-01T00:00:00.000Z")));
  } else {
    // A rejected answer writes nothing: no file appears, and the single state still holds the
    // default configuration.
    EXPECT_FALSE(storedFile().has_value());
    ASSERT_EQ(_states.size(), 1);
    EXPECT_EQ(_states[0].lastConfig, TavroOpts::defaultInitialConfig());
    // The two warnings go together. A status outside the accepted range gives neither, but a
    // message with the code, such as "Error while loading tavro config. 404 - ".
    EXPECT_EQ(!messages.filter(QStringLiteral("Error while loading config. Silently ignore it.")).isEmpty(),
              c.fetchWarning);
    if (!c.fetchWarning) {
      EXPECT_FALSE(messages.filter(QStringLiteral("Error while loading tavro config. %1 - ").arg(c.status)).isEmpty())
          << messages.join('\n').toStdString();
    }
  }
}

// Must stay equal to what configJson() produces for this date, because the stored result is
// compared with that.
const char* const kConfig2025 =
    R"({"updatedAt":"2025-01-01T00:00:00.000Z","messages":[{"uuid":"m1","body":"Hello","key":"hello","actions":[]}]})";

// 200 and 299 are accepted, while 199 and 300 are turned down despite a valid body. 204 passes the
// status check but its empty body cannot be decoded. The last two rows are valid JSON that is not
// a configuration.
INSTANTIATE_TEST_SUITE_P(
    Table, TavroClientAnswerTest,
    ::testing::Values(AnswerCase{"status_200", 200, kConfig2025, true, false},
                      AnswerCase{"status_299", 299, kConfig2025, true, false},
                      AnswerCase{"status_204_empty", 204, "", false, true},
                      AnswerCase{"status_199", 199, kConfig2025, false, false},
                      AnswerCase{"status_300", 300, kConfig2025, false, false},
                      AnswerCase{"status_404", 404, "not here", false, false},
                      AnswerCase{"status_500", 500, "", false, false},
                      AnswerCase{"invalid_utf8", 200, "", false, true},
                      AnswerCase{"not_json", 200, "", false, true},
                      AnswerCase{"json_array", 200, "[]", false, true},
                      AnswerCase{"not_a_config", 200, R"({"updatedAt":"2025-01-01T00:00:00Z"})", false, true}));

TEST_F(TavroClientTest, ServerDownCompletesWithStateUnchangedAndTwoWarnings) {
  quint16 port = 0;
  {
    // Port 0 lets the system pick a free port. The probe closes at the end of the block, so
    // nothing listens there when the client connects.
    QTcpServer probe;
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
    port = probe.serverPort();
  }
  ScopedLogCapture logs;
  auto client = start(opts(QStringLiteral("http://127.0.0.1:%1/tavro").arg(port)));
  const auto warnings = [&logs]() {
    QStringList out;
    for (const auto& r : logs.capture().recordsOf(QStringLiteral("tavro.tavro_client"))) {
      if (r.level == zentrel::LogLevel::WARNING) out << r.message;
    }
    return out;
  };
  ASSERT_TRUE(waitUntil([&] { return warnings().size() >= 2; }));
  settle();
  const QStringList first = warnings();
  // Exactly two warnings after settling also means that a failed fetch is not retried by itself.
  ASSERT_EQ(first.size(), 2) << first.join('\n').toStdString();
  EXPECT_TRUE(first[0].startsWith(QStringLiteral("Error while fetching configuration from http://127.0.0.1:")));
  EXPECT_EQ(first[1], QStringLiteral("Error while loading config. Silently ignore it."));
  // An explicit reload completes normally too.
  wait(client->reloadConfigFromServer());
  // Two more from the explicit reload, which reports the same pair and does not throw.
  EXPECT_EQ(warnings().size(), 4);
  EXPECT_FALSE(storedFile().has_value());
  EXPECT_EQ(_states.size(), 1);
}

TEST_F(TavroClientTest, PackageInfoFailureIsIgnoredAndAskedAgainNextTime) {
  int asked = 0;
  TavroOpts o = opts();
  o.packageInfoProvider = [&asked]() -> QCoro::Task<TavroPackageInfo> {
    ++asked;
    throw std::runtime_error("no package info");
    co_return TavroPackageInfo{};
  };
  ScopedLogCapture logs;
  auto client = start(std::move(o));
  wait(client->reloadConfigFromServer());
  // Once for the fetch at start and once for the explicit reload, so a failure is not remembered.
  // No request is sent, because the query and the User-Agent need the package info.
  ASSERT_TRUE(waitUntil([&] { return asked == 2; }));
  EXPECT_EQ(_service.requestCount(), 0);
  EXPECT_FALSE(logs.capture().messagesOf(QStringLiteral("tavro.tavro_client"))
                   .filter(QStringLiteral("Error while loading config. Silently ignore it."))
                   .isEmpty());
}

TEST_F(TavroClientTest, NewerInitialConfigurationReplacesTheStoredOne) {
  {
    auto first = start(opts());
    ASSERT_TRUE(waitUntil([&] { return _states.size() == 2; }));
    wait(first->dispose());
  }
  // The first run stored the service's default answer, which is older than the initial
  // configuration given below.
  ASSERT_EQ(storedFile()->lastConfig, config(QStringLiteral("2024-01-01T00:00:00.000Z")));
  _clock->advance(10min);
  TavroOpts o = opts();
  // The stored configuration is ten minutes old, within this hour, so the second client does not
  // fetch and the replacement is seen alone.
  o.firstCheckInterval = 1h;
  o.initialConfig = config(QStringLiteral("2025-02-02T00:00:00.000Z"));
  auto client = start(std::move(o));
  ASSERT_TRUE(waitUntil([&] { return _states.size() == 2; }));
  settle();
  // The one request belongs to the first run.
  EXPECT_EQ(_service.requestCount(), 1);
  EXPECT_EQ(storedFile()->lastConfig, config(QStringLiteral("2025-02-02T00:00:00.000Z")));
  // The replacement is stamped like a fetched configuration, so its age counts from now.
  EXPECT_EQ(storedFile()->lastConfigFetchedAt, now());
}

TEST_F(TavroClientTest, FetchingDisabledStoresTheInitialConfigurationOnce) {
  TavroOpts o = opts();
  o.disableConfigFetch = true;
  o.initialConfig = config(QStringLiteral("2025-02-02T00:00:00.000Z"));
  auto client = start(std::move(o));
  ASSERT_TRUE(waitUntil([&] { return _states.size() == 2; }));
  // Taken before the clock moves, to show later that the stamp was not renewed.
  const kdbx::IsoDateTime storedAt = now();
  EXPECT_EQ(_states[1].lastConfigFetchedAt, storedAt);
  _clock->advance(10min);
  recordDismissal(*client);
  settle();
  // The third state is the dismissal itself. A fourth would mean the initial configuration had
  // been stored again.
  EXPECT_EQ(_states.size(), 3);
  EXPECT_EQ(_service.requestCount(), 0);
  const auto stored = storedFile();
  EXPECT_EQ(stored->lastConfig, config(QStringLiteral("2025-02-02T00:00:00.000Z")));
  EXPECT_EQ(stored->lastConfigFetchedAt, storedAt);
}

TEST_F(TavroClientTest, DisposeEndsTheStoreSubscription) {
  auto client = start(opts());
  ASSERT_TRUE(waitUntil([&] { return _states.size() == 2; }));
  wait(client->dispose());
  // Three hours would make the next event fetch if the client still listened. The store accepts
  // the update after dispose, but the request count stays at the one from the start.
  _clock->advance(3h);
  recordDismissal(*client);
  settle();
  EXPECT_EQ(_service.requestCount(), 1);
}

}  // namespace
}  // namespace tavro
