// The OneDrive sign-in and Graph drive operations against fake Graph,
// download and authorization servers on 127.0.0.1.

#include <memory>
#include <optional>

#include <QUrlQuery>

#include <gtest/gtest.h>

#include "app/storage/file_source_url.h"
#include "app/storage/storage_exception.h"
#include "app/cloud_storage/onedrive/onedrive_api.h"
#include "app/cloud_storage/onedrive/onedrive_settings.h"
#include "app/env/env.h"
#include "base/zentrel_platform.h"
#include "fake_cloud_apis.h"
#include "kdbx/kdbx_exceptions.h"
#include "log_capture.h"
#include "qt_printers.h"
#include "task_wait.h"

namespace zentrel {
namespace {

using namespace zentrel::test;

// Exercises the layer below the provider: an OAuthProviderSession yields an authorized client, and
// OneDriveApi uses that client for drive calls. The fixture replaces the prompt with a callback
// that gets a code directly from the OAuth fake, and replaces the credential store with a string
// filled by the session's save callback. Results are checked against the recorded requests and the
// fake drive's items, which tests also edit to imitate outside changes. The log is searched only
// where a test calls expectLogClean().
const QString kClientId = QStringLiteral("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");

class OneDriveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(identity.listen());
    ASSERT_TRUE(graphServer.listen());
    ASSERT_TRUE(downloads.listen());
    oauth.addClient(kClientId);
    endpoints = {identity.baseUrl(), graphServer.baseUrl()};
    // An empty parent id places F and A in the root; B and X lie inside F. X has both flags false,
    // to show how an item of neither kind is mapped.
    graph.add({QStringLiteral("F"), QStringLiteral("Folder"), QString(), true, false, QByteArray()});
    graph.add({QStringLiteral("A"), QStringLiteral("a.kdbx"), QString(), false, true, "AAA"});
    graph.add({QStringLiteral("B"), QStringLiteral("b.kdbx"), QStringLiteral("F"), false, true, "BBB"});
    graph.add({QStringLiteral("X"), QStringLiteral("odd"), QStringLiteral("F"), false, false, QByteArray()});
  }

  // The redirect comes from Production under the fixture's macOS override. The session reads time
  // from `now` through a lambda and hands credentials to a callback that overwrites `stored`. Both
  // capture the fixture.
  std::unique_ptr<OAuthProviderSession> session() {
    return std::make_unique<OAuthProviderSession>(
        Logger("onedrive_provider"),
        oneDriveOAuthConfig(endpoints, {kClientId}, Production().oauthRedirectUri(), [this]() { return now; }),
        [this](QString text) -> QCoro::Task<void> {
          stored = text;
          co_return;
        });
  }
  // The session is kept in `sessions`, so it lives on while the returned client is in use. The
  // callback records the authorization address and answers with a code issued for that same
  // address.
  std::shared_ptr<OAuthClient> signedIn() {
    sessions.push_back(session());
    return wait(sessions.back()->signIn([this](QString url) -> QCoro::Task<std::optional<QString>> {
      urls << QUrl(url);
      co_return std::optional<QString>(oauth.issueCode(QUrl(url)));
    }));
  }
  OneDriveApi api(std::shared_ptr<OAuthClient> client) { return OneDriveApi(std::move(client), endpoints); }

  // Call this at the end of a test: it knows only the tokens that are newest at that moment, not
  // ones rotated away earlier.
  void expectLogClean() {
    QStringList secrets{oauth.latestAccessToken(), oauth.latestRefreshToken()};
    secrets << graph.issuedUploadUrls;
    for (const auto& url : graph.issuedUploadUrls) secrets << QUrl(url).path() << QUrlQuery(QUrl(url)).query();
    // The last form may belong to a renewal, which has no verifier, so its presence is checked
    // first.
    if (oauth.lastForm().contains("code_verifier")) secrets << oauth.lastForm().value("code_verifier");
    for (const auto& r : logs.capture().records()) {
      const QString line = formatLogRecord(r);
      for (const auto& s : secrets) {
        // Every string contains the empty string, so an empty secret would make every log line
        // fail.
        if (!s.isEmpty()) {
          EXPECT_FALSE(line.contains(s)) << line.toStdString();
        }
      }
    }
  }

  // The provider is offered only where the platform takes the redirect.
  ZentrelPlatform::Override macOS{ZentrelPlatform::withOperatingSystem(QStringLiteral("macos"))};
  // Outlives the servers and sessions declared below it, because members are destroyed in reverse
  // order.
  ScopedLogCapture logs;
  FakeHttpServer identity;
  FakeHttpServer graphServer;
  FakeHttpServer downloads;
  FakeOAuthServer oauth{identity, QStringLiteral("/common/oauth2/v2.0/token")};
  // Takes the two servers and oauth declared above, so it has to stay after them.
  FakeGraph graph{graphServer, downloads, oauth};
  OneDriveEndpoints endpoints;
  qint64 now = 1'800'000'000'000;
  // Empty until the session first saves; afterwards it holds the latest credentials text.
  std::optional<QString> stored;
  QList<QUrl> urls;
  // Declared last and so destroyed first, while `stored` and `now`, which the sessions' callbacks
  // use, still exist.
  std::vector<std::unique_ptr<OAuthProviderSession>> sessions;
};

TEST_F(OneDriveTest, SignInAsAPublicClientWithTheEnvironmentsRedirect) {
  // There is a redirect only on a suitable platform, and the value is dereferenced further down.
  ASSERT_TRUE(Production().oauthRedirectUri());
  auto client = signedIn();
  ASSERT_TRUE(client);
  const QUrlQuery q(urls[0]);
  EXPECT_EQ(urls[0].path(), "/common/oauth2/v2.0/authorize");
  QStringList names;
  for (const auto& item : q.queryItems()) names << item.first;
  // An exact list: an extra, absent or reordered parameter fails.
  EXPECT_EQ(names, (QStringList{"response_type", "client_id", "redirect_uri", "scope", "code_challenge",
                                "code_challenge_method"}));
  EXPECT_EQ(q.queryItemValue("redirect_uri", QUrl::FullyDecoded), *Production().oauthRedirectUri());
  EXPECT_EQ(q.queryItemValue("scope", QUrl::FullyDecoded), "offline_access Files.ReadWrite");
  EXPECT_EQ(q.queryItemValue("code_challenge_method"), "S256");

  const auto token = identity.requestsFor("POST", QStringLiteral("/common/oauth2/v2.0/token"));
  ASSERT_EQ(token.size(), 1);
  // The client identifies itself in the form alone, with no Authorization header, as it has no
  // secret.
  EXPECT_FALSE(token[0].hasHeader("Authorization"));
  const auto form = FakeOAuthServer::decodeForm(token[0].body);
  EXPECT_EQ(form.value("client_id"), kClientId);
  EXPECT_EQ(form.value("redirect_uri"), *Production().oauthRedirectUri());
  EXPECT_FALSE(form.value("code_verifier").isEmpty());
  EXPECT_TRUE(oauth.problems().isEmpty()) << oauth.problems().join("; ").toStdString();
  // Saving may finish after signIn has returned, so the text is awaited before it is parsed.
  ASSERT_TRUE(waitUntil([&]() { return stored.has_value(); }));
  EXPECT_EQ(OAuthCredentials::fromJson(*stored).accessToken, oauth.latestAccessToken());
}

TEST_F(OneDriveTest, ListingMapsFoldersFilesAndOthers) {
  auto drive = api(signedIn());
  // No parent means the root, which has its own address; a folder is addressed by its id, as in
  // items/F/children.
  const auto root = wait(drive.listChildren(std::nullopt));
  EXPECT_EQ(graphServer.requests().last().target, "/v1.0/me/drive/root/children");
  ASSERT_EQ(root.size(), 2);
  EXPECT_EQ(root[1], CloudStorageEntity(QStringLiteral("F"), CloudStorageEntityType::directory, QStringLiteral("Folder"),
                                        QStringLiteral("/drive/root:/Folder")));
  const auto folder = wait(drive.listChildren(root[1]));
  EXPECT_EQ(graphServer.requests().last().target, "/v1.0/me/drive/items/F/children");
  ASSERT_EQ(folder.size(), 2);
  EXPECT_EQ(folder[0], CloudStorageEntity(QStringLiteral("B"), CloudStorageEntityType::file, QStringLiteral("b.kdbx"),
                                          QStringLiteral("/drive/root:/Folder/b.kdbx")));
  // An item that is neither folder nor file stays in the result with type unknown.
  EXPECT_EQ(folder[1].type(), CloudStorageEntityType::unknown);
}

TEST_F(OneDriveTest, ItemWithBothFolderAndFileIsADirectory) {
  // Calls the mapping directly, without a server. The folder facet wins over the file facet, and
  // the path joins parent and name: "P" and "N" give "P/N".
  const auto item = nlohmann::ordered_json::parse(
      R"({"id":"I","name":"N","parentReference":{"path":"P"},"folder":{"childCount":1},"file":{"mimeType":"x"}})");
  EXPECT_EQ(oneDriveEntityFromItem(item),
            CloudStorageEntity(QStringLiteral("I"), CloudStorageEntityType::directory, QStringLiteral("N"), QStringLiteral("P/N")));
  // With only an id and a name there is no parent reference to build a path from, and the item is
  // refused instead of being mapped in part.
  EXPECT_THROW(oneDriveEntityFromItem(nlohmann::ordered_json::parse(R"({"id":"I","name":"N"})")), kdbx::FormatException);
}

TEST_F(OneDriveTest, DownloadFollowsTheRedirectWithoutTheToken) {
  auto drive = api(signedIn());
  const FileContent content = wait(drive.download(CloudStorageEntity(QStringLiteral("A"))));
  EXPECT_EQ(content.content(), "AAA");
  EXPECT_EQ(*content.metadata(), oneDriveMetadata(graph.eTag(graph.items()["A"]), graph.cTag(graph.items()["A"])));
  // The token goes to Graph, which answers with a redirect; the request that follows it to the
  // other server must not carry the token.
  EXPECT_TRUE(graphServer.requests().last().hasHeader("Authorization"));
  ASSERT_EQ(downloads.requests().size(), 1);
  EXPECT_FALSE(downloads.requests()[0].hasHeader("Authorization"));

  try {
    wait(drive.download(CloudStorageEntity(QStringLiteral("missing"))));
    FAIL() << "no error";
  } catch (const HttpClientException& e) {
    // The message joins the numeric status and its reason text, and the test fixes the exact
    // wording.
    EXPECT_EQ(e.message, "Error during request. (404 Not Found)");
  }
}

TEST_F(OneDriveTest, SaveSendsTheChangeTagAndReplaces) {
  auto drive = api(signedIn());
  const FileContent loaded = wait(drive.download(CloudStorageEntity(QStringLiteral("A"))));
  const QString ctag = loaded.metadata()->value("ctag").toString();
  // The arguments are content, item id, change tag and new name. Without a name, the id is the
  // file to replace; with a name, it is the parent folder of a new file.
  const auto item = wait(drive.upload("v2", QStringLiteral("A"), ctag, std::nullopt));
  const auto sessionRequest = graphServer.requestsFor("POST").last();
  EXPECT_EQ(sessionRequest.target, "/v1.0/me/drive/items/A/createUploadSession");
  // The tag must arrive byte for byte as the download reported it, or the server would see a
  // mismatch.
  EXPECT_EQ(sessionRequest.header("if-match"), ctag.toUtf8());
  EXPECT_EQ(parseObject(sessionRequest.body),
            (QJsonObject{{"item", QJsonObject{{"@microsoft.graph.conflictBehavior", "replace"}}}}));
  const auto put = downloads.requestsFor("PUT").last();
  EXPECT_FALSE(put.hasHeader("Authorization"));
  // Two bytes of content give the inclusive range 0-1 and the total 2.
  EXPECT_EQ(put.header("Content-Range"), "bytes 0-1/2");
  EXPECT_EQ(graph.items()["A"].content, "v2");
  // upload returns the server's item, from which the tags of the new version are read; they must
  // match the drive after the write.
  EXPECT_EQ(oneDriveMetadataOfItem(item), oneDriveMetadata(graph.eTag(graph.items()["A"]), graph.cTag(graph.items()["A"])));
  // No change tag: no precondition.
  wait(drive.upload("v3", QStringLiteral("A"), std::nullopt, std::nullopt));
  EXPECT_FALSE(graphServer.requestsFor("POST").last().hasHeader("if-match"));
  expectLogClean();
}

TEST_F(OneDriveTest, ChangedFileIsAConflictAndNothingIsUploaded) {
  auto drive = api(signedIn());
  // Taken before the version is raised, so it names a state that the drive no longer has.
  const QString stale = graph.cTag(graph.items()["A"]);
  graph.items()["A"].version += 1;  // changed elsewhere
  try {
    wait(drive.upload("mine", QStringLiteral("A"), stale, std::nullopt));
    FAIL() << "no error";
  } catch (const StorageConflictException& e) {
    // The refusal comes from the session request. It becomes a conflict with fixed details, and
    // the server's error body is kept unchanged.
    EXPECT_EQ(e.details, "Conflict while uploading to One Drive.");
    EXPECT_EQ(e.errorBody, R"({"error":{"code":"resourceModified","message":"ETag does not match"}})");
  }
  // This test has uploaded nothing before, so an empty list proves that the refusal came before
  // any content was sent.
  EXPECT_TRUE(downloads.requestsFor("PUT").isEmpty());
  EXPECT_EQ(graph.items()["A"].content, "AAA");

  // A 412 on the content upload is a general request error.
  graph.putStatus = 412;
  try {
    wait(drive.upload("mine", QStringLiteral("A"), std::nullopt, std::nullopt));
    FAIL() << "no error";
  } catch (const HttpClientException& e) {
    EXPECT_EQ(e.message, "Error during request. (412 Precondition Failed)");
  }
}

TEST_F(OneDriveTest, CreationInAFolderOrAtTheRootFailsOnAnExistingName) {
  auto drive = api(signedIn());
  // Here F is the parent, because a name is given. The name is percent-encoded in the request
  // target but sent plain in the JSON body.
  const auto made = wait(drive.upload("new", QStringLiteral("F"), std::nullopt, QStringLiteral("my db.kdbx")));
  const auto sessionRequest = graphServer.requestsFor("POST").last();
  EXPECT_EQ(sessionRequest.target, "/v1.0/me/drive/items/F:/my%20db.kdbx:/createUploadSession");
  EXPECT_EQ(parseObject(sessionRequest.body),
            (QJsonObject{{"item", QJsonObject{{"@microsoft.graph.conflictBehavior", "fail"}, {"name", "my db.kdbx"}}}}));
  EXPECT_FALSE(downloads.requestsFor("PUT").last().hasHeader("Authorization"));
  const CloudStorageEntity entity = oneDriveEntityFromItem(made);
  EXPECT_EQ(entity.path(), "/drive/root:/Folder/my db.kdbx");
  // The server chooses the id of a new file, so it is taken from the returned item.
  EXPECT_EQ(graph.items()[entity.id()].content, "new");
  // A new file must come back with both tags, so that its first save can already carry a
  // precondition.
  EXPECT_FALSE(oneDriveMetadataOfItem(made).value("etag").isNull());
  EXPECT_FALSE(oneDriveMetadataOfItem(made).value("ctag").isNull());

  // Neither parent nor tag: the file is addressed relative to the root.
  wait(drive.upload("top", std::nullopt, std::nullopt, QStringLiteral("top.kdbx")));
  EXPECT_EQ(graphServer.requestsFor("POST").last().target, "/v1.0/me/drive/root:/top.kdbx:/createUploadSession");

  // b.kdbx exists in F, so the "fail" behavior turns this into an error and B keeps its bytes.
  EXPECT_THROW(wait(drive.upload("again", QStringLiteral("F"), std::nullopt, QStringLiteral("b.kdbx"))), HttpClientException);
  EXPECT_EQ(graph.items()["B"].content, "BBB");
  expectLogClean();
}

TEST_F(OneDriveTest, RotatingRefreshTokensSurviveRenewalsInARowAndAConcurrentPair) {
  oauth.setRotation(true);
  // Held locally, so the session lives through all renewals below.
  auto s = session();
  const auto tokens = oauth.mintTokens(kClientId);
  OAuthCredentials c;
  c.accessToken = tokens.accessToken;
  c.refreshToken = tokens.refreshToken;
  c.tokenEndpoint = endpoints.tokenEndpoint().toString();
  // Just past expiry, so the very first request has to renew.
  c.expiration = now - 1;
  // Starts from saved text rather than a sign-in, so the only token requests that follow are
  // renewals.
  auto client = s->clientWithStoredCredentials(c.toJson());
  auto drive = api(client);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(wait(drive.listChildren(std::nullopt)).size(), 2);
    now += 14400 * 1000;  // expired again
  }
  // Started together on an expired token. With rotation, two separate renewals would both present
  // the same refresh token, so the pair must share one.
  auto a = drive.listChildren(std::nullopt);
  auto b = drive.listChildren(std::nullopt);
  EXPECT_EQ(wait(std::move(a)).size(), 2);
  EXPECT_EQ(wait(std::move(b)).size(), 2);
  // One renewal in each of three rounds, plus one for the pair: 3 + 1 = 4.
  EXPECT_EQ(oauth.tokenRequests("refresh_token"), 4);
  EXPECT_TRUE(oauth.problems().isEmpty()) << oauth.problems().join("; ").toStdString();
  // The save runs on its own, so `stored` may be empty or one renewal behind; the wait ends when
  // it holds the newest refresh token.
  ASSERT_TRUE(waitUntil([&]() {
    return stored && OAuthCredentials::fromJson(*stored).refreshToken == oauth.latestRefreshToken();
  }));
  expectLogClean();
}

}  // namespace
}  // namespace zentrel
