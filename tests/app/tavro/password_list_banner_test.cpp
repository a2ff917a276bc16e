// The message banner in the password list's first row: shown only when no
// other notice applies, taking the row's height while it shows a message.

#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>

#include "../password_list/password_list_support.h"
#include "app/ui/screens/password_list/password_list_notices.h"
#include "tavro_bloc_fixture.h"
#include "tavro_client/tavro_material_banner.h"

namespace zentrel::pltest {
namespace {

using test::TavroBlocFixture;

void threeEntries(kdbx::KdbxFile& f) {
  for (const char* t : {"a", "b", "c"}) addEntry(f, f.rootGroup(), QString::fromUtf8(t));
}
void twoEntries(kdbx::KdbxFile& f) {
  for (const char* t : {"a", "b"}) addEntry(f, f.rootGroup(), QString::fromUtf8(t));
}

struct BannerHarness {
  TavroBlocFixture tavro;
  Harness h;
  QStringList shown;
  Subscription events;

  BannerHarness() {
    tavro.writeState();
    tavro.serve({TavroBlocFixture::message("m1", std::nullopt, {}, QStringLiteral("promo"),
                                           QStringLiteral("A message above the list"))});
    EXPECT_TRUE(tavro.start());
    events = tavro.bloc->events().listen([this](const tavro::TavroEventPtr& e) {
      if (e->type() == tavro::TavroEventType::shown) shown << e->message().uuid;
    });
  }

  // The list page on a navigator whose scope also holds the message service.
  void show() {
    h.window = std::make_unique<NavigatorWindow>([this](Scope& scope) {
      scope.provide<KdbxBloc>(h.bloc());
      scope.provide<AppDataBloc>(h.fx.appData);
      scope.provide<CommonFields>(std::make_shared<CommonFields>(AppLocalizations::of(qApp)));
      scope.provide<tavro::TavroBloc>(tavro.bloc);
    });
    h.window->window->resize(640, 800);
    pushList();
  }
  void pushList() {
    h.window->navigator->push(Route::page(QStringLiteral("/list"), [](const Scope& scope, QWidget* parent) {
      return new PasswordList(scope, [](EntryPtr, EntrySelectionType) {}, parent);
    }));
    processEvents();
    h.page = qobject_cast<PasswordList*>(h.window->navigator->currentRoute()->widget());
    ASSERT_NE(h.page, nullptr);
    waitUntil([this]() { return h.content() && h.content()->prefixRows(); }, 2000);
    processEvents();
  }
  // The banner of the current first row (earlier rows wait for deletion).
  tavro::TavroMaterialBanner* banner() const {
    QWidget* rows = h.content()->prefixRows();
    return rows ? rows->findChild<tavro::TavroMaterialBanner*>() : nullptr;
  }
};

TEST(PasswordListBannerTest, ABackupNoticeTakesThePlaceOfTheBanner) {
  BannerHarness b;
  b.h.openDb("Vault", threeEntries);
  b.show();
  EXPECT_EQ(b.h.prefixName(), "prefixRows");
  EXPECT_NE(b.h.content()->prefixRows()->findChild<password_list::BackupBanner*>(), nullptr);
  EXPECT_EQ(b.banner(), nullptr);
  processEvents();
  EXPECT_TRUE(b.shown.isEmpty());
}

TEST(PasswordListBannerTest, WithoutNoticesTheBannerRowShowsTheMessageAboveTheEntries) {
  BannerHarness b;
  b.h.openDb("Vault", twoEntries);
  b.show();
  EXPECT_EQ(b.h.prefixName(), "banner");
  auto* banner = b.banner();
  ASSERT_NE(banner, nullptr);
  ASSERT_TRUE(waitUntil([&]() { return banner->isVisible() && b.h.rowRect(0).height() >= banner->height(); }));
  EXPECT_EQ(banner->bodyLabel()->text(), "A message above the list");
  EXPECT_GT(banner->height(), 0);
  // The banner lies inside row 0 and the first entry below it.
  const QRect inViewport(banner->mapTo(b.h.list()->viewport(), QPoint()), banner->size());
  EXPECT_TRUE(b.h.rowRect(0).contains(inViewport)) << "banner outside its row";
  EXPECT_GE(b.h.rowRect(1).top(), inViewport.bottom());
  EXPECT_EQ(b.h.rowTitles(), (QStringList{"a", "b"}));

  // Dismissing the only message collapses the row.
  QTest::mouseClick(banner->buttons().value(0), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&]() { return !banner->isVisible() && b.h.rowRect(0).height() == 0; }));
  EXPECT_EQ(b.tavro.history().size(), 1);
}

TEST(PasswordListBannerTest, OnAnEmptyDatabaseTheBannerPushesThePictureDown) {
  BannerHarness b;
  b.h.openDb("Vault", nullptr);
  b.show();
  auto* empty = b.h.content()->findChild<password_list::NoPasswordsEmptyView*>(QStringLiteral("noPasswordsEmptyView"));
  ASSERT_NE(empty, nullptr);
  ASSERT_TRUE(waitUntil([&]() { return empty->isVisible(); }));
  // The message arrives after the empty page was laid out.
  ASSERT_TRUE(waitUntil([&]() { return b.banner() && b.banner()->isVisible() && b.banner()->height() > 0; }));
  processEvents();
  EXPECT_EQ(b.banner()->bodyLabel()->text(), "A message above the list");
  QWidget* window = b.h.window->window.get();
  const auto inWindow = [window](QWidget* w) { return QRect(w->mapTo(window, QPoint(0, 0)), w->size()); };
  const QRect banner = inWindow(b.banner());
  auto* picture = empty->findChild<QLabel*>(QStringLiteral("noPasswordsPicture"));
  auto* text = empty->findChild<QLabel*>(QStringLiteral("emptyPasswordVaultPlaceholder"));
  auto* button = empty->findChild<QPushButton*>(QStringLiteral("createFirstPassword"));
  ASSERT_TRUE(picture && text && button);
  // Picture, text and button below the banner, whole inside the page.
  for (QWidget* w : {static_cast<QWidget*>(picture), static_cast<QWidget*>(text), static_cast<QWidget*>(button)}) {
    SCOPED_TRACE(w->objectName().toStdString());
    ASSERT_TRUE(w->isVisible());
    const QRect r = inWindow(w);
    EXPECT_GT(r.top(), banner.bottom()) << "top " << r.top() << ", banner to " << banner.bottom();
    EXPECT_TRUE(inWindow(empty).contains(r));
  }
  // A click on the button reaches it, not the banner.
  QWidget* hit = window->childAt(button->mapTo(window, button->rect().center()));
  EXPECT_TRUE(hit == button || button->isAncestorOf(hit));
}

TEST(PasswordListBannerTest, MakingTheListAnewAroundAShownBannerPublishesShownAgain) {
  BannerHarness b;
  b.h.openDb("Vault", twoEntries);
  b.show();
  ASSERT_TRUE(waitUntil([&]() { return !b.shown.isEmpty(); }));
  processEvents();
  const qsizetype before = b.shown.size();
  b.h.window->navigator->pop();
  processEvents();
  b.pushList();
  ASSERT_NE(b.banner(), nullptr);
  EXPECT_TRUE(b.banner()->isVisible());
  ASSERT_TRUE(waitUntil([&]() { return b.shown.size() > before; }));
  for (const QString& uuid : b.shown) EXPECT_EQ(uuid, "m1");
}

}  // namespace
}  // namespace zentrel::pltest
