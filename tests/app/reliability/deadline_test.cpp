// Every client of the program against a server on 127.0.0.1 that sends the
// header of its answer and then one byte now and then, never silent for the
// stall timeout: an answer ends at its deadline, a file by the least rate,
// each in words, and the server's connection is let go. A short body (a
// length longer than what came, then a close) is an error in every client.

#include <gtest/gtest.h>

#include <functional>

#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QTemporaryDir>

#include "../../support/task_wait.h"
#include "task_outcomes.h"
#include "app/cloud_storage/dropbox/dropbox_api.h"
#include "app/cloud_storage/google_drive/drive_api.h"
#include "app/cloud_storage/oauth/oauth_client.h"
#include "app/cloud_storage/onedrive/onedrive_api.h"
#include "app/cloud_storage/webdav/webdav_client.h"
#include "app/storage/file_source_url.h"
#include "app/utils/zentrel_cache_manager.h"
#include "fake_http_server.h"
#include "http/http_limits.h"
#include "qt_printers.h"
#include "streaming_server.h"
#include "tavro_client/tavro_client.h"
#include "zentrel_cloud_shared/api/request_sender.h"

namespace zentrel {
namespace deadline_test {

using streamtest::Answer;
using streamtest::StreamingServer;
using tavro::TavroApi;
using tavro::TavroOpts;
using tavro::TavroPackageInfo;
using namespace std::chrono_literals;

// The limits in force while it lives.
struct DeadlineScope {
  // Initialised before the constructor body runs, so it holds the limits in force before this
  // scope, which the destructor puts back.
  HttpLimits saved = HttpLimits::current();
  DeadlineScope() {
    // Starts from default limits, not from the saved ones, so fields not set here don't depend on
    // an earlier override.
    HttpLimits l;
    // Connect and stall limits stay well above the 1 s limits below. A byte every 200 ms never
    // comes near 5 s of silence, so the deadline or the rate has to end the transfer.
    l.connectTimeout = 5s;
    l.stallTimeout = 5s;
    l.answerDeadline = 1s;
    l.rateWindow = 1s;
    // One byte every 200 ms is about 5 bytes per second, far below 1024, so a dripped file fails
    // after its first 1 s window.
    l.minBytesPerSecond = 1024;
    HttpLimits::setCurrent(l);
  }
  ~DeadlineScope() { HttpLimits::setCurrent(saved); }
};

using test::failureOf;
using test::urlLoad;

std::shared_ptr<OAuthClient> signedInAt(const QUrl& url) {
  OAuthClientSettings settings;
  settings.clientId = QStringLiteral("app");
  settings.apiOrigins = {url.adjusted(QUrl::RemovePath | QUrl::RemoveQuery)};
  OAuthCredentials credentials;
  credentials.accessToken = QStringLiteral("token");
  return std::make_shared<OAuthClient>(settings, credentials, nullptr);
}

QUrl originOf(const QUrl& url) { return url.adjusted(QUrl::RemovePath | QUrl::RemoveQuery); }

TavroOpts tavroOpts(const QString& endpoint, const QString& dir) {
  // The folder is captured by value because the returned options outlive the reference parameter.
  return TavroOpts([]() -> QCoro::Task<TavroPackageInfo> { co_return TavroPackageInfo{}; },
                   [dir]() -> QCoro::Task<QString> { co_return dir; }, endpoint);
}

using Client = std::function<QString(const QUrl&)>;

// Each callable runs one client against a URL and returns the text of its failure, so the tests
// can compare clients in a table. Two of them capture this to reach the folder, so the object must
// outlive every copy of them, including those in the case tables.
struct Clients {
  QTemporaryDir dir;
  Client url = [](const QUrl& u) {
    return failureOf(urlLoad(std::make_shared<FileSourceUrl>(u, QStringLiteral("u-1"))));
  };
  // A GET counts as a file and is held to the least rate, while the PROPFIND below is an answer
  // held to the deadline.
  Client webdavFile = [](const QUrl& u) {
    WebDavClient client(UserNamePasswordCredentials(originOf(u).toString(), "me", "pw"));
    return failureOf(client.send("GET", u));
  };
  Client webdavListing = [](const QUrl& u) {
    WebDavClient client(UserNamePasswordCredentials(originOf(u).toString(), "me", "pw"));
    return failureOf(client.send("PROPFIND", u, {{"Depth", "1"}}));
  };
  Client token = [](const QUrl& u) {
    // Local to the call, so it must live until failureOf has the outcome of the request.
    QNetworkAccessManager network;
    OAuthClientSettings settings;
    settings.clientId = QStringLiteral("app");
    settings.tokenEndpoint = u;
    return failureOf(requestOAuthToken(network, settings, {{QStringLiteral("grant_type"), QStringLiteral("x")}}));
  };
  Client dropboxListing = [](const QUrl& u) {
    // All three endpoints point at the one test server, so whichever of them a call uses, it
    // arrives there.
    DropboxApi api(signedInAt(u), DropboxEndpoints{originOf(u), originOf(u), originOf(u)});
    return failureOf(api.listFolder(std::nullopt));
  };
  Client dropboxFile = [](const QUrl& u) {
    DropboxApi api(signedInAt(u), DropboxEndpoints{originOf(u), originOf(u), originOf(u)});
    return failureOf(api.download(CloudStorageEntity(QStringLiteral("id:a"))));
  };
  Client driveListing = [](const QUrl& u) {
    DriveApi api(signedInAt(u), originOf(u).resolved(QUrl("/")));
    return failureOf(api.listFiles(QStringLiteral("'root' in parents")));
  };
  Client oneDriveListing = [](const QUrl& u) {
    OneDriveApi api(signedInAt(u), OneDriveEndpoints{originOf(u), originOf(u)});
    return failureOf(api.listChildren(std::nullopt));
  };
  Client mailbox = [](const QUrl& u) {
    zentrel_cloud::RequestSender sender([]() {
      // This client brings its own 1500 ms limit instead of taking one from DeadlineScope, hence
      // its different words in the drip test.
      return zentrel_cloud::HttpClient{std::make_shared<QNetworkAccessManager>(), "test", 1500ms};
    });
    return failureOf(sender.send("GET", u, {}, {}));
  };
  Client messages = [this](const QUrl& u) {
    const TavroOpts opts = tavroOpts(u.toString(), dir.path());
    TavroApi api(opts, TavroPackageInfo{QStringLiteral("P"), QStringLiteral("1"), QStringLiteral("2")}, {});
    return failureOf(api.fetchConfig());
  };
  Client icon = [this](const QUrl& u) {
    ZentrelCacheManager cache(nullptr, dir.path());
    return failureOf(cache.getSingleFile(u));
  };
};

TEST(DeadlineTest, EveryClientEndsADripWithinItsDeadlineInWords) {
  const DeadlineScope scope;
  Clients c;
  ASSERT_TRUE(c.dir.isValid());
  // The figures in both texts come from DeadlineScope: a 1 s deadline here, and 1024 bytes per
  // second over a 1 s window below. Changing the limits means changing these words.
  const QString answer = QStringLiteral("The server did not finish its answer within 1 s.");
  const QString file = QStringLiteral("The download ran slower than 1 KiB/s for 1 s.");
  const struct {
    const char* name;
    Client client;
    QString words;
  } cases[] = {
      {"url source", c.url, file},
      {"webdav file", c.webdavFile, file},
      {"webdav listing", c.webdavListing, answer},
      {"oauth token", c.token, answer},
      {"dropbox listing", c.dropboxListing, answer},
      {"dropbox file", c.dropboxFile, file},
      {"google drive listing", c.driveListing, answer},
      {"onedrive listing", c.oneDriveListing, answer},
      {"mailbox", c.mailbox, QStringLiteral("No answer from GET /db.kdbx within 1500 ms")},
      {"message configuration", c.messages, answer},
      {"website icon", c.icon, answer},
  };
  // Each case gets a fresh server, so the request count below belongs to one client alone.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // The header, then a byte every 200 ms, without end.
    StreamingServer server(Answer::drip(QByteArray(), 1, "x", 200));
    QElapsedTimer clock;
    clock.start();
    EXPECT_EQ(k.client(server.url()), k.words);
    // A loose bound that leaves room for slow machines. The 5 s timeouts would fit in it too, so
    // it is the words that show which limit ended the transfer.
    EXPECT_LT(clock.elapsed(), 6000);
    // A client that silently tried again after the failure would show up here as a second request.
    EXPECT_EQ(server.requests(), 1);
  }
}

TEST(DeadlineTest, AShortBodyIsAnErrorInEveryClient) {
  const DeadlineScope scope;
  Clients c;
  ASSERT_TRUE(c.dir.isValid());
  // The 12 bytes are the body sent below, {"entries":[, against a Content-Length of 400.
  const QString cut = QStringLiteral("The connection broke off before the end of the server's answer (12 of 400 bytes came).");
  const struct {
    const char* name;
    Client client;
    QString words;
  } cases[] = {
      {"url source", c.url, cut},
      {"webdav file", c.webdavFile, cut},
      {"oauth token", c.token, cut},
      {"dropbox listing", c.dropboxListing, cut},
      {"dropbox file", c.dropboxFile, cut},
      {"message configuration", c.messages, cut},
      {"mailbox", c.mailbox, cut},
      {"website icon", c.icon, cut},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    test::FakeHttpServer server;
    ASSERT_TRUE(server.listen());
    // Answers every method and path alike, since the clients build different requests from the
    // same URL.
    server.setFallback([](const test::HttpRequest&) {
      return test::HttpResponse::rawBytes(
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 400\r\n\r\n{\"entries\":[", true);
    });
    EXPECT_EQ(k.client(server.baseUrl().resolved(QUrl("/db.kdbx"))), k.words);
  }
}

}  // namespace deadline_test
}  // namespace zentrel
