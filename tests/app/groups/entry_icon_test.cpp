#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <qcoro/qcorosignal.h>

#include "../../support/fake_http_server.h"
#include "app/bloc/app_data.h"
#include "app/ui/widgets/icons/entry_icon.h"
#include "app/utils/zentrel_cache_manager.h"
#include "../password_list_core/list_fixture.h"
#include "app/theme.h"
#include "groups_fixture.h"

namespace zentrel::groupstest {
namespace {

using password_list::EntryViewModel;

QByteArray png() {
  QImage image(8, 8, QImage::Format_ARGB32);
  image.fill(Qt::green);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes;
}

// The icon service on 127.0.0.1, the image cache (with its own HTTP download)
// on a clock the test moves.
struct WebsiteIcons {
  test::FakeHttpServer server;
  QTemporaryDir cacheDir;
  std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
  std::shared_ptr<ZentrelCacheManager> cache;
  std::shared_ptr<ValueStream<AppData>> appData =
      std::make_shared<ValueStream<AppData>>(AppData([](AppDataBuilder& b) { b.fetchWebsiteIcons() = true; }));
  listtest::FilePtr file = listtest::newFile(QStringLiteral("Vault"));
  bool fail = false;

  WebsiteIcons() {
    frame_test::installLocalizations();
    EXPECT_TRUE(server.listen());
    server.on("GET", QStringLiteral("/website/image"), [this](const test::HttpRequest&) {
      if (fail) return test::HttpResponse::text(404, "none");
      test::HttpResponse r;
      r.body = png();
      r.withHeader("Content-Type", "image/png");
      return r;
    });
    cache = std::make_shared<ZentrelCacheManager>(nullptr, cacheDir.path(), [this]() { return now; });
  }
  WebsiteIconServices services() { return {appData, cache, server.baseUrl().toString()}; }
  std::shared_ptr<const EntryViewModel> entry(const QString& url) {
    return std::make_shared<const EntryViewModel>(
        listtest::addEntry(file, file->rootGroup(), QStringLiteral("t"), url), std::nullopt);
  }
  // Shows an icon until it settles; its final state.
  EntryIcon::State show(const std::shared_ptr<const EntryViewModel>& vm) {
    EntryIcon icon(vm, 32, nullptr, services());
    icon.show();
    waitUntil([&]() { return icon.state() != EntryIcon::State::loading; });
    return icon.state();
  }
  QStringList targets() const {
    QStringList out;
    for (const auto& r : server.requests()) out << QString::fromLatin1(r.target);
    return out;
  }
};

TEST(EntryIconTest, FetchesTheNormalisedWebsiteOnceWithinThirtyDays) {
  WebsiteIcons t;
  const auto vm = t.entry(QStringLiteral("example.com/path?q"));
  EXPECT_EQ(t.show(vm), EntryIcon::State::image);
  const QString expected = QStringLiteral("/website/image?url=http%3A%2F%2Fexample.com%2F");
  EXPECT_EQ(t.targets(), QStringList{expected});
  t.now += std::chrono::hours(24 * 29);
  EXPECT_EQ(t.show(vm), EntryIcon::State::image);
  EXPECT_EQ(t.targets().size(), 1);
  t.now += std::chrono::hours(24 * 2);  // 31 days after the download
  EXPECT_EQ(t.show(vm), EntryIcon::State::image);
  EXPECT_EQ(t.targets(), (QStringList{expected, expected}));
}

TEST(EntryIconTest, FailureShowsTheFallbackAndSettingOffOrNoUrlRequestsNothing) {
  WebsiteIcons t;
  t.fail = true;
  {
    EntryIcon icon(t.entry(QStringLiteral("https://unknown.example")), 32,
                   [](QWidget* parent) {
                     auto* w = new QWidget(parent);
                     w->setObjectName(QStringLiteral("myFallback"));
                     return w;
                   },
                   t.services());
    ASSERT_TRUE(waitUntil([&]() { return icon.state() == EntryIcon::State::fallback; }));
    ASSERT_TRUE(icon.fallbackView());
    EXPECT_EQ(icon.fallbackView()->objectName(), QStringLiteral("myFallback"));
    EXPECT_EQ(t.targets().size(), 1);
  }
  t.server.clearRequests();
  EXPECT_EQ(t.show(t.entry(QString())), EntryIcon::State::fallback);
  t.appData->add(AppData([](AppDataBuilder& b) { b.fetchWebsiteIcons() = false; }));
  EXPECT_EQ(t.show(t.entry(QStringLiteral("https://example.org"))), EntryIcon::State::fallback);
  frame_test::processEvents();
  EXPECT_TRUE(t.targets().isEmpty());
}

TEST(EntryIconTest, CredentialsInTheAddressNeverReachTheIconService) {
  WebsiteIcons t;
  EXPECT_EQ(t.show(t.entry(QStringLiteral("https://user:secret@host.example/login"))), EntryIcon::State::image);
  ASSERT_EQ(t.targets().size(), 1);
  EXPECT_EQ(t.targets()[0], QStringLiteral("/website/image?url=https%3A%2F%2Fhost.example%2F"));
  EXPECT_FALSE(t.targets()[0].contains(QStringLiteral("secret")));
  EXPECT_FALSE(t.targets()[0].contains(QStringLiteral("user")));
}

TEST(EntryIconTest, DefaultIconIsTheKeyWithoutIconIdAndTheGlyphForACustomIconThatDoesNotDecode) {
  frame_test::installLocalizations();
  auto file = listtest::newFile(QStringLiteral("Vault"));
  auto entry = listtest::addEntry(file, file->rootGroup(), QStringLiteral("t"));
  entry->icon().set(std::nullopt);
  const EntryViewModel vm(entry, std::nullopt);
  const QImage key = EntryIcon::defaultIconPixmap(vm, Qt::black, zentrelLightTheme(), 24).toImage();
  entry->icon().set(kdbx::KdbxIcon::Key);
  EXPECT_EQ(EntryIcon::defaultIconPixmap(vm, Qt::black, zentrelLightTheme(), 24).toImage(), key);
  entry->setCustomIcon(kdbx::KdbxCustomIcon{kdbx::KdbxUuid::random(), QByteArray("not an image"), std::nullopt, std::nullopt});
  EXPECT_EQ(EntryIcon::defaultIconPixmap(vm, Qt::black, zentrelLightTheme(), 24).toImage(), key);
}

}  // namespace
}  // namespace zentrel::groupstest
