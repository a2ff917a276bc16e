#include <gtest/gtest.h>

#include "app/storage/file_source_cloud_storage.h"
#include "base/async.h"
#include "app/storage/file_source_local.h"
#include "app/ui/widgets/screen_task.h"
#include "app/storage/storage_exception.h"
#include "fake_http_server.h"
#include "kdbx/kdbx_exceptions.h"
#include "webdav_test_support.h"

namespace zentrel::test {
namespace {

const QString kFakeUser = QStringLiteral("bob");
const QString kFakePassword = QStringLiteral("pässwörd-42");

class WebDavFakeTest : public CloudStoreFixture {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.listen());
    // Everything below /dav/ asks for Basic credentials first.
    server.setFallback([this](const HttpRequest& r) {
      if (!r.hasHeader("Authorization")) {
        return HttpResponse::text(401, "login").withHeader("WWW-Authenticate", "Basic realm=\"dav\"");
      }
      if (r.method == "PROPFIND") {
        HttpResponse out;
        out.status = 207;
        out.body = listing;
        out.headers.emplaceBack("Content-Type", "application/xml; charset=utf-8");
        return out;
      }
      return answer ? answer(r) : HttpResponse::text(404, "none");
    });
    provider = std::make_shared<WebDavProvider>(newHelper());
  }
  QString base() const { return server.baseUrl().toString() + QStringLiteral("/dav/"); }
  void signIn() {
    listing = multistatus(davResponse("/dav/", kCollection));
    ASSERT_TRUE(wait(provider->startAuth(answerServerLogin(base(), kFakeUser, kFakePassword))));
    server.clearRequests();
  }
  static QByteArray basic() { return "Basic " + (kFakeUser.toUtf8() + ':' + kFakePassword.toUtf8()).toBase64(); }

  FakeHttpServer server;
  QByteArray listing;
  std::function<HttpResponse(const HttpRequest&)> answer;
  std::shared_ptr<WebDavProvider> provider;
};

TEST_F(WebDavFakeTest, PropfindOnTheWire) {
  listing = multistatus(davResponse("/dav/", kCollection));
  const QString typed = server.baseUrl().toString() + QStringLiteral("/dav");
  ASSERT_TRUE(wait(provider->startAuth(answerServerLogin(typed, kFakeUser, kFakePassword))));

  const auto propfinds = server.requestsFor("PROPFIND", "/dav/");
  ASSERT_EQ(propfinds.size(), 2) << "a bare request, then one with credentials";
  EXPECT_FALSE(propfinds[0].hasHeader("Authorization"));
  EXPECT_EQ(propfinds[1].header("Authorization"), basic());
  for (const auto& r : propfinds) {
    EXPECT_EQ(r.body,
              "<?xml version=\"1.0\"?><d:propfind xmlns:d=\"DAV:\"><d:prop><d:getlastmodified/><d:getetag/>"
              "<d:getcontenttype/><d:resourcetype/></d:prop></d:propfind>");
    EXPECT_EQ(r.header("Depth"), "1");
    EXPECT_EQ(r.header("Content-Type"), "application/xml; charset=utf-8");
  }
  const auto stored = nlohmann::json::parse(entry()->toStdString());
  const auto creds = nlohmann::json::parse(stored.at("WebDavProvider").get<std::string>());
  EXPECT_EQ(creds.at("baseUrl"), (typed + "/").toStdString());
  EXPECT_EQ(creds.at("username"), kFakeUser.toStdString());
  EXPECT_EQ(QString::fromStdString(creds.at("password").get<std::string>()), kFakePassword);

  // Later requests of the same client carry the credentials at once.
  server.clearRequests();
  wait(provider->list());
  ASSERT_EQ(server.requests().size(), 1);
  EXPECT_EQ(server.requests()[0].header("Authorization"), basic());
}

TEST_F(WebDavFakeTest, AnswersWithoutEtagAndWeakPreviousTags) {
  signIn();
  answer = [](const HttpRequest& r) {
    if (r.method == "PUT") return HttpResponse::text(201, "");
    return HttpResponse::text(200, "");  // HEAD without ETag
  };
  const CloudStorageEntity file("/dav/db.kdbx", CloudStorageEntityType::file);
  FileMetadata previous;
  previous.insert("etag", QStringLiteral("W/\"abc\""));
  const FileMetadata saved = wait(provider->saveEntity(file, "bytes", previous));
  EXPECT_EQ(saved, WebDavFileMetadata{}.toMap());
  EXPECT_TRUE(saved.contains("etag") && saved.value("etag").isNull());
  ASSERT_EQ(server.requestsFor("PUT").size(), 1);
  EXPECT_EQ(server.requestsFor("PUT")[0].header("if-match"), "\"abc\"");
  EXPECT_EQ(server.requestsFor("PUT")[0].body, "bytes");
  EXPECT_EQ(server.requestsFor("HEAD").size(), 1);

  ScopedLogCapture logs;
  server.clearRequests();
  wait(provider->saveEntity(file, "again", saved));
  EXPECT_FALSE(server.requestsFor("PUT")[0].hasHeader("if-match"));
  bool severe = false;
  for (const auto& r : logs.capture().recordsOf("zentrel.webdav_provider")) {
    if (r.level == LogLevel::SEVERE && r.message == "No etag set for content. Overwriting blindly!") severe = true;
  }
  EXPECT_TRUE(severe);
}

TEST_F(WebDavFakeTest, AWeakTagThatStillMatchesIsNoConflict) {
  signIn();
  const CloudStorageEntity file("/dav/db.kdbx", CloudStorageEntityType::file);
  int puts = 0;
  QByteArray headTag = "W/\"abc\"";
  answer = [&](const HttpRequest& r) {
    if (r.method == "HEAD") return HttpResponse::text(200, "").withHeader("ETag", headTag);
    if (++puts == 1) return HttpResponse::text(412, "");
    return HttpResponse::text(204, "").withHeader("ETag", "\"def\"");
  };
  const FileMetadata saved = wait(provider->saveEntity(file, "v2", WebDavFileMetadata{QStringLiteral("W/\"abc\"")}.toMap()));
  EXPECT_EQ(saved, WebDavFileMetadata{QStringLiteral("\"def\"")}.toMap());
  QList<QByteArray> methods;
  for (const auto& r : server.requests()) methods << r.method;
  EXPECT_EQ(methods, QList<QByteArray>({"PUT", "HEAD", "PUT"}));
  EXPECT_EQ(server.requestsFor("PUT")[1].header("if-match"), "\"abc\"");

  // Another tag by now: the conflict stands, nothing is sent again.
  server.clearRequests();
  puts = 0;
  headTag = "W/\"other\"";
  EXPECT_THROW(wait(provider->saveEntity(file, "v3", WebDavFileMetadata{QStringLiteral("W/\"abc\"")}.toMap())),
               StorageConflictException);
  EXPECT_EQ(server.requestsFor("PUT").size(), 1);
  // A strong previous tag: a 412 is a conflict at once.
  server.clearRequests();
  puts = 0;
  EXPECT_THROW(wait(provider->saveEntity(file, "v3", WebDavFileMetadata{QStringLiteral("\"abc\"")}.toMap())),
               StorageConflictException);
  EXPECT_TRUE(server.requestsFor("HEAD").isEmpty());
}

TEST_F(WebDavFakeTest, MultistatusReading) {
  signIn();
  const QByteArray host = server.baseUrl().toString().toUtf8();
  struct Case {
    const char* what;
    QByteArray document;
    QStringList ids;  // empty with error set: the listing fails
    const char* error = nullptr;
  };
  const Case cases[] = {
      {"prefixes vary",
       "<?xml version=\"1.0\"?><multistatus xmlns=\"DAV:\" xmlns:lp1=\"DAV:\"><response><href>/dav/a.kdbx</href>"
       "<propstat><prop><lp1:resourcetype/></prop></propstat></response>"
       "<g0:response xmlns:g0=\"DAV:\"><g0:href>/dav/b/</g0:href><g0:propstat><g0:prop><g0:resourcetype>"
       "<g0:collection/></g0:resourcetype></g0:prop></g0:propstat></g0:response></multistatus>",
       {"/dav/a.kdbx", "/dav/b"}},
      {"empty resourcetype in both forms",
       multistatus(davResponse("/dav/x.kdbx", "<D:resourcetype/>") +
                   davResponse("/dav/y.kdbx", "<D:resourcetype></D:resourcetype>")),
       {"/dav/x.kdbx", "/dav/y.kdbx"}},
      {"whitespace or another marker is left out",
       multistatus(davResponse("/dav/w", "<D:resourcetype> </D:resourcetype>") +
                   davResponse("/dav/cal/", "<D:resourcetype><C:calendar xmlns:C=\"urn:ietf:params:xml:ns:caldav\"/>"
                                            "</D:resourcetype>") +
                   davResponse("/dav/kept.kdbx", kFile)),
       {"/dav/kept.kdbx"}},
      {"encoded and absolute hrefs",
       multistatus(davResponse("/dav/", kCollection) + davResponse("/dav/my%20file.kdbx", kFile) +
                   davResponse(host + "/dav/abs.kdbx", kFile)),
       {"/dav/my%20file.kdbx", host + "/dav/abs.kdbx"}},
      {"another origin is dropped",
       multistatus(davResponse("http://127.0.0.2:1/dav/elsewhere.kdbx", kFile) + davResponse("/dav/here.kdbx", kFile)),
       {"/dav/here.kdbx"}},
      {"no resourcetype", multistatus("<D:response><D:href>/dav/x</D:href></D:response>"), {},
       "a response without resourcetype"},
      {"malformed", "<?xml version=\"1.0\"?>\n<D:multistatus xmlns:D=\"DAV:\">\n<D:response>\n</D:multistatus>", {},
       "(line 4)"},
      {"an empty answer", "", {}, "Premature end of document"},
      {"no entry at all", multistatus(""), {}, ""},
  };
  for (const Case& c : cases) {
    listing = c.document;
    if (c.error) {
      // Told in words, an expected failure; the parser's text is kept for the log.
      std::exception_ptr failure;
      try {
        wait(provider->list());
        ADD_FAILURE() << c.what << ": no error";
      } catch (const StorageUnknownException& e) {
        failure = std::current_exception();
        EXPECT_TRUE(e.errorBody.value_or(QString()).contains(QString::fromLatin1(c.error)))
            << c.what << ": " << e.toString().toStdString();
        EXPECT_EQ(e.details, *c.error ? QStringLiteral("The server's answer to the folder listing cannot be read.")
                                      : QStringLiteral("The server answered the folder listing without any entry, "
                                                       "not even the folder itself."))
            << c.what;
      }
      EXPECT_TRUE(ScreenTaskRunner::isExpectedFailure(failure)) << c.what;
    } else {
      EXPECT_EQ(idsOf(wait(provider->list())), c.ids) << c.what;
    }
  }

  listing = multistatus(davResponse("/dav/", kCollection) + davResponse("/dav/docs/", kCollection) +
                        davResponse("/dav/my%20file.kdbx", kFile));
  const SearchResponse root = wait(provider->list());
  ASSERT_EQ(root.results.size(), 2);
  EXPECT_EQ(root.results[0], CloudStorageEntity("/dav/docs", CloudStorageEntityType::directory, "docs", "/docs"));
  EXPECT_EQ(root.results[1],
            CloudStorageEntity("/dav/my%20file.kdbx", CloudStorageEntityType::file, "my file.kdbx", "/my file.kdbx"));
  EXPECT_FALSE(root.hasMore);
  server.clearRequests();
  wait(provider->list(root.results[0]));
  ASSERT_EQ(server.requests().size(), 1);
  EXPECT_EQ(server.requests()[0].target, "/dav/docs/");
}

// A folder's answer can be large (40,000 entries are some 14 MB): it is read
// on a worker while the window's thread goes on.
TEST_F(WebDavFakeTest, AListingIsReadOffTheWindowsThread) {
  signIn();
  ScopedLogCapture logs;
  listing = multistatus(davResponse("/dav/", kCollection) + davResponse("/dav/a.kdbx", kFile));
  EXPECT_EQ(idsOf(wait(provider->list())), QStringList{QStringLiteral("/dav/a.kdbx")});
  int read = 0;
  for (const auto& r : logs.capture().recordsOf("zentrel.webdav_provider")) {
    if (!r.message.startsWith(QStringLiteral("entities: "))) continue;
    ++read;
    EXPECT_EQ(r.message, QStringLiteral("entities: 2"));
    EXPECT_FALSE(r.isMainThread()) << "the listing was read on the window's thread";
  }
  EXPECT_EQ(read, 1);
}

// Signing out closes the client: a request still running ends first (its
// answer comes), then the client lets go of its network stack and wipes the
// password and the header made of it; it sends nothing afterwards.
TEST_F(WebDavFakeTest, SigningOutWipesTheClientOnceItsRequestsHaveEnded) {
  signIn();
  const std::shared_ptr<WebDavClient> client = provider->client();
  ASSERT_NE(client, nullptr);
  const CloudStorageEntity file("/dav/db.kdbx", CloudStorageEntityType::file);
  auto gate = std::make_shared<HttpGate>();
  answer = [gate](const HttpRequest&) {
    HttpResponse out = HttpResponse::text(200, "content");
    out.gate = gate;
    return out;
  };
  std::optional<QByteArray> loaded;
  fireAndForget([](std::shared_ptr<WebDavProvider> p, CloudStorageEntity f,
                   std::optional<QByteArray>& out) -> QCoro::Task<void> {
    try {
      FileContent content = co_await p->loadEntity(f);
      out = content.content();
    } catch (const std::exception& e) {
      out = QByteArray("error: ") + e.what();
    }
  }(provider, file, loaded));
  ASSERT_TRUE(waitUntil([&]() { return server.requests().size() == 1; }));
  wait(provider->logout());
  EXPECT_FALSE(provider->isAuthenticated());
  EXPECT_TRUE(client->isClosed());
  EXPECT_TRUE(client->holdsCredentials()) << "a request still runs";
  gate->open();
  ASSERT_TRUE(waitUntil([&]() { return loaded.has_value(); }));
  EXPECT_EQ(*loaded, QByteArray("content"));
  EXPECT_FALSE(client->holdsCredentials());
  EXPECT_EQ(errorOf<LoadFileException>([&] { wait(client->send("GET", server.baseUrl())); }),
            "LoadFileException{message: Unable to load cloud storage credentials.}");
  EXPECT_EQ(server.requests().size(), 1);
}

// A connection that breaks off in the middle of a file: the download was cut
// short (not a damaged file), told in words; a listing likewise.
TEST_F(WebDavFakeTest, AnAnswerCutShortIsToldAsSuch) {
  signIn();
  const CloudStorageEntity file("/dav/db.kdbx", CloudStorageEntityType::file);
  answer = [](const HttpRequest&) {
    HttpResponse out = HttpResponse::text(200, QByteArray(500, 'x'));
    out.withHeader("Content-Length", "1000").withHeader("Connection", "close");
    return out;
  };
  std::exception_ptr failure;
  try {
    wait(provider->loadEntity(file));
    ADD_FAILURE() << "part of the file was taken for the whole";
  } catch (const LoadFileException& e) {
    failure = std::current_exception();
    EXPECT_EQ(e.message(), QStringLiteral("The download was cut short: the connection broke off before the end of "
                                          "the server's answer (500 of 1000 bytes came)."));
  }
  EXPECT_TRUE(ScreenTaskRunner::isExpectedFailure(failure));

  // The whole file with its length, and one sent in chunks, are taken.
  answer = [](const HttpRequest&) { return HttpResponse::text(200, QByteArray(1000, 'x')); };
  EXPECT_EQ(wait(provider->loadEntity(file)).content().size(), 1000);
  answer = [](const HttpRequest&) {
    HttpResponse out = HttpResponse::text(200, QByteArray(1000, 'x'));
    out.chunked = true;
    return out;
  };
  EXPECT_EQ(wait(provider->loadEntity(file)).content().size(), 1000);

  const QByteArray document = multistatus(davResponse("/dav/", kCollection) + davResponse("/dav/a.kdbx", kFile));
  server.setFallback([document](const HttpRequest&) {
    HttpResponse out;
    out.status = 207;
    out.body = document.left(document.size() / 2);
    out.withHeader("Content-Length", QByteArray::number(document.size())).withHeader("Connection", "close");
    return out;
  });
  EXPECT_EQ(errorOf<StorageUnknownException>([&] { wait(provider->list()); }),
            QStringLiteral("StorageException{type: StorageExceptionType.unknown, details: The folder listing was cut "
                           "short: the connection broke off before the end of the server's answer (") +
                QString::number(document.size() / 2) + QStringLiteral(" of ") + QString::number(document.size()) +
                QStringLiteral(" bytes came)., errorBody: null}"));
}

TEST_F(WebDavFakeTest, ErrorAnswers) {
  ScopedLogCapture logs;
  signIn();
  const CloudStorageEntity file("/dav/db.kdbx", CloudStorageEntityType::file);

  answer = [](const HttpRequest&) { return HttpResponse::text(403, "no"); };
  EXPECT_EQ(errorOf<LoadFileException>([&] { wait(provider->loadEntity(file)); }),
            "LoadFileException{message: Error while loading file from webdav server. Unexpected error code 403}");
  answer = [](const HttpRequest&) { return HttpResponse::text(404, "gone"); };
  EXPECT_EQ(errorOf<LoadFileNotFoundException>([&] { wait(provider->loadEntity(file)); }),
            "LoadFileNotFoundException{message: File was not found on webdav server. " + base() + "db.kdbx}");

  answer = [](const HttpRequest&) {
    return HttpResponse::text(500, "broken \xff body").withHeader("Set-Cookie", "session=cookie-value-123");
  };
  try {
    wait(provider->saveEntity(file, "x", WebDavFileMetadata{QStringLiteral("\"1\"")}.toMap()));
    ADD_FAILURE() << "no error";
  } catch (const StorageUnknownException& e) {
    EXPECT_EQ(e.details, "Error during request. (500 Internal Server Error)");
    ASSERT_TRUE(e.errorBody);
    EXPECT_FALSE(e.errorBody->contains("Set-Cookie")) << e.errorBody->toStdString();
    EXPECT_FALSE(e.errorBody->contains("cookie-value-123"));
    EXPECT_TRUE(e.errorBody->startsWith("{Content-Type: text/plain")) << e.errorBody->toStdString();
    EXPECT_TRUE(e.errorBody->endsWith(QStringLiteral("}\nbroken \uFFFD body"))) << e.errorBody->toStdString();
  }

  answer = [](const HttpRequest&) { return HttpResponse::text(412, ""); };
  EXPECT_EQ(errorOf<StorageConflictException>(
                [&] { wait(provider->saveEntity(file, "x", WebDavFileMetadata{QStringLiteral("\"1\"")}.toMap())); }),
            "StorageException{type: StorageExceptionType.conflict, details: Precondition failed., errorBody: null}");
  // The user is told in the words of a local file that another program changed.
  std::exception_ptr conflict;
  try {
    wait(provider->saveEntity(file, "x", WebDavFileMetadata{QStringLiteral("\"1\"")}.toMap()));
  } catch (...) {
    conflict = std::current_exception();
  }
  EXPECT_EQ(ScreenTaskRunner::errorText(conflict), FileSourceLocal::conflictDetails());
  EXPECT_TRUE(ScreenTaskRunner::isExpectedFailure(conflict));

  for (const auto& r : logs.capture().records()) {
    EXPECT_FALSE(r.message.contains(kFakePassword)) << r.message.toStdString();
    EXPECT_FALSE(r.message.contains("cookie-value-123")) << r.message.toStdString();
    EXPECT_FALSE(r.message.contains(QString::fromLatin1(basic()))) << r.message.toStdString();
  }
}

// What a server's answers carry besides their status, length, type and tag
// (authentication headers with their nonces and digests, session tokens in
// headers of its own) never reaches the log, whatever the answer: taken,
// refused, a conflict, an error, a redirect, a challenge.
TEST_F(WebDavFakeTest, TheLogHoldsNoValueOfTheAnswersOtherHeaders) {
  const QByteArray kSecrets[] = {"rspauth-5e1f0a", "cnonce-77c2d9", "nextnonce-3b8e41", "session-token-91ad7c",
                                 "challenge-nonce-c0ffee", "cookie-4f2a"};
  const auto withSecrets = [&](HttpResponse out) {
    out.withHeader("Authentication-Info", "rspauth=\"" + kSecrets[0] + "\", cnonce=\"" + kSecrets[1] +
                                              "\", nc=00000001, qop=auth, nextnonce=\"" + kSecrets[2] + "\"");
    out.withHeader("X-Auth-Token", kSecrets[3]);
    out.withHeader("Set-Cookie", "sid=" + kSecrets[5]);
    out.withHeader("ETag", "\"7\"");
    return out;
  };
  ScopedLogCapture logs;
  int step = 0;
  server.setFallback([&](const HttpRequest& r) {
    if (!r.hasHeader("Authorization")) {
      return withSecrets(HttpResponse::text(401, "login"))
          .withHeader("WWW-Authenticate", "Basic realm=\"dav\", nonce=\"" + kSecrets[4] + "\"");
    }
    if (r.method == "PROPFIND") {
      HttpResponse out;
      out.status = 207;
      out.body = multistatus(davResponse("/dav/", kCollection) + davResponse("/dav/db.kdbx", kFile));
      return withSecrets(out);
    }
    if (r.method == "GET") return withSecrets(HttpResponse::text(200, "db"));
    if (r.method == "HEAD") return withSecrets(HttpResponse::text(200, ""));
    switch (step++) {
      case 0: return withSecrets(HttpResponse::text(204, ""));
      case 1: return withSecrets(HttpResponse::text(412, ""));
      case 2: return withSecrets(HttpResponse::text(500, "broken"));
      case 3: return withSecrets(HttpResponse::text(302, "").withHeader("Location", "/dav/elsewhere.kdbx"));
      default:
        return withSecrets(HttpResponse::text(401, "no"))
            .withHeader("WWW-Authenticate", "Basic realm=\"dav\", nonce=\"" + kSecrets[4] + "\"");
    }
  });
  ASSERT_TRUE(wait(provider->startAuth(answerServerLogin(base(), kFakeUser, kFakePassword))));
  const CloudStorageEntity file("/dav/db.kdbx", CloudStorageEntityType::file);
  const FileContent loaded = wait(provider->loadEntity(file));
  for (int i = 0; i < 5; ++i) {
    try {
      wait(provider->saveEntity(file, "bytes", loaded.metadata()));
    } catch (const std::exception& e) {
      // Failures are logged where they are shown, with the error's text.
      Logger("test").warning(QStringLiteral("Error while saving database."), e);
    }
  }
  const std::vector<LogRecord> records = logs.capture().records();
  ASSERT_GT(records.size(), 5u);
  bool headersLogged = false;
  for (const auto& r : records) {
    const QString line = formatLogRecord(r);
    if (line.contains(QStringLiteral("ETag: \"7\""))) headersLogged = true;
    for (const QByteArray& secret : kSecrets) {
      EXPECT_FALSE(line.contains(QString::fromLatin1(secret))) << line.toStdString();
    }
    EXPECT_FALSE(line.contains(QStringLiteral("Authentication-Info"))) << line.toStdString();
  }
  EXPECT_TRUE(headersLogged) << "the headers that explain an answer are logged";
}

TEST_F(WebDavFakeTest, ChallengesThatCannotBeAnswered) {
  server.setFallback([](const HttpRequest&) {
    return HttpResponse::text(401, "").withHeader("WWW-Authenticate", "Bearer realm=\"api\"");
  });
  EXPECT_EQ(errorOf<kdbx::StateError>([&] { wait(provider->startAuth(answerServerLogin(base(), kFakeUser, kFakePassword))); }),
            "Unsupported authenticate scheme in WWW-Authenticate header Bearer realm=\"api\"");
  // The text names the scheme and realm, never a value the challenge carries.
  server.setFallback([](const HttpRequest&) {
    return HttpResponse::text(401, "").withHeader("WWW-Authenticate",
                                                  "Digest realm=\"dav\", nonce=\"n-8812\", algorithm=SHA-512-256");
  });
  EXPECT_EQ(errorOf<kdbx::StateError>([&] { wait(provider->startAuth(answerServerLogin(base(), kFakeUser, kFakePassword))); }),
            "Unsupported authenticate scheme in WWW-Authenticate header Digest realm=\"dav\", algorithm=SHA-512-256");

  server.setFallback([](const HttpRequest&) { return HttpResponse::text(401, ""); });
  EXPECT_EQ(errorOf<AuthenticationException>(
                [&] { wait(provider->startAuth(answerServerLogin(base(), kFakeUser, kFakePassword))); }),
            "StorageException{type: StorageExceptionType.authentication, details: Provided credentials were invalid. "
            "(Server Response 401), errorBody: null}");
  EXPECT_EQ(store->writes, 0);
  EXPECT_FALSE(provider->isAuthenticated());
}

TEST_F(WebDavFakeTest, CreatedNameIsOneSegmentAndSearchIsUnsupported) {
  signIn();
  answer = [](const HttpRequest& r) {
    if (r.method == "PUT") return HttpResponse::text(201, "").withHeader("ETag", "\"new\"");
    return HttpResponse::text(500, "");
  };
  CloudStorageSelectorSaveResult place{CloudStorageEntity("/dav/docs", CloudStorageEntityType::directory),
                                       QStringLiteral("a#b?c %/d.kdbx")};
  const auto source = wait(provider->createEntity(place, "new bytes"));
  ASSERT_EQ(server.requestsFor("PUT").size(), 1);
  EXPECT_EQ(server.requestsFor("PUT")[0].target, "/dav/docs/a%23b%3Fc%20%25%2Fd.kdbx");
  EXPECT_EQ(server.requestsFor("PUT")[0].header("if-none-match"), "*");
  EXPECT_TRUE(server.requestsFor("HEAD").isEmpty()) << "the PUT answer had an ETag";
  ASSERT_TRUE(source->lastContent());
  EXPECT_EQ(source->lastContent()->metadata(), WebDavFileMetadata{QStringLiteral("\"new\"")}.toMap());
  EXPECT_EQ(source->lastContent()->content(), "new bytes");

  EXPECT_EQ(errorOf<kdbx::UnsupportedError>([&] { wait(provider->search("db")); }), "Search not supported");
}

// An entity tag with a control character can travel in no header: it is
// taken for none (the next save goes without condition instead of failing
// as a bad request every time), and it reaches the log escaped.
TEST_F(WebDavFakeTest, AnEntityTagWithControlCharactersIsRefused) {
  ScopedLogCapture logs;
  signIn();
  const CloudStorageEntity file("/dav/db.kdbx", CloudStorageEntityType::file);
  answer = [](const HttpRequest& r) {
    if (r.method == "PUT") {
      if (r.hasHeader("if-match")) return HttpResponse::text(400, "bad request");
      return HttpResponse::text(201, "").withHeader("ETag", "\"v2\x7f\"");
    }
    if (r.method == "HEAD") return HttpResponse::text(200, "").withHeader("ETag", "\"v2\x01\"");
    return HttpResponse::text(200, "content").withHeader("ETag", "\"v1\x01\x1b[2J\"");
  };
  const FileContent loaded = wait(provider->loadEntity(file));
  EXPECT_EQ(loaded.metadata(), WebDavFileMetadata{std::nullopt}.toMap());
  const FileMetadata saved = wait(provider->saveEntity(file, "two", loaded.metadata()));
  EXPECT_EQ(saved, WebDavFileMetadata{std::nullopt}.toMap());
  const FileMetadata again = wait(provider->saveEntity(file, "three", saved));
  EXPECT_EQ(again, WebDavFileMetadata{std::nullopt}.toMap());
  for (const auto& r : server.requestsFor("PUT")) EXPECT_FALSE(r.hasHeader("if-match"));
  // A tag kept from before (in a cache's side file) is not sent either.
  wait(provider->saveEntity(file, "four", WebDavFileMetadata{QStringLiteral("\"v0\n\"")}.toMap()));
  EXPECT_FALSE(server.requestsFor("PUT").last().hasHeader("if-match"));
  QStringList refused;
  for (const auto& r : logs.capture().records()) {
    for (const QChar c : r.message) EXPECT_GE(c.unicode(), 0x20) << r.message.toStdString();
    if (r.message.startsWith(QLatin1String("Refused an entity tag"))) refused << r.message;
  }
  EXPECT_TRUE(refused.contains(QStringLiteral(
      "Refused an entity tag with control characters (\"v1\\x01\\x1b[2J\"); the version of the file is unknown.")))
      << refused.join(QLatin1Char('\n')).toStdString();
}

// A user name and password typed into the server's address are taken out of
// it: the address is shown, stored and logged, and the network stack would
// send them on its own.
TEST(WebDavAddressCredentialsTest, AUserAndPasswordInTheAddressAreTakenOut) {
  struct Case {
    const char* typed;
    const char* address;
    const char* user;
    std::optional<const char*> password;
  };
  const Case cases[] = {
      {"http://bob:pw@host/dav/", "http://host/dav/", "bob", "pw"},
      {"https://bob@host:8443/dav", "https://host:8443/dav", "bob", std::nullopt},
      {"http://b%40b:p%3Aw%20x@host/", "http://host/", "b@b", "p:w x"},
      {"http://bob:p@ss:w@host/dav/a@b", "http://host/dav/a@b", "bob", "p@ss:w"},
      {"http://bob:%C3%A9t%C3%A9@host?x=1", "http://host?x=1", "bob", "\xc3\xa9t\xc3\xa9"},
      {"http://bob:\xc3\xa9@host", "http://host", "bob", "\xc3\xa9"},
      {"http://:pw@host/", "http://host/", "", "pw"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    const std::optional<AddressCredentials> taken = takeCredentialsFromAddress(QString::fromUtf8(c.typed));
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(taken->address, QString::fromUtf8(c.address));
    EXPECT_EQ(taken->username, QString::fromUtf8(c.user));
    EXPECT_EQ(taken->password, c.password ? std::optional<QString>(QString::fromUtf8(*c.password)) : std::nullopt);
  }
  for (const char* plain : {"http://host/dav/", "http://host/a@b", "https://host?mail=a@b", "host@x", ""}) {
    SCOPED_TRACE(plain);
    EXPECT_FALSE(takeCredentialsFromAddress(QString::fromUtf8(plain)).has_value());
  }
}

// A sign-in answered with the credentials in the address sends them as
// credentials and stores an address without them.
TEST_F(WebDavFakeTest, CredentialsInTheAddressGoAsCredentials) {
  listing = multistatus(davResponse("/dav/", kCollection));
  QString typed = base();
  typed.insert(typed.indexOf(QLatin1String("//")) + 2, QStringLiteral("bob:p%C3%A4ssw%C3%B6rd-42@"));
  ASSERT_TRUE(wait(provider->startAuth(answerServerLogin(typed, QString(), QString()))));
  for (const auto& r : server.requests()) {
    EXPECT_FALSE(r.target.contains("bob")) << r.target.toStdString();
    if (r.hasHeader("Authorization")) {
      EXPECT_EQ(r.header("Authorization"), basic());
    }
  }
  EXPECT_EQ(server.requestsFor("PROPFIND", "/dav/").size(), 2);
  const auto stored = nlohmann::json::parse(entry()->toStdString());
  const auto creds = nlohmann::json::parse(stored.at("WebDavProvider").get<std::string>());
  EXPECT_EQ(creds.at("baseUrl"), base().toStdString());
  EXPECT_EQ(creds.at("username"), kFakeUser.toStdString());
  EXPECT_EQ(QString::fromStdString(creds.at("password").get<std::string>()), kFakePassword);
}

// Locking lets go of every signed-in client, of every registry, with what it
// holds (network stack, password); the sign-in stays stored, and the next
// request signs in again from it without asking.
TEST_F(WebDavFakeTest, ALockReleasesEveryClientAndKeepsTheSignIn) {
  signIn();
  auto other = std::make_shared<WebDavProvider>(newHelper());
  ASSERT_TRUE(wait(other->loadSavedAuth()));
  const std::shared_ptr<WebDavClient> first = provider->client();
  const std::shared_ptr<WebDavClient> second = other->client();
  wait(other->list());

  CloudStorageProvider::releaseAllClients();
  for (const auto& p : {provider, other}) EXPECT_FALSE(p->isAuthenticated());
  for (const auto& c : {first, second}) {
    EXPECT_TRUE(c->isClosed());
    EXPECT_FALSE(c->holdsCredentials());
  }
  server.clearRequests();
  const SearchResponse listed = wait(provider->list());
  EXPECT_TRUE(provider->isAuthenticated());
  EXPECT_EQ(server.requestsFor("PROPFIND", "/dav/").size(), 2) << "a new client, negotiating again";
  EXPECT_TRUE(entry().has_value());
}

// Signing out in one registry signs the account out in all of them: no
// other provider of the account keeps a client with the password.
TEST_F(WebDavFakeTest, SigningOutReleasesTheAccountInEveryRegistry) {
  signIn();
  auto other = std::make_shared<WebDavProvider>(newHelper());
  ASSERT_TRUE(wait(other->loadSavedAuth()));
  const std::shared_ptr<WebDavClient> kept = other->client();
  wait(provider->logout());
  EXPECT_FALSE(other->isAuthenticated());
  EXPECT_TRUE(kept->isClosed());
  EXPECT_FALSE(kept->holdsCredentials());
  EXPECT_EQ(errorOf<LoadFileException>([&] { wait(other->list()); }),
            "LoadFileException{message: Unable to load cloud storage credentials.}");
}

}  // namespace
}  // namespace zentrel::test
