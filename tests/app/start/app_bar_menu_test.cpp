#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEvent>
#include <QFile>
#include <QLineEdit>
#include <QPointer>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QToolButton>
#include <QUrlQuery>

#include "app/storage/file_source_local.h"
#include "app/ui/screens/select_file_screen/select_file_screen.h"
#include "app/ui/widgets/about_dialog.h"
#include "app/ui/flows/app_bar_menu.h"
#include "app/ui/dialogs/dialog_utils.h"
#include "app/theme.h"
#include "../reliability/streaming_server.h"
#include "fake_http_server.h"
#include "http/http_limits.h"
#include "look_check.h"
#include "qt_printers.h"
#include "start_test_support.h"

namespace zentrel {
namespace {

using namespace starttest;

// The production environment with the contributors file on a local server.
class LocalEnv : public Production {
 public:
  QString contributors;
  QString contributorsUrl() const override { return contributors; }
};

class AppBarMenuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DialogUtils::setUrlOpener([this](QUrl url) -> QCoro::Task<bool> {
      opened << url.toString();
      co_return true;
    });
    h.deps.deps->analytics()->events().registerTracker([this](const QString& name, const AnalyticsParams& params) {
      if (name == QLatin1String("actionPressed") || name == QLatin1String("userType")) {
        events << name + QStringLiteral(":") + (params.empty() ? QString() : params.front().second.toString());
      }
    });
  }
  void TearDown() override { DialogUtils::setUrlOpener(nullptr); }

  void showScreen() {
    h.show(SelectFileScreen::route());
    screen = h.top<SelectFileScreen>();
    ASSERT_NE(screen, nullptr);
    ASSERT_TRUE(waitUntil([this]() { return !screen->tasks()->isBusy(); }));
  }
  // Opens the menu and lists its actions: keys, "-" for a divider.
  QStringList menuKeys() {
    menu = screen->findChild<QToolButton*>(QStringLiteral("appBarOverflowMenu"))->menu();
    emit menu->aboutToShow();
    QStringList keys;
    for (QAction* a : menu->actions()) keys << (a->isSeparator() ? QStringLiteral("-") : a->objectName());
    return keys;
  }
  QAction* entry(const QString& key) {
    for (QAction* a : menu->actions())
      if (a->objectName() == key) return a;
    return nullptr;
  }
  ZentrelAboutDialog* openAbout(const QString& contributorsUrl) {
    env->contributors = contributorsUrl;
    menuKeys();
    entry(QStringLiteral("about"))->trigger();
    processEvents();
    return h.window->window->findChild<ZentrelAboutDialog*>();
  }

  CliDatabases dbs;
  StartHarness h;
  std::shared_ptr<LocalEnv> env = [this]() {
    auto e = std::make_shared<LocalEnv>();
    h.env = e;
    return e;
  }();
  SelectFileScreen* screen = nullptr;
  QMenu* menu = nullptr;
  QStringList opened;
  QStringList events;
};

TEST_F(AppBarMenuTest, TheSharedEntriesFollowTheOpenDatabases) {
  ZentrelPlatform::Override linux(ZentrelPlatform::withOperatingSystem(QStringLiteral("linux")));
  showScreen();
  const QStringList tail{"openAnotherFile", "-", "forum", "help", "about"};
  EXPECT_EQ(menuKeys(), QStringList({"tour", "downloadFromUrl", "openPasswordGenerator", "preferences"}) + tail)
      << "no divider and no database entries without an open database; no updates or logs entries on Linux";

  std::vector<FileSourcePtr> sources;
  for (const char* name : {"a", "b", "c"}) {
    sources.push_back(std::make_shared<FileSourceLocal>(dbs.create(QString::fromLatin1(name), "pw"),
                                                        AppDataBloc::createUuid()));
    registrytest::Fixture::openAllWith(h.bloc(), sources.back(), registrytest::password("pw"));
  }
  processEvents();
  EXPECT_EQ(menuKeys(), QStringList({"tour", "downloadFromUrl", "openPasswordGenerator", "preferences", "-",
                                     "manageFile", "manageFile", "manageFile"}) +
                            tail);
  QList<QAction*> manage;
  for (QAction* a : menu->actions())
    if (a->objectName() == QLatin1String("manageFile")) manage << a;
  EXPECT_EQ(manage[1]->text(), sources[1]->displayName());
  EXPECT_EQ(manage[1]->toolTip(), sources[1]->displayPath());
  manage[1]->trigger();
  processEvents();
  EXPECT_EQ(h.routes(), (QStringList{"/selectFile", "/manageFile"}));
  auto* page = h.top<ManageFileScreen>();
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->fileSource()->uuid(), sources[1]->uuid());
  h.nav().pop();
  processEvents();

  menuKeys();
  entry(QStringLiteral("openAnotherFile"))->trigger();
  processEvents();
  EXPECT_EQ(h.routes(), (QStringList{"/selectFile", "/selectFile"}));
  EXPECT_TRUE(events.contains(QStringLiteral("actionPressed:manageFile")));
  EXPECT_TRUE(events.contains(QStringLiteral("actionPressed:openFile")));
}

TEST_F(AppBarMenuTest, ForumAndHelpOpenTheirExactAddresses) {
  showScreen();
  menuKeys();
  entry(QStringLiteral("help"))->trigger();
  processEvents();
  ASSERT_EQ(opened.size(), 1);
  EXPECT_EQ(opened[0],
            QStringLiteral("https://zentrel.app/docs/?utm_source=app&utm_medium=app_help&utm_campaign=app_help#documentation"));

  menuKeys();
  entry(QStringLiteral("forum"))->trigger();
  ASSERT_TRUE(waitUntil([this]() { return opened.size() == 2; }));
  const QUrl forum(opened[1]);
  EXPECT_EQ(forum.toString(QUrl::RemoveQuery), QStringLiteral("https://forum.zentrel.app/new-topic"));
  const QUrlQuery query(forum);
  EXPECT_EQ(query.queryItemValue(QStringLiteral("tags")), QStringLiteral("fromapp"));
  EXPECT_EQ(query.queryItemValue(QStringLiteral("category_id")), QStringLiteral("5"));
  EXPECT_FALSE(query.hasQueryItem(QStringLiteral("title")));
  const QString body = query.queryItemValue(QStringLiteral("body"), QUrl::FullyDecoded).replace(u'+', u' ');
  EXPECT_TRUE(body.startsWith(QStringLiteral("\n\n\nOS: ") + ZentrelPlatform::operatingSystem() + u' '))
      << body.toStdString();
  EXPECT_TRUE(body.contains(QStringLiteral("\nApp: Zentrel (")));
  EXPECT_EQ(events.filter(QStringLiteral("actionPressed:")), (QStringList{"actionPressed:help", "actionPressed:forum"}));
}

TEST_F(AppBarMenuTest, TheAboutDialogRendersTheContributorsSafely) {
  test::FakeHttpServer server;
  ASSERT_TRUE(server.listen());
  const QString imageUrl = server.baseUrl().toString() + QStringLiteral("/avatar.png");
  server.on("GET", QStringLiteral("/CONTRIBUTORS.md"), [imageUrl](const test::HttpRequest&) {
    return test::HttpResponse::text(200, ("# Contributors\n\n* [Alice](https://example.org/alice)\n"
                                          "* [Secrets](file:///etc/passwd)\n* <b>raw</b> html\n\n![avatar](" +
                                          imageUrl + ")\n")
                                             .toUtf8());
  });
  showScreen();
  ZentrelAboutDialog* about = openAbout(server.baseUrl().toString() + QStringLiteral("/CONTRIBUTORS.md"));
  ASSERT_NE(about, nullptr);
  ASSERT_TRUE(waitUntil([&]() { return about->contributors()->currentIndex() == 2; }));
  processEvents();
  ContributorsView* view = about->contributorsView();
  EXPECT_TRUE(view->toPlainText().contains(QStringLiteral("Alice")));
  EXPECT_FALSE(view->toHtml().contains(QStringLiteral("<b>raw</b>")));
  EXPECT_EQ(server.requests().size(), 1) << "the image is not fetched";
  EXPECT_EQ(about->findChild<QLabel*>(QStringLiteral("aboutAppName"))->text(), QStringLiteral("Zentrel"));
  ASSERT_TRUE(waitUntil([&]() { return about->versionLabel()->isVisible(); }));
  EXPECT_EQ(about->versionLabel()->text(), QStringLiteral("1.8.3+1748"));

  emit view->anchorClicked(QUrl(QStringLiteral("file:///etc/passwd")));
  emit view->anchorClicked(QUrl(QStringLiteral("javascript:alert(1)")));
  processEvents();
  EXPECT_TRUE(opened.isEmpty());
  emit view->anchorClicked(QUrl(QStringLiteral("https://example.org/alice")));
  click(about->findChild<QPushButton*>(QStringLiteral("aboutLinkFeedback")));
  processEvents();
  EXPECT_EQ(opened, (QStringList{"https://example.org/alice", "mailto:support@zentrel.app"}));
  EXPECT_TRUE(events.contains(QStringLiteral("actionPressed:about")));
  about->close();
}

TEST_F(AppBarMenuTest, TheAboutLinksShowTheirAddressesInThePrimaryColour) {
  test::FakeHttpServer server;
  ASSERT_TRUE(server.listen());
  showScreen();
  ZentrelAboutDialog* about = openAbout(server.baseUrl().toString() + QStringLiteral("/CONTRIBUTORS.md"));
  ASSERT_NE(about, nullptr);
  // The contributors request fails (404): the page shows their link.
  ASSERT_TRUE(waitUntil([&]() { return about->contributors()->currentIndex() == 1; }));
  const auto expectPrimary = [&](const char* look) {
    SCOPED_TRACE(look);
    processEvents();
    const QColor primary = themeColor(ThemeColor::primary);
    int links = 0;
    for (auto* link : about->findChildren<UrlLink*>()) {
      if (!link->isVisible()) continue;
      ++links;
      // Scrolled into view, as a user scrolls to read it.
      if (auto* scroll = about->findChild<QScrollArea*>()) scroll->ensureWidgetVisible(link);
      processEvents();
      auto* address = link->findChild<QLabel*>(QStringLiteral("urlLinkUrl"));
      ASSERT_NE(address, nullptr);
      const test::PaintedColors colors = test::paintedColors(address);
      ASSERT_TRUE(colors.text.has_value()) << link->objectName().toStdString();
      const QColor& ink = *colors.text;
      EXPECT_LE(std::abs(ink.red() - primary.red()) + std::abs(ink.green() - primary.green()) +
                    std::abs(ink.blue() - primary.blue()),
                24)
          << link->objectName().toStdString() << ": " << ink.name().toStdString() << ", primary "
          << primary.name().toStdString();
      EXPECT_TRUE(address->font().bold());
    }
    EXPECT_GE(links, 3);
  };
  expectPrimary("light");
  applyTheme(*qApp, zentrelDarkTheme());
  expectPrimary("dark");
  applyTheme(*qApp, zentrelLightTheme());
  expectPrimary("light again");
  about->close();
}

TEST_F(AppBarMenuTest, AFailingContributorsRequestShowsTheLink) {
  test::FakeHttpServer server;
  ASSERT_TRUE(server.listen());  // answers 404 to everything
  showScreen();
  ZentrelAboutDialog* about = openAbout(server.baseUrl().toString() + QStringLiteral("/CONTRIBUTORS.md"));
  ASSERT_NE(about, nullptr);
  ASSERT_TRUE(waitUntil([&]() { return about->contributors()->currentIndex() == 1; }));
  auto* link = about->findChild<UrlLink*>(QStringLiteral("aboutLinkContributors"));
  ASSERT_NE(link, nullptr);
  EXPECT_EQ(link->findChild<QLabel*>(QStringLiteral("urlLinkLabel"))->text(), QStringLiteral("Show Contributors"));
  about->close();
}

// The resident memory at its peak since the last reset, in bytes.
qint64 contributorsPeakResident() {
  QFile f(QStringLiteral("/proc/self/status"));
  if (!f.open(QIODevice::ReadOnly)) return -1;
  for (const QByteArray& line : f.readAll().split('\n')) {
    if (line.startsWith("VmHWM:")) return line.mid(6).simplified().split(' ').value(0).toLongLong() * 1024;
  }
  return -1;
}

// The contributors answer is read through the bounded reader: one without
// end stops at its ceiling (the process holds little more), one that drips
// ends at the answer deadline, and one redirected to another server is not
// followed; each shows the link, as any failure does.
TEST_F(AppBarMenuTest, AnEndlessDrippingOrRedirectedContributorsAnswerShowsTheLink) {
  showScreen();
  const auto expectLink = [&](const QString& url) {
    ZentrelAboutDialog* about = openAbout(url);
    ASSERT_NE(about, nullptr);
    ASSERT_TRUE(waitUntil([&]() { return about->contributors()->currentIndex() == 1; }, 15000));
    QPointer<ZentrelAboutDialog> closing(about);
    about->close();
    ASSERT_TRUE(waitUntil([&]() {
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
      return closing.isNull();
    }));
  };
  {
    SCOPED_TRACE("endless");
    streamtest::StreamingServer endless(streamtest::Answer::endless());
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    ASSERT_TRUE(clear.open(QIODevice::WriteOnly) && clear.write("5") == 1);
    clear.close();
    const qint64 before = contributorsPeakResident();
    expectLink(endless.url(QStringLiteral("/CONTRIBUTORS.md")).toString());
    EXPECT_LT(endless.bytesSent(), ZentrelAboutDialog::kContributorsMaxBytes + 32 * HttpLimits::kMiB);
    EXPECT_LT(contributorsPeakResident() - before, 64 * HttpLimits::kMiB);
  }
  {
    SCOPED_TRACE("dripping");
    HttpLimits quick = HttpLimits::current();
    const HttpLimits saved = quick;
    quick.answerDeadline = std::chrono::seconds(1);
    HttpLimits::setCurrent(quick);
    streamtest::StreamingServer dripping(streamtest::Answer::drip(QByteArray(), 1, "x", 200));
    expectLink(dripping.url(QStringLiteral("/CONTRIBUTORS.md")).toString());
    HttpLimits::setCurrent(saved);
  }
  {
    SCOPED_TRACE("redirected");
    test::FakeHttpServer elsewhere;
    ASSERT_TRUE(elsewhere.listen());
    elsewhere.setFallback([](const test::HttpRequest&) { return test::HttpResponse::text(200, "# Someone else"); });
    test::FakeHttpServer server;
    ASSERT_TRUE(server.listen());
    server.setFallback([&](const test::HttpRequest&) {
      return test::HttpResponse::text(302, "").withHeader("Location",
                                                          (elsewhere.baseUrl().toString() + "/collect").toUtf8());
    });
    expectLink(server.baseUrl().toString() + QStringLiteral("/CONTRIBUTORS.md"));
    EXPECT_TRUE(elsewhere.requests().isEmpty());
  }
}

TEST_F(AppBarMenuTest, TheUserTypePromptStoresTheTextAndACancelNothing) {
  test::FakeHttpServer server;
  ASSERT_TRUE(server.listen());
  showScreen();
  test::wait(h.appDataBloc().update([](AppDataBuilder& b, const AppData&) { b.manualUserType() = QStringLiteral("old"); }));
  ZentrelAboutDialog* about = openAbout(server.baseUrl().toString());
  ASSERT_NE(about, nullptr);
  const auto prompt = [&]() -> QDialog* {
    // Held for half a second on the logo.
    QTest::mousePress(about->logo(), Qt::LeftButton);
    EXPECT_TRUE(waitUntil([&]() { return h.window->topDialog() != nullptr; }));
    QTest::mouseRelease(about->logo(), Qt::LeftButton);
    processEvents();
    EXPECT_EQ(h.nav().currentRoute()->name(), QStringLiteral("/dialog/prompt/simple"));
    return h.window->topDialog();
  };

  QDialog* first = prompt();
  ASSERT_NE(first, nullptr);
  auto* field = first->findChild<QLineEdit*>();
  ASSERT_NE(field, nullptr);
  EXPECT_EQ(field->text(), QStringLiteral("old"));
  QTest::keyClick(first, Qt::Key_Escape);
  processEvents();
  ASSERT_TRUE(waitUntil([&]() { return h.window->topDialog() == nullptr; }));
  EXPECT_EQ(h.appDataBloc().store().lastKnown()->manualUserType(), QStringLiteral("old"));
  EXPECT_TRUE(events.filter(QStringLiteral("userType")).isEmpty());

  QDialog* second = prompt();
  ASSERT_NE(second, nullptr);
  field = second->findChild<QLineEdit*>();
  field->selectAll();
  QTest::keyClick(field, Qt::Key_Backspace);
  QTest::keyClick(field, Qt::Key_Return);
  ASSERT_TRUE(waitUntil([&]() { return !events.filter(QStringLiteral("userType")).isEmpty(); }));
  EXPECT_EQ(h.appDataBloc().store().lastKnown()->manualUserType(), QString());
  EXPECT_EQ(events.filter(QStringLiteral("userType")), QStringList{"userType:"});
  about->close();
}

TEST(UrlLinkTest, OnlyHttpHttpsAndMailtoAreOpenable) {
  const std::pair<const char*, bool> table[] = {
      {"https://example.org/", true}, {"http://127.0.0.1/x", true},  {"mailto:a@b.c", true},
      {"HTTPS://EXAMPLE.ORG", true},  {"file:///etc/passwd", false}, {"javascript:alert(1)", false},
      {"smb://host/share", false},    {"", false},                   {"relative/path", false}};
  for (const auto& [url, ok] : table) EXPECT_EQ(isOpenableLink(QUrl(QString::fromUtf8(url))), ok) << url;
}

}  // namespace
}  // namespace zentrel
