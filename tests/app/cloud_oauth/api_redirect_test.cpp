// The Dropbox, Google Drive and OneDrive APIs, each on an https server on
// 127.0.0.1, answering a listing with a redirect off the server: to plain
// http on the same host, or with 307/308 to another https server. None is
// followed: the listing fails in words, the other server hears nothing (nor
// the request's body, nor the token), and no plain answer is taken as the
// listing.

#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "app/cloud_storage/dropbox/dropbox_api.h"
#include "app/cloud_storage/google_drive/drive_api.h"
#include "app/cloud_storage/oauth/oauth_client.h"
#include "app/cloud_storage/onedrive/onedrive_api.h"
#include "fake_http_server.h"
#include "qt_printers.h"
#include "task_wait.h"
#include "test_tls.h"

namespace zentrel {
namespace api_redirect_test {

using test::FakeHttpServer;
using test::HttpRequest;
using test::HttpResponse;

TEST(CloudApiRedirectTest, NoListingFollowsARedirectOffItsServer) {
  const test::TrustedTestAuthority trusted;
  FakeHttpServer api;
  ASSERT_TRUE(api.listenTls(test::tlsFile("local.pem"), test::tlsFile("local.key")));
  FakeHttpServer plain;
  ASSERT_TRUE(plain.listen());
  FakeHttpServer other;
  ASSERT_TRUE(other.listenTls(test::tlsFile("local.pem"), test::tlsFile("local.key")));
  // What a plain or foreign server would give: a listing of its own.
  const auto listing = [](const HttpRequest&) {
    return HttpResponse::json(200, R"({"entries":[],"has_more":false,"files":[],"value":[]})");
  };
  plain.setFallback(listing);
  other.setFallback(listing);

  const std::pair<const char*, std::function<QCoro::Task<void>(std::shared_ptr<OAuthClient>, QUrl)>> apis[] = {
      {"Dropbox",
       [](std::shared_ptr<OAuthClient> client, QUrl base) -> QCoro::Task<void> {
         DropboxApi api(std::move(client), DropboxEndpoints{base, base, base});
         co_await api.listFolder(std::nullopt);
       }},
      {"Google Drive",
       [](std::shared_ptr<OAuthClient> client, QUrl base) -> QCoro::Task<void> {
         DriveApi api(std::move(client), base);
         co_await api.listFiles(QStringLiteral("'root' in parents"));
       }},
      {"OneDrive",
       [](std::shared_ptr<OAuthClient> client, QUrl base) -> QCoro::Task<void> {
         OneDriveApi api(std::move(client), OneDriveEndpoints{base, base});
         co_await api.listChildren(std::nullopt);
       }},
  };
  struct Redirect {
    const char* name;
    int status;
    QUrl target;
  };
  const Redirect redirects[] = {
      {"to plain http", 302, plain.baseUrl().resolved(QUrl("/list"))},
      {"307 to another server", 307, other.baseUrl().resolved(QUrl("/list"))},
      {"308 to another server", 308, other.baseUrl().resolved(QUrl("/list"))},
  };
  for (const auto& [name, list] : apis) {
    for (const Redirect& r : redirects) {
      SCOPED_TRACE(std::string(name) + ", " + r.name);
      api.setFallback([&](const HttpRequest&) {
        return HttpResponse::text(r.status, "").withHeader("Location", r.target.toEncoded());
      });
      OAuthClientSettings settings;
      settings.clientId = QStringLiteral("app");
      settings.apiOrigins = {api.baseUrl()};
      OAuthCredentials credentials;
      credentials.accessToken = QStringLiteral("token");
      auto client = std::make_shared<OAuthClient>(settings, credentials, nullptr);
      try {
        test::wait(list(client, api.baseUrl().resolved(QUrl("/"))));
        ADD_FAILURE() << "the redirect was followed";
      } catch (const HttpRedirectException& e) {
        EXPECT_TRUE(e.message().startsWith(QStringLiteral("The server redirected the request to ") +
                                           r.target.scheme() + QStringLiteral("://127.0.0.1:")))
            << e.message().toStdString();
      }
      EXPECT_TRUE(api.requests().last().hasHeader("Authorization"));
    }
  }
  EXPECT_TRUE(plain.requests().isEmpty());
  EXPECT_TRUE(other.requests().isEmpty());
}

}  // namespace api_redirect_test
}  // namespace zentrel
