// The Google Drive provider against a fake identity provider and a fake Drive
// on 127.0.0.1: loopback sign-in, token errors, stored credentials and their
// renewal, queries, download, version-checked upload and creation.

#include <algorithm>
#include <memory>
#include <optional>

#include <QNetworkAccessManager>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrlQuery>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <qcoro/qcorotimer.h>

#include "../cloud_storage/cloud_storage_test_support.h"
#include "app/storage/file_source_cloud_storage.h"
#include "app/storage/storage_exception.h"
#include "app/cloud_storage/cloud_storage_bloc.h"
#include "app/cloud_storage/google_drive/drive_query.h"
#include "app/cloud_storage/google_drive/google_credentials.h"
#include "app/cloud_storage/google_drive/google_drive_provider.h"
#include "app/cloud_storage/oauth/oauth_http.h"
#include "app/cloud_storage/oauth/oauth_loopback_listener.h"
#include "app/ui/dialogs/dialog_utils.h"
#include "fake_google_drive.h"
#include "kdbx/kdbx_exceptions.h"

namespace zentrel::test {
namespace {

using Json = nlohmann::ordered_json;
using File = FakeGoogleDrive::File;

const QString kClientId = QStringLiteral("1234567890123-abcdefghijklmnopqrstuvwxyz012345.apps.googleusercontent.com");
const QString kSecret = QStringLiteral("GoCsPxAbCdEfGhIjKlMnOpQr");
// This is 2026-05-28 20:26:40 UTC. The provider reads its time from the fixture, so expiries
// relative to this value do not depend on the day the tests run.
constexpr qint64 kNow = 1'780'000'000'000;  // ms since the epoch
// In seconds, unlike kNow; expectedExpiryText() converts it.
constexpr qint64 kExpiresIn = 14400;

QString param(const QUrl& url, const char* name) {
  return QUrlQuery(url).queryItemValue(QString::fromLatin1(name), QUrl::FullyDecoded);
}

// The ordered JSON type keeps keys in document order, so comparing this list checks the order of
// the stored keys as well as their names.
QStringList keysOf(const Json& object) {
  QStringList out;
  for (auto it = object.begin(); it != object.end(); ++it) out << QString::fromStdString(it.key());
  return out;
}

// What the sign-in panel does with an OAuth prompt: it opens the address in
// the browser, closes itself with what the redirect listener delivers, or
// with the code the user types.
struct CodeDialog {
  bool shown = false;
  bool closed = false;
  // Read only after the opener has finished, so an opener may fill it in with the code it was just
  // issued.
  std::optional<QString> typedCode;  // typed at once instead of waiting
  bool watchRedirect = true;
  bool closeWithoutCode = false;  // the user closes it after opening the address
  // Kept after the prompt ends so that tests can ask whether the listener is still open and
  // whether two sign-ins shared it.
  std::shared_ptr<OAuthLoopbackListener> codeSource;
  QString url;
  Subscription subscription;

  // The lambda is a coroutine that reaches this dialog through its capture after every suspension.
  // Both the returned callback and the dialog must therefore live until the sign-in task has
  // ended.
  PromptUserCallback callback() {
    return [this](UserAuthenticationPrompt prompt) -> QCoro::Task<void> {
      const auto data = prompt.dataAs<OAuthTokenFlowPromptData>();
      if (!data) throw std::runtime_error("not an OAuth prompt");
      shown = true;
      url = data->authorizationUrl;
      codeSource = data->codeSource;
      auto result = prompt.result;
      // Subscribes before the address is opened, because the test's browser sends its redirects
      // while openUrl is still running.
      if (watchRedirect && codeSource) {
        subscription = codeSource->outcomes().listen([this, result](const OAuthRedirectOutcome& outcome) {
          closed = true;
          // A redirect without a code, such as a refusal, ends the prompt with a null result;
          // closing the dialog by hand further down gives a result object that holds no code.
          result(outcome.code ? std::make_shared<OAuthTokenResult>(*outcome.code) : nullptr);
        });
      }
      auto opening = DialogUtils::openUrl(url);
      co_await opening;
      // The closed flag lets a single outcome through: if the redirect has already delivered a
      // code, the typed one is ignored.
      if (typedCode && !closed) {
        closed = true;
        result(std::make_shared<OAuthTokenResult>(*typedCode));
      }
      if (closeWithoutCode && !closed) {
        closed = true;
        result(std::make_shared<OAuthTokenResult>(std::nullopt));
      }
      while (!closed) co_await QCoro::sleepFor(std::chrono::milliseconds(2));
    };
  }
};

// Two local servers share one OAuth fake: the identity server hands out the tokens and the Drive
// server checks them. Time, the browser and the credential store are all under the test's control.
class GoogleDriveTest : public CloudStoreFixture {
 protected:
  void SetUp() override {
    ASSERT_TRUE(identity.listen());
    ASSERT_TRUE(driveServer.listen());
    oauth.addClient(kClientId, kSecret);
    // No test ever reaches the desktop's browser.
    DialogUtils::setUrlOpener([](QUrl) -> QCoro::Task<bool> { co_return true; });
  }
  // The opener is global and those set by browserRedirects() capture the fixture, so it must be
  // reset before the fixture is destroyed.
  void TearDown() override { DialogUtils::setUrlOpener(nullptr); }

  GoogleDriveEndpoints endpoints() const {
    // These paths replace the whole path of the base address. The token path has to equal the one
    // given to the FakeOAuthServer member below.
    return {identity.baseUrl().resolved(QUrl(QStringLiteral("/o/oauth2/auth"))),
            identity.baseUrl().resolved(QUrl(QStringLiteral("/o/oauth2/token"))), driveServer.baseUrl()};
  }
  std::shared_ptr<GoogleDriveProvider> newDriveProvider(GoogleDriveRegistration registration = {kClientId, kSecret}) {
    // Every call builds a separate provider, so a test can act like a newly started program that
    // knows only what was stored. The clock lambda reads `now` at each call instead of copying it
    // once.
    return std::make_shared<GoogleDriveProvider>(newHelper(), endpoints(), registration, [this]() { return now; });
  }
  std::optional<QString> stored() const {
    const auto e = entry();
    if (!e) return std::nullopt;
    // The entry is a JSON object that maps a provider id to a string, and that string is itself
    // JSON. Callers therefore parse the returned text a second time.
    const Json all = Json::parse(e->toStdString());
    if (!all.contains("GoogleDriveProvider")) return std::nullopt;
    return QString::fromStdString(all["GoogleDriveProvider"].get<std::string>());
  }
  // A finished sign-in as stored earlier, with a live token at the fake.
  QString storedCredentials(qint64 expiryMs, const QString& expiryText = {}) {
    // Minted by the fake instead of made up, so that the Drive server accepts the access token and
    // the token endpoint knows the refresh token.
    const auto tokens = oauth.mintTokens(kClientId);
    GoogleAccessCredentials c;
    // Expiries are held in microseconds here, while the tests count in milliseconds.
    c.accessToken = {QStringLiteral("Bearer"), tokens.accessToken, expiryMs * 1000};
    c.refreshToken = tokens.refreshToken;
    c.scopes = {QString::fromLatin1(GoogleDriveProvider::kDriveScope)};
    QString text = c.toJson();
    if (!expiryText.isEmpty()) text.replace(googleExpiryText(expiryMs * 1000), expiryText);
    return text;
  }
  // By default the token lives one more hour on the test clock, so no renewal gets in the way.
  // Call this before the provider first needs its credentials.
  void signInFromStore(qint64 expiryMs = kNow + 3600 * 1000) {
    setEntry(QString::fromStdString(Json{{"GoogleDriveProvider", storedCredentials(expiryMs).toStdString()}}.dump()));
  }

  // The browser: the consent page gives a code (from the fake identity
  // provider) and redirects to the redirect_uri with `query`.
  void browserRedirects(std::function<QStringList(const QUrl&, const QString& code)> queries) {
    DialogUtils::setUrlOpener([this, queries](QUrl url) -> QCoro::Task<bool> {
      launched << url;
      // A code is issued even when `queries` returns nothing; the test can then type it or leave
      // the sign-in unfinished.
      const QString code = oauth.issueCode(url);
      issuedCodes << code;
      QNetworkAccessManager network;
      // Sends the redirects one after another, waiting for each answer. A test can thus send a bad
      // redirect first and see its effect before the good one follows.
      for (const QString& query : queries(url, code)) {
        OAuthHttpRequest get;
        get.authenticated = false;
        get.url = QUrl(param(url, "redirect_uri"));
        // The query is already percent-encoded, and strict mode keeps the parser from repairing
        // it.
        get.url.setQuery(query, QUrl::StrictMode);
        auto sending = sendHttpRequest(network, get);
        const OAuthHttpResponse answer = co_await sending;
        redirectAnswers << qMakePair(answer.status, QString::fromUtf8(answer.body));
        // Looks at the fixture's own dialog, so the list means something only in tests that sign
        // in with `dialog` and not with a local CodeDialog.
        dialogClosedAfter << dialog.closed;
      }
      co_return true;
    });
  }
  static QString redirectQuery(const QString& code, const QString& state) {
    // Both values are encoded, since a character such as '+' or '&' would otherwise change the
    // meaning of the query.
    return QStringLiteral("code=") + QString::fromLatin1(QUrl::toPercentEncoding(code)) + QStringLiteral("&state=") +
           QString::fromLatin1(QUrl::toPercentEncoding(state));
  }

  // Twenty seconds are taken off the token's lifetime: 14400 s less 20 s is 3 h 59 min 40 s, so
  // with the clock at kNow the expiry is 2026-05-29 00:26:20 UTC. The outer factor turns
  // milliseconds into microseconds.
  QString expectedExpiryText() const { return googleExpiryText((now + kExpiresIn * 1000 - 20 * 1000) * 1000); }

  qint64 now = kNow;
  // The order of these members matters: the servers are built before the two fakes that register
  // handlers on them.
  FakeHttpServer identity;
  FakeHttpServer driveServer;
  FakeOAuthServer oauth{identity, QStringLiteral("/o/oauth2/token")};
  FakeGoogleDrive drive{driveServer, oauth};
  CodeDialog dialog;
  QList<QUrl> launched;
  QStringList issuedCodes;
  // Has one entry for each redirect sent, at the same index as in dialogClosedAfter.
  QList<QPair<int, QString>> redirectAnswers;
  QList<bool> dialogClosedAfter;
  ScopedLogCapture logs;
};

TEST(DriveQueryTest, RendersTheQueriesOfListingAndSearch) {
  struct Case {
    SearchQueryTermPtr term;
    QString query;
  };
  const Case cases[] = {
      {DriveQuery::root(), R"('root' in parents and trashed = false)"},
      {DriveQuery::inFolder(QStringLiteral("F")), R"('F' in parents and trashed = false)"},
      {DriveQuery::nameContains(QStringLiteral("O'Brien")), R"(name contains 'O\'Brien' and trashed = false)"},
      {DriveQuery::nameContains(QStringLiteral("a\\b")), R"(name contains 'a\\b' and trashed = false)"},
  };
  // Each term is joined with the trash filter, as the provider's own queries are. The quote and
  // the backslash are the two characters these cases expect to be escaped.
  for (const Case& c : cases) EXPECT_EQ(c.term->and_(DriveQuery::notTrashed())->toQuery(), c.query);
  // In a list each string is quoted and escaped on its own, and the commas have no space after
  // them.
  EXPECT_EQ(SearchQueryValueLiteral(QVariantList{QStringLiteral("a'"), QStringLiteral("b")}).toQuery(), "['a\\'','b']");
  // A value type without a rendering must throw instead of ending up in the query as some text.
  EXPECT_EQ(errorOf<kdbx::StateError>([] { SearchQueryValueLiteral(QVariant(42)).toQuery(); }), "Unsupported type. int");
}

TEST_F(GoogleDriveTest, ListingAndSearchSendTheQueryAndSkipTheTrash) {
  signInFromStore();
  // Has no parent, so the fake counts it as lying in the root; d1 and d2 lie in F and must not
  // show up there.
  drive.add(File::named("F", "Folder").folder());
  drive.add(File::named("d1", "O'Brien.kdbx").in("F"));
  // Its name matches the last search, so the empty result there comes from the trash filter and
  // not from a failed match.
  drive.add(File::named("d2", "a\\b.kdbx").in("F").inTrash());
  auto provider = newDriveProvider();
  struct Case {
    std::function<QCoro::Task<SearchResponse>()> call;
    QString query;
    QStringList ids;
  };
  const Case cases[] = {
      {[&] { return provider->list(); }, R"('root' in parents and trashed = false)", {"F"}},
      {[&] { return provider->list(CloudStorageEntity("F", CloudStorageEntityType::directory)); },
       R"('F' in parents and trashed = false)", {"d1"}},
      {[&] { return provider->search("O'Brien"); }, R"(name contains 'O\'Brien' and trashed = false)", {"d1"}},
      {[&] { return provider->search("a\\b"); }, R"(name contains 'a\\b' and trashed = false)", {}},
  };
  for (const Case& c : cases) {
    const SearchResponse r = wait(c.call());
    // Compares the decoded query exactly, because an escaping error could still happen to return
    // the right files.
    EXPECT_EQ(drive.queries.last(), c.query);
    QStringList ids;
    for (const auto& e : r.results) ids << e.id();
    EXPECT_EQ(ids, c.ids) << c.query.toStdString();
  }
  const auto gets = driveServer.requestsFor("GET", QStringLiteral("/drive/v3/files"));
  ASSERT_FALSE(gets.isEmpty());
  // Nothing else, such as a page size or a field list, may be sent along.
  EXPECT_EQ(gets.first().query().queryItems().size(), 1) << "q is the only parameter";
}

TEST_F(GoogleDriveTest, ListingMapsTypesAndReportsMorePagesWithoutAskingForThem) {
  signInFromStore();
  drive.add(File::named("f", "Sub").folder());
  // Only the folder type becomes a directory; a Google document is listed as a file although it is
  // no ordinary download.
  drive.add(File::named("g", "Notes").mime("application/vnd.google-apps.document"));
  drive.add(File::named("k", "db.kdbx"));
  drive.nextPageToken = QStringLiteral("page-2");
  auto provider = newDriveProvider();
  const SearchResponse r = wait(provider->list());
  EXPECT_TRUE(r.hasMore);
  // The token is offered with every listing, so a provider that followed it would send a second
  // request and be caught here.
  EXPECT_EQ(driveServer.requestsFor("GET", QStringLiteral("/drive/v3/files")).size(), 1);
  // The ids f, g and k fix the order of the results, since the fake lists its files sorted by id.
  ASSERT_EQ(r.results.size(), 3);
  EXPECT_EQ(r.results[0], CloudStorageEntity("f", CloudStorageEntityType::directory, QStringLiteral("Sub")));
  EXPECT_EQ(r.results[1], CloudStorageEntity("g", CloudStorageEntityType::file, QStringLiteral("Notes")));
  EXPECT_EQ(r.results[2], CloudStorageEntity("k", CloudStorageEntityType::file, QStringLiteral("db.kdbx")));
  EXPECT_EQ(provider->displayPath(r.results[2].toSimpleFileInfo()), "db.kdbx");

  drive.nextPageToken.reset();
  EXPECT_FALSE(wait(provider->list()).hasMore);
}

TEST_F(GoogleDriveTest, LoopbackSignInChecksTheStateAndStoresTheCredentials) {
  oauth.setScope(QString::fromLatin1(GoogleDriveProvider::kDriveScope));
  QString state;
  browserRedirects([&](const QUrl& url, const QString& code) -> QStringList {
    state = param(url, "state");
    // The first redirect has a valid code but a changed state. If the listener accepted it, the
    // dialog would close too early and the checks below would fail.
    return {redirectQuery(code, state + "x"), redirectQuery(code, state)};
  });
  auto provider = newDriveProvider();
  EXPECT_TRUE(wait(provider->startAuth(dialog.callback())));
  EXPECT_TRUE(provider->isAuthenticated());

  ASSERT_EQ(launched.size(), 1);
  const QUrl url = launched.first();
  EXPECT_EQ(url.toString(QUrl::RemoveQuery), endpoints().authorization.toString());
  EXPECT_EQ(param(url, "response_type"), "code");
  EXPECT_EQ(param(url, "client_id"), kClientId);
  const QString redirect = param(url, "redirect_uri");
  // The port is chosen at run time, so the test can only require that there is one.
  EXPECT_TRUE(QUrl(redirect).host() == "127.0.0.1" && QUrl(redirect).port() > 0 && QUrl(redirect).path() == "/")
      << redirect.toStdString();
  EXPECT_EQ(param(url, "scope"), "https://www.googleapis.com/auth/drive");
  EXPECT_EQ(param(url, "code_challenge_method"), "S256");
  EXPECT_FALSE(param(url, "code_challenge").isEmpty());
  EXPECT_GE(state.size(), 16);
  // The address shown in the dialog must be the very one the browser got, so that a user who
  // copies it by hand ends up in the same sign-in.
  EXPECT_EQ(dialog.url, url.toString(QUrl::FullyEncoded));

  // The redirect with another state was refused and left the dialog open.
  ASSERT_TRUE(waitUntil([&] { return redirectAnswers.size() == 2; }));
  EXPECT_EQ(redirectAnswers[0].first, 400);
  EXPECT_FALSE(dialogClosedAfter[0]);
  EXPECT_EQ(redirectAnswers[1].first, 200);
  EXPECT_TRUE(redirectAnswers[1].second.contains(
      "Sign-in finished. You can close this window and return to Zentrel."));
  EXPECT_TRUE(dialog.closed);

  const auto form = oauth.lastForm();
  EXPECT_EQ(form.value("grant_type"), "authorization_code");
  EXPECT_EQ(form.value("code"), issuedCodes.first());
  // The exchange must repeat the redirect address of the authorization request exactly; OAuth
  // servers compare the two.
  EXPECT_EQ(form.value("redirect_uri"), redirect);
  // The counterpart of the code_challenge sent with the address: it proves that the program
  // exchanging the code is the one that asked for it.
  EXPECT_FALSE(form.value("code_verifier").isEmpty());
  EXPECT_EQ(form.value("client_id"), kClientId);
  EXPECT_EQ(form.value("client_secret"), kSecret);
  EXPECT_TRUE(oauth.problems().isEmpty()) << oauth.problems().join("; ").toStdString();

  const auto text = stored();
  ASSERT_TRUE(text);
  const Json json = Json::parse(text->toStdString());
  // Names and order are both part of the stored format. idToken stays as a key even when it is
  // null.
  EXPECT_EQ(keysOf(json), QStringList({"accessToken", "refreshToken", "idToken", "scopes"}));
  EXPECT_EQ(keysOf(json["accessToken"]), QStringList({"type", "data", "expiry"}));
  EXPECT_EQ(json["accessToken"]["type"], "Bearer");
  EXPECT_EQ(QString::fromStdString(json["accessToken"]["data"]), oauth.latestAccessToken());
  EXPECT_EQ(QString::fromStdString(json["accessToken"]["expiry"]), expectedExpiryText());
  // The stored expiry has a space between date and time; the form with a T is accepted when
  // reading, as StoredCredentialsAreCheckedWhenRestored shows.
  EXPECT_TRUE(QString::fromStdString(json["accessToken"]["expiry"]).contains(' '));
  EXPECT_EQ(QString::fromStdString(json["refreshToken"]), oauth.latestRefreshToken());
  EXPECT_TRUE(json["idToken"].is_null());
  EXPECT_EQ(json["scopes"], Json::array({"https://www.googleapis.com/auth/drive"}));
  // The client secret does go out in the token request, so this guards against logging that form.
  for (const auto& record : logs.capture().records()) {
    EXPECT_FALSE(record.message.contains(kSecret)) << record.message.toStdString();
  }

  // The new client reaches Drive.
  drive.add(File::named("k", "db.kdbx"));
  // The fake answers 401 to a token it does not accept, so a listing that works shows the new
  // token is in use.
  EXPECT_EQ(wait(provider->list()).results.size(), 1);
}

TEST_F(GoogleDriveTest, ARefusalInTheBrowserEndsTheSignInAsCancelled) {
  browserRedirects([&](const QUrl& url, const QString&) -> QStringList {
    // The refusal carries the right state as well; without it the listener would treat it like any
    // foreign redirect.
    return {QStringLiteral("error=access_denied&state=") + param(url, "state")};
  });
  auto provider = newDriveProvider();
  // A refusal is an ordinary outcome: startAuth returns false and does not throw.
  EXPECT_FALSE(wait(provider->startAuth(dialog.callback())));
  EXPECT_FALSE(provider->isAuthenticated());
  EXPECT_TRUE(dialog.closed);
  // The sign-in can end before the browser has read its answer, so the test waits for the recorded
  // answer instead of reading it at once.
  ASSERT_TRUE(waitUntil([&] { return redirectAnswers.size() == 1; }));
  EXPECT_EQ(redirectAnswers[0].first, 200);
  EXPECT_TRUE(redirectAnswers[0].second.contains("Sign-in cancelled."));
  EXPECT_EQ(oauth.tokenRequests("authorization_code"), 0);
  EXPECT_FALSE(stored());

  // The next sign-in starts afresh instead of replaying the refusal.
  CodeDialog second;
  // This round goes through the typed code, which the opener below fills in before the dialog
  // looks at it.
  second.watchRedirect = false;
  browserRedirects([&](const QUrl& url, const QString& code) -> QStringList {
    second.typedCode = code;
    (void)url;
    return {};
  });
  EXPECT_TRUE(wait(provider->startAuth(second.callback())));
  ASSERT_EQ(launched.size(), 2);
  // A new state shows that the refused attempt was discarded, in contrast to one that was merely
  // closed, which is kept for the next try.
  EXPECT_NE(param(launched[0], "state"), param(launched[1], "state"));
}

TEST_F(GoogleDriveTest, AnUnfinishedSignInKeepsItsListenerForTheNextOne) {
  dialog.closeWithoutCode = true;
  dialog.watchRedirect = false;
  // The address is opened but no redirect follows, as when the user leaves the consent page
  // untouched.
  browserRedirects([&](const QUrl&, const QString&) -> QStringList { return {}; });
  auto provider = newDriveProvider();
  EXPECT_FALSE(wait(provider->startAuth(dialog.callback())));

  // The consent finishes in the browser later: the kept grant still takes it.
  CodeDialog again;
  browserRedirects([&](const QUrl& url, const QString& code) -> QStringList {
    return {redirectQuery(code, param(url, "state"))};
  });
  EXPECT_TRUE(wait(provider->startAuth(again.callback())));
  ASSERT_EQ(launched.size(), 2);
  // State and redirect port are both part of the address, so equal addresses prove that the
  // pending attempt was taken up again.
  EXPECT_EQ(launched[0], launched[1]) << "the same address, redirect listener and state";
  // The very same listener object is offered, not a new one on the same port.
  EXPECT_EQ(dialog.codeSource, again.codeSource);
  EXPECT_TRUE(again.closed);
  EXPECT_TRUE(stored());
}

// A sign-in closed without a code closes its listener: a redirect that comes
// later finds no one (not a page saying the sign-in finished while nobody
// waits for it). The next sign-in opens the same port again.
TEST_F(GoogleDriveTest, ACancelledSignInClosesItsListener) {
  dialog.closeWithoutCode = true;
  dialog.watchRedirect = false;
  browserRedirects([&](const QUrl&, const QString&) -> QStringList { return {}; });
  auto provider = newDriveProvider();
  EXPECT_FALSE(wait(provider->startAuth(dialog.callback())));
  // The provider still keeps this object for the next sign-in; only its socket has to be closed.
  ASSERT_TRUE(dialog.codeSource);
  EXPECT_FALSE(dialog.codeSource->isListening());
  const QUrl redirectUri(param(launched.first(), "redirect_uri"));
  QTcpSocket late;
  late.connectToHost(QStringLiteral("127.0.0.1"), quint16(redirectUri.port()));
  EXPECT_TRUE(waitUntil([&] { return late.state() == QAbstractSocket::UnconnectedState; }));
  // Tells a closed port from one that accepts the connection and then drops it, which would also
  // end in the unconnected state.
  EXPECT_EQ(late.error(), QAbstractSocket::ConnectionRefusedError);
  EXPECT_FALSE(dialog.codeSource->tookRedirect());

  // A sign-in that ends with its code closes the listener too.
  CodeDialog again;
  browserRedirects([&](const QUrl& url, const QString& code) -> QStringList {
    return {redirectQuery(code, param(url, "state"))};
  });
  EXPECT_TRUE(wait(provider->startAuth(again.callback())));
  // Reopening the same port is what keeps the address of the unfinished sign-in valid.
  EXPECT_EQ(QUrl(param(launched.last(), "redirect_uri")).port(), redirectUri.port());
  EXPECT_FALSE(again.codeSource->isListening());
}

// Another program took the port of a kept sign-in meanwhile: the next
// sign-in starts afresh on a port of its own, never sending the browser to it.
TEST_F(GoogleDriveTest, AKeptSignInWhosePortWasTakenStartsAfresh) {
  dialog.closeWithoutCode = true;
  dialog.watchRedirect = false;
  browserRedirects([&](const QUrl&, const QString&) -> QStringList { return {}; });
  auto provider = newDriveProvider();
  EXPECT_FALSE(wait(provider->startAuth(dialog.callback())));
  const quint16 port = quint16(QUrl(param(launched.first(), "redirect_uri")).port());
  // Can take the port only because the closed sign-in released it. It stays in scope to the end of
  // the test, so the port is occupied during the second sign-in.
  QTcpServer squatter;
  ASSERT_TRUE(squatter.listen(QHostAddress::LocalHost, port));

  CodeDialog again;
  browserRedirects([&](const QUrl& url, const QString& code) -> QStringList {
    return {redirectQuery(code, param(url, "state"))};
  });
  EXPECT_TRUE(wait(provider->startAuth(again.callback())));
  ASSERT_EQ(launched.size(), 2);
  // The redirect address contains the port, so a new port means a new address; state and listener
  // must then be new too, as the next checks require.
  EXPECT_NE(QUrl(param(launched[1], "redirect_uri")).port(), port);
  EXPECT_NE(param(launched[0], "state"), param(launched[1], "state"));
  EXPECT_NE(dialog.codeSource, again.codeSource);
  EXPECT_TRUE(stored());
}

TEST_F(GoogleDriveTest, ATypedCodeStillSignsIn) {
  dialog.watchRedirect = false;
  browserRedirects([&](const QUrl&, const QString& code) -> QStringList {
    // Blanks and a line break, as they come along when a code is copied from a page; the sign-in
    // must succeed in spite of them.
    dialog.typedCode = QStringLiteral("  ") + code + QStringLiteral("\n");
    return {};
  });
  auto provider = newDriveProvider();
  EXPECT_TRUE(wait(provider->startAuth(dialog.callback())));
  EXPECT_TRUE(dialog.codeSource) << "the prompt offers the redirect listener";
  // No redirect was received here, yet the exchange must still name the redirect address under
  // which the code was issued.
  EXPECT_EQ(oauth.lastForm().value("redirect_uri"), param(launched.first(), "redirect_uri"));
  EXPECT_TRUE(stored());
}

TEST_F(GoogleDriveTest, FailedCodeExchangesNameStatusAndError) {
  struct Case {
    const char* name;
    std::optional<HttpResponse> answer;  // none: the fake identity provider
    QString message;
  };
  // The first case gets a proper OAuth error and reports its name. In the others the answer cannot
  // be used as a token, whatever its status, so even a 200 counts as an invalid response.
  const Case cases[] = {
      {"refused code", std::nullopt,
       "Failed to exchange authorization code. Response was 400. Error message was invalid_grant."},
      {"not bearer", HttpResponse::json(200, R"({"access_token":"a","token_type":"MAC","expires_in":3600})"),
       "Failed to exchange authorization code. Invalid server response. Http status code was: 200."},
      {"no expiry", HttpResponse::json(200, R"({"access_token":"a","token_type":"Bearer"})"),
       "Failed to exchange authorization code. Invalid server response. Http status code was: 200."},
      {"no JSON", HttpResponse::text(502, "Bad gateway"),
       "Failed to exchange authorization code. Invalid server response. Http status code was: 502."},
  };
  for (const Case& c : cases) {
    // The route set here stays in place for the following cases, so the case that relies on the
    // fake's own answer has to come first.
    if (c.answer) identity.on("POST", QStringLiteral("/o/oauth2/token"), [a = *c.answer](const HttpRequest&) { return a; });
    CodeDialog typing;
    typing.watchRedirect = false;
    typing.typedCode = QStringLiteral("not-a-code");
    auto provider = newDriveProvider();
    EXPECT_EQ(errorOf<GoogleAuthorizationException>([&] { wait(provider->startAuth(typing.callback())); }), c.message)
        << c.name;
    EXPECT_FALSE(provider->isAuthenticated()) << c.name;
  }
  EXPECT_FALSE(stored());

  // An empty registration stands for a build without client data. It must fail before any prompt
  // appears, which is why `dialog` is still unshown afterwards.
  auto unconfigured = newDriveProvider({});
  EXPECT_EQ(errorOf<kdbx::StateError>([&] { wait(unconfigured->startAuth(dialog.callback())); }),
            "Google Drive is not configured in this build.");
  EXPECT_FALSE(dialog.shown);
}

TEST_F(GoogleDriveTest, StoredCredentialsAreCheckedWhenRestored) {
  // The starting point is valid, and each case alters one value in its own copy, so an error can
  // only stem from that change.
  const QString good = storedCredentials(kNow + 3600 * 1000);
  Json json = Json::parse(good.toStdString());
  struct Case {
    const char* name;
    // Changes the inner credentials, before they are wrapped as a string in the store entry.
    std::function<void(Json&)> change;
    QString message;  // empty: restored
  };
  const Case cases[] = {
      {"MAC token", [](Json& j) { j["accessToken"]["type"] = "MAC"; }, "Only Bearer access tokens are accepted."},
      {"no refresh token", [](Json& j) { j["refreshToken"] = nullptr; }, "Refresh token in AccessCredentials was `null`."},
      {"local expiry", [](Json& j) { j["accessToken"]["expiry"] = "2026-06-01 10:00:00.000"; },
       "The expiry date must be a Utc DateTime."},
      {"T form", [](Json& j) { j["accessToken"]["expiry"] = "2026-06-01T10:00:00.000Z"; }, ""},
      {"offset", [](Json& j) { j["accessToken"]["expiry"] = "2026-06-01T12:00:00+02:00"; }, ""},
  };
  for (const Case& c : cases) {
    Json changed = json;
    c.change(changed);
    setEntry(QString::fromStdString(Json{{"GoogleDriveProvider", changed.dump()}}.dump()));
    auto provider = newDriveProvider();
    if (c.message.isEmpty()) {
      EXPECT_TRUE(wait(provider->loadSavedAuth())) << c.name;
    } else {
      // Well-formed credentials with an unacceptable value give an ArgumentError; text of the
      // wrong shape, further down, gives a FormatException.
      EXPECT_EQ(errorOf<kdbx::ArgumentError>([&] { wait(provider->loadSavedAuth()); }), c.message) << c.name;
    }
  }
  // The offset is worked in: 12:00 at +02:00 is the same instant as 10:00 UTC.
  EXPECT_EQ(parseGoogleExpiry("2026-06-01T12:00:00+02:00"), parseGoogleExpiry("2026-06-01 10:00:00.000Z"));
  // Six decimals survive the round trip when there are microseconds; the next check shows that
  // whole milliseconds are written with three, so .5 becomes .500.
  EXPECT_EQ(googleExpiryText(parseGoogleExpiry("2026-06-01 10:00:00.123456Z")), "2026-06-01 10:00:00.123456Z");
  EXPECT_EQ(googleExpiryText(parseGoogleExpiry("2026-06-01T10:00:00.5Z")), "2026-06-01 10:00:00.500Z");
  // An empty text, a word, a thirteenth month and a lone brace: each must throw and not turn into
  // some default time.
  for (const char* broken : {"", "tomorrow", "2026-13-01 10:00:00Z", "{"}) {
    EXPECT_THROW(parseGoogleExpiry(QString::fromLatin1(broken)), kdbx::FormatException) << broken;
  }
  // In turn an array instead of an object, an object without any keys, an access token that is a
  // plain string, and a valid token without scopes.
  for (const char* broken : {"[]", "{}", R"({"accessToken":"x","scopes":[]})",
                             R"({"accessToken":{"type":"Bearer","data":"d","expiry":"2026-06-01 10:00:00Z"}})"}) {
    setEntry(QString::fromStdString(Json{{"GoogleDriveProvider", broken}}.dump()));
    auto provider = newDriveProvider();
    EXPECT_THROW(wait(provider->loadSavedAuth()), kdbx::FormatException) << broken;
  }
}

TEST_F(GoogleDriveTest, AnExpiredTokenIsRenewedOnceForConcurrentRequestsAndStored) {
  // One second past its expiry on the test clock, so the provider can tell before sending that a
  // renewal is due.
  signInFromStore(kNow - 1000);
  // The fake also stops accepting the old token, so both requests can succeed only with the
  // renewed one.
  oauth.revokeAccessTokens();
  drive.add(File::named("k", "db.kdbx"));
  auto provider = newDriveProvider();
  ASSERT_TRUE(wait(provider->loadSavedAuth()));
  // Both tasks are started before either is awaited, so the second request arrives while the
  // renewal for the first may still be running.
  auto first = settleTask(provider->list());
  auto second = settleTask(provider->search(QStringLiteral("db")));
  const auto a = QCoro::waitFor(std::move(first));
  const auto b = QCoro::waitFor(std::move(second));
  // The second half of the pair is the error, the first half the result; the results may be read
  // only once there is no error.
  ASSERT_FALSE(a.second);
  ASSERT_FALSE(b.second);
  EXPECT_EQ(a.first->results.size(), 1);
  EXPECT_EQ(b.first->results.size(), 1);
  // One renewal must serve both requests; a second one would count as another refresh_token
  // request here.
  EXPECT_EQ(oauth.tokenRequests("refresh_token"), 1);
  EXPECT_EQ(oauth.lastForm().value("client_secret"), kSecret);

  // Storing may finish after the listings have returned, so the test waits until the entry holds
  // the new token.
  ASSERT_TRUE(waitUntil([&] {
    const auto text = stored();
    return text && text->contains(oauth.latestAccessToken());
  }));
  const Json json = Json::parse(stored()->toStdString());
  // The new lifetime counts from the moment of renewal, not from the old expiry.
  EXPECT_EQ(QString::fromStdString(json["accessToken"]["expiry"]), expectedExpiryText());
  EXPECT_FALSE(json["refreshToken"].is_null()) << "the refresh token is kept";
}

TEST_F(GoogleDriveTest, LoadThenSaveUploadsWhenTheRemoteFileIsUnchanged) {
  signInFromStore();
  // Starts at 7 so that the version read back cannot be mistaken for the default of 1.
  drive.add(File::named("k", "db.kdbx").holding("v1 bytes", 7));
  auto provider = newDriveProvider();
  const FileContent loaded = wait(provider->loadEntity(CloudStorageEntity("k")));
  EXPECT_EQ(loaded.content(), "v1 bytes");
  EXPECT_EQ(loaded.source(), FileContentSource::origin);
  ASSERT_TRUE(loaded.metadata());
  // The version is a string, as Drive sends it, although the fake counts it as a number.
  EXPECT_EQ(loaded.metadata()->value("version").toString(), "7");
  EXPECT_EQ(loaded.metadata()->value("modifiedTime").toString(), drive.files["k"].modifiedTime);

  // Clears the requests of the load, so that the counts below cover only the save.
  driveServer.clearRequests();
  const FileMetadata saved = wait(provider->saveEntity(CloudStorageEntity("k"), "v2 bytes", loaded.metadata()));
  EXPECT_EQ(drive.files["k"].content, "v2 bytes");
  // The returned metadata describes the file after the upload: 7 became 8 with the write.
  EXPECT_EQ(saved.value("version").toString(), "8");
  EXPECT_EQ(saved.value("modifiedTime").toString(), drive.files["k"].modifiedTime);
  const auto patches = driveServer.requestsFor("PATCH", QStringLiteral("/upload/drive/v3/files/k"));
  ASSERT_EQ(patches.size(), 1);
  EXPECT_EQ(patches[0].query().queryItemValue("uploadType", QUrl::FullyDecoded), "media");
  // The version has to be asked for by name, since the default fields leave it out and the next
  // save needs it.
  EXPECT_EQ(patches[0].query().queryItemValue("fields", QUrl::FullyDecoded), "id,name,version,modifiedTime");

  // The next save checks against the version just written.
  wait(provider->saveEntity(CloudStorageEntity("k"), "v3 bytes", saved));
  // Passing the metadata of the first load here would be a conflict, as it says 7 while the file
  // is at 8; with `saved` the write goes through and makes it 9.
  EXPECT_EQ(drive.files["k"].version, 9);
}

TEST_F(GoogleDriveTest, AChangeElsewhereSinceTheLoadIsAConflictAndUploadsNothing) {
  signInFromStore();
  drive.add(File::named("k", "db.kdbx").holding("mine"));
  auto provider = newDriveProvider();
  const FileContent loaded = wait(provider->loadEntity(CloudStorageEntity("k")));
  // Moves the file from version 1 to 2, while `loaded` still says 1.
  drive.changeElsewhere("k", "theirs");
  driveServer.clearRequests();
  const QString error = errorOf<StorageConflictException>(
      [&] { wait(provider->saveEntity(CloudStorageEntity("k"), "my change", loaded.metadata())); });
  EXPECT_TRUE(error.contains("The file was changed on Google Drive since it was loaded.")) << error.toStdString();
  // The conflict has to be found before anything is sent, as the upload would replace the other
  // device's content.
  EXPECT_TRUE(driveServer.requestsFor("PATCH").isEmpty());
  EXPECT_EQ(drive.files["k"].content, "theirs");
  // Still the 2 from the foreign change; an upload by the provider would have made it 3.
  EXPECT_EQ(drive.files["k"].version, 2);
}

TEST_F(GoogleDriveTest, ACopyWithoutVersionIsUploadedWithASevereLine) {
  signInFromStore();
  drive.add(File::named("k", "db.kdbx").holding("old"));
  auto provider = newDriveProvider();
  // Metadata without a version and no metadata at all must behave alike: there is nothing to
  // compare, so the upload goes ahead.
  for (const std::optional<FileMetadata>& previous : {std::optional<FileMetadata>(FileMetadata{}),
                                                       std::optional<FileMetadata>()}) {
    wait(provider->saveEntity(CloudStorageEntity("k"), "blind", previous));
    EXPECT_EQ(drive.files["k"].content, "blind");
  }
  int severe = 0;
  for (const auto& r : logs.capture().recordsOf("zentrel.google_drive_bloc")) {
    if (r.level == LogLevel::SEVERE && r.message == "No version set for content. Overwriting blindly!") ++severe;
  }
  // One line for each of the two saves, counted by logger, level and exact text.
  EXPECT_EQ(severe, 2);
}

TEST_F(GoogleDriveTest, CreateSendsParentsOnlyForAFolderAndKeepsTheNewVersion) {
  signInFromStore();
  auto provider = newDriveProvider();
  // No parent is given, so the file goes to the root.
  const auto atRoot = wait(provider->createEntity({std::nullopt, QStringLiteral("Neue Datei.kdbx")}, "root bytes"));
  const auto inFolder = wait(provider->createEntity(
      {CloudStorageEntity("F", CloudStorageEntityType::directory), QStringLiteral("b.kdbx")}, "folder bytes"));
  ASSERT_EQ(drive.creates.size(), 2);
  // Compares the whole object, so even an empty "parents" key would fail.
  EXPECT_EQ(drive.creates[0].metadata, QJsonObject({{"name", "Neue Datei.kdbx"}}));
  EXPECT_EQ(drive.creates[0].media, "root bytes");
  // The folder F was never added to the fake, which stores the parent ids without looking them up.
  EXPECT_EQ(drive.creates[1].metadata.value("parents").toArray(), QJsonArray({"F"}));
  EXPECT_EQ(drive.creates[1].media, "folder bytes");
  const auto posts = driveServer.requestsFor("POST", QStringLiteral("/upload/drive/v3/files"));
  EXPECT_EQ(posts[0].query().queryItemValue("uploadType", QUrl::FullyDecoded), "multipart");

  EXPECT_EQ(atRoot->fileInfo().value("id"), QStringLiteral("new-1"));
  EXPECT_EQ(atRoot->fileInfo().value("name"), QStringLiteral("Neue Datei.kdbx"));
  EXPECT_NE(atRoot->uuid(), inFolder->uuid());
  const auto initial = inFolder->lastContent();
  // The content just uploaded is kept together with its metadata, so the new file can be saved
  // again without being downloaded first.
  ASSERT_TRUE(initial && initial->metadata());
  EXPECT_EQ(initial->content(), "folder bytes");
  EXPECT_EQ(initial->metadata()->value("version").toString(), "1");
  // The created copy saves without conflict against its own version.
  wait(provider->saveEntity(CloudStorageEntity("new-2"), "next", initial->metadata()));
  // The second create got the id new-2. Its stored version 1 matches the fake, so the save was not
  // refused.
  EXPECT_EQ(drive.files["new-2"].content, "next");
}

TEST_F(GoogleDriveTest, DriveErrorsCarryStatusAndGooglesMessageOnly) {
  signInFromStore();
  auto provider = newDriveProvider();
  try {
    wait(provider->loadEntity(CloudStorageEntity("missing")));
    ADD_FAILURE() << "no error";
  } catch (const GoogleDriveApiException& e) {
    EXPECT_EQ(e.status, 404);
    // The text comes unchanged from the JSON error body, final dot included, with nothing of the
    // request added.
    EXPECT_EQ(e.message, "File not found: missing.");
    EXPECT_FALSE(QString::fromUtf8(e.what()).contains(oauth.latestAccessToken()));
  }
  auto signedOut = newDriveProvider();
  // Emptied only after the provider was built: the credentials are read when first needed, and the
  // listing then fails for lack of them.
  setEntry("{}");
  EXPECT_EQ(errorOf<LoadFileException>([&] { wait(signedOut->list()); }), "LoadFileException{message: Unable to load cloud storage credentials.}");
}

TEST_F(GoogleDriveTest, TheRegistryOffersGoogleDriveInItsPlace) {
  // The expected relative order. Only Google Drive and WebDAV have to be present; the other two
  // are checked for their place if they are offered.
  const QStringList order{"DropboxProvider", "GoogleDriveProvider", "OneDriveProvider", "WebDavProvider"};
  for (const char* os : {"linux", "macos"}) {
    // Holds for one round of the loop, so the registry is built anew under each system name.
    ZentrelPlatform::Override platformOs(ZentrelPlatform::withOperatingSystem(os));
    const CloudStorageBloc bloc(env, PathUtils::instance());
    QStringList ids;
    for (const auto& p : bloc.providers()) ids << p->id();
    EXPECT_TRUE(ids.contains("GoogleDriveProvider") && ids.contains("WebDavProvider")) << os;
    QStringList known = ids;
    // Providers outside the expected list are dropped first, so adding one elsewhere does not
    // break this test.
    known.removeIf([&](const QString& id) { return !order.contains(id); });
    QStringList sorted = known;
    // Sorts by place in the expected list; if the registry already had that order, sorting changes
    // nothing and the two lists are equal.
    std::sort(sorted.begin(), sorted.end(), [&](const QString& a, const QString& b) { return order.indexOf(a) < order.indexOf(b); });
    EXPECT_EQ(known, sorted) << os;
    const auto provider = bloc.providerById(QStringLiteral("GoogleDriveProvider"));
    // The cast makes sure that the id leads to the real provider class and not just to an entry
    // with that name.
    ASSERT_TRUE(std::dynamic_pointer_cast<GoogleDriveProvider>(provider)) << os;
    EXPECT_EQ(provider->displayName(), "Google Drive");
    EXPECT_EQ(provider->displayIcon(), FileSourceIcon::googleDrive);
  }
}

}  // namespace
}  // namespace zentrel::test
