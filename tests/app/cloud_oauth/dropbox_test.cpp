// The Dropbox sign-in and API operations against fake Dropbox and
// authorization servers on 127.0.0.1.

#include <memory>
#include <optional>

#include <QJsonArray>
#include <QUrlQuery>

#include <gtest/gtest.h>

#include "app/storage/file_source_url.h"
#include "app/storage/storage_exception.h"
#include "app/cloud_storage/dropbox/dropbox_api.h"
#include "app/cloud_storage/dropbox/dropbox_settings.h"
#include "fake_cloud_apis.h"
#include "kdbx/kdbx_exceptions.h"
#include "log_capture.h"
#include "qt_printers.h"
#include "task_wait.h"

namespace zentrel {
namespace {

using namespace zentrel::test;

// Tests the layer below the provider: an OAuthProviderSession that signs in or restores a client,
// and a DropboxApi that uses this client for listing, search, download and upload. The fixture
// supplies prompts written as coroutines, catches the credential text in a plain field and lets
// tests move the clock. Tests sign in first, then call the API and compare the requests recorded
// by the fake server with the results or exceptions. Address parameters are read fully decoded, so
// they compare with plain text.
QString param(const QUrl& url, const char* name) {
  return QUrlQuery(url).queryItemValue(QString::fromLatin1(name), QUrl::FullyDecoded);
}

// Holds the fake servers, the clock and everything the session reports back: the stored text and
// the addresses shown to the prompt.
class DropboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The base URL is used for the endpoints a few lines below, so the server has to be listening
    // before they are set.
    ASSERT_TRUE(server.listen());
    oauth.addClient(QStringLiteral("dbxkey123456789"), QStringLiteral("dbxsecret987654"));
    oauth.addClient(QStringLiteral("dbxpublic"));
    endpoints = {server.baseUrl(), server.baseUrl(), server.baseUrl()};
    // Gives a root with a folder and one file, plus one file inside the folder. The revisions r1
    // and r2 are the starting points for the save tests.
    dropbox.add({QStringLiteral("id:F"), QStringLiteral("Folder"), QString(), true, QString(), QByteArray()});
    dropbox.add({QStringLiteral("id:a"), QStringLiteral("a.kdbx"), QString(), false, QStringLiteral("r1"), "AAA"});
    dropbox.add({QStringLiteral("id:b"), QStringLiteral("b.kdbx"), QStringLiteral("id:F"), false, QStringLiteral("r2"), "BBB"});
  }

  // Makes a session with no client yet; a test then calls signIn or passes a stored text. The
  // clock lambda reads now on every call, so moving the field ages a grant the session already
  // keeps.
  std::unique_ptr<OAuthProviderSession> session(DropboxRegistration registration = {QStringLiteral("dbxkey123456789"),
                                                                                     QStringLiteral("dbxsecret987654")}) {
    return std::make_unique<OAuthProviderSession>(
        Logger("dropbox_provider"), dropboxOAuthConfig(endpoints, registration, std::nullopt, [this]() { return now; }),
        [this](QString text) -> QCoro::Task<void> {
          // Stands in for the credential store: the latest text replaces the earlier one, and
          // nullopt means that nothing was ever saved.
          stored = text;
          co_return;
        });
  }

  // A prompt double: reads the address, gets the code from the fake server's
  // consent page and answers with it.
  OAuthCodePrompt consentingPrompt() {
    return [this](QString url) -> QCoro::Task<std::optional<QString>> {
      urls << QUrl(url);
      // The code is issued for this exact address, so it is tied to the challenge in it and
      // redeems only with the matching verifier.
      co_return std::optional<QString>(oauth.issueCode(QUrl(url)));
    };
  }
  OAuthCodePrompt cancellingPrompt() {
    return [this](QString url) -> QCoro::Task<std::optional<QString>> {
      urls << QUrl(url);
      // Ends the prompt without a code but still records the address, which lets tests compare the
      // addresses of successive attempts.
      co_return std::nullopt;
    };
  }

  std::shared_ptr<OAuthClient> signedIn() {
    auto s = session();
    // The session is kept in the fixture so that it outlives this call along with the client it
    // returns. After the move s is null, hence the access through back().
    sessions.push_back(std::move(s));
    return wait(sessions.back()->signIn(consentingPrompt()));
  }
  // Wraps a client for one test. The client is shared, so the API object can be made from a
  // temporary result of signedIn().
  DropboxApi api(std::shared_ptr<OAuthClient> client) { return DropboxApi(std::move(client), endpoints); }

  // A stored credential text whose access token has expired.
  QString expiredStoredText(bool withRefresh = true, std::optional<QString> tokenEndpoint = std::nullopt) {
    // Minted by the fake, so its refresh token is accepted when the test lets the client renew.
    const auto tokens = oauth.mintTokens(QStringLiteral("dbxkey123456789"));
    OAuthCredentials c;
    c.accessToken = tokens.accessToken;
    if (withRefresh) c.refreshToken = tokens.refreshToken;
    c.tokenEndpoint = tokenEndpoint.value_or(endpoints.tokenEndpoint().toString());
    // One second before the fixture's current time, which makes the first API call renew before it
    // sends anything.
    c.expiration = now - 1000;
    return c.toJson();
  }

  // Parses the header argument of the newest POST to the path. A request must have been made
  // before, since last() needs a non-empty list.
  QJsonObject lastArg(const char* path) {
    return parseObject(server.requestsFor("POST", QString::fromLatin1(path)).last().header("Dropbox-API-Arg"));
  }

  // Looks through every captured log record for the secret and the tokens. It is no part of
  // teardown, so a test has to call it after the steps it wants covered.
  void expectLogClean() {
    QStringList secrets{QStringLiteral("dbxsecret987654"), oauth.latestAccessToken(), oauth.latestRefreshToken()};
    const auto form = oauth.lastForm();
    // Only a code exchange carries a verifier; after a renewal the last form has none to look for.
    if (form.contains("code_verifier")) secrets << form.value("code_verifier");
    for (const auto& r : logs.capture().records()) {
      const QString line = formatLogRecord(r);
      for (const auto& s : secrets) {
        // Every string contains the empty string, so a token that was never issued would otherwise
        // fail on each line.
        if (!s.isEmpty()) {
          EXPECT_FALSE(line.contains(s)) << line.toStdString();
        }
      }
      // The prefixes also catch tokens issued before the latest pair, which the list above doesn't
      // hold.
      EXPECT_FALSE(line.contains("access.")) << line.toStdString();
      EXPECT_FALSE(line.contains("refresh.")) << line.toStdString();
    }
  }

  ScopedLogCapture logs;
  // The server must be declared before the two fakes built on it, because members are initialized
  // in declaration order.
  FakeHttpServer server;
  FakeOAuthServer oauth{server, QStringLiteral("/oauth2/token")};
  FakeDropbox dropbox{server, oauth};
  DropboxEndpoints endpoints;
  qint64 now = 1'800'000'000'000;
  std::optional<QString> stored;
  QList<QUrl> urls;
  // Declared last and therefore destroyed first, while the fields that the session callbacks refer
  // to still exist. Owning pointers keep each session at its address when the vector grows.
  std::vector<std::unique_ptr<OAuthProviderSession>> sessions;
};

TEST_F(DropboxTest, SignInWithSecretUsesBasicAuthenticationAndStoresTheSixKeyRecord) {
  // Follows one sign-in through the address, the token request, the stored record and a first
  // listing with the new token.
  auto s = session();
  auto client = wait(s->signIn(consentingPrompt()));
  ASSERT_TRUE(client);
  ASSERT_EQ(urls.size(), 1);
  QStringList names;
  for (const auto& item : QUrlQuery(urls[0]).queryItems()) names << item.first;
  // An exact list in order: a redirect address or any other added parameter would fail here.
  EXPECT_EQ(names, (QStringList{"response_type", "client_id", "code_challenge", "code_challenge_method"}));
  EXPECT_EQ(urls[0].path(), "/oauth2/authorize");
  EXPECT_EQ(param(urls[0], "client_id"), "dbxkey123456789");

  const auto token = server.requestsFor("POST", QStringLiteral("/oauth2/token"));
  ASSERT_EQ(token.size(), 1);
  // Basic authentication is the client id and secret joined by a colon and encoded in Base64. The
  // body then needs no client id, which the count of three fields confirms.
  EXPECT_EQ(token[0].header("Authorization"), "Basic " + QByteArray("dbxkey123456789:dbxsecret987654").toBase64());
  const auto form = FakeOAuthServer::decodeForm(token[0].body);
  EXPECT_EQ(QStringList(form.keys()).size(), 3) << "grant_type, code, code_verifier";
  EXPECT_EQ(form.value("grant_type"), "authorization_code");
  EXPECT_TRUE(oauth.problems().isEmpty()) << oauth.problems().join("; ").toStdString();

  // The save callback may run after signIn has delivered the client, so the test waits for the
  // text.
  ASSERT_TRUE(waitUntil([&]() { return stored.has_value(); }));
  const QJsonObject record = parseObject(stored->toUtf8());
  EXPECT_EQ(record.keys().size(), 6);
  EXPECT_EQ(record.value("accessToken").toString(), oauth.latestAccessToken());
  EXPECT_EQ(record.value("refreshToken").toString(), oauth.latestRefreshToken());
  EXPECT_EQ(record.value("tokenEndpoint").toString(), endpoints.tokenEndpoint().toString());
  // 14400 seconds are four hours, added in milliseconds to the fixed clock value.
  EXPECT_EQ(record.value("expiration").toInteger(), now + 14400 * 1000);
  // This also proves that the key is present: for a missing key QJsonObject gives an undefined
  // value, and isNull() is false for that.
  EXPECT_TRUE(record.value("idToken").isNull());
  EXPECT_EQ(wait(api(client).listFolder(std::nullopt)).results.size(), 2);
  expectLogClean();
}

TEST_F(DropboxTest, SignInWithoutSecretIsAPublicClient) {
  // With an empty secret the client names itself in the form and sends no Authorization header.
  auto s = session({QStringLiteral("dbxpublic"), QString()});
  ASSERT_TRUE(wait(s->signIn(consentingPrompt())));
  const auto token = server.requestsFor("POST", QStringLiteral("/oauth2/token"));
  ASSERT_EQ(token.size(), 1);
  EXPECT_FALSE(token[0].hasHeader("Authorization"));
  EXPECT_EQ(FakeOAuthServer::decodeForm(token[0].body).value("client_id"), "dbxpublic");
  EXPECT_TRUE(oauth.problems().isEmpty()) << oauth.problems().join("; ").toStdString();
}

TEST_F(DropboxTest, CancelledPromptEndsSignedOutWithoutError) {
  auto s = session();
  // Cancelling is a normal outcome, so the result is a null client and not an exception. Callers
  // have to test the pointer.
  EXPECT_EQ(wait(s->signIn(cancellingPrompt())), nullptr);
  EXPECT_TRUE(server.requestsFor("POST", QStringLiteral("/oauth2/token")).isEmpty());
  EXPECT_TRUE(logs.capture().messagesOf("dropbox_provider").contains("User cancelled authorization. (did not provide code)"));
  EXPECT_FALSE(stored);
}

TEST_F(DropboxTest, CodeFromTheFirstAddressRedeemsInTheNextSignIn) {
  auto s = session();
  // The browser could not be opened: the flow ends without a code...
  EXPECT_EQ(wait(s->signIn(cancellingPrompt())), nullptr);
  // ...the user opens the address by hand and types the code via "Enter code".
  const QString code = oauth.issueCode(urls[0]);
  auto typed = [this, code](QString url) -> QCoro::Task<std::optional<QString>> {
    urls << QUrl(url);
    // The code was issued for the first address, so the exchange can succeed only if the session
    // kept that address's verifier.
    co_return std::optional<QString>(code);
  };
  ASSERT_TRUE(wait(s->signIn(typed)));
  // The second prompt shows the same address again, because the unused grant is still held by the
  // session.
  EXPECT_EQ(urls[1], urls[0]);
  EXPECT_TRUE(oauth.problems().isEmpty()) << oauth.problems().join("; ").toStdString();
  // The exchanged grant is gone: the next sign-in has a new address.
  EXPECT_EQ(wait(s->signIn(cancellingPrompt())), nullptr);
  // Compares the challenge because each new grant has its own. An unchanged one would mean that a
  // verifier was used for a second sign-in.
  EXPECT_NE(param(urls[2], "code_challenge"), param(urls[0], "code_challenge"));
}

TEST_F(DropboxTest, KeptGrantOlderThanTenMinutesIsReplaced) {
  auto s = session();
  EXPECT_EQ(wait(s->signIn(cancellingPrompt())), nullptr);
  // At nine minutes, 540,000 ms, the grant is still within the limit and the same address is
  // shown.
  now += 9 * 60 * 1000;
  EXPECT_EQ(wait(s->signIn(cancellingPrompt())), nullptr);
  EXPECT_EQ(urls[1], urls[0]);
  // The total is now 601,000 ms, just over ten minutes. Age counts from the creation of the grant:
  // had showing it at nine minutes restarted the count, it would be only 61 seconds old and be
  // kept.
  now += 61 * 1000;
  EXPECT_EQ(wait(s->signIn(cancellingPrompt())), nullptr);
  EXPECT_NE(param(urls[2], "code_challenge"), param(urls[0], "code_challenge"));
}

TEST_F(DropboxTest, BuildWithoutAppKeyCannotSignIn) {
  // Creating the session succeeds without a key. signIn then fails before it calls the prompt, so
  // no address is recorded.
  auto s = session({QString(), QString()});
  try {
    wait(s->signIn(consentingPrompt()));
    FAIL() << "no error";
  } catch (const kdbx::StateError& e) {
    EXPECT_EQ(e.message(), "Dropbox is not configured in this build.");
  }
  EXPECT_TRUE(urls.isEmpty());
}

TEST_F(DropboxTest, ListingSendsTheRootOrTheFolderIdAndReadsOnePage) {
  auto dbx = api(signedIn());
  // Makes the server announce more entries, to show that the flag is passed on and no second page
  // is fetched.
  dropbox.hasMore = true;
  // Removes the sign-in's token request, so that exactly one request is expected after the
  // listing.
  server.clearRequests();
  const auto root = wait(dbx.listFolder(std::nullopt));
  // Without a folder the path is the empty string, which stands for the root.
  EXPECT_EQ(parseObject(server.requests().last().body), (QJsonObject{{"path", ""}}));
  EXPECT_EQ(server.requests().last().header("content-type"), "application/json; charset=utf-8");
  EXPECT_TRUE(root.hasMore);
  ASSERT_EQ(root.results.size(), 2);
  EXPECT_EQ(server.requests().size(), 1);
  EXPECT_EQ(root.results[0], CloudStorageEntity(QStringLiteral("id:F"), CloudStorageEntityType::directory,
                                                QStringLiteral("Folder"), QStringLiteral("/Folder")));
  EXPECT_EQ(root.results[1].type(), CloudStorageEntityType::file);

  // The entity from the first listing is passed back unchanged. Its id goes into the request,
  // although it also has a path.
  const auto folder = wait(dbx.listFolder(root.results[0]));
  EXPECT_EQ(parseObject(server.requests().last().body), (QJsonObject{{"path", "id:F"}}));
  ASSERT_EQ(folder.results.size(), 1);
  EXPECT_EQ(folder.results[0].path(), "/Folder/b.kdbx");
}

TEST_F(DropboxTest, SearchMapsTheInnerMetadataOfEachMatch) {
  auto dbx = api(signedIn());
  const auto found = wait(dbx.search(QStringLiteral("kdbx")));
  EXPECT_EQ(parseObject(server.requests().last().body), (QJsonObject{{"query", "kdbx"}}));
  // Both files contain the searched text and the folder doesn't, which leaves two matches. The
  // second one lies in the folder and still gets its full path.
  ASSERT_EQ(found.results.size(), 2);
  EXPECT_EQ(found.results[1], CloudStorageEntity(QStringLiteral("id:b"), CloudStorageEntityType::file,
                                                 QStringLiteral("b.kdbx"), QStringLiteral("/Folder/b.kdbx")));
  EXPECT_FALSE(found.hasMore);
}

TEST_F(DropboxTest, ListingErrorCarriesStatusAndReason) {
  auto dbx = api(signedIn());
  // Installed after the sign-in, for this path alone, so the token exchange keeps its normal
  // handler. The empty object gives no reason, and the message is built from the status only.
  server.on("POST", QStringLiteral("/2/files/list_folder"), [](const HttpRequest&) {
    return HttpResponse::json(400, "{}");
  });
  try {
    wait(dbx.listFolder(std::nullopt));
    FAIL() << "no error";
  } catch (const HttpClientException& e) {
    EXPECT_EQ(e.message, "Error during request. (400 Bad Request)");
  }
}

TEST_F(DropboxTest, DownloadReadsTheResultHeaderInAnyCase) {
  auto dbx = api(signedIn());
  const FileContent content = wait(dbx.download(CloudStorageEntity(QStringLiteral("id:a"))));
  EXPECT_EQ(content.content(), "AAA");
  // The metadata comes from the result header, not from the body, which holds just the file's
  // bytes.
  const auto meta = content.metadata()->value(kDropboxFileMetadataKey).toMap();
  EXPECT_EQ(meta.value("rev").toString(), "r1");
  EXPECT_EQ(meta.value("id").toString(), "id:a");
  EXPECT_EQ(lastArg("/2/files/download"), (QJsonObject{{"path", "id:a"}}));

  try {
    wait(dbx.download(CloudStorageEntity(QStringLiteral("id:gone"))));
    FAIL() << "no error";
  } catch (const DropboxDownloadError& e) {
    // At this level the error is a Dropbox type that keeps the server's summary as its own field.
    EXPECT_EQ(e.summary, "path/not_found/..");
  }
  // From here on the fake leaves the header out. The download then fails even with a good body,
  // because there would be no revision to save with.
  dropbox.dropResultHeader = true;
  try {
    wait(dbx.download(CloudStorageEntity(QStringLiteral("id:a"))));
    FAIL() << "no error";
  } catch (const kdbx::StateError& e) {
    EXPECT_EQ(e.message(), "Invalid respose from dropbox. missing header Dropbox-API-Result");
  }
}

TEST_F(DropboxTest, SavesChainRevisions) {
  auto dbx = api(signedIn());
  const FileContent loaded = wait(dbx.download(CloudStorageEntity(QStringLiteral("id:a"))));
  // The metadata of the download names r1, so the upload asks to update exactly that revision.
  const auto first = wait(dbx.upload(QStringLiteral("id:a"), "v2", loaded.metadata()));
  EXPECT_EQ(lastArg("/2/files/upload"),
            (QJsonObject{{"path", "id:a"}, {"mode", QJsonObject{{".tag", "update"}, {"update", "r1"}}}, {"autorename", false}}));
  EXPECT_EQ(server.requests().last().header("content-type"), "application/octet-stream");
  EXPECT_EQ(server.requests().last().body, "v2");
  // The upload returns the server's JSON, which metadataMap turns into the form the next upload
  // expects. This is how the second save names the first save's revision.
  wait(dbx.upload(QStringLiteral("id:a"), "v3", DropboxApi::metadataMap(first)));
  EXPECT_EQ(lastArg("/2/files/upload").value("mode").toObject().value("update").toString(),
            QString::fromStdString(first["rev"].get<std::string>()));
  EXPECT_EQ(dropbox.items()["id:a"].content, "v3");
  // Without the Dropbox metadata the save overwrites.
  wait(dbx.upload(QStringLiteral("id:a"), "v4", FileMetadata{}));
  EXPECT_EQ(lastArg("/2/files/upload").value("mode"), "overwrite");
  // Member order of the argument as sent.
  EXPECT_TRUE(server.requests().last().header("Dropbox-API-Arg").startsWith("{\"path\":\"id:a\",\"mode\":"));
}

TEST_F(DropboxTest, ChangedFileIsAConflictInBothErrorShapes) {
  // Runs the same refusal through both conflict formats of the fake, with a new sign-in for each.
  for (const auto shape : {FakeDropbox::ConflictShape::reason, FakeDropbox::ConflictShape::conflictMember}) {
    dropbox.conflictShape = shape;
    auto dbx = api(signedIn());
    dropbox.items()["id:a"].rev = QStringLiteral("changed-elsewhere");
    dropbox.items()["id:a"].content = "theirs";
    // Built by hand to name r1 after the server's copy has moved on, just as a client would that
    // loaded the file before the change.
    FileMetadata stale = DropboxApi::metadataMap(nlohmann::ordered_json{{"id", "id:a"}, {"rev", "r1"}});
    EXPECT_THROW(wait(dbx.upload(QStringLiteral("id:a"), "mine", stale)), StorageConflictException);
    EXPECT_EQ(dropbox.items()["id:a"].content, "theirs");
  }
}

TEST_F(DropboxTest, OtherUploadFailuresAreUnknownStorageErrors) {
  auto dbx = api(signedIn());
  // 409 without a conflict.
  try {
    // The folder id doesn't exist, so the refusal is about the path. Only a real conflict may
    // become StorageConflictException; this one keeps its reason in details and has no error body.
    wait(dbx.upload(QStringLiteral("id:missing/x.kdbx"), "x", std::nullopt, false));
    FAIL() << "no error";
  } catch (const StorageUnknownException& e) {
    EXPECT_EQ(e.details, "path/not_found/.");
    EXPECT_EQ(e.errorBody, std::nullopt);
  }
  // A text answer instead of JSON.
  server.on("POST", QStringLiteral("/2/files/upload"), [](const HttpRequest&) {
    // The body is not JSON, so no reason can be read from it. The details fall back to the status
    // line and the text is kept whole in errorBody.
    return HttpResponse::text(400, "Error in call to API function \"files/upload\"");
  });
  try {
    wait(dbx.upload(QStringLiteral("id:a"), "x", std::nullopt));
    FAIL() << "no error";
  } catch (const StorageUnknownException& e) {
    EXPECT_EQ(e.details, "Error during request. (400 Bad Request)");
    EXPECT_EQ(e.errorBody, "Error in call to API function \"files/upload\"");
  }
}

TEST_F(DropboxTest, CreationAddsAtTheRootOrInAFolderAndNeverReplaces) {
  auto dbx = api(signedIn());
  // The last argument, false, asks for creation: the mode becomes add instead of overwrite.
  const auto atRoot = wait(dbx.upload(QStringLiteral("/N.kdbx"), "n", std::nullopt, false));
  EXPECT_EQ(lastArg("/2/files/upload"), (QJsonObject{{"path", "/N.kdbx"}, {"mode", "add"}, {"autorename", false}}));
  EXPECT_EQ(dropboxEntityFromMetadata(atRoot).path(), "/N.kdbx");
  // A folder's id can start the path, and the answer shows the readable place: id:F/N.kdbx comes
  // back as /Folder/N.kdbx.
  const auto inFolder = wait(dbx.upload(QStringLiteral("id:F/N.kdbx"), "m", std::nullopt, false));
  EXPECT_EQ(dropboxEntityFromMetadata(inFolder).path(), "/Folder/N.kdbx");

  // The name is taken in that folder, so adding fails and the stored BBB must survive.
  EXPECT_THROW(wait(dbx.upload(QStringLiteral("id:F/b.kdbx"), "replaced?", std::nullopt, false)),
               StorageConflictException);
  EXPECT_EQ(dropbox.items()["id:b"].content, "BBB");

  const auto umlaut = wait(dbx.upload(QStringLiteral("/Grüße.kdbx"), "g", std::nullopt, false));
  const QByteArray header = server.requests().last().header("Dropbox-API-Arg");
  for (const char c : header) EXPECT_LT(static_cast<unsigned char>(c), 0x80);
  EXPECT_TRUE(header.contains("Gr\\u00fc\\u00dfe.kdbx"));
  EXPECT_EQ(dropboxEntityFromMetadata(umlaut).name(), QStringLiteral("Grüße.kdbx"));
}

TEST_F(DropboxTest, ExpiredStoredCredentialsRenewOnceForConcurrentListings) {
  auto s = session();
  // Restores a client from text without a prompt. The expired token isn't renewed here but on the
  // first request that needs it.
  auto client = s->clientWithStoredCredentials(expiredStoredText());
  auto dbx = api(client);
  // Neither call is awaited before the other starts, so both need a new token at the same time.
  // The count of one shows that they shared the renewal.
  auto a = dbx.listFolder(std::nullopt);
  auto b = dbx.listFolder(std::nullopt);
  EXPECT_EQ(wait(std::move(a)).results.size(), 2);
  EXPECT_EQ(wait(std::move(b)).results.size(), 2);
  EXPECT_EQ(oauth.tokenRequests("refresh_token"), 1);
  for (const auto& r : server.requestsFor("POST", QStringLiteral("/2/files/list_folder"))) {
    EXPECT_EQ(r.header("Authorization"), "Bearer " + oauth.latestAccessToken().toUtf8());
  }
  // The renewed credentials go through the same save callback as a sign-in, possibly after the
  // listings have finished.
  ASSERT_TRUE(waitUntil([&]() { return stored.has_value(); }));
  EXPECT_EQ(OAuthCredentials::fromJson(*stored).accessToken, oauth.latestAccessToken());
  expectLogClean();
}

TEST_F(DropboxTest, RenewalFailuresReachTheCaller) {
  auto s = session();
  OAuthCredentials revoked = OAuthCredentials::fromJson(expiredStoredText());
  // An unknown refresh token makes the server refuse the renewal, while a missing one in the next
  // call stops it before any attempt. The two exception types keep these cases apart.
  revoked.refreshToken = QStringLiteral("revoked");
  EXPECT_THROW(wait(api(s->clientWithStoredCredentials(revoked.toJson())).listFolder(std::nullopt)),
               OAuthAuthorizationException);
  EXPECT_THROW(wait(api(s->clientWithStoredCredentials(expiredStoredText(false))).listFolder(std::nullopt)),
               OAuthExpiredException);

  FakeHttpServer elsewhere;
  ASSERT_TRUE(elsewhere.listen());
  // The record points to another server, but the renewal uses the configured endpoint: the listing
  // works and the other server sees no request.
  auto moved = s->clientWithStoredCredentials(expiredStoredText(true, elsewhere.baseUrl().toString() + "/oauth2/token"));
  EXPECT_EQ(wait(api(moved).listFolder(std::nullopt)).results.size(), 2);
  EXPECT_TRUE(elsewhere.requests().isEmpty());
  // A number where the token text belongs is rejected while parsing. The call is not awaited, so
  // the exception comes straight from it and not from a later request.
  EXPECT_THROW(s->clientWithStoredCredentials(QStringLiteral("{\"accessToken\":3}")), kdbx::FormatException);
}

}  // namespace
}  // namespace zentrel
