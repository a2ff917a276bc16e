// The Dropbox provider as the application drives it: sign-in through the
// prompt, the stored sign-in in the credential entry, listing, opening,
// saving and creating files, conflicts and token renewal, against fake
// Dropbox and authorization servers on 127.0.0.1.

#include <memory>
#include <optional>

#include <QJsonObject>
#include <QUrlQuery>

#include <gtest/gtest.h>

#include "app/storage/file_source_cloud_storage.h"
#include "app/storage/file_source_url.h"
#include "app/storage/storage_exception.h"
#include "app/cloud_storage/cloud_storage_bloc.h"
#include "app/cloud_storage/dropbox/dropbox_provider.h"
#include "fake_cloud_apis.h"
#include "kdbx/kdbx_exceptions.h"
#include "provider_test_support.h"
#include "qt_printers.h"
#include "task_wait.h"

namespace zentrel {
namespace {

using namespace zentrel::test;
using Answer = PromptDouble::Answer;

// Runs a DropboxProvider against local fakes and checks both what it returns and what it sends.
// The fixture starts one HTTP server that plays authorization and API host, fills a small file
// tree and hands the provider a clock the tests can move. Most tests sign in through a scripted
// prompt or plant a stored credential text, call an operation, then read the requests the server
// recorded, the items the fake holds and the credential entry. Providers made in one test share
// that entry, so a later one can start from what an earlier one stored. Teardown searches the
// captured log for secrets.
const QString kAppKey = QStringLiteral("dbxkey123456789");
const QString kAppSecret = QStringLiteral("dbxsecret987654");
const QString kProviderId = QStringLiteral("DropboxProvider");

// Shared state for the tests: the fakes, the credential entry, the log capture and the clock.
// GoogleTest builds a new fixture object for each test, so tokens, file changes and clock moves
// don't carry over.
class DropboxProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Listening comes first because the endpoints below are built from the server's base URL. The
    // ASSERT ends the setup if the port can't be opened.
    ASSERT_TRUE(server.listen());
    oauth.addClient(kAppKey, kAppSecret);
    oauth.addClient(QStringLiteral("dbxpublic"));
    // The three endpoint addresses are the same server, so a single request list shows the token
    // calls and the API calls of a test.
    endpoints = {server.baseUrl(), server.baseUrl(), server.baseUrl()};
    // The root holds two entries, the folder and a.kdbx, while b.kdbx lies in the folder through
    // its parent id. That is why root listings below expect 2 results and the folder listing
    // expects 1.
    dropbox.add({QStringLiteral("id:F"), QStringLiteral("Folder"), QString(), true, QString(), QByteArray()});
    dropbox.add({QStringLiteral("id:a"), QStringLiteral("a.kdbx"), QString(), false, QStringLiteral("r1"), "AAA"});
    dropbox.add({QStringLiteral("id:b"), QStringLiteral("b.kdbx"), QStringLiteral("id:F"), false,
                 QStringLiteral("r2"), "BBB"});
  }

  // Nothing secret was logged by anything the test did.
  void TearDown() override {
    // Credential writes can finish after the test body, so the log is read only once the helper
    // has settled. A late write could otherwise log something after the check.
    EXPECT_TRUE(waitUntil([&]() { return entry.helper->settled(); }));
    // The two token entries are prefixes, so they match tokens minted at any point in the test
    // without listing them one by one.
    QStringList secrets{kAppSecret, QStringLiteral("access."), QStringLiteral("refresh.")};
    // Verifiers and codes differ from one sign-in to the next, so they are collected from the
    // token requests actually sent.
    for (const auto& r : server.requestsFor("POST", QStringLiteral("/oauth2/token"))) {
      const auto form = FakeOAuthServer::decodeForm(r.body);
      secrets << form.value(QStringLiteral("code_verifier")) << form.value(QStringLiteral("code"));
    }
    expectLogFreeOf(logs.capture(), secrets);
  }

  // Builds a new provider over the shared credential entry. The clock lambda reads the fixture's
  // field at the time of the call, so changing now affects providers that already exist.
  std::shared_ptr<DropboxProvider> provider(DropboxRegistration registration = {kAppKey, kAppSecret}) {
    return std::make_shared<DropboxProvider>(entry.helper, entry.env, endpoints, registration,
                                             [this]() { return now; });
  }
  // Completes a consenting sign-in and returns the provider ready for API calls. It uses EXPECT
  // because a fatal ASSERT can't be used in a function that returns a value.
  std::shared_ptr<DropboxProvider> signedIn() {
    auto p = provider();
    EXPECT_TRUE(wait(p->startAuth(prompt.callback(Answer::consent))));
    return p;
  }

  // A credential text as an earlier sign-in stored it, its access token
  // expired.
  QString expiredCredentials(bool withRefresh = true, std::optional<QString> tokenEndpoint = std::nullopt) {
    // The tokens come from the fake authorization server, so it knows the refresh token and can
    // accept it in a renewal.
    const auto tokens = oauth.mintTokens(kAppKey);
    OAuthCredentials c;
    c.accessToken = tokens.accessToken;
    if (withRefresh) c.refreshToken = tokens.refreshToken;
    // Without an argument the record names the configured endpoint. Passing another address lets a
    // test check where the renewal really goes.
    c.tokenEndpoint = tokenEndpoint.value_or(endpoints.tokenEndpoint().toString());
    // One second in the past by the fixture's clock, so the access token counts as expired on
    // first use.
    c.expiration = now - 1000;
    return c.toJson();
  }
  // Parses the stored text afresh at each call, so it can be polled while a write is still
  // pending. An absent entry gives nullopt, not an error.
  std::optional<OAuthCredentials> storedCredentials() const {
    const auto text = entry.storedFor(kProviderId);
    if (!text) return std::nullopt;
    return OAuthCredentials::fromJson(*text);
  }

  // Reads the JSON that Dropbox content calls carry in a header instead of the body. At least one
  // POST to the path must have been recorded, because last() on an empty list is not allowed.
  QJsonObject lastArg(const char* path) const {
    return parseObject(server.requestsFor("POST", QString::fromLatin1(path)).last().header("Dropbox-API-Arg"));
  }
  QList<HttpRequest> tokenRequests() const { return server.requestsFor("POST", QStringLiteral("/oauth2/token")); }

  // Declaration order matters here: members are built from top to bottom, and oauth, dropbox and
  // prompt take members declared above them.
  ScopedLogCapture logs;
  CredentialEntry entry{QStringLiteral("linux")};
  FakeHttpServer server;
  FakeOAuthServer oauth{server, QStringLiteral("/oauth2/token")};
  FakeDropbox dropbox{server, oauth};
  PromptDouble prompt{oauth};
  DropboxEndpoints endpoints;
  // Milliseconds since the epoch, fixed so that expected expirations can be computed exactly.
  qint64 now = 1'800'000'000'000;
};

TEST_F(DropboxProviderTest, SignInThroughThePromptStoresTheSixKeyRecordAndRestoresFromIt) {
  // Covers the whole path: address shown, code exchanged, record stored, and a second provider
  // working from that record.
  auto p = provider();
  ASSERT_TRUE(wait(p->startAuth(prompt.callback(Answer::consent))));
  EXPECT_TRUE(p->isAuthenticated());

  // The address: the standard parameters and the challenge, nothing else (no
  // redirect on this platform).
  ASSERT_EQ(prompt.urls.size(), 1);
  QStringList names;
  for (const auto& item : QUrlQuery(prompt.urls[0]).queryItems()) names << item.first;
  // The comparison covers order as well as content, so an extra parameter or a changed order
  // fails.
  EXPECT_EQ(names, (QStringList{"response_type", "client_id", "code_challenge", "code_challenge_method"}));
  EXPECT_EQ(QUrlQuery(prompt.urls[0]).queryItemValue("response_type"), "code");
  EXPECT_EQ(QUrlQuery(prompt.urls[0]).queryItemValue("code_challenge_method"), "S256");

  // The exchange: Basic client authentication, grant type, code and the
  // verifier of the challenge (the fake checks it against the code).
  ASSERT_EQ(tokenRequests().size(), 1);
  EXPECT_EQ(tokenRequests()[0].header("Authorization"),
            "Basic " + (kAppKey + ":" + kAppSecret).toUtf8().toBase64());
  const auto form = FakeOAuthServer::decodeForm(tokenRequests()[0].body);
  // Three fields mean that the client id is not repeated in the body when the Authorization header
  // already carries it.
  EXPECT_EQ(QStringList(form.keys()).size(), 3);
  EXPECT_EQ(form.value("grant_type"), "authorization_code");
  EXPECT_FALSE(form.value("code").isEmpty());
  EXPECT_FALSE(form.value("code_verifier").isEmpty());
  EXPECT_TRUE(oauth.problems().isEmpty()) << oauth.problems().join("; ").toStdString();

  // Storing may complete after startAuth has returned, so the test polls for the entry before it
  // reads it.
  ASSERT_TRUE(waitUntil([&]() { return entry.storedFor(kProviderId).has_value(); }));
  const QJsonObject record = parseObject(entry.storedFor(kProviderId)->toUtf8());
  // QJsonObject returns its keys sorted, so the expected list is alphabetical whatever order the
  // text was written in.
  EXPECT_EQ(record.keys(), (QStringList{"accessToken", "expiration", "idToken", "refreshToken", "scopes",
                                        "tokenEndpoint"}));
  EXPECT_EQ(record.value("accessToken").toString(), oauth.latestAccessToken());
  EXPECT_EQ(record.value("refreshToken").toString(), oauth.latestRefreshToken());
  EXPECT_EQ(record.value("tokenEndpoint").toString(), endpoints.tokenEndpoint().toString());
  // The lifetime of 14400 seconds is converted to milliseconds: 1,800,000,000,000 + 14,400,000 =
  // 1,800,014,400,000.
  EXPECT_EQ(record.value("expiration").toInteger(), now + 14400 * 1000);

  // A provider of a later start signs in from the stored record alone.
  auto later = provider();
  EXPECT_TRUE(wait(later->loadSavedAuth()));
  EXPECT_EQ(wait(later->list()).results.size(), 2);
  // Still the one request of the first sign-in: the later provider neither exchanged a code nor
  // renewed, since the stored token has not expired.
  EXPECT_EQ(tokenRequests().size(), 1);
}

TEST_F(DropboxProviderTest, WithoutSecretTheClientIdGoesInTheBody) {
  // An empty secret selects the public client form, in which the id travels as a form field and no
  // Authorization header is sent.
  auto p = provider({QStringLiteral("dbxpublic"), QString()});
  ASSERT_TRUE(wait(p->startAuth(prompt.callback(Answer::consent))));
  ASSERT_EQ(tokenRequests().size(), 1);
  EXPECT_FALSE(tokenRequests()[0].hasHeader("Authorization"));
  EXPECT_EQ(FakeOAuthServer::decodeForm(tokenRequests()[0].body).value("client_id"), "dbxpublic");
  EXPECT_TRUE(oauth.problems().isEmpty()) << oauth.problems().join("; ").toStdString();
}

TEST_F(DropboxProviderTest, SignInWithoutCodeEndsSignedOutWithoutError) {
  // A cancelled prompt and a prompt that yields no code must end alike: false instead of an
  // exception, no token request and nothing stored.
  for (const Answer answer : {Answer::cancel, Answer::noCode}) {
    auto p = provider();
    EXPECT_FALSE(wait(p->startAuth(prompt.callback(answer))));
    EXPECT_FALSE(p->isAuthenticated());
  }
  EXPECT_TRUE(tokenRequests().isEmpty());
  EXPECT_FALSE(entry.storedFor(kProviderId));
  EXPECT_TRUE(logs.capture().messagesOf("dropbox_provider").contains("User cancelled authorization. (did not provide code)"));
}

TEST_F(DropboxProviderTest, CodeFromTheAddressOfAnEarlierAttemptSignsIn) {
  auto p = provider();
  // The browser could not be opened: the attempt ends without a code.
  EXPECT_FALSE(wait(p->startAuth(prompt.callback(Answer::noCode))));
  // The user opened the address by hand and types the code it gave.
  prompt.code = oauth.issueCode(prompt.urls[0]);
  // This works only if the second attempt reuses the first address, because the code is bound to
  // that address's challenge and redeems only with the matching verifier.
  ASSERT_TRUE(wait(p->startAuth(prompt.callback(Answer::typedCode))));
  EXPECT_EQ(prompt.urls[1], prompt.urls[0]);
  EXPECT_TRUE(p->isAuthenticated());
  EXPECT_TRUE(oauth.problems().isEmpty()) << oauth.problems().join("; ").toStdString();
}

TEST_F(DropboxProviderTest, AddressOlderThanTenMinutesOrOfASignedOutAccountIsReplaced) {
  auto p = provider();
  EXPECT_FALSE(wait(p->startAuth(prompt.callback(Answer::cancel))));
  // 600,001 ms, one past the ten-minute limit, so the kept address is no longer offered.
  now += 10 * 60 * 1000 + 1;
  EXPECT_FALSE(wait(p->startAuth(prompt.callback(Answer::cancel))));
  EXPECT_NE(prompt.urls[1], prompt.urls[0]);
  // A code of the replaced address does not redeem.
  prompt.code = oauth.issueCode(prompt.urls[0]);
  // The typed code belongs to the first challenge, while the exchange now sends the verifier of a
  // newer one. The server refuses it and the refusal reaches the caller as an exception.
  EXPECT_THROW(wait(p->startAuth(prompt.callback(Answer::typedCode))), OAuthAuthorizationException);
  EXPECT_FALSE(p->isAuthenticated());

  wait(p->logout());
  EXPECT_FALSE(wait(p->startAuth(prompt.callback(Answer::cancel))));
  // The clock has not moved since the second address was made, so age alone can't explain the new
  // one.
  EXPECT_NE(prompt.urls.last(), prompt.urls[1]);
}

TEST_F(DropboxProviderTest, BuildWithoutAppKeyIsListedButCannotSignIn) {
  // A provider without an app key can still be constructed. The error comes from startAuth, and
  // the empty URL list below shows that it comes before the prompt is called.
  auto p = provider({QString(), QString()});
  try {
    wait(p->startAuth(prompt.callback(Answer::consent)));
    FAIL() << "no error";
  } catch (const kdbx::StateError& e) {
    EXPECT_EQ(e.message(), "Dropbox is not configured in this build.");
  }
  EXPECT_TRUE(prompt.urls.isEmpty());
  EXPECT_FALSE(p->isAuthenticated());
}

TEST_F(DropboxProviderTest, OperationsBeforeSignInFailWithoutCredentials) {
  auto p = provider();
  try {
    wait(p->list());
    FAIL() << "no error";
  } catch (const LoadFileException& e) {
    EXPECT_EQ(e.message(), "Unable to load cloud storage credentials.");
  }
  EXPECT_THROW(wait(p->loadEntity(CloudStorageEntity(QStringLiteral("id:a")))), LoadFileException);
  // The missing sign-in is noticed locally, so neither call reaches the network.
  EXPECT_TRUE(server.requests().isEmpty());
}

TEST_F(DropboxProviderTest, ListingAndSearchReadOnePageEach) {
  auto p = signedIn();
  // The server claims further entries, yet the provider must stop after one request and pass the
  // flag on to its caller.
  dropbox.hasMore = true;
  // Drops the token request of the sign-in, so the count below covers the listing alone.
  server.clearRequests();
  const SearchResponse root = wait(p->list());
  ASSERT_EQ(server.requests().size(), 1);
  // The root is sent as an empty path, not as a slash.
  EXPECT_EQ(parseObject(server.requests().last().body), (QJsonObject{{"path", ""}}));
  EXPECT_TRUE(root.hasMore);
  ASSERT_EQ(root.results.size(), 2);
  EXPECT_EQ(root.results[0], CloudStorageEntity(QStringLiteral("id:F"), CloudStorageEntityType::directory,
                                                QStringLiteral("Folder"), QStringLiteral("/Folder")));

  const SearchResponse folder = wait(p->list(root.results[0]));
  // A folder is addressed by its id, although the entities that come back show readable paths such
  // as /Folder/b.kdbx.
  EXPECT_EQ(parseObject(server.requests().last().body), (QJsonObject{{"path", "id:F"}}));
  ASSERT_EQ(folder.results.size(), 1);
  EXPECT_EQ(folder.results[0].path(), "/Folder/b.kdbx");

  dropbox.hasMore = false;
  const SearchResponse found = wait(p->search(QStringLiteral("b.kd")));
  EXPECT_EQ(parseObject(server.requests().last().body), (QJsonObject{{"query", "b.kd"}}));
  EXPECT_FALSE(found.hasMore);
  ASSERT_EQ(found.results.size(), 1);
  EXPECT_EQ(found.results[0], CloudStorageEntity(QStringLiteral("id:b"), CloudStorageEntityType::file,
                                                 QStringLiteral("b.kdbx"), QStringLiteral("/Folder/b.kdbx")));
}

TEST_F(DropboxProviderTest, OpeningReadsTheRevisionFromTheResultHeader) {
  auto p = signedIn();
  // The entity is first turned into its plain file info, so this also checks that the info alone
  // is enough to find the file again.
  const FileContent content = wait(p->loadFile(
      CloudStorageEntity(QStringLiteral("id:a"), CloudStorageEntityType::file, QStringLiteral("a.kdbx"))
          .toSimpleFileInfo()));
  EXPECT_EQ(content.content(), "AAA");
  EXPECT_EQ(content.source(), FileContentSource::origin);
  // The revision is kept in the content's metadata under the Dropbox key. A later save needs it to
  // say which version it replaces.
  EXPECT_EQ(content.metadata()->value(kDropboxFileMetadataKey).toMap().value("rev").toString(), "r1");
  EXPECT_EQ(lastArg("/2/files/download"), (QJsonObject{{"path", "id:a"}}));
  // The argument travels in the header, so the download request has no body of its own.
  EXPECT_TRUE(server.requestsFor("POST", QStringLiteral("/2/files/download")).last().body.isEmpty());

  try {
    wait(p->loadEntity(CloudStorageEntity(QStringLiteral("id:gone"))));
    FAIL() << "no error";
  } catch (const LoadFileException& e) {
    // The server's error summary becomes the message of the load exception.
    EXPECT_EQ(e.message(), "path/not_found/..");
  }
  // Content without a result header has no revision to save against, so opening fails even though
  // the bytes did arrive.
  dropbox.dropResultHeader = true;
  try {
    wait(p->loadEntity(CloudStorageEntity(QStringLiteral("id:a"))));
    FAIL() << "no error";
  } catch (const kdbx::StateError& e) {
    EXPECT_EQ(e.message(), "Invalid respose from dropbox. missing header Dropbox-API-Result");
  }
}

TEST_F(DropboxProviderTest, SavesChainRevisionsAndAFileChangedElsewhereIsAConflict) {
  // The fake can report a conflict in two JSON shapes, and both must end in the same exception.
  for (const auto shape : {FakeDropbox::ConflictShape::reason, FakeDropbox::ConflictShape::conflictMember}) {
    dropbox.conflictShape = shape;
    // The first round leaves the revision at "theirs", so it is put back before the second round,
    // which expects r1 again.
    dropbox.items()["id:a"].rev = QStringLiteral("r1");
    auto p = signedIn();
    const CloudStorageEntity file(QStringLiteral("id:a"));
    const FileContent loaded = wait(p->loadEntity(file));
    const FileMetadata first = wait(p->saveEntity(file, "v2", loaded.metadata()));
    EXPECT_EQ(lastArg("/2/files/upload").value("mode"), (QJsonObject{{".tag", "update"}, {"update", "r1"}}));
    const QString firstRev = first.value(kDropboxFileMetadataKey).toMap().value("rev").toString();
    EXPECT_EQ(firstRev, dropbox.items()["id:a"].rev);
    // Passing the metadata returned by the first save chains the revisions: the first save names
    // r1, the second names the revision that the first one produced.
    wait(p->saveEntity(file, "v3", first));
    EXPECT_EQ(lastArg("/2/files/upload").value("mode").toObject().value("update").toString(), firstRev);
    EXPECT_EQ(dropbox.items()["id:a"].content, "v3");

    // Someone else saves; our copy still names the old revision.
    const FileContent ours = wait(p->loadEntity(file));
    dropbox.items()["id:a"].rev = QStringLiteral("theirs");
    dropbox.items()["id:a"].content = "their bytes";
    EXPECT_THROW(wait(p->saveEntity(file, "mine", ours.metadata())), StorageConflictException);
    // The refused save must leave the other side's bytes in place.
    EXPECT_EQ(dropbox.items()["id:a"].content, "their bytes");
  }
}

TEST_F(DropboxProviderTest, CreatingAddsAndNeverReplaces) {
  auto p = signedIn();
  struct Case {
    std::optional<CloudStorageEntity> parent;
    QString name;
    QString sentPath;
    QString shownPath;
  };
  const CloudStorageEntity folder(QStringLiteral("id:F"), CloudStorageEntityType::directory, QStringLiteral("Folder"));
  // In a folder the sent path joins the folder's id and the name, id:F/N.kdbx, while the path
  // shown afterwards is /Folder/N.kdbx. The third case adds letters outside ASCII.
  for (const Case& c : {Case{std::nullopt, "N.kdbx", "/N.kdbx", "/N.kdbx"},
                        Case{folder, "N.kdbx", "id:F/N.kdbx", "/Folder/N.kdbx"},
                        Case{std::nullopt, QStringLiteral("Grüße.kdbx"), QStringLiteral("/Grüße.kdbx"),
                             QStringLiteral("/Grüße.kdbx")}}) {
    const auto source = wait(p->createEntity({c.parent, c.name}, "new bytes"));
    const QByteArray header = server.requestsFor("POST", QStringLiteral("/2/files/upload")).last().header("Dropbox-API-Arg");
    // Header values have to stay ASCII, so other letters must be escaped. The cast is needed
    // because a signed char would make such bytes negative and let them pass the comparison.
    for (const char ch : header) EXPECT_LT(static_cast<unsigned char>(ch), 0x80) << header.toStdString();
    // Mode add with autorename off makes a taken name an error instead of replacing the file or
    // creating a renamed copy.
    EXPECT_EQ(lastArg("/2/files/upload"), (QJsonObject{{"path", c.sentPath}, {"mode", "add"}, {"autorename", false}}));
    ASSERT_TRUE(source);
    EXPECT_EQ(source->provider(), p);
    EXPECT_EQ(source->fileInfo().value("path"), c.shownPath);
    const auto* made = dropbox.byPath(c.shownPath);
    ASSERT_TRUE(made);
    EXPECT_EQ(source->fileInfo().value("id"), made->id);
    EXPECT_EQ(made->content, "new bytes");
    ASSERT_TRUE(source->lastContent());
    EXPECT_EQ(source->lastContent()->content(), "new bytes");
    // The new source already holds the revision the server assigned, so the next save can name it
    // without loading the file first.
    EXPECT_EQ(source->lastContent()->metadata()->value(kDropboxFileMetadataKey).toMap().value("rev").toString(),
              made->rev);
  }
  // The folder already contains b.kdbx, so creation reports a conflict and the old content stays.
  EXPECT_THROW(wait(p->createEntity({folder, QStringLiteral("b.kdbx")}, "replaced?")), StorageConflictException);
  EXPECT_EQ(dropbox.items()["id:b"].content, "BBB");
}

TEST_F(DropboxProviderTest, ExpiredStoredSignInRenewsOnceForConcurrentListings) {
  entry.setStored(kProviderId, expiredCredentials());
  auto p = provider();
  // Both listings are started before either is awaited, so they meet the expired token together
  // and have to share one renewal.
  auto a = p->list();
  auto b = p->list();
  EXPECT_EQ(wait(std::move(a)).results.size(), 2);
  EXPECT_EQ(wait(std::move(b)).results.size(), 2);
  EXPECT_EQ(oauth.tokenRequests("refresh_token"), 1);
  const auto listings = server.requestsFor("POST", QStringLiteral("/2/files/list_folder"));
  ASSERT_EQ(listings.size(), 2);
  // Both listings went out with the renewed token; neither was tried with the expired one.
  for (const auto& r : listings) EXPECT_EQ(r.header("Authorization"), "Bearer " + oauth.latestAccessToken().toUtf8());
  // The renewed record is written in the background, so the test polls until the stored token
  // matches the latest one.
  ASSERT_TRUE(waitUntil([&]() {
    const auto stored = storedCredentials();
    return stored && stored->accessToken == oauth.latestAccessToken();
  }));
  EXPECT_EQ(storedCredentials()->refreshToken, oauth.latestRefreshToken());
  EXPECT_GT(*storedCredentials()->expiration, now);
}

TEST_F(DropboxProviderTest, RenewalFailuresReachTheCaller) {
  OAuthCredentials revoked = OAuthCredentials::fromJson(expiredCredentials());
  // The server doesn't know this refresh token and answers invalid_grant, which must reach the
  // caller with its error code intact.
  revoked.refreshToken = QStringLiteral("revoked");
  entry.setStored(kProviderId, revoked.toJson());
  try {
    wait(provider()->list());
    FAIL() << "no error";
  } catch (const OAuthAuthorizationException& e) {
    EXPECT_EQ(e.error, "invalid_grant");
  }
  // Without a refresh token no renewal can be attempted, so a different exception tells the caller
  // that the sign-in has expired.
  entry.setStored(kProviderId, expiredCredentials(false));
  EXPECT_THROW(wait(provider()->list()), OAuthExpiredException);
  // Neither failure let a listing go out with the expired token.
  EXPECT_TRUE(server.requestsFor("POST", QStringLiteral("/2/files/list_folder")).isEmpty());
}

TEST_F(DropboxProviderTest, StoredTokenEndpointOfAnotherHostIsNeverContacted) {
  FakeHttpServer elsewhere;
  ASSERT_TRUE(elsewhere.listen());
  // The stored record names a second local server. The listing still succeeds, because the renewal
  // goes to the configured endpoint and the stored address is ignored.
  entry.setStored(kProviderId, expiredCredentials(true, elsewhere.baseUrl().toString() + "/oauth2/token"));
  EXPECT_EQ(wait(provider()->list()).results.size(), 2);
  EXPECT_TRUE(elsewhere.requests().isEmpty());
  EXPECT_EQ(oauth.tokenRequests("refresh_token"), 1);
}

// A redirect off the API hosts is never followed: neither the bearer nor the
// request's body reaches another host, and its answer is never taken.
TEST_F(DropboxProviderTest, BearerGoesOnlyToTheApiHosts) {
  FakeHttpServer other;
  ASSERT_TRUE(other.listen());
  auto p = signedIn();
  // By the HTTP rules 307 and 308 repeat the method and body, while clients commonly turn a 302
  // into a GET. The target below therefore answers to whatever method arrives.
  for (const int status : {302, 307, 308}) {
    SCOPED_TRACE(status);
    server.on("POST", QStringLiteral("/2/files/download"), [&](const HttpRequest&) {
      return HttpResponse::text(status, "").withHeader("Location", (other.baseUrl().toString() + "/blob").toUtf8());
    });
    // The target gives a complete, valid download answer, so a client that followed the redirect
    // would succeed and reach the failure line instead of breaking by accident.
    other.on("*", QStringLiteral("/blob"), [&](const HttpRequest&) {
      return HttpResponse::text(200, "AAA").withHeader("Dropbox-API-Result", compact(dropbox.metadata(dropbox.items()["id:a"])));
    });
    try {
      wait(p->loadEntity(CloudStorageEntity(QStringLiteral("id:a"))));
      ADD_FAILURE() << "the redirect was followed";
    } catch (const HttpRedirectException& e) {
      EXPECT_EQ(e.message(), QStringLiteral("The server redirected the request to ") + other.baseUrl().toString() +
                                 QStringLiteral(", which is not followed: a redirect is followed only on the same "
                                                "server, and never from https to http."));
    }
    EXPECT_TRUE(other.requests().isEmpty());
    EXPECT_TRUE(server.requestsFor("POST", QStringLiteral("/2/files/download")).last().hasHeader("Authorization"));
  }
  for (const auto& r : tokenRequests()) EXPECT_FALSE(r.header("Authorization").startsWith("Bearer"));
}

TEST_F(DropboxProviderTest, SignOutForgetsTheAccountEvenWhileARenewalRuns) {
  entry.setStored(kProviderId, expiredCredentials());
  auto p = provider();
  ASSERT_TRUE(wait(p->loadSavedAuth()));
  auto listing = p->list();  // renews first
  // Signs out while the renewal started by the listing may still be running. Its result must not
  // bring the account back.
  wait(p->logout());
  EXPECT_FALSE(p->isAuthenticated());
  try {
    wait(std::move(listing));
  } catch (const std::exception&) {
    // the listing of a signed-out client may fail
  }
  // The absence check below means something only once the renewal has really reached the server.
  ASSERT_TRUE(waitUntil([&]() { return oauth.tokenRequests("refresh_token") == 1; }));
  // Give a late credential write the chance to happen.
  waitUntil([]() { return false; }, 300);
  EXPECT_FALSE(entry.storedFor(kProviderId));
  EXPECT_THROW(wait(p->list()), LoadFileException);
}

TEST_F(DropboxProviderTest, RegistryBuildsTheDropboxProviderOnEveryPlatform) {
  CloudStorageBloc bloc(entry.env, PathUtils::instance());
  // The cast gives null for a missing provider as well as for one of another type, so a single
  // assertion covers both.
  const auto found = std::dynamic_pointer_cast<DropboxProvider>(bloc.providerById(kProviderId));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->displayName(), "Dropbox");
  EXPECT_EQ(found->displayIcon(), FileSourceIcon::dropbox);
}

}  // namespace
}  // namespace zentrel
