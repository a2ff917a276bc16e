// The OneDrive provider as the application drives it on a platform that
// takes the OAuth redirect: sign-in through the prompt, listing, opening,
// saving and creating files through upload sessions, conflicts and rotating
// refresh tokens, against fake Graph, download and authorization servers on
// 127.0.0.1.

#include <memory>
#include <optional>

#include <QJsonObject>
#include <QUrlQuery>

#include <gtest/gtest.h>

#include "app/storage/file_source_cloud_storage.h"
#include "app/storage/file_source_url.h"
#include "app/storage/storage_exception.h"
#include "app/cloud_storage/cloud_storage_bloc.h"
#include "app/cloud_storage/onedrive/onedrive_provider.h"
#include "fake_cloud_apis.h"
#include "kdbx/kdbx_exceptions.h"
#include "provider_test_support.h"
#include "qt_printers.h"
#include "task_wait.h"

namespace zentrel {
namespace {

using namespace zentrel::test;
using Answer = PromptDouble::Answer;

// Runs the provider's public calls and then checks both sides: what the provider returns, and
// which requests the fake servers recorded. The fixture joins an identity server, a Graph server
// and a separate download server through one OAuth fake and one fake drive, whose items a test may
// edit to imitate changes made elsewhere. Most tests begin with signedIn(), which sends the
// prompt's code through the token endpoint; the rotation test puts credentials in the store
// instead. Time comes from the fixture's own clock. After each test, pending credential writes are
// awaited before the log is searched for secrets.
const QString kOneDriveClientId = QStringLiteral("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
const QString kOneDriveProviderId = QStringLiteral("OneDriveProvider");
const QString kTokenPath = QStringLiteral("/common/oauth2/v2.0/token");

class OneDriveProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The servers listen before their base URLs are copied into endpoints. A failed ASSERT here
    // ends SetUp, and GoogleTest then skips the test body.
    ASSERT_TRUE(identity.listen());
    ASSERT_TRUE(graphServer.listen());
    ASSERT_TRUE(downloads.listen());
    oauth.addClient(kOneDriveClientId);
    endpoints = {identity.baseUrl(), graphServer.baseUrl()};
    // Positional fields: id, name, parent id, folder flag, file flag, content. An empty parent
    // means the root, so the root holds F and A, while F holds B and X. X is neither folder nor
    // file. F is added before A, yet listings are expected to give A first.
    graph.add({QStringLiteral("F"), QStringLiteral("Folder"), QString(), true, false, QByteArray()});
    graph.add({QStringLiteral("A"), QStringLiteral("a.kdbx"), QString(), false, true, "AAA"});
    graph.add({QStringLiteral("B"), QStringLiteral("b.kdbx"), QStringLiteral("F"), false, true, "BBB"});
    graph.add({QStringLiteral("X"), QStringLiteral("odd"), QStringLiteral("F"), false, false, QByteArray()});
  }

  // Nothing secret was logged by anything the test did.
  void TearDown() override {
    // Waiting first also brings the log lines of a late credential write into the search below.
    EXPECT_TRUE(waitUntil([&]() { return entry.helper->settled(); }));
    // The search is by substring, so these two prefixes cover every token containing them,
    // including ones replaced by rotation.
    QStringList secrets{QStringLiteral("access."), QStringLiteral("refresh.")};
    for (const auto& r : identity.requestsFor("POST", kTokenPath)) {
      const auto form = FakeOAuthServer::decodeForm(r.body);
      // A renewal request carries neither field; the empty values this yields are skipped by
      // expectLogFreeOf.
      secrets << form.value(QStringLiteral("code_verifier")) << form.value(QStringLiteral("code"));
    }
    for (const auto& url : graph.issuedUploadUrls) {
      // Path and query are listed separately as well, because a log line could contain just one
      // part of an upload address.
      secrets << url << QUrl(url).path() << QUrlQuery(QUrl(url)).query();
    }
    expectLogFreeOf(logs.capture(), secrets);
  }

  // Each call builds a new provider over the same helper, so a second one sees what the first
  // stored, as after a restart. The clock lambda reads `now` whenever it is called, so a test
  // moves time by assigning to it; it captures the fixture, which must outlive the provider's use
  // of it.
  std::shared_ptr<OneDriveProvider> provider() {
    return std::make_shared<OneDriveProvider>(entry.helper, entry.env, endpoints, OneDriveRegistration{kOneDriveClientId},
                                              [this]() { return now; });
  }
  // EXPECT rather than ASSERT, because ASSERT can only be used in functions returning void. A
  // failed sign-in is therefore recorded, and the provider is still returned.
  std::shared_ptr<OneDriveProvider> signedIn() {
    auto p = provider();
    EXPECT_TRUE(wait(p->startAuth(prompt.callback(Answer::consent))));
    return p;
  }
  std::optional<OAuthCredentials> storedCredentials() const {
    const auto text = entry.storedFor(kOneDriveProviderId);
    if (!text) return std::nullopt;
    return OAuthCredentials::fromJson(*text);
  }
  // Needs at least one earlier POST to Graph, since last() requires a non-empty list.
  HttpRequest lastSessionRequest() const { return graphServer.requestsFor("POST").last(); }

  // Declared first, so it is built before the other members and destroyed after them.
  ScopedLogCapture logs;
  // The provider is offered only where the platform takes the redirect.
  CredentialEntry entry{QStringLiteral("macos")};
  FakeHttpServer identity;
  FakeHttpServer graphServer;
  FakeHttpServer downloads;
  // The initializers of oauth, graph and prompt take members declared above them, so this order of
  // declaration has to stay.
  FakeOAuthServer oauth{identity, kTokenPath};
  FakeGraph graph{graphServer, downloads, oauth};
  PromptDouble prompt{oauth};
  OneDriveEndpoints endpoints;
  // Stands still unless a test changes it, which makes token expiry exact.
  qint64 now = 1'800'000'000'000;
};

TEST_F(OneDriveProviderTest, SignInAsAPublicClientWithTheEnvironmentsRedirect) {
  // The environment is held as Env, and the cast reaches oauthRedirectUri(). The result is
  // optional, so it is asserted before being dereferenced.
  const auto redirect = std::dynamic_pointer_cast<EnvAppBase>(entry.env)->oauthRedirectUri();
  ASSERT_TRUE(redirect);
  auto p = provider();
  ASSERT_TRUE(wait(p->startAuth(prompt.callback(Answer::consent))));
  EXPECT_TRUE(p->isAuthenticated());

  ASSERT_EQ(prompt.urls.size(), 1);
  const QUrlQuery q(prompt.urls[0]);
  EXPECT_EQ(prompt.urls[0].path(), "/common/oauth2/v2.0/authorize");
  QStringList names;
  for (const auto& item : q.queryItems()) names << item.first;
  // Comparing the whole list fixes the order too and makes any additional parameter fail the test.
  EXPECT_EQ(names, (QStringList{"response_type", "client_id", "redirect_uri", "scope", "code_challenge",
                                "code_challenge_method"}));
  // Full decoding is needed because the address carries the redirect percent-encoded, while the
  // environment returns it plain.
  EXPECT_EQ(q.queryItemValue("redirect_uri", QUrl::FullyDecoded), *redirect);
  EXPECT_EQ(q.queryItemValue("scope", QUrl::FullyDecoded), "offline_access Files.ReadWrite");
  EXPECT_EQ(q.queryItemValue("code_challenge_method"), "S256");

  const auto token = identity.requestsFor("POST", kTokenPath);
  ASSERT_EQ(token.size(), 1);
  // A public client has no secret to present: its id travels in the form, and the code verifier
  // ties the exchange to the challenge sent earlier.
  EXPECT_FALSE(token[0].hasHeader("Authorization"));
  const auto form = FakeOAuthServer::decodeForm(token[0].body);
  EXPECT_EQ(form.value("grant_type"), "authorization_code");
  EXPECT_EQ(form.value("client_id"), kOneDriveClientId);
  EXPECT_EQ(form.value("redirect_uri"), *redirect);
  EXPECT_FALSE(form.value("code_verifier").isEmpty());
  EXPECT_TRUE(oauth.problems().isEmpty()) << oauth.problems().join("; ").toStdString();
  // The provider starts the credential write without waiting for it, so the store may still be
  // empty when startAuth finishes.
  ASSERT_TRUE(waitUntil([&]() { return storedCredentials().has_value(); }));
  EXPECT_EQ(storedCredentials()->accessToken, oauth.latestAccessToken());
  EXPECT_EQ(storedCredentials()->refreshToken, oauth.latestRefreshToken());

  // Cancelling a later sign-in leaves the provider signed out, without error.
  auto other = provider();
  // The first provider's credentials are already in the shared store, yet this second provider
  // must report false and stay signed out.
  EXPECT_FALSE(wait(other->startAuth(prompt.callback(Answer::cancel))));
  EXPECT_FALSE(other->isAuthenticated());
}

TEST_F(OneDriveProviderTest, ListingMapsFoldersFilesAndOthers) {
  auto p = signedIn();
  const SearchResponse root = wait(p->list());
  EXPECT_EQ(graphServer.requests().last().target, "/v1.0/me/drive/root/children");
  EXPECT_FALSE(root.hasMore);
  ASSERT_EQ(root.results.size(), 2);
  // The path is the parent's path, a slash and the name: "/drive/root:" and "a.kdbx" give
  // "/drive/root:/a.kdbx".
  EXPECT_EQ(root.results[0], CloudStorageEntity(QStringLiteral("A"), CloudStorageEntityType::file,
                                                QStringLiteral("a.kdbx"), QStringLiteral("/drive/root:/a.kdbx")));
  EXPECT_EQ(root.results[1], CloudStorageEntity(QStringLiteral("F"), CloudStorageEntityType::directory,
                                                QStringLiteral("Folder"), QStringLiteral("/drive/root:/Folder")));
  const SearchResponse folder = wait(p->list(root.results[1]));
  EXPECT_EQ(graphServer.requests().last().target, "/v1.0/me/drive/items/F/children");
  ASSERT_EQ(folder.results.size(), 2);
  EXPECT_EQ(folder.results[0].path(), "/drive/root:/Folder/b.kdbx");
  // X has neither facet; it is still listed, with type unknown, rather than dropped.
  EXPECT_EQ(folder.results[1].type(), CloudStorageEntityType::unknown);

  // Folder and file at once: a directory.
  graph.items()["X"].folder = true;
  graph.items()["X"].file = true;
  EXPECT_EQ(wait(p->list(root.results[1])).results[1].type(), CloudStorageEntityType::directory);

  try {
    wait(p->search(QStringLiteral("kdbx")));
    // FAIL() returns from the test, so this line is reached only when search gives a result
    // instead of throwing.
    FAIL() << "no error";
  } catch (const kdbx::UnsupportedError& e) {
    EXPECT_EQ(e.message(), "Search not supported");
  }
}

TEST_F(OneDriveProviderTest, OpeningFollowsTheDownloadRedirectWithoutTheToken) {
  auto p = signedIn();
  // An entity made from the id alone is enough for loading.
  const FileContent content = wait(p->loadEntity(CloudStorageEntity(QStringLiteral("A"))));
  EXPECT_EQ(content.content(), "AAA");
  EXPECT_EQ(content.source(), FileContentSource::origin);
  // The expected tags are recomputed from the fake's current item, so both must come through
  // unchanged.
  EXPECT_EQ(*content.metadata(), oneDriveMetadata(graph.eTag(graph.items()["A"]), graph.cTag(graph.items()["A"])));
  EXPECT_TRUE(graphServer.requests().last().hasHeader("Authorization"));
  // Asserted because the next line indexes the first request. The access token belongs to Graph
  // only and must not follow the redirect to the download server.
  ASSERT_EQ(downloads.requests().size(), 1);
  EXPECT_FALSE(downloads.requests()[0].hasHeader("Authorization"));

  try {
    wait(p->loadEntity(CloudStorageEntity(QStringLiteral("missing"))));
    FAIL() << "no error";
  } catch (const HttpClientException& e) {
    EXPECT_EQ(e.message, "Error during request. (404 Not Found)");
  }
}

TEST_F(OneDriveProviderTest, SavesSendTheChangeTagAndAFileChangedElsewhereIsAConflict) {
  auto p = signedIn();
  const CloudStorageEntity file(QStringLiteral("A"));
  const FileContent loaded = wait(p->loadEntity(file));
  const FileMetadata saved = wait(p->saveEntity(file, "v2", loaded.metadata()));
  EXPECT_EQ(lastSessionRequest().target, "/v1.0/me/drive/items/A/createUploadSession");
  // The change tag obtained by loading returns as the precondition of the session request, so
  // staleness is found before any content is sent.
  EXPECT_EQ(lastSessionRequest().header("if-match"), loaded.metadata()->value("ctag").toString().toUtf8());
  // The whole body is compared, so replacing an existing file must not send a name.
  EXPECT_EQ(parseObject(lastSessionRequest().body),
            (QJsonObject{{"item", QJsonObject{{"@microsoft.graph.conflictBehavior", "replace"}}}}));
  const HttpRequest put = downloads.requestsFor("PUT").last();
  EXPECT_FALSE(put.hasHeader("Authorization"));
  // "v2" is two bytes, and the range end is inclusive: 0-1 of 2.
  EXPECT_EQ(put.header("Content-Range"), "bytes 0-1/2");
  EXPECT_EQ(graph.items()["A"].content, "v2");
  // The returned metadata has to describe the file after the upload, because the next save uses it
  // as its precondition.
  EXPECT_EQ(saved, oneDriveMetadata(graph.eTag(graph.items()["A"]), graph.cTag(graph.items()["A"])));

  // The next save names the new change tag; someone else changes the file first.
  graph.items()["A"].version += 1;
  graph.items()["A"].content = "their bytes";
  // Counted beforehand, since the successful save already made a PUT; an unchanged count shows
  // that the conflict stopped the upload.
  const int puts = downloads.requestsFor("PUT").size();
  try {
    wait(p->saveEntity(file, "mine", saved));
    FAIL() << "no error";
  } catch (const StorageConflictException& e) {
    EXPECT_EQ(e.details, "Conflict while uploading to One Drive.");
    EXPECT_EQ(e.errorBody, R"({"error":{"code":"resourceModified","message":"ETag does not match"}})");
  }
  EXPECT_EQ(downloads.requestsFor("PUT").size(), puts);
  EXPECT_EQ(graph.items()["A"].content, "their bytes");

  // Without a change tag there is no precondition; a refused PUT is a general error.
  graph.putStatus = 412;
  try {
    wait(p->saveEntity(file, "mine", FileMetadata{}));
    FAIL() << "no error";
  } catch (const HttpClientException& e) {
    // With no tag the session is granted, and the 412 comes from the PUT instead. It must surface
    // as a request error, not as a storage conflict.
    EXPECT_EQ(e.message, "Error during request. (412 Precondition Failed)");
  }
  EXPECT_FALSE(lastSessionRequest().hasHeader("if-match"));
  EXPECT_EQ(graph.items()["A"].content, "their bytes");
}

TEST_F(OneDriveProviderTest, CreatingInAFolderOrAtTheRootNeverReplaces) {
  auto p = signedIn();
  const CloudStorageEntity folder(QStringLiteral("F"), CloudStorageEntityType::directory, QStringLiteral("Folder"));
  struct Case {
    std::optional<CloudStorageEntity> parent;
    QString name;
    QByteArray sessionTarget;
    QString path;
  };
  // The new file is addressed by its parent and a path between colons. The space in "my db.kdbx"
  // is encoded as %20 in the request target but stays a space in the entity path.
  for (const Case& c : {Case{folder, "my db.kdbx", "/v1.0/me/drive/items/F:/my%20db.kdbx:/createUploadSession",
                             "/drive/root:/Folder/my db.kdbx"},
                        Case{std::nullopt, "top.kdbx", "/v1.0/me/drive/root:/top.kdbx:/createUploadSession",
                             "/drive/root:/top.kdbx"}}) {
    const auto source = wait(p->createEntity({c.parent, c.name}, "new bytes"));
    EXPECT_EQ(lastSessionRequest().target, c.sessionTarget);
    // "fail" makes the server refuse a taken name, whereas saving an existing file sends
    // "replace".
    EXPECT_EQ(parseObject(lastSessionRequest().body),
              (QJsonObject{{"item", QJsonObject{{"@microsoft.graph.conflictBehavior", "fail"}, {"name", c.name}}}}));
    const HttpRequest put = downloads.requestsFor("PUT").last();
    EXPECT_FALSE(put.hasHeader("Authorization"));
    // "new bytes" has nine bytes, hence 0-8 of 9.
    EXPECT_EQ(put.header("Content-Range"), "bytes 0-8/9");
    ASSERT_TRUE(source);
    EXPECT_EQ(source->fileInfo().value("path"), c.path);
    const QString id = *source->fileInfo().value("id");
    ASSERT_TRUE(graph.items().contains(id));
    EXPECT_EQ(graph.items()[id].content, "new bytes");
    // The new source already holds the uploaded bytes and their tags, so its first save can carry
    // a precondition without loading again.
    ASSERT_TRUE(source->lastContent());
    EXPECT_EQ(source->lastContent()->content(), "new bytes");
    EXPECT_EQ(*source->lastContent()->metadata(),
              oneDriveMetadata(graph.eTag(graph.items()[id]), graph.cTag(graph.items()[id])));
  }
  // F already holds b.kdbx, so creation must throw and leave the old content in place.
  EXPECT_THROW(wait(p->createEntity({folder, QStringLiteral("b.kdbx")}, "replaced?")), HttpClientException);
  EXPECT_EQ(graph.items()["B"].content, "BBB");
}

TEST_F(OneDriveProviderTest, RotatingRefreshTokensSurviveRenewalsInARowAndAConcurrentPair) {
  // With rotation on, a renewal also replaces the refresh token, so each renewal has to use the
  // one the previous renewal returned.
  oauth.setRotation(true);
  const auto tokens = oauth.mintTokens(kOneDriveClientId);
  OAuthCredentials c;
  c.accessToken = tokens.accessToken;
  c.refreshToken = tokens.refreshToken;
  c.tokenEndpoint = endpoints.tokenEndpoint().toString();
  // Already expired by one unit, so the first listing must renew.
  c.expiration = now - 1;
  // Stored before the provider is used, so it restores these credentials without a prompt.
  entry.setStored(kOneDriveProviderId, c.toJson());
  auto p = provider();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(wait(p->list()).results.size(), 2);
    now += 14400 * 1000;  // expired again
  }
  // Both listings are started before either is awaited, so both meet the same expired token.
  auto a = p->list();
  auto b = p->list();
  EXPECT_EQ(wait(std::move(a)).results.size(), 2);
  EXPECT_EQ(wait(std::move(b)).results.size(), 2);
  // Three renewals in the loop and one shared by the pair make 4; a separate renewal for each of
  // the pair would give 5.
  EXPECT_EQ(oauth.tokenRequests("refresh_token"), 4);
  EXPECT_TRUE(oauth.problems().isEmpty()) << oauth.problems().join("; ").toStdString();
  ASSERT_TRUE(waitUntil([&]() {
    const auto stored = storedCredentials();
    return stored && stored->refreshToken == oauth.latestRefreshToken();
  }));
  EXPECT_EQ(storedCredentials()->accessToken, oauth.latestAccessToken());

  // A provider of a later start restores the newest set and needs no renewal.
  auto later = provider();
  EXPECT_EQ(wait(later->list()).results.size(), 2);
  // The clock has not moved since the last renewal, so the restored access token is still valid
  // and the count stays at 4.
  EXPECT_EQ(oauth.tokenRequests("refresh_token"), 4);
}

TEST_F(OneDriveProviderTest, RegistryOffersOneDriveOnlyWhereThePlatformTakesTheRedirect) {
  {
    CloudStorageBloc bloc(entry.env, PathUtils::instance());
    // The fixture's macOS override is in force here; the cast also proves that the id leads to a
    // provider of this class.
    const auto found = std::dynamic_pointer_cast<OneDriveProvider>(bloc.providerById(kOneDriveProviderId));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->displayName(), "One Drive");
    EXPECT_EQ(found->displayIcon(), FileSourceIcon::oneDrive);
  }
  for (const char* os : {"linux", "windows"}) {
    // Declared before the bloc, so the other platform is in force while the bloc is built and
    // queried.
    ZentrelPlatform::Override platform(ZentrelPlatform::withOperatingSystem(QString::fromLatin1(os)));
    CloudStorageBloc bloc(entry.env, PathUtils::instance());
    EXPECT_EQ(bloc.providerById(kOneDriveProviderId), nullptr) << os;
  }
}

}  // namespace
}  // namespace zentrel
