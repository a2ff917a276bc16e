// A cloud database opened while a local one is open is shown from its cached
// copy; the provider's fresher copy arrives later, after the unlock screen is
// gone and a new main scaffold lists both databases, and replaces the cached
// one in place. Nothing of that reaches the user as an unexpected error, also
// with website images on and a website whose image failed in the list that
// the new scaffold replaced.

#include <QBuffer>
#include <QImage>
#include <QPushButton>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "../../support/fake_http_server.h"
#include "app/env/env.h"
#include "app/storage/file_source_cloud_storage.h"
#include "app/ui/screens/credentials/credentials_screen.h"
#include "app/ui/screens/password_list/password_list_view.h"
#include "app/ui/screens/password_list/row_website_images.h"
#include "app/ui/widgets/password_input_field.h"
#include "app/utils/zentrel_cache_manager.h"
#include "scaffold_test_support.h"
#include "solid_png.h"

namespace zentrel {
namespace {

using namespace scaffoldtest;

class IconEnv : public Production {
 public:
  QString url;
  QString websiteIconServiceUrl() const override { return url; }
};

QByteArray greenPng() { return test::solidPng(QColor(0, 200, 0)); }

const QString kFailingSite = QStringLiteral("https://failing.example/");
const QString kGoodSite = QStringLiteral("https://good.example/");
const QString kNewSite = QStringLiteral("https://new.example/");

void addEntry(kdbx::KdbxFile& file, const QString& title, const QString& url) {
  auto entry = file.createEntry(file.rootGroup());
  entry->setString(kdbx::KdbxKeyCommon::title(), kdbx::PlainValue::create(title));
  entry->setString(kdbx::KdbxKeyCommon::url(), kdbx::PlainValue::create(url));
}

TEST(LateOriginCopyTest, TheFresherCopyOfACloudDatabaseReplacesTheCachedOneWithoutAnUnexpectedError) {
  Harness h;
  // The icon service: no image for the failing site.
  test::FakeHttpServer icons;
  ASSERT_TRUE(icons.listen());
  icons.on("GET", QStringLiteral("/website/image"), [](const test::HttpRequest& r) {
    const QString site = r.query().queryItemValue(QStringLiteral("url"), QUrl::FullyDecoded);
    if (site == kFailingSite) return test::HttpResponse::text(404, "none");
    test::HttpResponse answer;
    answer.body = greenPng();
    answer.withHeader("Content-Type", "image/png");
    return answer;
  });
  const auto asked = [&](const QString& site) {
    for (const auto& r : icons.requests()) {
      if (r.query().queryItemValue(QStringLiteral("url"), QUrl::FullyDecoded) == site) return true;
    }
    return false;
  };
  auto env = std::make_shared<IconEnv>();
  env->url = icons.baseUrl().toString();
  QTemporaryDir cacheDir;
  auto cache = std::make_shared<ZentrelCacheManager>(nullptr, cacheDir.path());
  auto appData =
      std::make_shared<ValueStream<AppData>>(AppData([](AppDataBuilder& b) { b.fetchWebsiteIcons() = true; }));
  h.moreServices = [&](Scope& scope) {
    scope.provide<ZentrelCacheManager>(cache);
    scope.provide<Env>(env);
    scope.provideStream<AppData>(appData);
  };
  const kdbx::KdbxFormat& format = h.h.bloc().kdbxFormat();

  // The local database is open and listed; the image of its website fails.
  {
    auto local = format.create(registrytest::password(QStringLiteral("pw")), QStringLiteral("Local"));
    kdbx::dbtest::useAesKdf(local->header(), 100);
    addEntry(*local, QStringLiteral("Alpha"), kFailingSite);
    const QString path = h.dbs.cli.path(QStringLiteral("local.kdbx"));
    h.dbs.cli.write(QStringLiteral("local.kdbx"), test::wait(format.save(local)));
    h.open(path);
  }
  h.show(MainAppScaffold::route());
  const starttest::UnexpectedErrorDialogs unexpected(h.nav());
  ASSERT_TRUE(waitUntil([&]() { return asked(kFailingSite); }, 5000));
  ASSERT_TRUE(waitUntil([&]() { return h.list()->content()->websiteImages()->runningFetches() == 0; }, 5000));

  // The cloud database: its cached copy, whose website has an image (the new
  // list asks for it and for the failed one in its first paint), and a
  // fresher copy at the provider with one more entry.
  QByteArray cached;
  QByteArray fresher;
  {
    auto cloud = format.create(registrytest::password(QStringLiteral("pw")), QStringLiteral("Cloud"));
    kdbx::dbtest::useAesKdf(cloud->header(), 100);
    addEntry(*cloud, QStringLiteral("Gamma"), kGoodSite);
    cached = test::wait(format.save(cloud));
    auto next = test::wait(format.read(cached, registrytest::password(QStringLiteral("pw"))));
    addEntry(*next, QStringLiteral("Delta"), kNewSite);
    fresher = test::wait(format.save(next));
  }
  auto provider = std::make_shared<testing::FakeProvider>(*testing::TempPathUtils::shared());
  provider->remote = fresher;
  provider->holdLoads = true;
  auto source = std::make_shared<FileSourceCloudStorage>(provider, testing::fileInfo(QStringLiteral("cloud"), QStringLiteral("cloud.kdbx")),
                                                         AppDataBloc::createUuid());
  FileMetadata revision;
  revision.insert(QStringLiteral("rev"), 1);
  test::wait(source->writeCache(FileContent(cached, revision, FileContentSource::origin)));

  // Unlocked from the main scaffold: the cached copy opens, a new scaffold
  // replaces the whole stack.
  h.nav().push(CredentialsScreen::route(source));
  processEvents();
  auto* screen = qobject_cast<CredentialsScreen*>(h.nav().currentRoute()->widget());
  ASSERT_NE(screen, nullptr);
  auto* field = screen->findChild<PasswordInputField*>(QStringLiteral("masterPassword"));
  field->setFocus();
  QTest::keyClicks(field, QStringLiteral("pw"));
  click(screen->findChild<QPushButton*>(QStringLiteral("continue")));
  ASSERT_TRUE(h.waitRoutes({"/main"}));
  ASSERT_EQ(h.h.bloc().openedFiles().length(), 2u);
  ASSERT_TRUE(waitUntil([&]() { return asked(kGoodSite); }, 5000));

  // The provider's copy arrives: it replaces the cached one in place.
  provider->holdLoads = false;
  ASSERT_TRUE(waitUntil([&]() {
    const auto record = h.h.bloc().fileForFileSource(*source);
    return record && record->fileContent().digest() == FileContent::digestOf(fresher);
  }, 10000));
  const auto record = h.h.bloc().fileForFileSource(*source);
  EXPECT_EQ(record->fileContent().source(), FileContentSource::origin);
  EXPECT_EQ(registrytest::titles(*record->kdbxFile()), (QStringList{"Gamma", "Delta"}));
  const auto entries = h.h.bloc().openedFiles().entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_TRUE(*entries[1].first == *source) << "in its place, after the local database";

  // The list shows the new entry and asks for its image; no dialog.
  ASSERT_TRUE(waitUntil([&]() { return asked(kNewSite); }, 5000));
  processEvents();
  EXPECT_EQ(h.routes(), QStringList{"/main"});
  EXPECT_EQ(h.h.bloc().openedFiles().length(), 2u);
  int failingAsked = 0;
  for (const auto& r : icons.requests()) {
    failingAsked += r.query().queryItemValue(QStringLiteral("url"), QUrl::FullyDecoded) == kFailingSite;
  }
  EXPECT_EQ(failingAsked, 1) << "a failed image is not asked for again in this run";
}

}  // namespace
}  // namespace zentrel
