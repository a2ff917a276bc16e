// The message configuration from a hostile service on 127.0.0.1, and a state
// file on disk past what the store reads: an answer without end, one of
// 300 MiB, one nested 300,000 levels deep; a file of 17 MiB or nested too
// deep. Each ends in a typed error or the store's default, in bounded time
// and memory.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "base/bounded_json.h"
#include "fake_http_server.h"
#include "fake_tavro_service.h"
#include "log_capture.h"
#include "qt_printers.h"
#include "task_wait.h"
#include "tavro_client/tavro_client.h"
#include "tests/app/reliability/streaming_server.h"
#include "http/http_limits.h"
#include "zentrel_cloud_shared/json_answer.h"

namespace tavro {
namespace {

using zentrel::HttpLimitException;
using zentrel::streamtest::Answer;
using zentrel::streamtest::StreamingServer;
using zentrel::test::FakeTavroService;
using zentrel::test::ScopedLogCapture;
using zentrel::test::wait;
using zentrel::test::waitUntil;

constexpr qint64 kMiB = qint64(1) << 20;

class HostileConfigTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(_dir.isValid()); }

  TavroOpts opts(const QString& endpoint) {
    const QString dir = _dir.path();
    return TavroOpts([]() -> QCoro::Task<TavroPackageInfo> { co_return TavroPackageInfo{}; },
                     [dir]() -> QCoro::Task<QString> { co_return dir; }, endpoint);
  }

  QString filePath() const { return QDir(_dir.path()).filePath(QStringLiteral("TavroData.json")); }
  // The state store alone, as the client makes it.
  std::shared_ptr<TavroClient::Store> makeStore() {
    const QString dir = _dir.path();
    _storeOpts = std::make_unique<TavroOpts>(opts(QStringLiteral("http://127.0.0.1/tavro")));
    const TavroOpts* o = _storeOpts.get();
    return TavroClient::Store::create(
        QStringLiteral("TavroData"), o->storeDirectory, [](const Json& j) { return TavroData::fromJson(j); },
        [](const TavroData& d) { return d.toJson(); }, [o]() { return TavroClient::defaultData(*o); });
  }
  QStringList brokenFiles() const {
    return QDir(_dir.path()).entryList({QStringLiteral("TavroData.json.broken-*")}, QDir::Files);
  }

  QTemporaryDir _dir;
  std::unique_ptr<TavroOpts> _storeOpts;
};

struct CeilingCase {
  const char* name;
  std::function<Answer()> answer;
  friend void PrintTo(const CeilingCase& c, std::ostream* os) { *os << c.name; }
};

class ConfigCeilingTest : public HostileConfigTest, public ::testing::WithParamInterface<CeilingCase> {};

TEST_P(ConfigCeilingTest, StopsAtTheAnswerCeiling) {
  StreamingServer server(GetParam().answer());
  const TavroOpts o = opts(server.url(QStringLiteral("/tavro")).toString());
  TavroApi api(o, TavroPackageInfo{QStringLiteral("P"), QStringLiteral("1"), QStringLiteral("2")}, {});
  try {
    wait(api.fetchConfig());
    ADD_FAILURE() << "the configuration was taken";
  } catch (const HttpLimitException& e) {
    EXPECT_EQ(e.kind(), HttpLimitException::Kind::tooLarge);
    EXPECT_EQ(e.message(), QStringLiteral("The server sent more than 16 MiB."));
  }
  // Nothing was read much past the ceiling: the server got rid of little
  // more than the ceiling and what the two sockets' buffers hold (on
  // loopback, several MiB each way, as the kernel sizes them), far from the
  // whole answer.
  EXPECT_LT(server.bytesSent(), 16 * kMiB + 32 * kMiB);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ConfigCeilingTest,
    ::testing::Values(CeilingCase{"Endless",
                                  [] {
                                    return Answer::endlessOf(R"({"updatedAt":"2025-01-01T00:00:00Z","messages":[)", {});
                                  }},
                      CeilingCase{"Announced300MiB", [] { return Answer::sized(300 * kMiB); }},
                      CeilingCase{"Chunked300MiB", [] { return Answer::sized(300 * kMiB, true); }}),
    [](const ::testing::TestParamInfo<CeilingCase>& info) { return std::string(info.param.name); });

// At start, by itself: the endless answer ends the fetch; the state stays
// as it was and the client goes on.
TEST_F(HostileConfigTest, EndlessAnswerAtStartLeavesTheStateAsItWas) {
  StreamingServer server(Answer::endless());
  ScopedLogCapture logs;
  auto client = TavroClient::create(opts(server.url(QStringLiteral("/tavro")).toString()));
  std::vector<TavroData> states;
  auto sub = client->store()->listen([&states](const TavroData& d) { states.push_back(d); });
  const auto failed = [&logs] {
    return !logs.capture()
                .messagesOf(QStringLiteral("tavro.tavro_client"))
                .filter(QStringLiteral("Error while loading config. Silently ignore it."))
                .isEmpty();
  };
  ASSERT_TRUE(waitUntil(failed, 20000));
  bool named = false;
  for (const auto& r : logs.capture().recordsOf(QStringLiteral("tavro.tavro_client"))) {
    if (r.error && r.error->text.contains(QStringLiteral("The server sent more than 16 MiB."))) named = true;
  }
  EXPECT_TRUE(named);
  EXPECT_EQ(states.size(), 1u);
  EXPECT_FALSE(QFile::exists(filePath()));
  EXPECT_EQ(server.requests(), 1);
}

TEST_F(HostileConfigTest, DeepOrLongAnswersEndInTypedErrorsAndShortLogLines) {
  FakeTavroService service;
  ASSERT_TRUE(service.listen());
  const TavroOpts o = opts(service.endpointUrl());
  TavroApi api(o, TavroPackageInfo{QStringLiteral("P"), QStringLiteral("1"), QStringLiteral("2")}, {});

  // 300,000 levels in 1.8 MB.
  QByteArray deep;
  for (int i = 0; i < 300000; ++i) deep += "{\"a\":";
  deep += "1" + QByteArray(300000, '}');
  service.answerConfig(R"({"updatedAt":"2025-01-01T00:00:00Z","messages":[],"x":)" + deep + "}");
  try {
    wait(api.fetchConfig());
    ADD_FAILURE() << "the configuration was taken";
  } catch (const kdbx::FormatException& e) {
    EXPECT_TRUE(e.message().contains(QStringLiteral("nested deeper than 64 levels"))) << e.what();
  }

  // A refusal with a body of 4 MiB: logged, as a short piece of it.
  ScopedLogCapture logs;
  service.answerStatus(503, QByteArray(4 * kMiB, 'z'));
  EXPECT_FALSE(wait(api.fetchConfig()).has_value());
  const QStringList lines = logs.capture()
                                .messagesOf(QStringLiteral("tavro.tavro_client"))
                                .filter(QStringLiteral("Error while loading tavro config. 503 - "));
  ASSERT_EQ(lines.size(), 1);
  EXPECT_LE(lines[0].size(), 60 + zentrel::kMaxQuotedChars);
  EXPECT_TRUE(lines[0].endsWith(QChar(0x2026)));

  // A long configuration within the ceiling is still taken.
  QByteArray messages;
  for (int i = 0; i < 20000; ++i) {
    if (i) messages += ',';
    messages += QStringLiteral(R"({"uuid":"m%1","body":"Hello %1","key":"k","actions":[]})").arg(i).toUtf8();
  }
  service.answerConfig(R"({"updatedAt":"2025-01-01T00:00:00Z","messages":[)" + messages + "]}");
  const std::optional<TavroConfig> config = wait(api.fetchConfig());
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->messages.size(), 20000);
}

// A number past what a double holds, under a key the reader does not look at:
// the typed error of an answer that cannot be read, short words, the parser's
// own text in the log only.
TEST_F(HostileConfigTest, ANumberPastADoubleIsAnUnreadableAnswer) {
  FakeTavroService service;
  ASSERT_TRUE(service.listen());
  const TavroOpts o = opts(service.endpointUrl());
  TavroApi api(o, TavroPackageInfo{QStringLiteral("P"), QStringLiteral("1"), QStringLiteral("2")}, {});
  for (const QByteArray& number : {QByteArray("1e400"), "1" + QByteArray(9999, '0')}) {
    ScopedLogCapture logs;
    service.answerConfig(R"({"updatedAt":"2025-01-01T00:00:00Z","messages":[],"unread":{"n":)" + number + "}}");
    try {
      wait(api.fetchConfig());
      ADD_FAILURE() << "the configuration was taken";
    } catch (const zentrel::JsonAnswerException& e) {
      EXPECT_EQ(e.problem(), zentrel::JsonAnswerException::Problem::numberTooLarge);
      EXPECT_TRUE(e.message().startsWith(QStringLiteral("Response holds a number too large to read"))) << e.what();
      EXPECT_LE(e.message().size(), 100);
    }
    bool parserWordsLogged = false;
    for (const auto& r : logs.capture().recordsOf(QStringLiteral("tavro.tavro_client"))) {
      EXPECT_LE(r.message.size() + (r.error ? r.error->text.size() : 0), 400) << r.message.left(300).toStdString();
      if (r.message.contains(QStringLiteral("[json.exception.out_of_range.406]"))) parserWordsLogged = true;
    }
    EXPECT_TRUE(parserWordsLogged);
  }
}

// A state file the store does not read (or cannot: a number past a double):
// kept aside unread, the default
// state instead, as for any file that cannot be read as the state.
TEST_F(HostileConfigTest, StateFileTooLargeTooDeepOrUnreadableIsKeptAsideAndTheStoreStartsFresh) {
  const QByteArray valid =
      R"({"deviceId":"0f8fad5b-d9cb-469f-a165-70867728950e","firstLaunch":"2024-01-01T00:00:00.000Z",)"
      R"("seen":[],"lastConfigFetchedAt":"1970-01-01T00:00:00.000Z","lastConfig":null})";
  struct Case {
    const char* name;
    QByteArray content;
    const char* reason;
  };
  const Case cases[] = {
      // Valid JSON: the state and then 17 MiB of white space.
      {"TooLarge", valid + QByteArray(17 * kMiB, ' '), "larger than 16 MiB"},
      {"TooDeep", valid.left(valid.size() - 1) + R"(,"x":)" + QByteArray(100000, '[') + QByteArray(100000, ']') + "}",
       "nested deeper than 64 levels"},
      {"NumberPastADouble", valid.left(valid.size() - 1) + R"(,"x":1e400})", "not a JSON document this program can read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const QString& f : QDir(_dir.path()).entryList(QDir::Files)) QFile::remove(QDir(_dir.path()).filePath(f));
    {
      QFile f(filePath());
      ASSERT_TRUE(f.open(QIODevice::WriteOnly));
      ASSERT_EQ(f.write(c.content), c.content.size());
    }
    ScopedLogCapture logs;
    const TavroData loaded = wait(makeStore()->load());
    EXPECT_NE(loaded.deviceId.toString(QUuid::WithoutBraces), QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e"));
    EXPECT_TRUE(loaded.seen.isEmpty());
    const QStringList aside = brokenFiles();
    ASSERT_EQ(aside.size(), 1);
    EXPECT_EQ(QFileInfo(QDir(_dir.path()).filePath(aside[0])).size(), c.content.size());
    bool logged = false;
    for (const auto& r : logs.capture().recordsOf(QStringLiteral("tavro.json_file_store"))) {
      if (r.level == zentrel::LogLevel::SEVERE && r.message.contains(QString::fromUtf8(c.reason))) logged = true;
    }
    EXPECT_TRUE(logged);
  }
}

// What the store could not read back it does not write: the previous file
// stays whole and the update fails in words.
TEST_F(HostileConfigTest, StateTooLargeToReadBackIsNotWritten) {
  auto store = makeStore();
  wait(store->update([](TavroData d) {
    d.seen.push_back(TavroHistory{QStringLiteral("m1"), QStringLiteral("k"), std::nullopt, std::nullopt});
    return d;
  }));
  QFile before(filePath());
  ASSERT_TRUE(before.open(QIODevice::ReadOnly));
  const QByteArray written = before.readAll();
  before.close();
  try {
    wait(store->update([](TavroData d) {
      d.seen.push_back(
          TavroHistory{QStringLiteral("m2"), QString(17 * kMiB, QLatin1Char('k')), std::nullopt, std::nullopt});
      return d;
    }));
    ADD_FAILURE() << "the state was written";
  } catch (const JsonFileStoreException& e) {
    EXPECT_TRUE(e.message().contains(QStringLiteral("larger than 16 MiB"))) << e.what();
  }
  QFile after(filePath());
  ASSERT_TRUE(after.open(QIODevice::ReadOnly));
  EXPECT_EQ(after.readAll(), written);
}

// A configuration answered with a redirect to another server is no
// configuration: the redirect is not followed, whatever its code.
TEST_F(HostileConfigTest, ARedirectIsNotFollowed) {
  zentrel::test::FakeHttpServer elsewhere;
  ASSERT_TRUE(elsewhere.listen());
  elsewhere.setFallback([](const zentrel::test::HttpRequest&) {
    return zentrel::test::HttpResponse::json(200, FakeTavroService::configJson(QStringLiteral("2025-03-01T12:00:00.000Z")));
  });
  zentrel::test::FakeHttpServer service;
  ASSERT_TRUE(service.listen());
  for (const int status : {301, 302, 303, 307, 308}) {
    SCOPED_TRACE(status);
    service.setFallback([&](const zentrel::test::HttpRequest&) {
      return zentrel::test::HttpResponse::text(status, "").withHeader(
          "Location", (elsewhere.baseUrl().toString() + "/tavro/messages.json").toUtf8());
    });
    const TavroOpts o = opts(service.baseUrl().toString() + QStringLiteral("/tavro"));
    TavroApi api(o, TavroPackageInfo{QStringLiteral("P"), QStringLiteral("1"), QStringLiteral("2")}, {});
    EXPECT_FALSE(wait(api.fetchConfig()).has_value());
  }
  EXPECT_TRUE(elsewhere.requests().isEmpty());
}

// An interim answer before the configuration is a status other than 2xx:
// none, logged as such and not as a failed fetch; the next fetch gets the
// configuration, not the rest of the earlier answer.
TEST_F(HostileConfigTest, AnInterimAnswerGivesNoneAndTheNextFetchReadsItsOwnAnswer) {
  zentrel::test::FakeHttpServer service;
  ASSERT_TRUE(service.listen());
  const QByteArray config2025 = FakeTavroService::configJson(QStringLiteral("2025-03-01T12:00:00.000Z"));
  const QByteArray config2026 = FakeTavroService::configJson(QStringLiteral("2026-03-01T12:00:00.000Z"));
  bool interim = true;
  service.setFallback([&](const zentrel::test::HttpRequest&) {
    zentrel::test::HttpResponse r = zentrel::test::HttpResponse::json(200, interim ? config2025 : config2026);
    if (interim) r.interim = {QByteArrayLiteral("103 Early Hints\r\nLink: </a.css>; rel=preload")};
    return r;
  });
  const TavroOpts o = opts(service.baseUrl().toString() + QStringLiteral("/tavro"));
  TavroApi api(o, TavroPackageInfo{QStringLiteral("P"), QStringLiteral("1"), QStringLiteral("2")}, {});
  {
    ScopedLogCapture logs;
    EXPECT_FALSE(wait(api.fetchConfig()).has_value());
    const QStringList messages = logs.capture().messagesOf(QStringLiteral("tavro.tavro_client"));
    EXPECT_FALSE(messages.filter(QStringLiteral("Error while loading tavro config. 103 - ")).isEmpty())
        << messages.join('\n').toStdString();
    EXPECT_TRUE(messages.filter(QStringLiteral("Error while fetching configuration")).isEmpty());
  }
  interim = false;
  const std::optional<TavroConfig> next = wait(api.fetchConfig());
  ASSERT_TRUE(next.has_value());
  EXPECT_TRUE(next->toString().contains(QStringLiteral("2026-03-01"))) << next->toString().toStdString();
}

}  // namespace
}  // namespace tavro
