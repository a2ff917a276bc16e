// The one redirect rule: followed only within the origin, never from https
// to http; a redirect off the server ends the request in words, and the
// other server never hears of it.

#include <gtest/gtest.h>

#include "fake_http_server.h"
#include "fetch.h"
#include "qt_printers.h"
#include "http/redirect_rule.h"

namespace zentrel {
namespace {

using httptest::fetch;
using httptest::Fetched;
using httptest::FetchOptions;
using test::FakeHttpServer;
using test::HttpRequest;
using test::HttpResponse;

// Asks the rule directly about pairs of addresses, with no request sent. The two flags of a row
// are what sameOrigin and handOff must answer; none must refuse every row, even one that stays on
// its own origin.
TEST(RedirectRuleTest, WhereARedirectMayGo) {
  struct Case {
    const char* from;
    const char* to;
    bool sameOrigin;
    bool handOff;
  };
  const Case cases[] = {
      {"https://api.example/a", "https://api.example/b?c=1", true, true},
      {"https://api.example/a", "https://API.example:443/b", true, true},
      {"http://api.example/a", "http://api.example:80/b", true, true},
      {"https://api.example/a", "https://api.example:8443/b", false, true},
      {"https://api.example/a", "https://evil.test/collect", false, true},
      {"https://api.example/a", "http://api.example/a", false, false},
      {"https://api.example/a", "http://evil.test/a", false, false},
      {"http://api.example/a", "https://api.example/a", false, true},
      {"https://api.example/a", "ftp://api.example/a", false, false},
      {"https://api.example/a", "file:///etc/passwd", false, false},
      {"https://api.example/a", "/relative", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
    const QUrl from(QString::fromLatin1(c.from));
    const QUrl to(QString::fromLatin1(c.to));
    EXPECT_EQ(redirectAllowed(from, to, RedirectRule::sameOrigin), c.sameOrigin);
    EXPECT_EQ(redirectAllowed(from, to, RedirectRule::handOff), c.handOff);
    EXPECT_FALSE(redirectAllowed(from, to, RedirectRule::none));
  }
}

TEST(RedirectRuleTest, ARequestFollowsOnlyWithinItsOriginAndOtherwiseEndsInWords) {
  FakeHttpServer server;
  FakeHttpServer elsewhere;
  ASSERT_TRUE(server.listen());
  ASSERT_TRUE(elsewhere.listen());
  elsewhere.setFallback([](const HttpRequest&) { return HttpResponse::text(200, "elsewhere"); });
  server.on("GET", QStringLiteral("/moved"), [](const HttpRequest&) {
    return HttpResponse::text(302, "").withHeader("Location", "/here");
  });
  server.on("GET", QStringLiteral("/here"), [](const HttpRequest&) { return HttpResponse::text(200, "here"); });
  server.on("GET", QStringLiteral("/away"), [&](const HttpRequest&) {
    return HttpResponse::text(302, "").withHeader("Location",
                                                  elsewhere.baseUrl().resolved(QUrl("/collect")).toEncoded());
  });
  QNetworkAccessManager network;
  FetchOptions follow;
  follow.redirects = RedirectRule::sameOrigin;
  EXPECT_EQ(fetch(network, server.baseUrl().resolved(QUrl("/moved")), follow).body, "here");

  const Fetched away = fetch(network, server.baseUrl().resolved(QUrl("/away")), follow);
  EXPECT_EQ(away.failedWith, "redirect");
  // The words name the target's scheme, host and port; its path, /collect, is left out.
  EXPECT_EQ(away.failure, QStringLiteral("The server redirected the request to http://127.0.0.1:") +
                              QString::number(elsewhere.port()) +
                              QStringLiteral(", which is not followed: a redirect is followed only on the same "
                                             "server, and never from https to http."));

  // Not following at all: the redirect is the answer.
  const Fetched asIs = fetch(network, server.baseUrl().resolved(QUrl("/away")));
  // With default options the rule is RedirectRule::none, so the 302 arrives as an ordinary status
  // and not as a failure.
  EXPECT_EQ(asIs.failure, QString());
  EXPECT_EQ(asIs.status, 302);
  // Holds for both requests to /away above: neither the refused redirect nor the one left alone
  // reached the second server.
  EXPECT_TRUE(elsewhere.requests().isEmpty());
}

}  // namespace
}  // namespace zentrel
