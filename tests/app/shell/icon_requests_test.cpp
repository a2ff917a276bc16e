// Website icon requests against an icon service on 127.0.0.1: a redirect to
// another server is not followed (that server's image is never shown nor
// kept), and icon answers that drip in never hold other icons back.

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include <QElapsedTimer>
#include <QTemporaryDir>

#include "app/utils/zentrel_cache_manager.h"
#include "base/async.h"
#include "fake_http_server.h"
#include "http/http_limits.h"
#include "qt_printers.h"
#include "shell_test_support.h"
#include "task_wait.h"

namespace zentrel {
namespace icon_requests_test {

using test::FakeHttpServer;
using test::HttpRequest;
using test::HttpResponse;
using test::wait;
using test::waitUntil;
using namespace std::chrono_literals;

TEST(IconRequestsTest, ARedirectToAnotherServerIsNotFollowedNorItsImageKept) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  FakeHttpServer elsewhere;
  ASSERT_TRUE(elsewhere.listen());
  elsewhere.setFallback([](const HttpRequest&) { return HttpResponse::text(200, "an image of theirs"); });
  FakeHttpServer icons;
  ASSERT_TRUE(icons.listen());
  icons.on("GET", QStringLiteral("/moved"), [](const HttpRequest&) {
    return HttpResponse::text(302, "").withHeader("Location", "/icon");
  });
  icons.on("GET", QStringLiteral("/icon"), [](const HttpRequest&) { return HttpResponse::text(200, "our image"); });
  icons.on("GET", QStringLiteral("/away"), [&](const HttpRequest&) {
    return HttpResponse::text(302, "").withHeader("Location",
                                                  (elsewhere.baseUrl().toString() + "/collect?from=icon").toUtf8());
  });
  ZentrelCacheManager cache(nullptr, dir.path());
  // Within the service: followed.
  EXPECT_EQ(wait(cache.getSingleFile(icons.baseUrl().resolved(QUrl("/moved")))), "our image");
  const QUrl away = icons.baseUrl().resolved(QUrl("/away"));
  EXPECT_THROW(wait(cache.getSingleFile(away)), HttpRedirectException);
  EXPECT_TRUE(elsewhere.requests().isEmpty());
  EXPECT_FALSE(wait(cache.getFileFromCache(away)).has_value());
  EXPECT_TRUE(cache.hasFailed(away));
  EXPECT_EQ(wait(cache.objectCount()), 1);
}

// More dripping answers than a network client opens connections to one
// host: each icon request has its own, and a new icon comes at once.
TEST(IconRequestsTest, DrippingAnswersNeverHoldOtherIconsBack) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  FakeHttpServer icons;
  ASSERT_TRUE(icons.listen());
  icons.onPrefix("GET", QStringLiteral("/drip/"), [](const HttpRequest&) {
    HttpResponse r = HttpResponse::text(200, QByteArray(1000, 'x'));
    r.dripMs = 500;
    return r;
  });
  icons.on("GET", QStringLiteral("/quick"), [](const HttpRequest&) { return HttpResponse::text(200, "quick"); });
  // The drips end by a deadline shorter than the icons' own 15 s.
  const HttpLimits saved = HttpLimits::current();
  HttpLimits shorter = saved;
  shorter.answerDeadline = 4s;
  HttpLimits::setCurrent(shorter);
  ZentrelCacheManager cache(nullptr, dir.path());
  std::vector<std::shared_ptr<bool>> ended;
  for (int i = 0; i < 8; ++i) {
    auto done = std::make_shared<bool>(false);
    ended.push_back(done);
    fireAndForget([](ZentrelCacheManager* c, QUrl url, std::shared_ptr<bool> done) -> QCoro::Task<void> {
      try {
        co_await c->getSingleFile(url);
      } catch (const std::exception&) {
      }
      *done = true;
    }(&cache, icons.baseUrl().resolved(QUrl(QStringLiteral("/drip/%1").arg(i))), done));
  }
  ASSERT_TRUE(waitUntil([&]() { return icons.requests().size() == 8; }));
  QElapsedTimer clock;
  clock.start();
  EXPECT_EQ(wait(cache.getSingleFile(icons.baseUrl().resolved(QUrl("/quick")))), "quick");
  EXPECT_LT(clock.elapsed(), 3000);
  for (const auto& done : ended) EXPECT_FALSE(*done) << "a dripping answer ended before the quick one came";
  // Each ends by its own deadline at the latest.
  EXPECT_TRUE(waitUntil([&]() {
    for (const auto& done : ended) {
      if (!*done) return false;
    }
    return true;
  }, 30000));
  HttpLimits::setCurrent(saved);
}

}  // namespace icon_requests_test
}  // namespace zentrel
