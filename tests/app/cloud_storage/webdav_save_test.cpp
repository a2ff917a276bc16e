// Saving a database kept on a WebDAV server through the registry, against a
// server on 127.0.0.1 that answers as the test tells it: a save the server
// answers with a redirect is a failed save (nothing is sent on, the edit
// stays unsaved, the version kept stays); a save it takes keeps the version
// of that very file.

#include <gtest/gtest.h>

#include "../registry/registry_test_support.h"
#include "app/storage/file_source_cloud_storage.h"
#include "app/storage/file_source_local.h"
#include "app/storage/storage_exception.h"
#include "fake_cloud_provider.h"
#include "fake_http_server.h"
#include "webdav_test_support.h"

namespace zentrel::test {
namespace {

using registrytest::addEntry;

// One database at /dav/db.kdbx behind Basic authentication, and another
// file at /dav/moved.kdbx where the hostile answers point.
class WebDavSaveFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.listen());
    database = fx.newDatabase(QStringLiteral("Vault"));
    server.setFallback([this](const HttpRequest& r) {
      if (!r.hasHeader("Authorization")) {
        return HttpResponse::text(401, "login").withHeader("WWW-Authenticate", "Basic realm=\"dav\"");
      }
      if (r.method == "PROPFIND") {
        HttpResponse out;
        out.status = 207;
        out.body = multistatus(davResponse("/dav/", kCollection) + davResponse("/dav/db.kdbx", kFile));
        return out;
      }
      if (r.path() == QStringLiteral("/dav/moved.kdbx")) {
        HttpResponse out = HttpResponse::text(200, "another file");
        out.withHeader("ETag", "\"moved\"");
        return out;
      }
      if (r.method == "GET") {
        HttpResponse out;
        out.body = database;
        out.withHeader("ETag", "\"v1\"");
        return out;
      }
      if (r.method == "PUT") return putAnswer(r);
      if (r.method == "HEAD") return headAnswer(r);
      return HttpResponse::text(405, "");
    });
    auto helper = std::make_shared<InMemoryCredentialHelper>(*registrytest::TempPathUtils::shared());
    provider = std::make_shared<WebDavProvider>(helper);
    ASSERT_TRUE(wait(provider->startAuth(answerServerLogin(server.baseUrl().toString() + QStringLiteral("/dav/"),
                                                           QStringLiteral("bob"), QStringLiteral("pw")))));
    const CloudStorageEntity entity(QStringLiteral("/dav/db.kdbx"), CloudStorageEntityType::file,
                                    QStringLiteral("db.kdbx"), QStringLiteral("/db.kdbx"));
    source = std::make_shared<FileSourceCloudStorage>(provider, entity.toSimpleFileInfo(), AppDataBloc::createUuid());
    opened = fx.open(source);
    server.clearRequests();
  }

  QString etagOfBase() const { return etagOfBase(record()); }
  QString etagOfBase(const KdbxOpenedFile& of) const {
    const auto base = fx.bloc->baseMetadataFor(*of.kdbxFile());
    return base ? WebDavFileMetadata::fromMap(*base).etag.value_or(QStringLiteral("null")) : QStringLiteral("none");
  }

  registrytest::Fixture fx;
  FakeHttpServer server;
  QByteArray database;
  std::function<HttpResponse(const HttpRequest&)> putAnswer = [](const HttpRequest&) {
    return HttpResponse::text(500, "");
  };
  std::function<HttpResponse(const HttpRequest&)> headAnswer = [](const HttpRequest&) {
    return HttpResponse::text(200, "").withHeader("ETag", "\"from-head\"");
  };
  std::shared_ptr<WebDavProvider> provider;
  std::shared_ptr<FileSourceCloudStorage> source;
  std::optional<KdbxOpenedFile> opened;
  const KdbxOpenedFile& record() const { return *opened; }
};

TEST_F(WebDavSaveFixture, ASaveAnsweredWithARedirectIsAFailedSave) {
  const auto file = record().kdbxFile();
  ASSERT_EQ(etagOfBase(), QStringLiteral("\"v1\""));
  addEntry(file, QStringLiteral("Edit"));
  ASSERT_TRUE(file->isDirty());
  const QString location = server.baseUrl().toString() + QStringLiteral("/dav/moved.kdbx");
  for (const int status : {301, 302, 303, 307, 308}) {
    SCOPED_TRACE(status);
    server.clearRequests();
    putAnswer = [&](const HttpRequest&) {
      HttpResponse out = HttpResponse::text(status, "moved");
      out.withHeader("Location", "/dav/moved.kdbx?token=abc");
      return out;
    };
    QString words;
    try {
      wait(fx.bloc->saveFile(file));
      ADD_FAILURE() << "the save was taken for done";
    } catch (const StorageUnknownException& e) {
      words = e.details;
    }
    EXPECT_EQ(words, QStringLiteral("The server answered the save with a redirect to \"") + location +
                         QStringLiteral("\"; nothing was saved."));
    EXPECT_TRUE(file->isDirty()) << "the edit is still unsaved";
    EXPECT_EQ(etagOfBase(), QStringLiteral("\"v1\"")) << "the version kept is that of the copy read";
    EXPECT_TRUE(server.requestsFor("GET").isEmpty()) << "nothing follows the redirect";
    EXPECT_EQ(server.requestsFor("PUT").size(), 1) << "the PUT is not sent on";
    for (const auto& r : server.requests()) EXPECT_NE(r.path(), QStringLiteral("/dav/moved.kdbx"));
  }

  // The server takes the save: created with its tag, or written without one
  // (the tag then comes from a HEAD of the same URL).
  server.clearRequests();
  putAnswer = [](const HttpRequest&) { return HttpResponse::text(201, "").withHeader("ETag", "\"v2\""); };
  wait(fx.bloc->saveFile(file));
  EXPECT_FALSE(file->isDirty());
  EXPECT_EQ(etagOfBase(), QStringLiteral("\"v2\""));
  ASSERT_EQ(server.requestsFor("PUT").size(), 1);
  EXPECT_EQ(server.requestsFor("PUT")[0].header("if-match"), "\"v1\"");
  EXPECT_TRUE(server.requestsFor("HEAD").isEmpty());

  server.clearRequests();
  addEntry(file, QStringLiteral("Second edit"));
  putAnswer = [](const HttpRequest&) { return HttpResponse::text(204, ""); };
  wait(fx.bloc->saveFile(file));
  EXPECT_FALSE(file->isDirty());
  EXPECT_EQ(etagOfBase(), QStringLiteral("\"from-head\""));
  ASSERT_EQ(server.requestsFor("HEAD").size(), 1);
  EXPECT_EQ(server.requestsFor("HEAD")[0].path(), QStringLiteral("/dav/db.kdbx"));

  // A HEAD that points elsewhere gives no version: the tag of another file
  // is never kept for this one.
  server.clearRequests();
  addEntry(file, QStringLiteral("Third edit"));
  headAnswer = [](const HttpRequest&) {
    return HttpResponse::text(302, "").withHeader("Location", "/dav/moved.kdbx");
  };
  wait(fx.bloc->saveFile(file));
  EXPECT_FALSE(file->isDirty());
  EXPECT_EQ(etagOfBase(), QStringLiteral("null"));
  for (const auto& r : server.requests()) EXPECT_NE(r.path(), QStringLiteral("/dav/moved.kdbx"));
}

// A save refused with 412 (the file changed on the server) is a conflict in
// the words of a local one, keeping its own text; the registry remembers it
// (the close question then offers no Save) until a save makes a new base.
TEST_F(WebDavSaveFixture, ASaveTheServerRefusesAsChangedIsAConflictUntilASaveGoesThrough) {
  const auto file = record().kdbxFile();
  addEntry(file, QStringLiteral("Edit"));
  EXPECT_FALSE(fx.bloc->lastSaveMetConflict(*file));
  putAnswer = [](const HttpRequest&) { return HttpResponse::text(412, "Precondition Failed"); };
  for (int i = 0; i < 2; ++i) {
    try {
      wait(fx.bloc->saveFile(file));
      ADD_FAILURE() << "the save was taken for done";
    } catch (const StorageConflictException& e) {
      EXPECT_EQ(e.details, QStringLiteral("Precondition failed."));
      EXPECT_EQ(e.userText(), FileSourceLocal::conflictDetails());
    }
    EXPECT_TRUE(fx.bloc->lastSaveMetConflict(*file));
    EXPECT_TRUE(file->isDirty());
    EXPECT_EQ(etagOfBase(), QStringLiteral("\"v1\""));
  }
  putAnswer = [](const HttpRequest&) { return HttpResponse::text(204, "").withHeader("ETag", "\"v2\""); };
  wait(fx.bloc->saveFile(file));
  EXPECT_FALSE(fx.bloc->lastSaveMetConflict(*file));
  EXPECT_FALSE(file->isDirty());
}

// Reads still follow a redirect to the same server; a listing goes on as
// the same PROPFIND, with its depth and body, whichever redirect it met.
TEST_F(WebDavSaveFixture, AListingFollowsARedirectOnTheSameServerAsTheSameRequest) {
  for (const int status : {301, 302, 307, 308}) {
    SCOPED_TRACE(status);
    server.clearRequests();
    const QString from = QStringLiteral("/dav/old-%1/").arg(status);
    // Two hops: the second one relative to the first.
    server.on("PROPFIND", from, [status](const HttpRequest&) {
      return HttpResponse::text(status, "").withHeader("Location", "moved/");
    });
    server.on("PROPFIND", from + QStringLiteral("moved/"), [status](const HttpRequest&) {
      return HttpResponse::text(status, "").withHeader("Location", "/dav/");
    });
    const CloudStorageEntity old(from.chopped(1), CloudStorageEntityType::directory);
    const SearchResponse listed = wait(provider->list(old));
    EXPECT_TRUE(idsOf(listed).contains(QStringLiteral("/dav/db.kdbx"))) << idsOf(listed).join(", ").toStdString();
    const QList<HttpRequest> first = server.requestsFor("PROPFIND", from);
    const QList<HttpRequest> last = server.requestsFor("PROPFIND", QStringLiteral("/dav/"));
    ASSERT_EQ(first.size(), 1);
    ASSERT_EQ(last.size(), 1);
    EXPECT_EQ(server.requestsFor("PROPFIND", from + QStringLiteral("moved/")).size(), 1);
    EXPECT_EQ(last[0].header("Depth"), first[0].header("Depth"));
    EXPECT_FALSE(first[0].body.isEmpty());
    EXPECT_EQ(last[0].body, first[0].body);
    EXPECT_TRUE(last[0].hasHeader("Authorization"));
    EXPECT_TRUE(server.requestsFor("GET").isEmpty()) << "the listing was not sent on as a GET";
  }
}

// A listing redirected to another server goes no further.
TEST_F(WebDavSaveFixture, AListingRedirectedToAnotherServerIsRefused) {
  FakeHttpServer other;
  ASSERT_TRUE(other.listen());
  const QByteArray elsewhere = other.baseUrl().toEncoded() + "/dav/";
  server.on("PROPFIND", QStringLiteral("/dav/away/"), [&](const HttpRequest&) {
    return HttpResponse::text(302, "").withHeader("Location", elsewhere);
  });
  const CloudStorageEntity away(QStringLiteral("/dav/away"), CloudStorageEntityType::directory);
  try {
    wait(provider->list(away));
    ADD_FAILURE() << "the listing was taken";
  } catch (const std::exception& e) {
    EXPECT_TRUE(QString::fromUtf8(e.what()).contains(QStringLiteral("redirected the request to"))) << e.what();
  }
  EXPECT_TRUE(other.requests().isEmpty());
}

}  // namespace
}  // namespace zentrel::test

namespace zentrel::test {
namespace {

int downloads(const FakeHttpServer& server) {
  return static_cast<int>(server.requestsFor("GET", QStringLiteral("/dav/db.kdbx")).size());
}

// The unlock screen fetches the file while the password is typed (the file
// selection may have fetched it already): the open that follows reads that
// copy, and the file is downloaded once. A reload asks the server again.
TEST_F(WebDavSaveFixture, OpeningAWebDavFileDownloadsItOnce) {
  wait(fx.bloc->close(record().kdbxFile()));
  server.clearRequests();
  const CloudStorageEntity entity(QStringLiteral("/dav/db.kdbx"), CloudStorageEntityType::file,
                                  QStringLiteral("db.kdbx"), QStringLiteral("/db.kdbx"));
  auto again = std::make_shared<FileSourceCloudStorage>(provider, entity.toSimpleFileInfo(), AppDataBloc::createUuid());
  wait(again->contentPreCache());  // the file selection
  wait(again->contentPreCache());  // the unlock screen
  EXPECT_EQ(downloads(server), 1);
  const auto results = fx.openAll(again);
  ASSERT_FALSE(results.empty());
  EXPECT_EQ(downloads(server), 1) << "the open read the copy fetched for it";
  EXPECT_EQ(etagOfBase(results.back().kdbxOpenedFile), QStringLiteral("\"v1\""));

  auto reloading = [](KdbxBloc* bloc, KdbxOpenedFile r) -> QCoro::Task<void> {
    auto gen = bloc->reload(r);
    for (auto it = co_await gen.begin(); it != gen.end(); co_await ++it) {
    }
  };
  wait(reloading(fx.bloc.get(), results.back().kdbxOpenedFile));
  EXPECT_EQ(downloads(server), 2) << "a reload fetches the file anew";

  // After a save, the copy fetched before is no longer the newest.
  addEntry(results.back().kdbxOpenedFile.kdbxFile(), QStringLiteral("Saved"));
  putAnswer = [](const HttpRequest&) { return HttpResponse::text(204, "").withHeader("ETag", "\"v2\""); };
  wait(fx.bloc->saveFile(results.back().kdbxOpenedFile.kdbxFile()));
  wait(again->contentPreCache());
  EXPECT_EQ(downloads(server), 3);
}

// Lock Files lets go of the account's client with the database; the next
// open signs in again from the stored credentials, asking nothing.
TEST_F(WebDavSaveFixture, ALockReleasesTheClientAndTheNextOpenSignsInAgain) {
  const std::shared_ptr<WebDavClient> client = provider->client();
  ASSERT_NE(client, nullptr);
  wait(fx.bloc->closeAllFiles(false));
  EXPECT_FALSE(provider->isAuthenticated());
  EXPECT_TRUE(client->isClosed());
  EXPECT_FALSE(client->holdsCredentials());
  opened = fx.open(source);
  EXPECT_TRUE(provider->isAuthenticated());
  // A new client: the first request goes without credentials.
  const auto gets = server.requestsFor("GET", QStringLiteral("/dav/db.kdbx"));
  ASSERT_EQ(gets.size(), 2);
  EXPECT_FALSE(gets[0].hasHeader("Authorization"));
  EXPECT_TRUE(gets[1].hasHeader("Authorization"));
}

}  // namespace
}  // namespace zentrel::test
