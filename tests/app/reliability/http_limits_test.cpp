// Every HTTP client of the application reads under the same limits: a body
// past its ceiling, a stall and a cancelled load end the request with a typed
// error, and memory stays bounded whatever the server sends. A compressed
// body counts by what it expands to, and by what comes over the wire.

#include <gtest/gtest.h>

#include <functional>

#include <QNetworkAccessManager>

#include "../../support/task_wait.h"
#include "task_outcomes.h"
#include "app/storage/file_source_url.h"
#include "app/cloud_storage/oauth/oauth_http.h"
#include "app/cloud_storage/webdav/webdav_client.h"
#include "gzip_bodies.h"
#include "qt_printers.h"
#include "slow_kdf_files.h"
#include "streaming_server.h"
#include "zentrel_cloud_shared/api/request_sender.h"
#include "http/http_limits.h"

namespace zentrel {
namespace {

using streamtest::Answer;
using streamtest::StreamingServer;
using namespace std::chrono_literals;

constexpr qint64 kMiB = HttpLimits::kMiB;

// The limits in force while it lives.
struct LimitsScope {
  HttpLimits saved = HttpLimits::current();
  explicit LimitsScope(const HttpLimits& limits) { HttpLimits::setCurrent(limits); }
  ~LimitsScope() { HttpLimits::setCurrent(saved); }
};

HttpLimits small() {
  HttpLimits l;
  l.downloadMaxBytes = 2 * kMiB;
  l.answerMaxBytes = 1 * kMiB;
  l.connectTimeout = 5s;
  l.stallTimeout = 2s;  // long enough for a busy machine, short enough for the silent cases
  return l;
}

using test::failureOf;
using test::urlLoad;

std::shared_ptr<FileSourceUrl> urlSource(const QUrl& url) {
  return std::make_shared<FileSourceUrl>(url, QStringLiteral("u-1"));
}

TEST(HttpLimitsTest, TheDefaultsAndTheirTexts) {
  const HttpLimits defaults;
  EXPECT_EQ(defaults.downloadMaxBytes, 512 * kMiB);
  EXPECT_EQ(defaults.answerMaxBytes, 16 * kMiB);
  EXPECT_EQ(defaults.connectTimeout, 30s);
  EXPECT_EQ(defaults.stallTimeout, 60s);
  EXPECT_EQ(HttpLimitException::tooLarge(defaults.downloadMaxBytes).message(),
            QStringLiteral("The server sent more than 512 MiB."));
  EXPECT_EQ(HttpLimitException::tooLarge(defaults.answerMaxBytes).message(),
            QStringLiteral("The server sent more than 16 MiB."));
  EXPECT_EQ(HttpLimitException::stalled(defaults.stallTimeout).message(),
            QStringLiteral("The server sent nothing for 60 s."));
  EXPECT_EQ(HttpLimitException::connectTimeout(defaults.connectTimeout).message(),
            QStringLiteral("No connection to the server within 30 s."));
  // An answer ends within a minute; a file and a request body move at least
  // 4 KiB a second over every minute.
  EXPECT_EQ(defaults.answerDeadline, 60s);
  EXPECT_EQ(defaults.minBytesPerSecond, 4096);
  EXPECT_EQ(defaults.rateWindow, 60s);
  EXPECT_EQ(HttpLimitException::deadline(defaults.answerDeadline).message(),
            QStringLiteral("The server did not finish its answer within 60 s."));
  EXPECT_EQ(HttpLimitException::tooSlow(false, defaults.minBytesPerSecond, defaults.rateWindow).message(),
            QStringLiteral("The download ran slower than 4 KiB/s for 60 s."));
  EXPECT_EQ(HttpLimitException::tooSlow(true, 1536, 90s).message(),
            QStringLiteral("The upload ran slower than 1.5 KiB/s for 90 s."));
  EXPECT_EQ(HttpLimitException::noHead(defaults.stallTimeout).message(),
            QStringLiteral("The server sent no complete answer header within 60 s."));
  // Out of range, each is brought within what the requests work with.
  HttpLimits odd;
  odd.answerDeadline = 0ms;
  odd.rateWindow = std::chrono::hours(48);
  odd.minBytesPerSecond = -5;
  const HttpLimits bounded = odd.bounded();
  EXPECT_EQ(bounded.answerDeadline, 1ms);
  EXPECT_EQ(bounded.rateWindow, HttpLimits::kMaxTimeout);
  EXPECT_EQ(bounded.minBytesPerSecond, 1);
}

// The four clients, each asked for a file (download ceiling) or an answer
// (answer ceiling) by a server that misbehaves.
TEST(HttpLimitsTest, EveryClientEndsAHostileAnswerWithItsTypedError) {
  const LimitsScope scope(small());
  using Client = std::function<QString(const QUrl&)>;
  const Client url = [](const QUrl& u) { return failureOf(urlLoad(urlSource(u))); };
  const Client webdavGet = [](const QUrl& u) {
    WebDavClient client(UserNamePasswordCredentials(u.adjusted(QUrl::RemovePath).toString(), "me", "pw"));
    return failureOf(client.send("GET", u));
  };
  const Client webdavList = [](const QUrl& u) {
    WebDavClient client(UserNamePasswordCredentials(u.adjusted(QUrl::RemovePath).toString(), "me", "pw"));
    return failureOf(client.send("PROPFIND", u, {{"Depth", "1"}}));
  };
  const Client oauthDownload = [](const QUrl& u) {
    QNetworkAccessManager network;
    OAuthHttpRequest request;
    request.url = u;
    request.bodyKind = HttpBodyKind::download;
    return failureOf(sendHttpRequest(network, request));
  };
  const Client oauthAnswer = [](const QUrl& u) {
    QNetworkAccessManager network;
    OAuthHttpRequest request;
    request.url = u;
    return failureOf(sendHttpRequest(network, request));
  };
  const Client oauthPost = [](const QUrl& u) {
    QNetworkAccessManager network;
    OAuthHttpRequest request;
    request.method = "POST";
    request.url = u;
    request.body = "grant_type=refresh_token";
    return failureOf(sendHttpRequest(network, request));
  };
  const Client mailbox = [](const QUrl& u) {
    zentrel_cloud::RequestSender sender([]() {
      // The mailbox client's own transfer timeout is its stall timeout.
      return zentrel_cloud::HttpClient{std::make_shared<QNetworkAccessManager>(), "test", 2000ms};
    });
    return failureOf(sender.send("GET", u, {}, {}));
  };
  const QString file = QStringLiteral("The server sent more than 2 MiB.");
  const QString answer = QStringLiteral("The server sent more than 1 MiB.");
  const QString silence = QStringLiteral("The server sent nothing for 2 s.");
  // A few KiB on the wire for every MiB it expands to, without end.
  const Answer bomb = Answer::endlessOf(gziptest::gzipHeader(), gziptest::zerosBlock(1)).encoded("gzip");
  struct Case {
    const char* name;
    Client client;
    Answer server;
    QString error;
  };
  const Case cases[] = {
      {"url endless", url, Answer::endless(), file},
      {"url limit+1", url, Answer::sized(2 * kMiB + 1), file},
      {"url limit+1 chunked", url, Answer::sized(2 * kMiB + 1, true), file},
      {"url exactly the limit", url, Answer::sized(2 * kMiB), QString()},
      {"url headers then silence", url, Answer::headersOnly(), silence},
      {"webdav file endless", webdavGet, Answer::endless(), file},
      {"webdav file limit+1", webdavGet, Answer::sized(2 * kMiB + 1, true), file},
      {"webdav listing limit+1", webdavList, Answer::sized(1 * kMiB + 1), answer},
      {"webdav headers then silence", webdavGet, Answer::headersOnly(), silence},
      {"oauth download endless", oauthDownload, Answer::endless(), file},
      {"oauth answer limit+1", oauthAnswer, Answer::sized(1 * kMiB + 1, true), answer},
      {"oauth answer under the limit", oauthAnswer, Answer::sized(1 * kMiB), QString()},
      {"oauth headers then silence", oauthAnswer, Answer::headersOnly(), silence},
      {"oauth post answer endless", oauthPost, Answer::endless(), answer},
      {"mailbox endless", mailbox, Answer::endless(), answer},
      {"mailbox headers then silence", mailbox, Answer::headersOnly(),
       QStringLiteral("No answer from GET /db.kdbx within 2000 ms")},
      {"url gzip bomb", url, bomb, file},
      {"webdav file gzip bomb", webdavGet, bomb, file},
      {"webdav listing gzip bomb", webdavList, bomb, answer},
      {"oauth download gzip bomb", oauthDownload, bomb, file},
      {"oauth answer gzip bomb", oauthAnswer, bomb, answer},
      {"mailbox gzip bomb", mailbox, bomb, answer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamingServer server(c.server);
    EXPECT_EQ(c.client(server.url()), c.error);
    EXPECT_EQ(server.requests(), 1);
    if (c.server.kind == Answer::Kind::endless) {
      // Aborted soon after the ceiling, not read on.
      EXPECT_LT(server.bytesSent(), small().downloadMaxBytes + 32 * kMiB);
    }
  }
}

// A compressed body arrives as it was before it was compressed, in each of
// the codings asked for.
TEST(HttpLimitsTest, ACompressedBodyArrivesDecoded) {
  const LimitsScope scope(small());
  const QByteArray random = slowkdf::randomBytes(300 * 1024);
  // Expands to exactly the ceiling from a few KiB.
  const QByteArray zeros(2 * kMiB, '\0');
  struct Case {
    const char* name;
    QByteArray coding;
    QByteArray body;
    QByteArray sent;
    bool chunked;
  };
  const Case cases[] = {
      {"gzip", "gzip", random, gziptest::gzip(random), false},
      {"gzip chunked", "gzip", random, gziptest::gzip(random), true},
      {"x-gzip", "x-gzip", random, gziptest::gzip(random), false},
      {"gzip of two members", "gzip", random + zeros.first(1000),
       gziptest::gzip(random) + gziptest::gzip(zeros.first(1000)), true},
      {"gzip exactly the ceiling", "gzip", zeros, gziptest::gzip(zeros), true},
      {"deflate in its zlib wrapping", "deflate", random, gziptest::compress(random, 15), false},
      {"raw deflate", "deflate", random, gziptest::compress(random, -15), true},
      {"identity", "identity", random, random, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer answer = Answer::sized(c.sent.size(), c.chunked).encoded(c.coding);
    answer.body = c.sent;
    StreamingServer server(answer);
    const QByteArray got = test::wait(urlLoad(urlSource(server.url())));
    EXPECT_EQ(got.size(), c.body.size());
    EXPECT_TRUE(got == c.body);
  }
}

// What the body expands to counts against the ceiling, however fast or slow
// it comes; the bytes received keep the stall timer from firing even while
// they expand to nothing, and count against the ceiling too. A compressed
// body that cannot be decoded fails in words.
TEST(HttpLimitsTest, ACompressedBodyIsBoundedByWhatItExpandsToAndByWhatComesOverTheWire) {
  const LimitsScope scope(small());
  const QString tooLarge = QStringLiteral("The server sent more than 2 MiB.");
  const QByteArray block = gziptest::zerosBlock(1);
  // The header's file name comes 16 bytes every 100 ms for 3 s, longer than
  // the stall timeout, and decodes to nothing; then a MiB every 100 ms.
  const QByteArray slowHeader = gziptest::gzipHeader(30 * 16);
  // A file name that never ends.
  const QByteArray endlessName = gziptest::gzipHeader(1).chopped(2);
  const QByteArray garbage = gziptest::gzipHeader() + QByteArray(64, '\xff');
  const QByteArray whole = gziptest::gzip(slowkdf::randomBytes(64 * 1024));
  struct Case {
    const char* name;
    Answer server;
    QString error;
  };
  const auto sized = [](QByteArray body, QByteArray coding) {
    Answer a = Answer::sized(body.size()).encoded(std::move(coding));
    a.body = std::move(body);
    return a;
  };
  const Case cases[] = {
      {"gzip bomb, fast", Answer::endlessOf(gziptest::gzipHeader(), block).encoded("gzip"), tooLarge},
      {"gzip bomb, slow, its header slower still", Answer::drip(slowHeader, 16, block, 100).encoded("gzip"),
       tooLarge},
      {"deflate bomb", Answer::endlessOf(QByteArray("\x78\xda", 2), block).encoded("deflate"), tooLarge},
      {"gzip header without end", Answer::endlessOf(endlessName, QByteArray(64 * 1024, 'n')).encoded("gzip"),
       tooLarge},
      {"damaged gzip", sized(garbage, "gzip"), QStringLiteral("The server's compressed answer is damaged (invalid block type).")},
      {"gzip cut short", sized(whole.first(whole.size() / 2), "gzip"),
       QStringLiteral("The server's compressed answer is incomplete.")},
      {"a coding not asked for", sized("abc", "br"),
       QStringLiteral("The server's answer comes in a coding this program cannot read (br).")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamingServer server(c.server);
    EXPECT_EQ(failureOf(urlLoad(urlSource(server.url()))), c.error);
    EXPECT_EQ(server.requests(), 1);
    // Stopped at the ceiling, not read on.
    EXPECT_LT(server.bytesSent(), small().downloadMaxBytes + 32 * kMiB);
  }
}

TEST(HttpLimitsTest, ASlowButSteadyBodyUnderTheLimitArrivesWhole) {
  const LimitsScope scope(small());
  const QByteArray body = slowkdf::randomBytes(96 * 1024);
  // 24 pieces 100 ms apart: longer than the stall timeout in all, never silent for it.
  StreamingServer server(Answer::trickle(body, 4096, 100));
  EXPECT_EQ(test::wait(urlLoad(urlSource(server.url()))), body);
}

TEST(HttpLimitsTest, ACancelledLoadAbortsItsRequest) {
  HttpLimits patient = small();
  patient.stallTimeout = 600s;
  const LimitsScope scope(patient);
  StreamingServer server(Answer::headersOnly());
  auto source = urlSource(server.url());
  QCoro::Task<QByteArray> loading = urlLoad(source);
  ASSERT_TRUE(test::waitUntil([&]() { return server.requests() == 1; }));
  source->cancelLoads();
  try {
    test::wait(std::move(loading));
    ADD_FAILURE() << "the load did not fail";
  } catch (const OperationCancelledException&) {
  }
  // A later load runs as usual (and stalls here, so it is left alone).
  EXPECT_FALSE(source->lastContent().has_value());
}

// The real ceiling of a download against a body without end: the process
// never holds much more than the ceiling.
TEST(HttpLimitsTest, AnEndlessBodyKeepsMemoryUnderTwiceTheDownloadCeiling) {
  const HttpLimits defaults;
  const LimitsScope scope(defaults);
  StreamingServer server(Answer::endless());
  ASSERT_TRUE(slowkdf::resetPeakResident());
  EXPECT_EQ(failureOf(urlLoad(urlSource(server.url()))), QStringLiteral("The server sent more than 512 MiB."));
  const qint64 peak = slowkdf::peakResidentBytes();
  ASSERT_GT(peak, 0);
  EXPECT_LT(peak, 2 * defaults.downloadMaxBytes);
  EXPECT_LT(server.bytesSent(), defaults.downloadMaxBytes + 64 * kMiB);
}

}  // namespace
}  // namespace zentrel
