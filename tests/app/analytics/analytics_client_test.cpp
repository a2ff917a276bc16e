/*
 * Drives an analytics client through its public calls and checks what reaches the sender, down to
 * the bytes of a hit's body. Most tests share a harness that swaps the outside world for a
 * recording sender, a temporary directory, a fixed platform and a clock that moves only by hand. A
 * test may change the settings or write the state file first, then creates the client, waits until
 * it is ready, makes calls and reads the recorded hits. Before set-up ends, calls are held back
 * and replayed, so a gate on the data directory lets a test look at both phases. Other tests cover
 * the plain functions for descriptions, user agents, locales and bodies, and the token bucket.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFuture>
#include <QNetworkAccessManager>
#include <QPromise>
#include <QTemporaryDir>
#include <QUuid>
#include <nlohmann/json.hpp>
#include <qcoro/qcorofuture.h>

#include "analytics_test_support.h"
#include "app/bloc/analytics.h"
#include "app/env/env.h"
#include "base/async.h"

using namespace zentrel;
using namespace zentrel::testing_support;

namespace {


// A file that cannot be opened yields a marker text instead of empty bytes, so a missing file is
// never taken for an empty one in a comparison.
QByteArray readFile(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
}

// A failed ASSERT here leaves only this helper, and the calling test goes on. The file is closed,
// and so flushed, when `f` goes out of scope, which puts the bytes on disk before a client created
// afterwards reads them.
void writeFile(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(bytes);
}

// An Analytics over a fake sender, a temporary data directory, a fixed
// platform and a clock the test moves. The data directory is handed out only
// when the test opens the gate, so calls can be made before set-up ends.
class AnalyticsHarness {
 public:
  // Only prepares the settings; the client comes with create(), so a test can still write the
  // state file or change `settings_` in between. The sender is shared with the settings, which
  // lets the test read the hits the client made.
  explicit AnalyticsHarness(std::shared_ptr<FakeSender> fake = std::make_shared<FakeSender>(),
                            bool gated = false, QString endpoint = q("http://127.0.0.1:9/collect"))
      : platform(fixedPlatform()), sender(std::move(fake)) {
    EXPECT_TRUE(dir.isValid());
    AnalyticsSettings settings;
    settings.endpoint = std::move(endpoint);
    settings.propertyId = q("UA-12345678-1");
    settings.sender = sender;
    // Captures `this`, so the harness must stay at its address and outlive the client.
    settings.clock = [this]() { return nowMs; };
    const QString path = dir.path();
    if (gated) {
      // The promise has to be started before it can deliver; openGate() completes it later.
      gate.start();
      QFuture<QString> future = gate.future();
      // A lambda coroutine reads its captures from the closure, not from its own frame. As `path`
      // is read after the wait, the closure kept in the settings must live until the gate opens.
      settings.appDataDirectory = [future, path]() -> QCoro::Task<QString> {
        co_await future;
        co_return path;
      };
    } else {
      settings.appDataDirectory = [path]() -> QCoro::Task<QString> { co_return path; };
    }
    settings_ = std::move(settings);
  }

  // Must run before ready(), which dereferences `analytics`. The settings are read at this point,
  // so later changes to `settings_` do not count for this client.
  Analytics& create() {
    analytics = std::make_unique<Analytics>(std::make_shared<Production>(), settings_);
    return *analytics;
  }

  // Only for a gated harness, as the promise is started nowhere else. The result goes in before
  // finish(), because a finished promise takes no more results; the waiting coroutine ignores it
  // and returns its own copy of the path.
  void openGate() {
    gate.addResult(dir.path());
    gate.finish();
  }

  bool ready() { return waitUntil([this] { return analytics->isReady(); }); }

  // Lies in the harness's own directory. A test that points `appDataDirectory` elsewhere must
  // build the path itself.
  QString stateFile() const { return QDir(dir.path()).filePath(q(".Zentrel")); }

  // Parses the hits anew on each call and returns a snapshot; hits sent afterwards are not in it.
  std::vector<BodyPairs> bodies() const {
    std::vector<BodyPairs> out;
    for (const auto& hit : sender->hits) out.push_back(parseBody(hit.body));
    return out;
  }

  // Members are destroyed in reverse order, so the order matters: `analytics`, declared last, goes
  // first, while the clock, the sender, the directory and this platform override are still there.
  ZentrelPlatform::Override platform;
  QTemporaryDir dir;
  std::shared_ptr<FakeSender> sender;
  // Stands still unless a test moves it, so the rate limit refills only when a test wants it to.
  qint64 nowMs = 1'700'000'000'000;
  QPromise<QString> gate;
  AnalyticsSettings settings_;
  std::unique_ptr<Analytics> analytics;
};

}  // namespace

// Pins the whole body of one event, byte for byte, because the order of the keys is part of what
// is checked.
TEST(AnalyticsClient, EventHitHasTheProtocolKeyOrder) {
  AnalyticsHarness h;
  Analytics& a = h.create();
  ASSERT_TRUE(h.ready());
  // Both sizes are sent with the last argument of each pair first: 540, 960 gives vp=960x540, and
  // 1080, 1920 divided by the ratio 2 gives sr=960x540.
  a.updateSizes(2, 1080, 1920, 540, 960);
  QCoro::waitFor(a.events().trackInit(q("power"), 3));
  ASSERT_EQ(h.sender->hits.size(), 1u);
  const auto body = h.bodies()[0];
  EXPECT_EQ(keysOf(body).join(q(",")), q("ec,ea,el,ev,cd2,cd3,an,av,ul,ua,cd1,aid,vp,sr,v,tid,cid,t"));
  // The id is generated for the fresh directory, so the expected text has to take it from the
  // client.
  const QString cid = a.client()->clientId();
  // Spaces become %20 and the plus in the version %2B, while parentheses stay as they are; the
  // package identifier is encoded with the same set of excluded characters.
  const QByteArray expected =
      "ec=track&ea=init&el=&ev=3&cd2=power&cd3=unknown%20Debian%2012%20linux&an=Zentrel&av=1.8.3%2B1748"
      "&ul=en-us&ua=Mozilla%2F5.0%20(Linux%3B%20Linux%3B%20Linux%3B%20en-us)&cd1=linux&aid=" +
      QUrl::toPercentEncoding(QString::fromLatin1(Env::kWindowsPackageIdentifier), "!~*'()") +
      "&vp=960x540&sr=960x540&v=1&tid=UA-12345678-1&cid=" + cid.toUtf8() + "&t=event";
  EXPECT_EQ(h.sender->hits[0].body, expected);
  EXPECT_EQ(h.sender->hits[0].userAgent, QByteArray("Mozilla/5.0 (Linux; Linux; Linux; en-us)"));
  EXPECT_EQ(h.sender->hits[0].endpoint, QUrl(q("http://127.0.0.1:9/collect")));
}

// Makes seven calls and checks them by position, b[0] to b[6]. Seven is below the burst of 20, so
// no hit is lost to the rate limit although the clock stands still.
TEST(AnalyticsClient, HitTypesAndTheirParameters) {
  AnalyticsHarness h;
  Analytics& a = h.create();
  ASSERT_TRUE(h.ready());
  a.trackGenericEvent(q("review"), q("reviewRequest"));
  a.trackGenericEvent(q("tavro"), q("shown"), q("a b&c"));
  a.events().trackCloseFile();
  a.trackTiming(q("startup"), 812, q("startup"), q("startup run"));
  a.trackScreen(q("/main"));
  Analytics::trackError(q("No kdbxfiles are open. Specify a file.\n"
                          "#0 zentrel::KdbxBloc::createEntry (file:///home/u/zentrel/src/app/bloc/kdbx_bloc.cpp:412)"),
                        true);
  Analytics::trackError(q("DocumentPicker: cancelled"), false);
  const auto b = h.bodies();
  ASSERT_EQ(b.size(), 7u);

  EXPECT_EQ(keysOf(b[0]).mid(0, 3).join(q(",")), q("ec,ea,an"));  // no label: no "el"
  EXPECT_FALSE(hasKey(b[0], q("ev")));
  EXPECT_TRUE(h.sender->hits[1].body.startsWith("ec=tavro&ea=shown&el=a%20b%26c&an="));
  EXPECT_TRUE(h.sender->hits[2].body.startsWith("ec=track&ea=closeFile&el=&an="));  // empty label still sent
  EXPECT_EQ(keysOf(b[3]).mid(0, 4).join(q(",")), q("utv,utt,utl,utc"));
  EXPECT_EQ(valueOf(b[3], q("utt")), q("812"));
  EXPECT_EQ(valueOf(b[3], q("utl")), q("startup run"));
  EXPECT_EQ(valueOf(b[3], q("t")), q("timing"));
  EXPECT_EQ(valueOf(b[4], q("cd")), q("/main"));
  EXPECT_EQ(valueOf(b[4], q("t")), q("screenview"));
  EXPECT_EQ(keysOf(b[5]).mid(0, 2).join(q(",")), q("exd,exf"));
  // The line break turns into "; " and the text is cut where "file:" starts, so the source path
  // with the home directory is not sent.
  EXPECT_EQ(valueOf(b[5], q("exd")), q("No kdbxfiles are open. Specify a file.; #0 zentrel::KdbxBloc::createEntry ("));
  EXPECT_EQ(valueOf(b[5], q("exf")), q("1"));
  EXPECT_EQ(valueOf(b[5], q("t")), q("exception"));
  // An error that is not fatal leaves the key out instead of sending 0.
  EXPECT_FALSE(hasKey(b[6], q("exf")));
  // Whatever the type of hit, the same four keys close the body in the same order.
  for (const auto& body : b) EXPECT_EQ(keysOf(body).mid(keysOf(body).size() - 4).join(q(",")), q("v,tid,cid,t"));
}

TEST(AnalyticsClient, ExceptionDescription) {
  // A CRLF counts as one line break and gives one separator, not two.
  EXPECT_EQ(analyticsExceptionDescription(q("first\nsecond\r\nthird")), q("first; second; third"));
  // The cut at "file:" drops the rest of the text, later lines included: "more" is gone as well.
  EXPECT_EQ(analyticsExceptionDescription(q("Error\n  at file:/x\nmore")), q("Error;   at "));
  const QString longText(1500, QLatin1Char('x'));
  EXPECT_EQ(analyticsExceptionDescription(longText).size(), 1000);
  // A surrogate pair at the cut is not split.
  const QString emojiAtCut = QString(999, QLatin1Char('x')) + QString::fromUtf8("\xf0\x9f\x98\x80") + q("tail");
  // The 999 letters leave room for one more UTF-16 unit, but the emoji needs two. Both halves are
  // dropped, so the result has 999 units, not 1000.
  EXPECT_EQ(analyticsExceptionDescription(emojiAtCut), QString(999, QLatin1Char('x')));
}

// Calls made on the client and typed events wait in separate queues. The client's calls are
// replayed first, then the events, so the order holds within each queue but not across the two.
TEST(AnalyticsClient, CallsBeforeSetUpAreSentAfterItInOrderThenTypedEvents) {
  AnalyticsHarness h(std::make_shared<FakeSender>(), /*gated=*/true);
  Analytics& a = h.create();
  a.trackScreen(q("/selectFile"));
  a.events().trackLaunch(SystemBrightness::light);
  a.trackTiming(q("startup"), 100, q("startup"), q("startup firstRun"));
  a.updateSizes(1, 600, 800, 600, 800);
  a.updateSizes(1.5, 900, 1200, 600, 800);  // only the latest sizes are kept
  a.events().trackCloseFile();
  a.trackGenericEvent(q("review"), q("reviewLaunch"));
  Analytics::trackError(q("too early"), true);  // dropped: no client yet
  // Gives set-up the chance to run as far as it can, which shows that it really stops at the gate.
  QCoreApplication::processEvents();
  EXPECT_FALSE(a.isReady());
  EXPECT_TRUE(h.sender->hits.empty());
  // The screen, the timing, the generic event and a single entry for both size updates make 4. The
  // launch and closeFile events are queued by events() and not counted here.
  EXPECT_EQ(a.deferredActionCount(), 4u);

  h.openGate();
  ASSERT_TRUE(h.ready());
  const auto b = h.bodies();
  // Five hits from the six waiting entries: the size update sends nothing itself and only changes
  // the hits replayed after it.
  ASSERT_EQ(b.size(), 5u);
  EXPECT_EQ(valueOf(b[0], q("t")), q("screenview"));
  EXPECT_EQ(valueOf(b[0], q("cd")), q("/selectFile"));
  EXPECT_FALSE(hasKey(b[0], q("vp")));  // the sizes came after it
  EXPECT_EQ(valueOf(b[1], q("t")), q("timing"));
  EXPECT_FALSE(hasKey(b[1], q("vp")));
  EXPECT_EQ(valueOf(b[2], q("ea")), q("reviewLaunch"));
  EXPECT_EQ(valueOf(b[2], q("vp")), q("800x600"));
  EXPECT_EQ(valueOf(b[2], q("sr")), q("800x600"));
  // Launch was called second but arrives fourth, as the typed events follow the client's own
  // calls.
  EXPECT_EQ(valueOf(b[3], q("ea")), q("launch"));
  EXPECT_EQ(valueOf(b[3], q("cd4")), q("light"));
  EXPECT_EQ(valueOf(b[4], q("ea")), q("closeFile"));
  // Every hit carries the standing parameters of the finished client.
  for (const auto& body : b) {
    EXPECT_EQ(valueOf(body, q("an")), q("Zentrel"));
    EXPECT_EQ(valueOf(body, q("cd1")), q("linux"));
    EXPECT_EQ(valueOf(body, q("cid")), a.client()->clientId());
  }
  EXPECT_EQ(a.deferredActionCount(), 0u);

  // A second tracker sees only what comes later.
  std::vector<QString> second;
  // The queued events were handed out when set-up ended, so nothing is replayed to this tracker.
  // It joins the first one instead of replacing it: the next event reaches both, and the sender
  // gets its sixth hit.
  a.events().registerTracker([&](const QString& name, const AnalyticsParams&) { second.push_back(name); });
  a.events().trackDrawerOpen();
  EXPECT_EQ(second, std::vector<QString>{q("drawerOpen")});
  EXPECT_EQ(h.sender->hits.size(), 6u);
}

// Once the queue is full, new calls are dropped and counted and the earliest ones stay. With 10
// calls more than fit, the dropped count is 10.
TEST(AnalyticsClient, DeferredCallsAreBounded) {
  AnalyticsHarness h(std::make_shared<FakeSender>(), /*gated=*/true);
  Analytics& a = h.create();
  const std::size_t extra = 10;
  for (std::size_t i = 0; i < Analytics::kMaxDeferredActions + extra; ++i) {
    a.trackScreen(q("/screen%1").arg(i));
  }
  EXPECT_EQ(a.deferredActionCount(), Analytics::kMaxDeferredActions);
  EXPECT_EQ(a.droppedActionCount(), extra);
  h.openGate();
  ASSERT_TRUE(h.ready());
  // The rate limit lets the first 20 through; they are the first calls.
  const auto b = h.bodies();
  // The replay goes through the same token bucket as live calls, and with the clock at rest no
  // token comes back, so the hits end at the burst size.
  ASSERT_EQ(b.size(), static_cast<std::size_t>(AnalyticsTokenBucket::kMaxTokens));
  for (std::size_t i = 0; i < b.size(); ++i) EXPECT_EQ(valueOf(b[i], q("cd")), q("/screen%1").arg(i));
}

TEST(AnalyticsClient, RateLimitAllowsBurstsOfTwenty) {
  AnalyticsHarness h;
  Analytics& a = h.create();
  ASSERT_TRUE(h.ready());
  for (int i = 0; i < 25; ++i) {
    h.nowMs += 10;  // 25 hits within a quarter of a second
    a.trackScreen(q("/s%1").arg(i));
  }
  // The 25 calls span 250 ms, less than the second a refill needs, so only the 20 tokens from the
  // start are spent.
  EXPECT_EQ(h.sender->hits.size(), 20u);
  // Hits over the limit are lost, not sent later: the last one recorded is the twentieth.
  EXPECT_EQ(valueOf(h.bodies().back(), q("cd")), q("/s19"));

  h.nowMs += 2500;  // two whole seconds and more since the refill time
  for (int i = 0; i < 5; ++i) a.trackScreen(q("/later%1").arg(i));
  // 250 + 2500 = 2750 ms have passed since the refill time, which brings back two tokens; the
  // other three calls are dropped.
  EXPECT_EQ(h.sender->hits.size(), 22u);
}

// The time is passed in with each call, so the refill arithmetic can be checked without a clock.
TEST(AnalyticsClient, TokenBucketRefill) {
  AnalyticsTokenBucket bucket(10'000);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(bucket.tryTake(10'000));
  EXPECT_FALSE(bucket.tryTake(10'500));
  EXPECT_FALSE(bucket.tryTake(11'000));  // exactly one second: not more than 1000 ms
  EXPECT_EQ(bucket.refillTimeMs(), 10'000);
  EXPECT_TRUE(bucket.tryTake(12'999));  // two whole seconds: two tokens
  // The refill time moves by the whole seconds credited, not to the present: 12,999 - 10,000 =
  // 2999 ms gives two tokens, and the remaining 999 ms count towards the next one.
  EXPECT_EQ(bucket.refillTimeMs(), 12'000);
  EXPECT_TRUE(bucket.tryTake(12'999));
  EXPECT_FALSE(bucket.tryTake(12'999));
  EXPECT_TRUE(bucket.tryTake(1'000'000));  // a long pause fills up to 20, never more
  // The 988 seconds since the refill time would give far more than 20 tokens; the bucket is capped
  // at 20 and the call just made took one.
  EXPECT_EQ(bucket.tokens(), 19);
}

// A disabled client still finishes set-up and becomes ready; the flag only stops its hits, fatal
// errors included. The file must be written before create(), since it is read during set-up.
TEST(AnalyticsClient, StateFileDisabledSendsNothing) {
  AnalyticsHarness h;
  writeFile(h.stateFile(), "{\"enabled\": false}");
  Analytics& a = h.create();
  ASSERT_TRUE(h.ready());
  EXPECT_FALSE(a.client()->enabled());
  a.trackScreen(q("/main"));
  a.events().trackCloseFile();
  a.trackTiming(q("x"), 1, q("c"), q("l"));
  Analytics::trackError(q("boom"), true);
  EXPECT_TRUE(h.sender->hits.empty());
  // The flag is kept as it was.
  const auto json = nlohmann::json::parse(readFile(h.stateFile()).toStdString());
  EXPECT_EQ(json.at("enabled"), false);
}

// An empty file counts as one without state: the client makes a random id and writes it back at
// once, before any hit is sent.
TEST(AnalyticsClient, EmptyStateFileGetsAClientId) {
  AnalyticsHarness h;
  writeFile(h.stateFile(), "");
  Analytics& a = h.create();
  ASSERT_TRUE(h.ready());
  const QString cid = a.client()->clientId();
  // An id that does not parse gives a null QUuid, so this check also proves the format.
  const QUuid uuid(cid);
  EXPECT_FALSE(uuid.isNull());
  EXPECT_EQ(uuid.version(), QUuid::Random);
  // Fixes the layout on disk: two spaces of indent, a newline at the end, and no "enabled" member
  // unless there was one.
  EXPECT_EQ(readFile(h.stateFile()), QByteArray("{\n  \"clientId\": \"") + cid.toUtf8() + "\"\n}\n");
  a.trackScreen(q("/main"));
  ASSERT_EQ(h.sender->hits.size(), 1u);
  EXPECT_EQ(valueOf(h.bodies()[0], q("cid")), cid);
}

// Each block is one run of the application: its client is gone at the closing brace, and only the
// files remain. `shared` is declared outside so that its directory outlasts the first two runs.
TEST(AnalyticsClient, StateFileIsCreatedAndKeptAcrossRuns) {
  QString firstId;
  QTemporaryDir shared;
  {
    AnalyticsHarness h;
    h.settings_.appDataDirectory = [p = shared.path()]() -> QCoro::Task<QString> { co_return p; };
    Analytics& a = h.create();
    ASSERT_TRUE(h.ready());
    firstId = a.client()->clientId();
  }
  {
    AnalyticsHarness h;
    const QString path = QDir(shared.path()).filePath(q(".Zentrel"));
    // Other members of the object survive a rewrite, in their order.
    writeFile(path, "{\"other\": [1, 2], \"clientId\": \"" + firstId.toUtf8() + "\"}");
    h.settings_.appDataDirectory = [p = shared.path()]() -> QCoro::Task<QString> { co_return p; };
    Analytics& a = h.create();
    ASSERT_TRUE(h.ready());
    // An id found in the file is taken over, so hits of later runs carry the same cid.
    EXPECT_EQ(a.client()->clientId(), firstId);
  }
  {
    AnalyticsHarness h;
    // Text that is not JSON does not stop set-up: the client gets a new id and is enabled.
    writeFile(h.stateFile(), "not json at all");
    Analytics& a = h.create();
    ASSERT_TRUE(h.ready());
    EXPECT_FALSE(QUuid(a.client()->clientId()).isNull());
    EXPECT_TRUE(a.client()->enabled());
  }
  {
    AnalyticsHarness h;
    Analytics& a = h.create();  // no file at all
    ASSERT_TRUE(h.ready());
    EXPECT_TRUE(QFile::exists(h.stateFile()));
    EXPECT_TRUE(readFile(h.stateFile()).contains(a.client()->clientId().toUtf8()));
  }
}

// Runs the same calls against a sender whose task fails later and one that throws during the call.
// Neither error may reach the caller or the handler for unhandled errors.
TEST(AnalyticsClient, FailingSenderRaisesNothingAndLaterHitsAreAttempted) {
  for (const auto mode : {FakeSender::Mode::failAsync, FakeSender::Mode::throwSync}) {
    int unhandled = 0;
    setUnhandledErrorHandler([&](std::exception_ptr) { ++unhandled; });
    {
      // The inner scope destroys the client before the handler is taken away, so an error raised
      // while it goes is still counted.
      AnalyticsHarness h(std::make_shared<FakeSender>(mode));
      Analytics& a = h.create();
      ASSERT_TRUE(h.ready());
      EXPECT_NO_THROW(a.trackScreen(q("/a")));
      EXPECT_NO_THROW(a.events().trackCloseFile());
      EXPECT_NO_THROW(Analytics::trackError(q("boom"), true));
      EXPECT_NO_THROW(a.trackTiming(q("t"), 1, q("c"), q("l")));
      QCoreApplication::processEvents();
      // The fake records a hit even when it then fails, so four hits show that one failure does
      // not keep the next call from trying.
      EXPECT_EQ(h.sender->hits.size(), 4u);
    }
    // The handler refers to the local `unhandled`, so it must be removed before that variable goes
    // out of scope.
    setUnhandledErrorHandler(nullptr);
    EXPECT_EQ(unhandled, 0);
  }
}

// New sizes apply to the hits sent after them. Each value is rounded to a whole number, after the
// division by the ratio for "sr".
TEST(AnalyticsClient, UpdateSizes) {
  AnalyticsHarness h;
  Analytics& a = h.create();
  ASSERT_TRUE(h.ready());
  a.updateSizes(2, 1080, 1920, 540, 960);
  a.trackScreen(q("/a"));
  a.updateSizes(1.5, 1001, 1001, 100.5, 99.4);
  a.trackScreen(q("/b"));
  const auto b = h.bodies();
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(valueOf(b[0], q("vp")), q("960x540"));
  EXPECT_EQ(valueOf(b[0], q("sr")), q("960x540"));
  EXPECT_EQ(valueOf(b[1], q("vp")), q("99x101"));   // halves away from zero
  EXPECT_EQ(valueOf(b[1], q("sr")), q("667x667"));  // 1001 / 1.5 = 667.33
}

// Each case sets the platform for one pass of the loop. Android without a model puts "Mobile" in
// its place, and a system without a form of its own starts with the Qt version instead of
// "Mozilla/5.0".
TEST(AnalyticsClient, UserAgentAndLocale) {
  const struct {
    const char* os;
    AnalyticsDeviceInfo device;
    const char* ua;
  } cases[] = {
      {"android", {q("13"), q("Pixel 7")},
       "Mozilla/5.0 (Linux; Android 13; Pixel 7; en-us) AppleWebKit/537.36 (KHTML, like Gecko) Version/4.0 "
       "Chrome/30.0.0.0 Mobile Safari/537.36"},
      {"android", {q("12"), std::nullopt},
       "Mozilla/5.0 (Linux; Android 12; Mobile; en-us) AppleWebKit/537.36 (KHTML, like Gecko) Version/4.0 "
       "Chrome/30.0.0.0 Mobile Safari/537.36"},
      {"ios", {q("16.1"), std::nullopt},
       "Mozilla/5.0 (iPhone; CPU iPhone OS 16.1 like Mac OS X; en-us) AppleWebKit/602.1.50 (KHTML, like Gecko) "
       "CriOS/56.0.2924.75 Mobile/14E5239e Safari/602.1"},
      {"macos", {}, "Mozilla/5.0 (Macintosh; Intel Mac OS X; Macintosh; en-us)"},
      {"windows", {}, "Mozilla/5.0 (Windows; Windows; Windows; en-us)"},
      {"linux", {}, "Mozilla/5.0 (Linux; Linux; Linux; en-us)"},
      {"fuchsia", {}, "Qt/6.4.2 (fuchsia; fuchsia; fuchsia; en-us)"},
  };
  for (const auto& c : cases) {
    ZentrelPlatform::Override platform(fixedPlatform(q(c.os)));
    EXPECT_EQ(analyticsUserAgent(c.device), q(c.ua)) << c.os;
  }
  // The encoding after the dot is dropped, the underscore becomes a hyphen and the letters are
  // lowered.
  EXPECT_EQ(analyticsLocale(q("en_US.UTF-8")), q("en-us"));
  EXPECT_EQ(analyticsLocale(q("pt_BR")), q("pt-br"));
  EXPECT_EQ(analyticsLocale(q("de")), q("de"));
  EXPECT_EQ(analyticsLocale(q("")), q(""));
  PlatformInfo noLocale = fixedPlatform();
  noLocale.localeName.clear();
  ZentrelPlatform::Override platform(noLocale);
  // Without a locale the last field is empty, but its separator stays.
  EXPECT_EQ(analyticsUserAgent({}), q("Mozilla/5.0 (Linux; Linux; Linux; )"));
}

TEST(AnalyticsClient, StandingParameterReplacesAHitParameterInPlace) {
  AnalyticsHitParams params{{q("ec"), q("x")}, {q("cd1"), q("mine")}, {q("ea"), q("y")}};
  setAnalyticsParam(params, q("cd1"), q("linux"));
  setAnalyticsParam(params, q("v"), q("1"));
  setAnalyticsParam(params, q("el"), std::nullopt);
  // "cd1" keeps its second place and only its value changes, while new keys go to the end. A
  // missing value is not skipped: it is written as the text "null", so a caller that wants no key
  // must not set it.
  EXPECT_EQ(buildAnalyticsBody(params), QByteArray("ec=x&cd1=linux&ea=y&v=1&el=null"));
}

// An empty endpoint turns sending off but not the client: set-up still completes, and no request
// is made for the calls that follow.
TEST(AnalyticsClient, DefaultEndpointMakesNoRequest) {
  // A network manager that counts the requests it is asked to create.
  class CountingManager : public QNetworkAccessManager {
   public:
    int requests = 0;

   protected:
    // Counts first, then lets the base class make a real reply, so the caller gets what it would
    // get from an ordinary manager.
    QNetworkReply* createRequest(Operation op, const QNetworkRequest& request, QIODevice* data) override {
      ++requests;
      return QNetworkAccessManager::createRequest(op, request, data);
    }
  };
  CountingManager manager;

  AnalyticsSettings defaults;
  EXPECT_EQ(defaults.endpoint, QString::fromUtf8(kAnalyticsEndpoint));
#ifdef ZENTREL_ANALYTICS_ENDPOINT_IS_DEFAULT
  EXPECT_TRUE(QString::fromUtf8(kAnalyticsEndpoint).isEmpty());
#else
  defaults.endpoint.clear();  // a build with an endpoint: check the empty one
#endif

  ZentrelPlatform::Override platform(fixedPlatform());
  QTemporaryDir dir;
  // Holds a plain pointer to `manager`, which is declared earlier and therefore outlives both the
  // sender and the client.
  defaults.sender = std::make_shared<NetworkAnalyticsSender>(&manager);
  defaults.appDataDirectory = [p = dir.path()]() -> QCoro::Task<QString> { co_return p; };
  Analytics a(std::make_shared<Production>(), defaults);
  ASSERT_TRUE(waitUntil([&] { return a.isReady(); }));
  a.trackScreen(q("/main"));
  a.events().trackCloseFile();
  a.trackGenericEvent(q("review"), q("reviewRequest"));
  Analytics::trackError(q("boom"), true);
  // Lets work still waiting in the event loop run, so a request made late would be counted too.
  QCoreApplication::processEvents();
  EXPECT_EQ(manager.requests, 0);

  // The same with a recording sender: it is never called.
  AnalyticsHarness h(std::make_shared<FakeSender>(), false, QString());
  Analytics& b = h.create();
  ASSERT_TRUE(h.ready());
  b.trackScreen(q("/main"));
  b.events().trackCloseFile();
  EXPECT_TRUE(h.sender->hits.empty());
}

// When the check reports a test lab, set-up ends without a client: isReady() stays false, calls
// keep waiting and no state file is written.
TEST(AnalyticsClient, TestLabNeverCreatesAClient) {
  ZentrelPlatform::Override platform(fixedPlatform(q("android")));
  QTemporaryDir dir;
  auto sender = std::make_shared<FakeSender>();
  bool asked = false;
  AnalyticsSettings settings;
  settings.endpoint = q("http://127.0.0.1:9/collect");
  settings.sender = sender;
  settings.appDataDirectory = [p = dir.path()]() -> QCoro::Task<QString> { co_return p; };
  settings.isTestLab = [&asked]() -> QCoro::Task<bool> {
    asked = true;
    co_return true;
  };
  Analytics a(std::make_shared<Production>(), settings);
  // Waiting for isReady() would be no use, as it never turns true here; one pass of the event loop
  // is enough for the check to be asked.
  QCoreApplication::processEvents();
  EXPECT_TRUE(asked);
  EXPECT_FALSE(a.isReady());
  a.events().trackCloseFile();
  a.trackScreen(q("/main"));
  EXPECT_TRUE(a.events().isQueueing());
  // Only the typed event is counted; the screen call waits in the client's own queue.
  EXPECT_EQ(a.events().queuedEventCount(), 1u);
  EXPECT_TRUE(sender->hits.empty());
  EXPECT_FALSE(QFile::exists(QDir(dir.path()).filePath(q(".Zentrel"))));
}
