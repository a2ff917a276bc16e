// The WebDAV provider against a real Apache mod_dav server on 127.0.0.1,
// once with Basic and once with Digest authentication.

#include <algorithm>
#include <chrono>

#include <QDir>
#include <QThread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "apache_dav_server.h"
#include "app/storage/file_source_cloud_storage.h"
#include "app/storage/storage_exception.h"
#include "app/cloud_storage/cloud_storage_bloc.h"
#include "webdav_test_support.h"

namespace zentrel::test {
namespace {

// Chooses which of the server's two folders a test works in, and with it the URL, the directory on
// disk and the path prefix.
enum class Auth { basic, digest };

const QString kUser = QString::fromUtf8(ApacheDavServer::kUser);
const QString kPassword = QString::fromUtf8(ApacheDavServer::kPassword);

// Starts the server and makes a signed-out provider for it, on top of the in-memory credential
// store. Tests change files on disk through apache to play another client, go through provider for
// the WebDAV side, and compare the server's request log to see what was really sent.
class ApacheFixture : public CloudStoreFixture {
 protected:
  // Must be called from SetUp: FAIL and GTEST_SKIP return from this function alone, and it is
  // their effect during SetUp that keeps the test body from running. TearDown still runs then,
  // which works with a null provider because it reads just the logs.
  void startServer(Auth kind) {
    auth = kind;
    if (!apache.start()) {
      // Where the tests are meant to run everything is installed
      // (scripts/install-deps.sh): there a server that does not come up fails.
      if (qEnvironmentVariableIsSet("CI")) FAIL() << "Apache WebDAV server: " << apache.error().toStdString();
      GTEST_SKIP() << "Apache WebDAV server not available here, test skipped: " << apache.error().toStdString();
    }
    provider = std::make_shared<WebDavProvider>(newHelper());
  }
  void TearDown() override {
    // Nothing the provider logged shows the password or the Basic credentials.
    const QString basicCredentials = QString::fromLatin1((kUser.toUtf8() + ':' + kPassword.toUtf8()).toBase64());
    // Nor any value of the authentication headers (Digest's nonces, its
    // Authentication-Info with rspauth and cnonce).
    for (const auto& r : logs.capture().records()) {
      const QString line = formatLogRecord(r);
      EXPECT_FALSE(line.contains(kPassword)) << line.toStdString();
      EXPECT_FALSE(line.contains(basicCredentials)) << line.toStdString();
      // Header names are case-insensitive, so the search is too. "nonce=" also finds "cnonce=".
      for (const char* value : {"Authentication-Info", "rspauth", "cnonce", "nonce="}) {
        EXPECT_FALSE(line.contains(QLatin1String(value), Qt::CaseInsensitive)) << line.toStdString();
      }
    }
  }

  // The URL and the directory below must switch together, or files written on disk would not show
  // up under the URL being asked.
  QUrl url() const { return auth == Auth::basic ? apache.basicUrl() : apache.digestUrl(); }
  QString root() const { return auth == Auth::basic ? apache.basicRoot() : apache.digestRoot(); }
  // "/dav" or "/digest": the base path without its "/".
  QString prefix() const { return url().path().chopped(1); }
  // A line of the server's request log.
  QString logged(const char* method, const QString& path, int status) const {
    // For example, logged("PROPFIND", "/", 207) gives "PROPFIND /digest/ 207" under Digest. The
    // path is given decoded, as in "/a#b?.kdbx", unlike the percent-encoded entity ids.
    return QString::fromLatin1(method) + QLatin1Char(' ') + prefix() + path + QLatin1Char(' ') +
           QString::number(status);
  }
  void signIn() {
    ASSERT_TRUE(wait(provider->startAuth(answerServerLogin(url().toString(), kUser, kPassword))));
  }
  // The id is the server path with its prefix, such as "/dav/db.kdbx". Nothing is encoded here, so
  // the path must already be in percent-encoded form.
  CloudStorageEntity fileAt(const QString& path) const {
    return CloudStorageEntity(prefix() + path, CloudStorageEntityType::file);
  }
  // The entity tag of a metadata map; empty when there is none.
  static QString etagOf(const std::optional<FileMetadata>& metadata) {
    return metadata ? WebDavFileMetadata::fromMap(*metadata).etag.value_or(QString()) : QString();
  }

  // Declared first so that it is destroyed last: it still captures while the provider and the
  // server go away.
  ScopedLogCapture logs;
  ApacheDavServer apache;
  Auth auth = Auth::basic;
  std::shared_ptr<WebDavProvider> provider;
};

class WebDavApacheTest : public ApacheFixture, public ::testing::WithParamInterface<Auth> {
 protected:
  void SetUp() override { startServer(GetParam()); }
};

INSTANTIATE_TEST_SUITE_P(Auth, WebDavApacheTest, ::testing::Values(Auth::basic, Auth::digest),
                         [](const ::testing::TestParamInfo<Auth>& info) {
                           // The suffix ends the test's name, as in
                           // "Auth/WebDavApacheTest.SignInAndBrowse/Basic", so a failure shows
                           // which scheme it belongs to.
                           return info.param == Auth::basic ? std::string("Basic") : std::string("Digest");
                         });

TEST_P(WebDavApacheTest, SignInAndBrowse) {
  ASSERT_TRUE(apache.writeFile(root(), QStringLiteral("my file.kdbx"), "db"));
  ASSERT_TRUE(apache.writeFile(root(), QStringLiteral("docs/inner.kdbx"), "inner"));
  QString typed = url().toString();
  // The URL is typed without its last slash. The stored baseUrl must have it back, because names
  // are appended to it as to a folder.
  typed.chop(1);
  ASSERT_TRUE(wait(provider->startAuth(answerServerLogin(typed, kUser, kPassword))));
  EXPECT_EQ(apache.requestLog(), QStringList({logged("PROPFIND", "/", 401), logged("PROPFIND", "/", 207)}))
      << "a bare request, then one with credentials";
  // Parsed twice: the entry is an object whose members are strings, and the member's string holds
  // the credentials object.
  const auto stored = nlohmann::json::parse(entry()->toStdString());
  const auto creds = nlohmann::json::parse(stored.at("WebDavProvider").get<std::string>());
  EXPECT_EQ(QString::fromStdString(creds.at("baseUrl").get<std::string>()), typed + QStringLiteral("/"));

  apache.markLog();
  SearchResponse top = wait(provider->list());
  // The order of the server's listing is not part of the contract, so the results are sorted by id
  // before they are indexed.
  std::sort(top.results.begin(), top.results.end(),
            [](const CloudStorageEntity& a, const CloudStorageEntity& b) { return a.id() < b.id(); });
  ASSERT_EQ(top.results.size(), 2) << "the listed folder itself is left out";
  // The id keeps the server prefix and has no trailing slash even for a folder, while the path is
  // relative to the base URL.
  EXPECT_EQ(top.results[0], CloudStorageEntity(prefix() + "/docs", CloudStorageEntityType::directory,
                                               QStringLiteral("docs"), QStringLiteral("/docs")));
  // The id stays percent-encoded because requests are made from it; name and path are decoded for
  // display.
  EXPECT_EQ(top.results[1], CloudStorageEntity(prefix() + "/my%20file.kdbx", CloudStorageEntityType::file,
                                               QStringLiteral("my file.kdbx"), QStringLiteral("/my file.kdbx")));
  EXPECT_FALSE(top.hasMore);
  // With Basic, the scheme learnt at sign-in lets the next request carry credentials without a
  // challenge. The count of Digest requests is left open here.
  if (auth == Auth::basic) {
    EXPECT_EQ(apache.requestLogSinceMark(), QStringList({logged("PROPFIND", "/", 207)}))
        << "credentials go at once";
  }

  apache.markLog();
  const SearchResponse docs = wait(provider->list(top.results[0]));
  ASSERT_EQ(docs.results.size(), 1);
  EXPECT_EQ(docs.results[0],
            CloudStorageEntity(prefix() + "/docs/inner.kdbx", CloudStorageEntityType::file,
                               QStringLiteral("inner.kdbx"), QStringLiteral("/docs/inner.kdbx")));
  // The folder's id has no trailing slash but the request does. Looking for one line instead of
  // comparing the whole log allows for a 401 in between.
  EXPECT_TRUE(apache.requestLogSinceMark().contains(logged("PROPFIND", "/docs/", 207)))
      << apache.requestLogSinceMark().join(", ").toStdString();

  EXPECT_EQ(wait(provider->loadEntity(top.results[1])).content(), "db");

  // Apache writes its own percent-encoding of other names; the folder itself
  // is still recognised and left out.
  ASSERT_TRUE(apache.writeFile(root(), QStringLiteral("\u00fcber ordner/n\u00e4me.kdbx"), "x"));
  const SearchResponse again = wait(provider->list());
  const auto named = std::find_if(again.results.begin(), again.results.end(), [](const CloudStorageEntity& e) {
    return e.name() == QStringLiteral("\u00fcber ordner");
  });
  // Checked before the iterator is used; the message lists the ids that did come back.
  ASSERT_NE(named, again.results.end()) << idsOf(again).join(", ").toStdString();
  EXPECT_EQ(named->path(), QStringLiteral("/\u00fcber ordner"));
  // The folder is listed with the entity the server's answer produced, so the id must survive the
  // way back whatever form its encoding has.
  const SearchResponse inside = wait(provider->list(*named));
  ASSERT_EQ(inside.results.size(), 1) << idsOf(inside).join(", ").toStdString();
  EXPECT_EQ(inside.results[0].name(), QStringLiteral("n\u00e4me.kdbx"));
  EXPECT_EQ(inside.results[0].path(), QStringLiteral("/\u00fcber ordner/n\u00e4me.kdbx"));
  EXPECT_EQ(wait(provider->loadEntity(inside.results[0])).content(), "x");
}

TEST_P(WebDavApacheTest, SaveTwiceThenAChangeElsewhereIsAConflict) {
  ASSERT_TRUE(apache.writeFile(root(), QStringLiteral("db.kdbx"), "version 1"));
  signIn();
  const CloudStorageEntity file = fileAt("/db.kdbx");
  const FileContent loaded = wait(provider->loadEntity(file));
  EXPECT_EQ(loaded.content(), "version 1");
  EXPECT_EQ(loaded.source(), FileContentSource::origin);
  ASSERT_FALSE(etagOf(loaded.metadata()).isEmpty()) << "Apache sends an ETag on GET";

  // The metadata from the load carries the tag of the version that was read, and the save goes
  // through only while the server still has that version. The result carries the tag for the save
  // after it.
  const FileMetadata first = wait(provider->saveEntity(file, "version 2", loaded.metadata()));
  EXPECT_EQ(apache.readFile(root(), QStringLiteral("db.kdbx")), "version 2");
  ASSERT_FALSE(etagOf(first).isEmpty()) << "the HEAD after the PUT gives the new tag";

  // At once again: the tag of a file written within this second is weak, and
  // Apache refuses it in If-Match until the second has passed.
  apache.markLog();
  const FileMetadata second = wait(provider->saveEntity(file, "version 3", first));
  EXPECT_EQ(apache.readFile(root(), QStringLiteral("db.kdbx")), "version 3");
  ASSERT_FALSE(etagOf(second).isEmpty());
  QStringList writes;
  for (const QString& line : apache.requestLogSinceMark()) {
    // With Digest the nonce may run out while the client waits for the
    // second to pass; its renewal (a 401, then the same request) is shown
    // in its own test.
    if (auth == Auth::digest && line.endsWith(QStringLiteral(" 401"))) continue;
    // GET and PROPFIND lines are left out as well, so that the exact order of writes and tag reads
    // can be compared.
    if (line.startsWith(QStringLiteral("PUT")) || line.startsWith(QStringLiteral("HEAD"))) writes << line;
  }
  // Whether the first tag is weak depends on timing, so both courses are accepted. A weak tag
  // costs a refused PUT (412) and a HEAD, after which the PUT is repeated and goes through (204);
  // a strong one is accepted at once. The last HEAD in either case fetches the new tag.
  if (etagOf(first).startsWith(QStringLiteral("W/"))) {
    EXPECT_EQ(writes, QStringList({logged("PUT", "/db.kdbx", 412), logged("HEAD", "/db.kdbx", 200),
                                   logged("PUT", "/db.kdbx", 204), logged("HEAD", "/db.kdbx", 200)}));
  } else {
    EXPECT_EQ(writes, QStringList({logged("PUT", "/db.kdbx", 204), logged("HEAD", "/db.kdbx", 200)}));
  }

  // Changed on the server behind the client's back.
  ASSERT_TRUE(apache.writeFile(root(), QStringLiteral("db.kdbx"), "changed elsewhere"));
  // The tag in second belongs to "version 3", which is no longer there. The retry for weak tags
  // must not turn this 412 into an overwrite, and the check of the file afterwards proves that it
  // did not.
  EXPECT_EQ(errorOf<StorageConflictException>([&] { wait(provider->saveEntity(file, "version 4", second)); }),
            "StorageException{type: StorageExceptionType.conflict, details: Precondition failed., errorBody: null}");
  EXPECT_EQ(apache.readFile(root(), QStringLiteral("db.kdbx")), "changed elsewhere");

  // Read again, the save goes through.
  const FileContent fresh = wait(provider->loadEntity(file));
  EXPECT_EQ(fresh.content(), "changed elsewhere");
  // The fresh load supplies a tag that matches again; saving with second once more would still
  // conflict.
  wait(provider->saveEntity(file, "version 5", fresh.metadata()));
  EXPECT_EQ(apache.readFile(root(), QStringLiteral("db.kdbx")), "version 5");
}

TEST_P(WebDavApacheTest, CreateFiles) {
  ASSERT_TRUE(apache.writeFile(root(), QStringLiteral("taken.kdbx"), "original"));
  ASSERT_TRUE(apache.writeFile(root(), QStringLiteral("docs/keep.txt"), "x"));
  signIn();

  apache.markLog();
  // Without encoding, "#" would start a fragment and "?" a query, cutting the name down to "a". A
  // null parent means the base folder.
  const auto source =
      wait(provider->createEntity(CloudStorageSelectorSaveResult{std::nullopt, QStringLiteral("a#b?.kdbx")}, "new db"));
  EXPECT_EQ(apache.readFile(root(), QStringLiteral("a#b?.kdbx")), "new db");
  // The whole directory is compared, so a second file under a shortened name would be noticed.
  EXPECT_EQ(QDir(root()).entryList(QDir::Files), QStringList({"a#b?.kdbx", "taken.kdbx"}));
  const QStringList requests = apache.requestLogSinceMark();
  // The single HEAD is the one that fetches the tag after the PUT, so no separate check for an
  // existing file comes before the write.
  EXPECT_EQ(requests.filter(QStringLiteral("HEAD ")).size(), 1) << requests.join(", ").toStdString();
  EXPECT_TRUE(requests.contains(logged("PUT", "/a#b?.kdbx", 201))) << requests.join(", ").toStdString();
  // Asserted first because the lines below dereference the content.
  ASSERT_TRUE(source->lastContent());
  EXPECT_EQ(source->lastContent()->content(), "new db");
  const QString created = etagOf(source->lastContent()->metadata());
  ASSERT_FALSE(created.isEmpty()) << "the tag of the HEAD after the PUT";
  // "#" becomes %23 and "?" becomes %3F in the id, while the name keeps the characters as typed.
  EXPECT_EQ(source->fileInfo().value("id"), prefix() + "/a%23b%3F.kdbx");
  EXPECT_EQ(source->fileInfo().value("name"), QStringLiteral("a#b?.kdbx"));

  // The created file reads back with the same tag (strong once its second passed).
  const FileContent back = wait(provider->loadEntity(CloudStorageEntity::fromSimpleFileInfo(source->fileInfo())));
  EXPECT_EQ(back.content(), "new db");
  // The tag may be weak right after the write and strong later, so the W/ mark is removed on both
  // sides: W/"x" and "x" then count as the same version.
  EXPECT_EQ(QString(etagOf(back.metadata())).remove(QStringLiteral("W/")), QString(created).remove(QStringLiteral("W/")));

  // In a folder.
  const CloudStorageEntity docs(prefix() + "/docs", CloudStorageEntityType::directory);
  wait(provider->createEntity(CloudStorageSelectorSaveResult{docs, QStringLiteral("in docs.kdbx")}, "inner"));
  EXPECT_EQ(apache.readFile(root(), QStringLiteral("docs/in docs.kdbx")), "inner");

  // Over an existing name: a conflict, the file stays as it was.
  EXPECT_EQ(errorOf<StorageConflictException>([&] {
              wait(provider->createEntity(CloudStorageSelectorSaveResult{std::nullopt, QStringLiteral("taken.kdbx")},
                                          "mine"));
            }),
            "StorageException{type: StorageExceptionType.conflict, details: Precondition failed., errorBody: null}");
  // The refusal is a failed precondition on the write itself, with the same text as a stale tag,
  // so the existing content is not touched.
  EXPECT_EQ(apache.readFile(root(), QStringLiteral("taken.kdbx")), "original");

  // A PUT on a folder's URL is refused (409) as an unexpected answer.
  try {
    // The metadata holds no tag, so the refusal comes from the target being a folder and not from
    // a version mismatch.
    wait(provider->saveEntity(CloudStorageEntity(prefix() + "/docs", CloudStorageEntityType::directory), "x",
                              WebDavFileMetadata{}.toMap()));
    ADD_FAILURE() << "no error";
  } catch (const StorageUnknownException& e) {
    // An answer with no error type of its own keeps its status in the details, so it can still be
    // told from a conflict.
    EXPECT_EQ(e.details, "Error during request. (409 Conflict)");
    ASSERT_TRUE(e.errorBody);
    // The error body ends its leading part with a brace and a new line, then carries the server's
    // HTML page.
    EXPECT_TRUE(e.errorBody->contains(QStringLiteral("}\n<!DOCTYPE"))) << e.errorBody->toStdString();
  }
  EXPECT_EQ(QDir(root() + "/docs").entryList(QDir::Files), QStringList({"in docs.kdbx", "keep.txt"}));
}

TEST_P(WebDavApacheTest, AWrongPasswordStoresNothingAndAnotherRegistryRestores) {
  EXPECT_EQ(errorOf<AuthenticationException>([&] {
              wait(provider->startAuth(answerServerLogin(url().toString(), kUser, QStringLiteral("wrong"))));
            }),
            "StorageException{type: StorageExceptionType.authentication, details: Provided credentials were invalid. "
            "(Server Response 401), errorBody: null}");
  EXPECT_FALSE(provider->isAuthenticated());
  // Credentials are written after the server has accepted them, so a rejected password leaves no
  // entry to restore later.
  EXPECT_EQ(store->writes, 0);
  EXPECT_FALSE(entry());

  const CloudStorageBloc first(env, PathUtils::instance(), CloudStorageProviderFactories::defaults());
  const auto signingIn = first.providerById(QStringLiteral("WebDavProvider"));
  ASSERT_TRUE(signingIn);
  ASSERT_TRUE(wait(signingIn->startAuth(answerServerLogin(url().toString(), kUser, kPassword))));
  ASSERT_TRUE(apache.writeFile(root(), QStringLiteral("db.kdbx"), "restored"));

  // Shares just the environment and the secure store with the first registry, as a restarted
  // application would.
  const CloudStorageBloc second(env, PathUtils::instance(), CloudStorageProviderFactories::defaults());
  const auto restoring = second.providerById(QStringLiteral("WebDavProvider"));
  ASSERT_TRUE(restoring);
  EXPECT_FALSE(restoring->isAuthenticated()) << "a new registry starts signed out";
  EXPECT_TRUE(wait(restoring->loadSavedAuth()));
  apache.markLog();
  // The credentials are restored but not the authentication scheme the server asked for, so the
  // first request goes out bare and gets a 401 before the 207.
  EXPECT_EQ(idsOf(wait(restoring->list())), QStringList({prefix() + "/db.kdbx"}));
  EXPECT_EQ(apache.requestLogSinceMark(), QStringList({logged("PROPFIND", "/", 401), logged("PROPFIND", "/", 207)}))
      << "the restored client negotiates again";
  // Loading by the plain file info map works as well as by entity, since the map carries the id.
  EXPECT_EQ(wait(restoring->loadFile(fileAt("/db.kdbx").toSimpleFileInfo())).content(), "restored");
}

// Not parameterised, because Basic has no nonce that could expire.
class WebDavApacheDigestTest : public ApacheFixture {
 protected:
  void SetUp() override { startServer(Auth::digest); }
};

TEST_F(WebDavApacheDigestTest, AnExpiredNonceIsRenewed) {
  ASSERT_TRUE(apache.writeFile(root(), QStringLiteral("db.kdbx"), "v1"));
  signIn();
  const CloudStorageEntity file = fileAt("/db.kdbx");
  const FileContent loaded = wait(provider->loadEntity(file));

  QThread::msleep(3000);  // nonces live 2 seconds
  apache.markLog();
  // The old nonce is refused once and the request is repeated with the new one, without a prompt
  // and without an error reaching the caller.
  EXPECT_EQ(idsOf(wait(provider->list())), QStringList({prefix() + "/db.kdbx"}));
  EXPECT_EQ(apache.requestLogSinceMark(), QStringList({logged("PROPFIND", "/", 401), logged("PROPFIND", "/", 207)}))
      << "answered once more with the new nonce";

  // Writes after the renewal carry the body again.
  QThread::msleep(3000);
  // The tag from before the waits is still good, as nobody has changed the file. If the repeated
  // PUT went out without its body, the file would not hold "v2" afterwards.
  wait(provider->saveEntity(file, "v2", loaded.metadata()));
  EXPECT_EQ(apache.readFile(root(), QStringLiteral("db.kdbx")), "v2");
}

}  // namespace
}  // namespace zentrel::test
