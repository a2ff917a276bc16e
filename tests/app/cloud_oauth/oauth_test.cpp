// The OAuth 2.0 layer against a fake authorization server on 127.0.0.1.

#include <memory>
#include <optional>
#include <vector>

#include <QTcpSocket>
#include <QUrlQuery>

#include <gtest/gtest.h>

#include "app/cloud_storage/oauth/oauth_client.h"
#include "app/cloud_storage/oauth/oauth_credentials.h"
#include "app/cloud_storage/oauth/oauth_grant.h"
#include "app/cloud_storage/oauth/oauth_loopback_listener.h"
#include "fake_http_server.h"
#include "fake_oauth_server.h"
#include "kdbx/kdbx_exceptions.h"
#include "log_capture.h"
#include "qt_printers.h"
#include "task_wait.h"
#include "test_tls.h"

namespace zentrel {
namespace {

using test::FakeHttpServer;
using test::FakeOAuthServer;
using test::HttpRequest;
using test::HttpResponse;

QString queryParam(const QUrl& url, const char* name) {
  return QUrlQuery(url).queryItemValue(QString::fromLatin1(name), QUrl::FullyDecoded);
}

class OAuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.listen());
    oauth.addClient(QStringLiteral("public-app"));
    oauth.addClient(QStringLiteral("secret-app"), QStringLiteral("s3cr3t"));
    oauth.addClient(QStringLiteral("odd+id &=x"));
    oauth.addClient(QStringLiteral("odd+id2"), QStringLiteral("p+w&rd= x"));
    server.on("GET", QStringLiteral("/api/me"), [this](const HttpRequest& r) {
      return oauth.isAuthorized(r) ? HttpResponse::json(200, "{\"me\":1}") : HttpResponse::json(401, "{}");
    });
  }

  OAuthClientSettings settings(const QString& clientId, std::optional<QString> secret = std::nullopt) {
    OAuthClientSettings s;
    s.clientId = clientId;
    s.clientSecret = std::move(secret);
    s.tokenEndpoint = server.baseUrl().resolved(QUrl(QStringLiteral("/token")));
    s.apiOrigins = {server.baseUrl()};
    s.clock = [this]() { return now; };
    return s;
  }
  QUrl authorizeEndpoint() const { return server.baseUrl().resolved(QUrl(QStringLiteral("/authorize"))); }
  QUrl api(const char* path) const { return server.baseUrl().resolved(QUrl(QString::fromLatin1(path))); }

  // A signed-in client whose access token has run out.
  std::shared_ptr<OAuthClient> expiredClient(OAuthClientSettings s) {
    const auto tokens = oauth.mintTokens(s.clientId);
    OAuthCredentials c;
    c.accessToken = tokens.accessToken;
    c.refreshToken = tokens.refreshToken;
    c.tokenEndpoint = s.tokenEndpoint.toString();
    c.expiration = now - 1000;
    return std::make_shared<OAuthClient>(std::move(s), c, [this](const OAuthCredentials& n) { hooked.push_back(n); });
  }

  OAuthHttpRequest get(const char* path) {
    OAuthHttpRequest r;
    r.url = api(path);
    return r;
  }

  test::ScopedLogCapture logs;
  FakeHttpServer server;
  FakeOAuthServer oauth{server, QStringLiteral("/token")};
  qint64 now = 1'700'000'000'000;
  std::vector<OAuthCredentials> hooked;
};

TEST_F(OAuthTest, AuthorizationUrlCarriesOnlyTheStandardParametersAndAnS256Challenge) {
  OAuthAuthorizationCodeGrant grant(settings(QStringLiteral("public-app")), authorizeEndpoint(), nullptr);
  const QUrl url = grant.authorizationUrl();
  QStringList names;
  for (const auto& item : QUrlQuery(url).queryItems()) names << item.first;
  EXPECT_EQ(names, (QStringList{"response_type", "client_id", "code_challenge", "code_challenge_method"}));
  EXPECT_EQ(queryParam(url, "response_type"), "code");
  EXPECT_EQ(queryParam(url, "code_challenge_method"), "S256");
  // 32 random bytes hashed: 43 base64url characters without padding.
  EXPECT_EQ(queryParam(url, "code_challenge").size(), 43);
  EXPECT_FALSE(queryParam(url, "code_challenge").contains('='));
  EXPECT_EQ(grant.authorizationUrl(QStringLiteral("https://x/"), {QStringLiteral("a")}), url);

  OAuthAuthorizationCodeGrant other(settings(QStringLiteral("public-app")), authorizeEndpoint(), nullptr);
  const QUrl second = other.authorizationUrl(QStringLiteral("https://app.example/app/oauth/code"),
                                             {QStringLiteral("offline_access"), QStringLiteral("Files.ReadWrite")}, true);
  EXPECT_EQ(queryParam(second, "redirect_uri"), "https://app.example/app/oauth/code");
  EXPECT_EQ(queryParam(second, "scope"), "offline_access Files.ReadWrite");
  EXPECT_TRUE(second.toString(QUrl::FullyEncoded).contains("scope=offline_access%20Files.ReadWrite"));
  EXPECT_EQ(queryParam(second, "state"), *other.state());
  EXPECT_NE(queryParam(second, "code_challenge"), queryParam(url, "code_challenge"));
}

TEST_F(OAuthTest, ChallengeIsTheBase64UrlSha256OfTheVerifier) {
  // RFC 7636, appendix B.
  EXPECT_EQ(OAuthAuthorizationCodeGrant::codeChallenge(QStringLiteral("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk")),
            QStringLiteral("E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"));
}

struct ExchangeCase {
  const char* clientId;
  std::optional<QString> secret;
  const char* redirect;  // nullptr: none
};

class OAuthExchangeTest : public OAuthTest, public ::testing::WithParamInterface<ExchangeCase> {};

TEST_P(OAuthExchangeTest, CodeExchangeAuthenticatesTheClientAndHandsTheSetToTheHook) {
  const ExchangeCase c = GetParam();
  OAuthAuthorizationCodeGrant grant(settings(QString::fromLatin1(c.clientId), c.secret), authorizeEndpoint(),
                                    [this](const OAuthCredentials& n) { hooked.push_back(n); });
  const QUrl url = grant.authorizationUrl(c.redirect ? std::optional<QString>(QString::fromLatin1(c.redirect))
                                                     : std::nullopt);
  const QString code = oauth.issueCode(url);
  ASSERT_FALSE(code.isEmpty()) << oauth.problems().join("; ").toStdString();
  auto client = test::wait(grant.handleAuthorizationCode(code));
  EXPECT_TRUE(oauth.problems().isEmpty()) << oauth.problems().join("; ").toStdString();

  const auto tokenRequests = server.requestsFor("POST", QStringLiteral("/token"));
  ASSERT_EQ(tokenRequests.size(), 1);
  const auto form = FakeOAuthServer::decodeForm(tokenRequests[0].body);
  EXPECT_EQ(form.value("grant_type"), "authorization_code");
  EXPECT_EQ(form.value("code"), code);
  EXPECT_EQ(form.contains("redirect_uri"), c.redirect != nullptr);
  if (c.secret) {
    EXPECT_TRUE(tokenRequests[0].header("Authorization").startsWith("Basic "));
    if (QByteArray(c.clientId) == "secret-app") {
      EXPECT_EQ(tokenRequests[0].header("Authorization"), "Basic " + QByteArray("secret-app:s3cr3t").toBase64());
    }
    EXPECT_FALSE(form.contains("client_id"));
  } else {
    EXPECT_FALSE(tokenRequests[0].hasHeader("Authorization"));
    EXPECT_EQ(form.value("client_id"), c.clientId);
  }
  ASSERT_EQ(hooked.size(), 1u);
  EXPECT_EQ(hooked[0], client->credentials());
  EXPECT_EQ(client->credentials().accessToken, oauth.latestAccessToken());
  EXPECT_EQ(client->credentials().refreshToken, oauth.latestRefreshToken());
  EXPECT_EQ(client->credentials().tokenEndpoint, server.baseUrl().toString() + "/token");
  EXPECT_EQ(client->credentials().expiration, now + 14400 * 1000);
  EXPECT_TRUE(grant.isExchanged());

  const auto me = test::wait(client->send(get("/api/me")));
  EXPECT_EQ(me.status, 200);
}

INSTANTIATE_TEST_SUITE_P(Clients, OAuthExchangeTest,
                         ::testing::Values(ExchangeCase{"secret-app", QStringLiteral("s3cr3t"), nullptr},
                                           ExchangeCase{"public-app", std::nullopt, "https://app.example/cb?x=1"},
                                           // Reserved characters survive the form encoding.
                                           ExchangeCase{"odd+id &=x", std::nullopt, nullptr},
                                           ExchangeCase{"odd+id2", QStringLiteral("p+w&rd= x"), nullptr}));

TEST_F(OAuthTest, RefusedCodeReachesTheCallerAsTheServersError) {
  OAuthAuthorizationCodeGrant grant(settings(QStringLiteral("public-app")), authorizeEndpoint(), nullptr);
  grant.authorizationUrl();
  try {
    test::wait(grant.handleAuthorizationCode(QStringLiteral("made-up")));
    FAIL() << "no error";
  } catch (const OAuthAuthorizationException& e) {
    EXPECT_EQ(e.error, "invalid_grant");
    EXPECT_EQ(e.status, 400);
  }
  EXPECT_FALSE(grant.isExchanged());
}

TEST_F(OAuthTest, AnswerWithoutBearerTokenIsRefused) {
  server.on("POST", QStringLiteral("/token"), [](const HttpRequest&) {
    return HttpResponse::json(200, "{\"access_token\":\"x\",\"token_type\":\"mac\"}");
  });
  OAuthAuthorizationCodeGrant grant(settings(QStringLiteral("public-app")), authorizeEndpoint(), nullptr);
  grant.authorizationUrl();
  EXPECT_THROW(test::wait(grant.handleAuthorizationCode(QStringLiteral("c"))), OAuthResponseException);
}

TEST_F(OAuthTest, ConcurrentRequestsWithExpiredTokenShareOneRenewal) {
  auto client = expiredClient(settings(QStringLiteral("secret-app"), QStringLiteral("s3cr3t")));
  const QString oldRefresh = *client->credentials().refreshToken;
  auto a = client->send(get("/api/me"));
  auto b = client->send(get("/api/me"));
  const auto ra = test::wait(std::move(a));
  const auto rb = test::wait(std::move(b));
  EXPECT_EQ(ra.status, 200);
  EXPECT_EQ(rb.status, 200);
  EXPECT_EQ(oauth.tokenRequests("refresh_token"), 1);
  const auto calls = server.requestsFor("GET", QStringLiteral("/api/me"));
  ASSERT_EQ(calls.size(), 2);
  for (const auto& call : calls) EXPECT_EQ(call.header("Authorization"), "Bearer " + oauth.latestAccessToken().toUtf8());
  ASSERT_EQ(hooked.size(), 1u);
  EXPECT_EQ(hooked[0].accessToken, oauth.latestAccessToken());
  // The answer had no refresh token: the old one stays.
  EXPECT_EQ(hooked[0].refreshToken, oldRefresh);
  EXPECT_EQ(hooked[0].expiration, now + 14400 * 1000);
}

TEST_F(OAuthTest, TokenRenewsWhenLessThanAMinuteRemains) {
  auto s = settings(QStringLiteral("public-app"));
  auto client = expiredClient(s);
  now -= 30'000;  // 29 s left
  EXPECT_EQ(test::wait(client->send(get("/api/me"))).status, 200);
  EXPECT_EQ(oauth.tokenRequests("refresh_token"), 1);
  now -= 3600'000;  // plenty left now: no renewal
  EXPECT_EQ(test::wait(client->send(get("/api/me"))).status, 200);
  EXPECT_EQ(oauth.tokenRequests("refresh_token"), 1);
}

TEST_F(OAuthTest, RotatingServerAcceptsRenewalsInARowAndAConcurrentPair) {
  oauth.setRotation(true);
  auto client = expiredClient(settings(QStringLiteral("public-app")));
  for (int i = 0; i < 3; ++i) {
    auto renewing = client->refreshCredentials();
    test::wait(std::move(renewing));
  }
  auto a = client->refreshCredentials();
  auto b = client->refreshCredentials();
  const auto ca = test::wait(std::move(a));
  const auto cb = test::wait(std::move(b));
  EXPECT_EQ(ca, cb);
  EXPECT_TRUE(oauth.problems().isEmpty()) << oauth.problems().join("; ").toStdString();
  EXPECT_EQ(oauth.tokenRequests("refresh_token"), 4);
  ASSERT_EQ(hooked.size(), 4u);
  EXPECT_EQ(hooked.back().refreshToken, oauth.latestRefreshToken());
  EXPECT_EQ(client->credentials().refreshToken, oauth.latestRefreshToken());
}

TEST_F(OAuthTest, RefusedRenewalReachesTheCaller) {
  auto s = settings(QStringLiteral("public-app"));
  OAuthCredentials c;
  c.accessToken = QStringLiteral("stale");
  c.refreshToken = QStringLiteral("revoked");
  c.tokenEndpoint = s.tokenEndpoint.toString();
  c.expiration = now - 1;
  auto client = std::make_shared<OAuthClient>(s, c, nullptr);
  try {
    test::wait(client->send(get("/api/me")));
    FAIL() << "no error";
  } catch (const OAuthAuthorizationException& e) {
    EXPECT_EQ(e.error, "invalid_grant");
  }
  EXPECT_TRUE(server.requestsFor("GET", QStringLiteral("/api/me")).isEmpty());
}

TEST_F(OAuthTest, ExpiredTokenWithoutRefreshTokenFailsWithoutARequest) {
  OAuthCredentials c;
  c.accessToken = QStringLiteral("stale");
  c.expiration = now - 1;
  auto client = std::make_shared<OAuthClient>(settings(QStringLiteral("public-app")), c, nullptr);
  EXPECT_THROW(test::wait(client->send(get("/api/me"))), OAuthExpiredException);
  EXPECT_TRUE(server.requests().isEmpty());
}

TEST_F(OAuthTest, StoredTokenEndpointOfAnotherHostIsNeverContacted) {
  FakeHttpServer elsewhere;
  ASSERT_TRUE(elsewhere.listen());
  auto s = settings(QStringLiteral("public-app"));
  const auto tokens = oauth.mintTokens(s.clientId);
  OAuthCredentials c;
  c.accessToken = tokens.accessToken;
  c.refreshToken = tokens.refreshToken;
  c.tokenEndpoint = elsewhere.baseUrl().toString() + "/token";
  c.expiration = now - 1;
  auto client = std::make_shared<OAuthClient>(s, c, nullptr);
  EXPECT_EQ(test::wait(client->send(get("/api/me"))).status, 200);
  EXPECT_TRUE(elsewhere.requests().isEmpty());
  EXPECT_EQ(oauth.tokenRequests("refresh_token"), 1);
  EXPECT_EQ(client->credentials().tokenEndpoint, s.tokenEndpoint.toString());
  bool warned = false;
  for (const auto& r : logs.capture().recordsOf("zentrel.oauth_client")) {
    warned = warned || (r.level == LogLevel::WARNING && r.message.contains("token endpoint"));
  }
  EXPECT_TRUE(warned);
}

TEST_F(OAuthTest, Unauthorized401RenewsOnceAndRetries) {
  auto s = settings(QStringLiteral("public-app"));
  auto client = expiredClient(s);
  test::wait(client->refreshCredentials());
  oauth.revokeAccessTokens();  // the server forgot the token before its expiry
  EXPECT_EQ(test::wait(client->send(get("/api/me"))).status, 200);
  EXPECT_EQ(oauth.tokenRequests("refresh_token"), 2);

  // A 401 that a fresh token does not cure comes back to the caller.
  server.on("GET", QStringLiteral("/api/denied"), [](const HttpRequest&) { return HttpResponse::json(401, "{}"); });
  EXPECT_EQ(test::wait(client->send(get("/api/denied"))).status, 401);
  EXPECT_EQ(oauth.tokenRequests("refresh_token"), 3);
  EXPECT_EQ(server.requestsFor("GET", QStringLiteral("/api/denied")).size(), 2);
}

// Redirects are followed within the request's origin, with the token; one
// off it ends the request in words, and the other server hears nothing of it
// (nor of the request's body). Only a download handed on to another server
// goes there, as a GET without the token.
TEST_F(OAuthTest, RedirectsAreFollowedOnlyWithinTheOriginAndADownloadIsHandedOnWithoutTheToken) {
  FakeHttpServer download;
  ASSERT_TRUE(download.listen());
  download.setFallback([](const HttpRequest&) { return HttpResponse::text(200, "bytes"); });
  const QByteArray elsewhere = (download.baseUrl().toString() + "/blob?sig=1").toUtf8();
  server.on("POST", QStringLiteral("/api/file"), [&](const HttpRequest&) {
    return HttpResponse::text(302, "").withHeader("Location", elsewhere);
  });
  server.on("PUT", QStringLiteral("/api/upload"), [&](const HttpRequest&) {
    return HttpResponse::text(307, "").withHeader("Location", elsewhere);
  });
  server.on("GET", QStringLiteral("/api/content"), [&](const HttpRequest&) {
    return HttpResponse::text(302, "").withHeader("Location", elsewhere);
  });
  server.on("GET", QStringLiteral("/api/moved"), [](const HttpRequest&) {
    return HttpResponse::text(307, "").withHeader("Location", "/api/me");
  });
  auto client = expiredClient(settings(QStringLiteral("public-app")));
  EXPECT_EQ(test::wait(client->send(get("/api/moved"))).status, 200);
  EXPECT_TRUE(server.requestsFor("GET", QStringLiteral("/api/me")).last().hasHeader("Authorization"));

  const QString refused = QStringLiteral("The server redirected the request to ") + download.baseUrl().toString() +
                          QStringLiteral(", which is not followed: a redirect is followed only on the same server, "
                                         "and never from https to http.");
  struct Case {
    const char* name;
    QByteArray method;
    const char* path;
    QByteArray body;
    RedirectRule redirects;
  };
  const Case offServer[] = {
      {"a POST", "POST", "/api/file", "", RedirectRule::sameOrigin},
      {"a PUT with its body", "PUT", "/api/upload", "the database", RedirectRule::sameOrigin},
      {"a GET", "GET", "/api/content", QByteArray(), RedirectRule::sameOrigin},
      {"a POST may not be handed on", "POST", "/api/file", "", RedirectRule::handOff},
  };
  for (const Case& c : offServer) {
    SCOPED_TRACE(c.name);
    OAuthHttpRequest request = get(c.path);
    request.method = c.method;
    request.body = c.body;
    request.redirects = c.redirects;
    try {
      test::wait(client->send(request));
      ADD_FAILURE() << "followed";
    } catch (const HttpRedirectException& e) {
      EXPECT_EQ(e.message(), refused);
    }
  }
  EXPECT_TRUE(download.requests().isEmpty());

  OAuthHttpRequest content = get("/api/content");
  content.redirects = RedirectRule::handOff;
  const auto response = test::wait(client->send(content));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "bytes");
  ASSERT_EQ(download.requests().size(), 1);
  EXPECT_FALSE(download.requests()[0].hasHeader("Authorization"));
  EXPECT_EQ(download.requests()[0].method, "GET");
}

// From an API on https no redirect leads to plain http, not even a download
// handed on.
TEST_F(OAuthTest, NoRedirectGoesFromHttpsToHttp) {
  const test::TrustedTestAuthority trusted;
  FakeHttpServer secure;
  ASSERT_TRUE(secure.listenTls(test::tlsFile("local.pem"), test::tlsFile("local.key")));
  FakeHttpServer plain;
  ASSERT_TRUE(plain.listen());
  plain.setFallback([](const HttpRequest&) { return HttpResponse::json(200, R"({"entries":[]})"); });
  secure.setFallback([&](const HttpRequest&) {
    return HttpResponse::text(302, "").withHeader("Location", (plain.baseUrl().toString() + "/list").toUtf8());
  });
  OAuthClientSettings s = settings(QStringLiteral("public-app"));
  s.apiOrigins = {secure.baseUrl()};
  OAuthCredentials credentials;
  credentials.accessToken = QStringLiteral("token");
  auto client = std::make_shared<OAuthClient>(s, credentials, nullptr);
  for (const RedirectRule rule : {RedirectRule::sameOrigin, RedirectRule::handOff}) {
    OAuthHttpRequest request;
    request.url = secure.baseUrl().resolved(QUrl(QStringLiteral("/list")));
    request.redirects = rule;
    EXPECT_THROW(test::wait(client->send(request)), HttpRedirectException);
  }
  EXPECT_EQ(secure.requests().size(), 2);
  EXPECT_TRUE(plain.requests().isEmpty());
}

TEST_F(OAuthTest, RequestsWithoutAuthenticationCarryNoToken) {
  auto client = expiredClient(settings(QStringLiteral("public-app")));
  OAuthHttpRequest request = get("/api/me");
  request.authenticated = false;
  EXPECT_EQ(test::wait(client->send(request)).status, 401);
  EXPECT_FALSE(server.requests().last().hasHeader("Authorization"));
  EXPECT_EQ(oauth.tokenRequests("refresh_token"), 0);
}

TEST_F(OAuthTest, PendingGrantIsKeptTenMinutesUntilItsCodeIsExchanged) {
  OAuthPendingGrant pending([this]() { return now; });
  int made = 0;
  const auto factory = [&]() {
    ++made;
    return std::make_shared<OAuthAuthorizationCodeGrant>(settings(QStringLiteral("public-app")), authorizeEndpoint(),
                                                         nullptr);
  };
  auto first = pending.obtain(factory);
  const QUrl url = first->authorizationUrl();
  now += OAuthPendingGrant::kLifetimeMs - 1;
  EXPECT_EQ(pending.obtain(factory), first);
  EXPECT_EQ(pending.obtain(factory)->authorizationUrl(), url);
  now += 1;
  auto second = pending.obtain(factory);
  EXPECT_NE(second, first);
  const QString code = oauth.issueCode(second->authorizationUrl());
  test::wait(second->handleAuthorizationCode(code));
  EXPECT_NE(pending.obtain(factory), second);
  pending.clear();
  EXPECT_EQ(pending.current(), nullptr);
  EXPECT_EQ(made, 3);
}

TEST(OAuthCredentialsTest, JsonKeepsTheSixMembersInOrder) {
  OAuthCredentials c;
  c.accessToken = QStringLiteral("a");
  c.refreshToken = QStringLiteral("r");
  c.tokenEndpoint = QStringLiteral("https://x/token");
  c.scopes = QStringList{QStringLiteral("s1"), QStringLiteral("s2")};
  c.expiration = 1234;
  EXPECT_EQ(c.toJson(),
            "{\"accessToken\":\"a\",\"refreshToken\":\"r\",\"idToken\":null,\"tokenEndpoint\":\"https://x/token\","
            "\"scopes\":[\"s1\",\"s2\"],\"expiration\":1234}");
  EXPECT_EQ(OAuthCredentials::fromJson(c.toJson()), c);
  OAuthCredentials bare;
  bare.accessToken = QStringLiteral("only");
  EXPECT_EQ(OAuthCredentials::fromJson(bare.toJson()), bare);
}

TEST(OAuthCredentialsTest, MalformedTextNamesTheCheckAndQuotesNoToken) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"[\"tok-secret\"]", "not a JSON object"},
      {"tok-secret", "not JSON"},
      {"{\"refreshToken\":\"tok-secret\"}", "\"accessToken\" is missing"},
      {"{\"accessToken\":5}", "\"accessToken\" is not a text"},
      {"{\"accessToken\":\"tok-secret\",\"refreshToken\":1}", "\"refreshToken\" is not a text"},
      {"{\"accessToken\":\"tok-secret\",\"idToken\":[]}", "\"idToken\" is not a text"},
      {"{\"accessToken\":\"tok-secret\",\"tokenEndpoint\":{}}", "\"tokenEndpoint\" is not a text"},
      {"{\"accessToken\":\"tok-secret\",\"scopes\":\"a b\"}", "\"scopes\" is not a list"},
      {"{\"accessToken\":\"tok-secret\",\"expiration\":1.5}", "\"expiration\" is not an integer"},
      {"{\"accessToken\":\"tok-secret\",\"expiration\":\"12\"}", "\"expiration\" is not an integer"},
  };
  for (const auto& [text, check] : cases) {
    try {
      OAuthCredentials::fromJson(QString::fromUtf8(text));
      ADD_FAILURE() << text;
    } catch (const kdbx::FormatException& e) {
      EXPECT_TRUE(e.message().contains(QString::fromUtf8(check))) << e.message().toStdString();
      EXPECT_FALSE(e.message().contains("tok-secret")) << text;
    }
  }
}

// ---------------------------------------------------------------------------
// Loopback redirect listener

struct RawAnswer {
  int status = 0;
  QByteArray body;
};

RawAnswer rawRequest(quint16 port, const QByteArray& method, const QByteArray& target) {
  QTcpSocket socket;
  socket.connectToHost(QStringLiteral("127.0.0.1"), port);
  EXPECT_TRUE(test::waitUntil([&]() { return socket.state() == QAbstractSocket::ConnectedState; }));
  socket.write(method + ' ' + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  QByteArray data;
  test::waitUntil([&]() {
    data += socket.readAll();
    return socket.state() == QAbstractSocket::UnconnectedState;
  });
  data += socket.readAll();
  RawAnswer out;
  out.status = data.mid(9, 3).toInt();
  out.body = data.mid(data.indexOf("\r\n\r\n") + 4);
  return out;
}

TEST(OAuthLoopbackListenerTest, AcceptsOnlyItsOwnRedirect) {
  OAuthLoopbackListener listener(QStringLiteral("st+ate/1"));
  ASSERT_TRUE(listener.listen());
  EXPECT_EQ(listener.redirectUri(), "http://127.0.0.1:" + QString::number(listener.port()) + "/");
  std::vector<OAuthRedirectOutcome> seen;
  auto sub = listener.outcomes().listen([&](const OAuthRedirectOutcome& o) { seen.push_back(o); });

  const std::vector<std::tuple<const char*, const char*, int>> refused = {
      {"GET", "/?code=c1&state=other", 400},
      {"GET", "/?code=c1", 400},
      {"GET", "/favicon.ico", 404},
      {"POST", "/?code=c1&state=st%2Bate%2F1", 405},
      {"GET", "/?state=st%2Bate%2F1", 400},
  };
  for (const auto& [method, target, status] : refused) {
    EXPECT_EQ(rawRequest(listener.port(), method, target).status, status) << target;
  }
  EXPECT_TRUE(seen.empty());

  const auto ok = rawRequest(listener.port(), "GET", "/?code=the%20code&state=st%2Bate%2F1&scope=x");
  EXPECT_EQ(ok.status, 200);
  EXPECT_TRUE(ok.body.contains(OAuthLoopbackListener::kFinishedPage));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].code, "the code");
}

TEST(OAuthLoopbackListenerTest, AccessDeniedEndsAsCancelled) {
  OAuthLoopbackListener listener(QStringLiteral("s"));
  ASSERT_TRUE(listener.listen());
  const auto answer = rawRequest(listener.port(), "GET", "/?error=access_denied&state=s");
  EXPECT_EQ(answer.status, 200);
  ASSERT_TRUE(listener.outcomes().hasValue());
  EXPECT_EQ(listener.outcomes().value().code, std::nullopt);
}

}  // namespace
}  // namespace zentrel
