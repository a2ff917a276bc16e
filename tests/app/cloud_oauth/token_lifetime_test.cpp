// Token lifetimes from a token endpoint on 127.0.0.1: a lifetime too long
// to count in milliseconds is taken as the longest one, so a fresh token is
// never taken as expired; a negative or fractional one is an invalid answer,
// while a whole number written with a fraction or an exponent is taken.

#include <limits>
#include <memory>
#include <optional>

#include <QNetworkAccessManager>

#include <gtest/gtest.h>

#include "app/cloud_storage/oauth/oauth_client.h"
#include "fake_http_server.h"
#include "kdbx/kdbx_exceptions.h"
#include "qt_printers.h"
#include "task_wait.h"

namespace zentrel {
namespace token_lifetime_test {

using test::FakeHttpServer;
using test::HttpRequest;
using test::HttpResponse;

constexpr qint64 kNow = 1'700'000'000'000;
constexpr qint64 kLongest = kOAuthMaxLifetimeSeconds * 1000;

QByteArray tokenAnswer(const char* expiresIn, const char* accessToken = "fresh") {
  return QByteArray(R"({"access_token":")") + accessToken + R"(","token_type":"bearer","expires_in":)" + expiresIn +
         "}";
}

class TokenLifetimeTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server.listen()); }

  OAuthClientSettings settings() const {
    OAuthClientSettings s;
    s.clientId = QStringLiteral("app");
    s.tokenEndpoint = server.baseUrl().resolved(QUrl(QStringLiteral("/token")));
    s.apiOrigins = {server.baseUrl()};
    s.clock = [] { return kNow; };
    return s;
  }

  void answerTokens(const QByteArray& body) {
    server.on("POST", QStringLiteral("/token"), [body](const HttpRequest&) { return HttpResponse::json(200, body); });
  }

  FakeHttpServer server;
  QNetworkAccessManager network;
};

struct LifetimeCase {
  const char* name;
  const char* expiresIn;             // as written in the answer
  std::optional<qint64> expiration;  // none: the answer is refused
  const char* problem = nullptr;     // what the refusal says
  friend void PrintTo(const LifetimeCase& c, std::ostream* os) { *os << c.name; }
};

class TokenLifetimeTableTest : public TokenLifetimeTest, public ::testing::WithParamInterface<LifetimeCase> {};

TEST_P(TokenLifetimeTableTest, LifetimeIsClampedOrRefusedInWords) {
  const LifetimeCase& c = GetParam();
  answerTokens(tokenAnswer(c.expiresIn));
  auto requesting = requestOAuthToken(network, settings(), {{QStringLiteral("grant_type"), QStringLiteral("x")}});
  if (c.expiration) {
    const OAuthCredentials credentials = test::wait(std::move(requesting));
    EXPECT_EQ(credentials.expiration, c.expiration);
    if (*c.expiration > kNow + kOAuthRenewalMarginMs) {
      EXPECT_FALSE(credentials.isExpired(kNow, kOAuthRenewalMarginMs));
    }
    return;
  }
  try {
    test::wait(std::move(requesting));
    ADD_FAILURE() << "the answer was taken";
  } catch (const OAuthResponseException& e) {
    EXPECT_EQ(e.status, 200);
    EXPECT_EQ(QString::fromUtf8(e.what()), QStringLiteral("Invalid OAuth response (status 200): ") + c.problem);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, TokenLifetimeTableTest,
    ::testing::Values(
        LifetimeCase{"AnHour", "3600", kNow + 3600'000}, LifetimeCase{"Zero", "0", kNow},
        LifetimeCase{"DigitsInAText", R"("7200")", kNow + 7200'000},
        LifetimeCase{"LongestInt64", "9223372036854775807", kNow + kLongest},
        LifetimeCase{"JustBelowTheWrap", "9200000000000000", kNow + kLongest},
        LifetimeCase{"LongestUint64", "18446744073709551615", kNow + kLongest},
        LifetimeCase{"LeadingZerosInAText", R"("00000000000000000000000000000000012")", kNow + 12'000},
        LifetimeCase{"HugeDigitsInAText", R"("99999999999999999999999999")", kNow + kLongest},
        LifetimeCase{"ElevenYears", "347133600", kNow + kLongest},
        LifetimeCase{"Negative", "-1", std::nullopt, "\"expires_in\" is negative."},
        LifetimeCase{"NegativeHour", "-3600", std::nullopt, "\"expires_in\" is negative."},
        LifetimeCase{"LowestInt64", "-9223372036854775808", std::nullopt, "\"expires_in\" is negative."},
        LifetimeCase{"NegativeText", R"("-5")", std::nullopt, "\"expires_in\" is negative."},
        LifetimeCase{"Fraction", "3600.5", std::nullopt, "\"expires_in\" is not a whole number of seconds."},
        // A whole number written with a fraction or an exponent is a whole
        // number, clamped like any other.
        LifetimeCase{"Exponent", "9.2e15", kNow + kLongest},
        LifetimeCase{"AnHourWithAFraction", "3600.0", kNow + 3600'000},
        LifetimeCase{"AnHourWithAnExponent", "3.6e3", kNow + 3600'000},
        LifetimeCase{"FarPastAnyRange", "1e300", kNow + kLongest},
        LifetimeCase{"NegativeWithAFraction", "-60.0", std::nullopt, "\"expires_in\" is negative."},
        LifetimeCase{"SmallFraction", "1e-3", std::nullopt, "\"expires_in\" is not a whole number of seconds."},
        LifetimeCase{"Words", R"("an hour")", std::nullopt, "\"expires_in\" is not a whole number of seconds."},
        LifetimeCase{"Boolean", "true", std::nullopt, "\"expires_in\" is not a whole number of seconds."}),
    [](const ::testing::TestParamInfo<LifetimeCase>& info) { return std::string(info.param.name); });

// Where the provider asks for an integer "expires_in" (Google), a whole
// number written with a fraction is one; a fraction is not.
TEST_F(TokenLifetimeTest, AnIntegerLifetimeMayBeWrittenWithAFraction) {
  OAuthClientSettings strict = settings();
  strict.requireIntegerExpiresIn = true;
  answerTokens(tokenAnswer("3600.0"));
  EXPECT_EQ(test::wait(requestOAuthToken(network, strict, {{QStringLiteral("grant_type"), QStringLiteral("x")}})).expiration,
            kNow + 3600'000);
  answerTokens(tokenAnswer("3600.5"));
  EXPECT_THROW(test::wait(requestOAuthToken(network, strict, {{QStringLiteral("grant_type"), QStringLiteral("x")}})),
               OAuthResponseException);
}

// A renewed token of the longest lifetime serves every later request: it is
// not renewed again (a wrapped expiry would make each request renew it).
TEST_F(TokenLifetimeTest, TokenOfAHugeLifetimeIsNotRenewedAgain) {
  answerTokens(tokenAnswer("18446744073709551615"));
  server.on("GET", QStringLiteral("/api/me"), [](const HttpRequest& r) {
    return r.header("Authorization") == "Bearer fresh" ? HttpResponse::json(200, "{}") : HttpResponse::json(401, "{}");
  });
  OAuthCredentials stale;
  stale.accessToken = QStringLiteral("stale");
  stale.refreshToken = QStringLiteral("r");
  stale.tokenEndpoint = settings().tokenEndpoint.toString();
  stale.expiration = kNow - 1000;
  std::vector<OAuthCredentials> hooked;
  auto client =
      std::make_shared<OAuthClient>(settings(), stale, [&hooked](const OAuthCredentials& c) { hooked.push_back(c); });
  for (int i = 0; i < 3; ++i) {
    OAuthHttpRequest get;
    get.url = server.baseUrl().resolved(QUrl(QStringLiteral("/api/me")));
    EXPECT_EQ(test::wait(client->send(get)).status, 200);
  }
  EXPECT_EQ(server.requestsFor("POST", QStringLiteral("/token")).size(), 1);
  ASSERT_EQ(hooked.size(), 1u);
  EXPECT_EQ(hooked[0].expiration, kNow + kLongest);
  // The stored form reads back the same.
  EXPECT_EQ(OAuthCredentials::fromJson(hooked[0].toJson()), hooked[0]);
}

// A stored expiry out of any range is refused in words, not wrapped.
TEST(StoredTokenLifetimeTest, ExpiryBeyondTheRangeIsAFormatError) {
  EXPECT_THROW(OAuthCredentials::fromJson(QStringLiteral(R"({"accessToken":"a","expiration":18446744073709551615})")),
               kdbx::FormatException);
  OAuthCredentials earliest;
  earliest.expiration = std::numeric_limits<qint64>::min();
  EXPECT_TRUE(earliest.isExpired(kNow, kOAuthRenewalMarginMs));
  OAuthCredentials latest;
  latest.expiration = std::numeric_limits<qint64>::max();
  EXPECT_FALSE(latest.isExpired(kNow, kOAuthRenewalMarginMs));
}

}  // namespace token_lifetime_test
}  // namespace zentrel
