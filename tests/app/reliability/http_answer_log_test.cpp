// No answer body reaches the log. Every client of the program asks a server
// on 127.0.0.1 whose error pages echo the request they answer (its
// Authorization header with a marker credential, its body) and a session
// cookie of their own, over and over for 2 MiB. Whatever the client logs and
// raises says the status, type and length and a short piece of the page:
// the marker is in none of it (neither as sent nor as base64), the log stays
// within a few KiB, and no control character of the server's gets in.

#include <gtest/gtest.h>

#include <functional>

#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include "../../support/task_wait.h"
#include "task_outcomes.h"
#include "app/cloud_storage/dropbox/dropbox_api.h"
#include "app/cloud_storage/google_drive/drive_api.h"
#include "app/cloud_storage/oauth/oauth_client.h"
#include "app/cloud_storage/onedrive/onedrive_api.h"
#include "app/cloud_storage/webdav/webdav_provider.h"
#include "app/storage/file_source_url.h"
#include "app/utils/zentrel_cache_manager.h"
#include "fake_http_server.h"
#include "log_capture.h"
#include "qt_printers.h"
#include "tavro_client/tavro_client.h"
#include "zentrel_cloud_shared/api/request_sender.h"
#include "zentrel_cloud_shared/api/zentrel_cloud_client.h"
#include "fake_cloud_provider.h"

namespace zentrel {
namespace answer_log_test {

using tavro::TavroApi;
using tavro::TavroOpts;
using tavro::TavroPackageInfo;
using test::FakeHttpServer;
using test::HttpRequest;
using test::HttpResponse;
using namespace std::chrono_literals;

// Equals 2097152 bytes. It is a floor rather than an exact size, since echoPage appends whole
// blocks until the page has reached it.
constexpr qsizetype kPageBytes = 2 << 20;

// Two fixed letters and 20 random ones make 22 characters; bounded(26) gives 0 to 25, so the
// random part stays within a to z. Letters alone need no escaping in a URL, a form body or JSON,
// so a plain text search finds the marker wherever it ends up. The test draws a new one for each
// case.
QString newMarker() {
  QString out = QStringLiteral("Lg");
  for (int i = 0; i < 20; ++i) out += QChar(char16_t('a' + QRandomGenerator::global()->bounded(26)));
  return out;
}

using test::failureOf;
using test::urlLoad;

// The page a careless server sends on an error: the request it answers,
// headers and body, and a cookie of its own, again and again to 2 MiB, with
// a control character now and then.
QByteArray echoPage(const HttpRequest& r, const QString& marker) {
  QByteArray block = "<pre>\n" + r.method + ' ' + r.target + "\r\n";
  for (const auto& [name, value] : r.headers) block += name + ": " + value + "\r\n";
  // The cookie puts the marker in clear text on every page, even when the request carried it only
  // as base64 or held no credential at all. The request body is cut at 2048 bytes, which keeps one
  // block small against the 2 MiB, so the echo is repeated many times.
  block += "Set-Cookie: session=" + marker.toLatin1() + "; HttpOnly\r\n\x1b[31m\x01\r\n" + r.body.left(2048) +
           "\n</pre>\n";
  QByteArray page = "<html><body><h1>Internal error</h1>\n";
  // The last append starts below kPageBytes and adds one block, so the page ends less than one
  // block past it. Reserving that much up front means the loop never has to reallocate.
  page.reserve(kPageBytes + block.size());
  while (page.size() < kPageBytes) page += block;
  return page;
}

// The body is taken by value and moved into the answer, so a page built as a temporary is not
// copied again.
HttpResponse page(int status, const QByteArray& type, QByteArray body) {
  HttpResponse out;
  out.status = status;
  out.body = std::move(body);
  out.headers.emplaceBack("Content-Type", type);
  return out;
}

// An API's JSON error whose message is the echo.
QByteArray jsonError(const QByteArray& shape, const QByteArray& echoed) {
  // fromLatin1 turns each byte into one character, so no byte of the echo is lost or rejected as
  // bad UTF-8. The array is there because a QJsonDocument holds only an array or an object at its
  // top level, not a bare string.
  const QByteArray message = QJsonDocument(QJsonArray{QString::fromLatin1(echoed)}).toJson(QJsonDocument::Compact);
  const QByteArray text = message.mid(1, message.size() - 2);  // the quoted string
  QByteArray out = shape;
  return out.replace("$", text);
}

// The marker is the access token and the only credential set here; the null third argument and the
// untouched fields leave the rest at nothing or at their defaults. The fake server's address is
// listed as the API origin because the API clients below send their requests there.
std::shared_ptr<OAuthClient> signedInAt(const QUrl& url, const QString& token) {
  OAuthClientSettings settings;
  settings.clientId = QStringLiteral("app");
  settings.apiOrigins = {url};
  OAuthCredentials credentials;
  credentials.accessToken = token;
  return std::make_shared<OAuthClient>(settings, credentials, nullptr);
}

// One client operation paired with the page it meets. The test installs answer as the server's
// fallback and then calls run, handing both the same marker. Entries are filled by position, and
// those that leave out the last member get raises as true.
struct Case {
  // More than a label for the trace: the test compares its start with "message" and "website" to
  // decide which clients may get the error page without a credential, so renaming a case can
  // change what its server answers.
  const char* name;
  // Answers a request carrying credentials (the others get a Basic challenge).
  std::function<HttpResponse(const HttpRequest&, const QString& marker)> answer;
  // Runs the client against the server; the text of its error.
  std::function<QString(const QUrl& base, const QString& marker, const QString& dir)> run;
  // The client raises the failure (the message client only logs it).
  bool raises = true;
};

// The answer for cases that need no particular status or shape: a 500 with the echo as HTML.
HttpResponse htmlEcho(const HttpRequest& r, const QString& marker) {
  return page(500, "text/html; charset=utf-8", echoPage(r, marker));
}

// Runs one operation of a WebDAV provider whose stored password is the marker, and returns the
// text of its failure. The credentials are saved under the provider's own id and waited for before
// the operation starts, so they are in the helper by the time it runs.
QString webDavWith(const QUrl& base, const QString& marker,
                   const std::function<QCoro::Task<void>(std::shared_ptr<WebDavProvider>)>& then) {
  auto helper = std::make_shared<test::InMemoryCredentialHelper>(PathUtils::instance());
  auto provider = std::make_shared<WebDavProvider>(helper);
  const QString stored = UserNamePasswordCredentials(base.toString() + QStringLiteral("/dav/"),
                                                     QStringLiteral("bob"), marker)
                             .toJson();
  test::wait(helper->saveCredentials(provider->id(), stored));
  return failureOf(then(provider));
}

// Each entry puts the marker where its client keeps a secret: the password for WebDAV and the URL
// source, the refresh token in the form body, the access token for the storage APIs, the auth
// token for the mailbox. The message configuration and the website icon are given no secret.
std::vector<Case> cases() {
  return {
      {"webdav listing", htmlEcho,
       [](const QUrl& base, const QString& marker, const QString&) {
         // The wrapper gives operations with different result types the one Task<void> shape that
         // webDavWith takes. The provider comes in by value, so the coroutine's frame owns a
         // reference across every suspension; a lambda capture would live in the lambda object
         // instead and could be gone by then.
         return webDavWith(base, marker, [](auto p) -> QCoro::Task<void> {
           QCoro::Task<SearchResponse> listing = p->list();
           co_await std::move(listing);
         });
       }},
      {"webdav save", htmlEcho,
       [](const QUrl& base, const QString& marker, const QString&) {
         return webDavWith(base, marker, [](auto p) -> QCoro::Task<void> {
           const CloudStorageEntity file(QStringLiteral("/dav/db.kdbx"), CloudStorageEntityType::file);
           FileMetadata previous;
           // The inner quotes are part of the value, as HTTP writes entity tags.
           previous.insert(QStringLiteral("etag"), QStringLiteral("\"1\""));
           QCoro::Task<FileMetadata> saving = p->saveEntity(file, QByteArray("bytes"), previous);
           co_await std::move(saving);
         });
       }},
      {"webdav download", htmlEcho,
       [](const QUrl& base, const QString& marker, const QString&) {
         return webDavWith(base, marker, [](auto p) -> QCoro::Task<void> {
           const CloudStorageEntity file(QStringLiteral("/dav/db.kdbx"), CloudStorageEntityType::file);
           QCoro::Task<FileContent> loading = p->loadEntity(file);
           co_await std::move(loading);
         });
       }},
      {"url source", htmlEcho,
       [](const QUrl& base, const QString& marker, const QString&) {
         QUrl url = base.resolved(QUrl(QStringLiteral("/db.kdbx")));
         url.setUserName(QStringLiteral("bob"));
         // Here the password is part of the address itself, so a message that quoted the full URL
         // would give the marker away without any echo from the server.
         url.setPassword(marker);
         return failureOf(urlLoad(std::make_shared<FileSourceUrl>(url, QStringLiteral("u-1"))));
       }},
      {"oauth token, a page", htmlEcho,
       [](const QUrl& base, const QString& marker, const QString&) {
         QNetworkAccessManager network;
         OAuthClientSettings settings;
         settings.clientId = QStringLiteral("app");
         settings.tokenEndpoint = base.resolved(QUrl(QStringLiteral("/token")));
         return failureOf(requestOAuthToken(network, settings,
                                            {{QStringLiteral("grant_type"), QStringLiteral("refresh_token")},
                                             {QStringLiteral("refresh_token"), marker}}));
       }},
      {"oauth token, an error description",
       [](const HttpRequest& r, const QString& marker) {
         return page(400, "application/json",
                     jsonError(R"({"error":"invalid_grant","error_description":"$"})", echoPage(r, marker)));
       },
       [](const QUrl& base, const QString& marker, const QString&) {
         QNetworkAccessManager network;
         OAuthClientSettings settings;
         settings.clientId = QStringLiteral("app");
         settings.tokenEndpoint = base.resolved(QUrl(QStringLiteral("/token")));
         return failureOf(requestOAuthToken(network, settings,
                                            {{QStringLiteral("grant_type"), QStringLiteral("refresh_token")},
                                             {QStringLiteral("refresh_token"), marker}}));
       }},
      {"dropbox listing", htmlEcho,
       [](const QUrl& base, const QString& marker, const QString&) {
         // All three endpoints point at the one fake server, so whichever of them an operation
         // uses, its request arrives there.
         DropboxApi api(signedInAt(base, marker), DropboxEndpoints{base, base, base});
         return failureOf(api.listFolder(std::nullopt));
       }},
      {"dropbox download, a JSON error",
       [](const HttpRequest& r, const QString& marker) {
         return page(409, "application/json", jsonError(R"({"error":{"message":"$"}})", echoPage(r, marker)));
       },
       [](const QUrl& base, const QString& marker, const QString&) {
         DropboxApi api(signedInAt(base, marker), DropboxEndpoints{base, base, base});
         return failureOf(api.download(CloudStorageEntity(QStringLiteral("id:a"))));
       }},
      {"dropbox download, its summary",
       [](const HttpRequest& r, const QString& marker) {
         return page(409, "application/json", jsonError(R"({"error_summary":"$"})", echoPage(r, marker)));
       },
       [](const QUrl& base, const QString& marker, const QString&) {
         DropboxApi api(signedInAt(base, marker), DropboxEndpoints{base, base, base});
         return failureOf(api.download(CloudStorageEntity(QStringLiteral("id:a"))));
       }},
      {"dropbox upload", htmlEcho,
       [](const QUrl& base, const QString& marker, const QString&) {
         DropboxApi api(signedInAt(base, marker), DropboxEndpoints{base, base, base});
         return failureOf(api.upload(QStringLiteral("/db.kdbx"), "bytes", std::nullopt, false));
       }},
      {"dropbox upload, its summary",
       [](const HttpRequest& r, const QString& marker) {
         return page(409, "application/json",
                     jsonError(R"({"error_summary":"$","error":{".tag":"path"}})", echoPage(r, marker)));
       },
       [](const QUrl& base, const QString& marker, const QString&) {
         DropboxApi api(signedInAt(base, marker), DropboxEndpoints{base, base, base});
         return failureOf(api.upload(QStringLiteral("/db.kdbx"), "bytes", std::nullopt, false));
       }},
      {"google drive listing, a page", htmlEcho,
       [](const QUrl& base, const QString& marker, const QString&) {
         DriveApi api(signedInAt(base, marker), base.resolved(QUrl(QStringLiteral("/"))));
         return failureOf(api.listFiles(QStringLiteral("'root' in parents")));
       }},
      {"google drive listing, its message",
       [](const HttpRequest& r, const QString& marker) {
         return page(403, "application/json",
                     jsonError(R"({"error":{"code":403,"message":"$"}})", echoPage(r, marker)));
       },
       [](const QUrl& base, const QString& marker, const QString&) {
         DriveApi api(signedInAt(base, marker), base.resolved(QUrl(QStringLiteral("/"))));
         return failureOf(api.listFiles(QStringLiteral("'root' in parents")));
       }},
      {"onedrive listing", htmlEcho,
       [](const QUrl& base, const QString& marker, const QString&) {
         OneDriveApi api(signedInAt(base, marker), OneDriveEndpoints{base, base});
         return failureOf(api.listChildren(std::nullopt));
       }},
      {"onedrive save, changed elsewhere",
       [](const HttpRequest& r, const QString& marker) {
         // 412 is the HTTP status for a failed precondition, so this case takes the client through
         // a save conflict instead of a general server error.
         return page(412, "text/html", echoPage(r, marker));
       },
       [](const QUrl& base, const QString& marker, const QString&) {
         OneDriveApi api(signedInAt(base, marker), OneDriveEndpoints{base, base});
         return failureOf(api.upload("bytes", QStringLiteral("item-1"), QStringLiteral("\"c1\""), std::nullopt));
       }},
      {"mailbox", htmlEcho,
       [](const QUrl& base, const QString& marker, const QString&) {
         // The client is given a pointer to the sender, so the sender is declared first and is
         // destroyed after it.
         zentrel_cloud::RequestSender sender([]() {
           return zentrel_cloud::HttpClient{std::make_shared<QNetworkAccessManager>(), "test", 10000ms};
         });
         auto client = zentrel_cloud::ZentrelCloudClient::create(base, &sender);
         client->setSecuritySchemeData(zentrel_cloud::SecuritySchemes::authToken, marker);
         return failureOf(client->mailboxListGet());
       }},
      {"message configuration", htmlEcho,
       [](const QUrl& base, const QString&, const QString& dir) {
         // No credential goes into this client, so the marker can reach its page only through the
         // session cookie that echoPage adds.
         const TavroOpts opts([]() -> QCoro::Task<TavroPackageInfo> { co_return TavroPackageInfo{}; },
                              [dir]() -> QCoro::Task<QString> { co_return dir; }, base.toString() + "/");
         TavroApi api(opts, TavroPackageInfo{QStringLiteral("P"), QStringLiteral("1"), QStringLiteral("2")}, {});
         return failureOf(api.fetchConfig());
       },
       false},
      {"website icon", htmlEcho,
       [](const QUrl& base, const QString&, const QString& dir) {
         ZentrelCacheManager cache(nullptr, dir);
         return failureOf(cache.getSingleFile(base.resolved(QUrl(QStringLiteral("/website/image?domain=a.test")))));
       }},
  };
}

// Counts everything below 0x20 and also 0x7f, so the page's ESC (0x1b), 0x01 and carriage return
// are all found. With keepBreaks a line feed is let through, but a tab or a carriage return still
// counts.
bool hasServerControl(const QString& text, bool keepBreaks) {
  for (const QChar c : text) {
    const char16_t u = c.unicode();
    if (u == '\n' && keepBreaks) continue;
    if (u < 0x20 || u == 0x7f) return true;
  }
  return false;
}

// Each case gets its own marker, server and log capture, so nothing logged by one counts against
// the next. A failed EXPECT lets the remaining cases run, while a server that cannot listen ends
// the whole test.
TEST(HttpAnswerLogTest, NoClientLogsABodyOrTheCredentialItEchoes) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const QString marker = newMarker();
    // The value a Basic header carries for user bob, the name used by the WebDAV and URL cases.
    // "bob:" and the marker are 26 bytes, which encode to 36 characters, a form in which a search
    // for the plain marker would find nothing.
    const QString basic = QString::fromLatin1(QByteArray("bob:" + marker.toLatin1()).toBase64());
    FakeHttpServer server;
    // Each page is made once for its request.
    ASSERT_TRUE(server.listen());
    // The handler holds the case and the marker by reference. Both are declared before the server
    // and so outlive it.
    server.setFallback([&](const HttpRequest& r) {
      // The token requests carry their secret in the form body instead of a header, so the body is
      // searched as well.
      const bool authenticated = r.hasHeader("Authorization") || r.body.contains("refresh_token");
      const bool anonymous = QByteArray(c.name).startsWith("message") || QByteArray(c.name).startsWith("website");
      if (!authenticated && !anonymous) {
        // A client that sends its password only when challenged gets this first and can then
        // repeat the request with an Authorization header. The short text holds no marker, so the
        // echo is served only to the request that has the credential.
        return HttpResponse::text(401, "login").withHeader("WWW-Authenticate", "Basic realm=\"x\"");
      }
      return c.answer(r, marker);
    });
    test::ScopedLogCapture logs;
    const QString failure = c.run(server.baseUrl(), marker, dir.path());
    // Without a request there would be no page to leak, and the checks for the marker below would
    // pass without having tested anything.
    EXPECT_FALSE(server.requests().isEmpty());

    QString logged;
    for (const LogRecord& record : logs.capture().records()) {
      // A log message has to stay on one line, so even a line feed fails here; the error text
      // attached to a record may have line breaks.
      EXPECT_FALSE(hasServerControl(record.message, false)) << record.message.toStdString();
      logged += record.message + QLatin1Char('\n');
      if (record.error) {
        EXPECT_FALSE(hasServerControl(record.error->text, true)) << record.error->text.toStdString();
        logged += record.error->text + QLatin1Char('\n');
      }
    }
    for (const QString& text : {logged, failure}) {
      EXPECT_FALSE(text.contains(marker)) << text.toStdString();
      EXPECT_FALSE(text.contains(basic)) << text.toStdString();
    }
    // Sizes count UTF-16 units, so the bound is 8192 characters against a page of over two
    // million. A client that logged the page, or even a hundredth of it, would go past it. Only
    // the first 2000 characters are printed on failure, which keeps the test's own output short.
    EXPECT_LT(logged.size(), 8 * 1024) << logged.left(2000).toStdString();
    EXPECT_LT(failure.size(), 2 * 1024) << failure.left(2000).toStdString();
    // An empty text means that the client reported no error. That is accepted only from the case
    // that sets raises to false.
    if (c.raises) {
      EXPECT_FALSE(failure.isEmpty()) << "the error page was taken for an answer";
    }
  }
}

}  // namespace answer_log_test
}  // namespace zentrel
