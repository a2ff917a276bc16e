// A cancelled cloud download aborts its request: the connection to the
// server is closed at once, not left open until the server answers, and the
// download ends as cancelled.

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include <QNetworkAccessManager>

#include "../../support/task_wait.h"
#include "app/cloud_storage/oauth/oauth_http.h"
#include "app/cloud_storage/webdav/webdav_client.h"
#include "base/cancellation.h"
#include "silent_server.h"
#include "http/http_limits.h"

namespace zentrel {
namespace {

using namespace std::chrono_literals;
using silenttest::SilentServer;

// Limits under which only a cancellation ends a silent transfer.
struct PatientLimits {
  HttpLimits saved = HttpLimits::current();
  PatientLimits() {
    HttpLimits l = saved;
    l.connectTimeout = 600s;
    l.stallTimeout = 600s;
    HttpLimits::setCurrent(l);
  }
  ~PatientLimits() { HttpLimits::setCurrent(saved); }
};

// Downloads the file at the address; the cancellation may stop it.
using Download = std::function<QCoro::Task<void>(QUrl, CancellationPtr)>;

QCoro::Task<void> webdavDownload(QUrl url, CancellationPtr cancellation) {
  WebDavClient client(UserNamePasswordCredentials(url.adjusted(QUrl::RemovePath).toString(), "me", "pw"));
  co_await client.send("GET", url, {}, {}, std::move(cancellation));
}

// The request every OAuth provider's download goes through (Dropbox,
// OneDrive, Google Drive).
QCoro::Task<void> oauthDownload(QUrl url, CancellationPtr cancellation) {
  QNetworkAccessManager network;
  OAuthHttpRequest request;
  request.url = url;
  request.authenticated = false;
  request.bodyKind = HttpBodyKind::download;
  request.cancellation = std::move(cancellation);
  co_await sendHttpRequest(network, request);
}

bool downloadEndsCancelled(QCoro::Task<void> task) {
  try {
    test::wait(std::move(task));
  } catch (const OperationCancelledException&) {
    return true;
  } catch (...) {
  }
  return false;
}

struct Case {
  const char* name;
  Download download;
};

const Case kCases[] = {
    {"webdav", webdavDownload},
    {"oauth", oauthDownload},
};

TEST(CloudCancelTest, ACancelledDownloadClosesItsConnection) {
  const PatientLimits limits;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    SilentServer server;
    auto cancellation = std::make_shared<Cancellation>();
    QCoro::Task<void> downloading = c.download(server.url(), cancellation);
    ASSERT_TRUE(test::waitUntil([&]() { return server.requests() == 1; }));
    cancellation->cancel();
    ASSERT_TRUE(test::waitUntil([&]() { return server.closedByClient() == 1; })) << "the request was not aborted";
    EXPECT_TRUE(downloadEndsCancelled(std::move(downloading)));
  }
}

}  // namespace
}  // namespace zentrel
