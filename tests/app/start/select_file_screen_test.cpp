#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTcpServer>
#include <QToolButton>

#include "app/storage/file_source_local.h"
#include "app/storage/file_source_url.h"
#include "app/gen_l10n/localizations_host.h"
#include "app/ui/screens/credentials/credentials_screen.h"
#include "app/ui/screens/select_file_screen/select_file_screen.h"
#include "app/ui/widgets/screen_task.h"
#include "app/ui/widgets/snack_bar.h"
#include "base/async.h"
#include "fake_http_server.h"
#include "qt_printers.h"
#include "unhandled_errors.h"
#include "start_test_support.h"

namespace zentrel {
namespace {

using namespace starttest;

class SelectFileScreenTest : public ::testing::Test {
 protected:
  // Shows the screen on top of a first page.
  void showScreen() {
    h.show(placeholderRoute({QStringLiteral("/home"), {}}));
    h.nav().push(SelectFileScreen::route());
    processEvents();
    screen = h.top<SelectFileScreen>();
    ASSERT_NE(screen, nullptr);
  }
  void waitIdle() {
    ASSERT_TRUE(waitUntil([this]() { return !screen || !screen->tasks()->isBusy(); }));
    processEvents();
  }
  // The entry of the menu as it is now (removed entries may still exist).
  static QAction* entry(QMenu* menu, const QString& key) {
    for (QAction* a : menu->actions())
      if (a->objectName() == key) return a;
    return nullptr;
  }
  QStringList tileNames() {
    QStringList out;
    for (OpenedFileTile* t : screen->recentTiles()) out << t->nameText();
    return out;
  }
  FileSourcePtr local(const QString& path) { return std::make_shared<FileSourceLocal>(path, AppDataBloc::createUuid()); }
  // Opens two databases with quick unlock and locks them again.
  void rememberTwoForQuickUnlock() {
    for (const char* name : {"one", "two"}) {
      registrytest::Fixture::openAllWith(h.bloc(), local(dbs.create(QString::fromLatin1(name), "pw")),
                                         registrytest::password("pw"), true);
    }
    ASSERT_EQ(h.store->quickUnlockUuids().size(), 2);
    test::wait(h.bloc().closeAllFiles(false));
    ASSERT_TRUE(h.bloc().openedFiles().isEmpty());
  }

  CliDatabases dbs;
  StartHarness h;
  QPointer<SelectFileScreen> screen;
};

TEST_F(SelectFileScreenTest, TheFiveNewestRecentFilesShowNewestFirst) {
  for (int i = 0; i < 7; ++i) h.addRecent(local(dbs.cli.path(QStringLiteral("r%1.kdbx").arg(i))), QStringLiteral("r%1").arg(i));
  showScreen();
  waitIdle();
  EXPECT_EQ(tileNames(), (QStringList{"r6", "r5", "r4", "r3", "r2"}));
  EXPECT_EQ(shownText(screen, QStringLiteral("noFilesHaveBeenOpenYet")), QString());
  EXPECT_EQ(shownText(screen, QStringLiteral("labelLastOpenFiles")), QStringLiteral("Last opened files:"));

  // The list follows the settings: a record opened again moves to the top.
  h.addRecent(local(dbs.cli.path(QStringLiteral("r3.kdbx"))), QStringLiteral("r3"));
  EXPECT_EQ(tileNames(), (QStringList{"r3", "r6", "r5", "r4", "r2"}));
}

TEST_F(SelectFileScreenTest, WithoutRecentFilesItSaysSo) {
  showScreen();
  EXPECT_TRUE(tileNames().isEmpty());
  EXPECT_EQ(shownText(screen, QStringLiteral("noFilesHaveBeenOpenYet")), QStringLiteral("No files have been opened yet."));
}

TEST_F(SelectFileScreenTest, ARecentFileThatCannotBeReadShowsOneDialogAndPushesNothing) {
  const QString missing = dbs.cli.path(QStringLiteral("gone.kdbx"));
  h.addRecent(local(missing), QStringLiteral("gone"));
  showScreen();
  waitIdle();
  frame_test::LogCapture log;
  ASSERT_EQ(screen->recentTiles().size(), 1u);
  click(screen->recentTiles()[0]);
  ASSERT_TRUE(waitUntil([this]() { return h.window->topDialog() != nullptr; }));
  waitIdle();
  QDialog* d = h.window->topDialog();
  EXPECT_EQ(d->findChild<QLabel*>(QStringLiteral("title"))->text(), QStringLiteral("Error while opening file."));
  EXPECT_TRUE(d->findChild<QLabel*>(QStringLiteral("content"))->text().startsWith(QStringLiteral("Unable to open ")));
  EXPECT_TRUE(d->findChild<QLabel*>(QStringLiteral("content"))->text().contains(missing));
  // The file by its name and path, not by the record's text form.
  EXPECT_TRUE(d->findChild<QLabel*>(QStringLiteral("content"))
                  ->text()
                  .startsWith(QStringLiteral("Unable to open gone\n") + missing + QStringLiteral(".\n")))
      << d->findChild<QLabel*>(QStringLiteral("content"))->text().toStdString();
  EXPECT_FALSE(d->findChild<QLabel*>(QStringLiteral("content"))->text().contains(QStringLiteral("{type:")));
  EXPECT_EQ(h.routes(), (QStringList{"/home", "/selectFile", "/dialog/alert/error"}));
  // The task's own failure report was only logged.
  EXPECT_EQ(log.count(QStringLiteral("We already show an error dialog. do NOT show another one right away.")), 1);
  d->reject();
  processEvents();
  EXPECT_EQ(h.routes(), (QStringList{"/home", "/selectFile"}));
}

// A recent file that was moved away and a recent address whose server
// answers 404: the open's own dialog tells it in words naming the file or
// the address, with OK alone (no way to report a fault, nothing for the
// handler of uncaught errors), and nothing is pushed.
TEST_F(SelectFileScreenTest, AMovedRecentFileAndAMissingAddressAreToldInWords) {
  test::UnhandledErrors unhandled;
  test::FakeHttpServer server;
  ASSERT_TRUE(server.listen());
  const QString moved = dbs.create("moved", "pw");
  h.addRecent(local(moved), QStringLiteral("moved"));
  ASSERT_TRUE(QFile::rename(moved, dbs.cli.path(QStringLiteral("elsewhere.kdbx"))));
  const QString address = server.baseUrl().toString() + QStringLiteral("/db.kdbx");
  h.addRecent(std::make_shared<FileSourceUrl>(QUrl(address), AppDataBloc::createUuid()), QStringLiteral("db"));
  showScreen();
  waitIdle();
  const QStringList words = {
      QStringLiteral("Unable to open db\n") + address + QStringLiteral(".\nThe server has no file at ") + address +
          QStringLiteral(" (HTTP 404 Not Found). It may have been moved or deleted."),
      QStringLiteral("Unable to open moved\n") + moved + QStringLiteral(".\nThe file \"") + moved +
          QStringLiteral("\" does not exist. It may have been moved, renamed or deleted."),
  };
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(screen->recentTiles().size(), 2u);
    click(screen->recentTiles()[i]);
    ASSERT_TRUE(waitUntil([this]() { return h.window->topDialog() != nullptr; }));
    waitIdle();
    QDialog* d = h.window->topDialog();
    EXPECT_EQ(d->findChild<QLabel*>(QStringLiteral("title"))->text(), QStringLiteral("Error while opening file."));
    EXPECT_EQ(d->findChild<QLabel*>(QStringLiteral("content"))->text(), words[i]);
    QStringList buttons;
    for (auto* b : d->findChildren<QPushButton*>()) buttons << b->text();
    EXPECT_EQ(buttons.size(), 1) << buttons.join(", ").toStdString();
    EXPECT_FALSE(buttons.contains(QStringLiteral("Report Error in Forum/Help")));
    d->reject();
    processEvents();
    EXPECT_EQ(h.routes(), (QStringList{"/home", "/selectFile"}));
    EXPECT_EQ(h.window->topDialog(), nullptr);
  }
  EXPECT_TRUE(unhandled.isEmpty()) << unhandled.text();
}

TEST_F(SelectFileScreenTest, RecentAddressesThatDifferByPortShowTheirPortsAndNoCredentials) {
  // Two ports nothing listens on any more.
  quint16 ports[2] = {};
  {
    QTcpServer a, b;
    ASSERT_TRUE(a.listen(QHostAddress::LocalHost, 0));
    ASSERT_TRUE(b.listen(QHostAddress::LocalHost, 0));
    ports[0] = a.serverPort();
    ports[1] = b.serverPort();
  }
  const auto shown = [&](int i) { return QStringLiteral("http://127.0.0.1:%1/db.kdbx").arg(ports[i]); };
  h.addRecent(std::make_shared<FileSourceUrl>(QUrl(shown(0)), AppDataBloc::createUuid()), QStringLiteral("db"));
  h.addRecent(std::make_shared<FileSourceUrl>(
                  QUrl(QStringLiteral("http://someuser:s3cr3tpw@127.0.0.1:%1/db.kdbx?token=t0k#top").arg(ports[1])),
                  AppDataBloc::createUuid()),
              QStringLiteral("db"));
  showScreen();
  waitIdle();
  const auto tiles = screen->recentTiles();
  ASSERT_EQ(tiles.size(), 2u);
  // Newest first.
  EXPECT_EQ(tiles[0]->pathText(), shown(1));
  EXPECT_EQ(tiles[1]->pathText(), shown(0));
  EXPECT_EQ(tiles[0]->toolTip(), shown(1));
  // Same name, same host: the painted rows differ by the port alone.
  for (OpenedFileTile* tile : tiles) {
    tile->clearFocus();
    ASSERT_FALSE(tile->hasFocus());
  }
  processEvents();
  ASSERT_EQ(tiles[0]->size(), tiles[1]->size());
  EXPECT_NE(tiles[0]->grab().toImage(), tiles[1]->grab().toImage());

  // The error dialog names the address with its port and without credentials.
  click(tiles[0]);
  ASSERT_TRUE(waitUntil([this]() { return h.window->topDialog() != nullptr; }));
  waitIdle();
  const QString content = h.window->topDialog()->findChild<QLabel*>(QStringLiteral("content"))->text();
  EXPECT_TRUE(content.startsWith(QStringLiteral("Unable to open db\n") + shown(1) + QStringLiteral(".\n")))
      << content.toStdString();
  EXPECT_TRUE(content.contains(QStringLiteral("Request to ") + shown(1) + QStringLiteral(" failed")))
      << content.toStdString();
  for (const char* secret : {"s3cr3tpw", "someuser", "t0k"}) {
    EXPECT_FALSE(content.contains(QLatin1String(secret))) << secret;
  }
}

TEST_F(SelectFileScreenTest, ARecentFileThatReadsLeadsToTheUnlockScreen) {
  const QString path = dbs.create("recent", "pw");
  h.addRecent(local(path), QStringLiteral("recent"));
  showScreen();
  waitIdle();
  click(screen->recentTiles()[0]);
  ASSERT_TRUE(waitUntil([this]() { return h.routes().endsWith(QStringLiteral("/credentials")); }));
  EXPECT_TRUE(screen->tasks()->isRunning()) << "the task lasts while the unlock screen is shown";
  auto* credentials = h.top<CredentialsScreen>();
  ASSERT_NE(credentials, nullptr);
  EXPECT_EQ(credentials->fileSource()->displayPath(), path);
  h.nav().pop();
  waitIdle();
  EXPECT_FALSE(screen->tasks()->isBusy());
}

TEST_F(SelectFileScreenTest, TheOpenDialogsFilePushesTheUnlockScreenAndACancelNothing) {
  showScreen();
  waitIdle();
  h.dialogs->answerOpen(std::nullopt);
  click(screen->findChild<QPushButton*>(QStringLiteral("openLocalFile")));
  EXPECT_EQ(h.routes(), (QStringList{"/home", "/selectFile"}));

  // (A picked file that is missing would be reported above the unlock screen.)
  const QString path = dbs.create(QStringLiteral("picked"), QStringLiteral("pw"));
  h.dialogs->answerOpen(path);
  click(screen->findChild<QPushButton*>(QStringLiteral("openLocalFile")));
  ASSERT_EQ(h.routes(), (QStringList{"/home", "/selectFile", "/credentials"}));
  auto source = std::dynamic_pointer_cast<FileSourceLocal>(h.top<CredentialsScreen>()->fileSource());
  ASSERT_TRUE(source);
  EXPECT_EQ(source->absolutePath(), path);
  EXPECT_EQ(source->uuid().size(), 36);
  EXPECT_EQ(h.dialogs->openRequests().size(), 2u);
}

TEST_F(SelectFileScreenTest, CardsAndMenuEntriesLeadToTheirScreens) {
  showScreen();
  waitIdle();
  // A cloud provider's card opens its selector; leaving it pushes nothing.
  ASSERT_FALSE(screen->cloudStorageBloc()->providers().empty());
  const auto provider = screen->cloudStorageBloc()->providers().front();
  auto* card = screen->findChild<QPushButton*>(QStringLiteral("loadFrom_") + provider->id());
  ASSERT_NE(card, nullptr);
  EXPECT_EQ(qobject_cast<SelectFileAction*>(card)->label(), QStringLiteral("Load from ") + provider->displayName());
  click(card);
  EXPECT_EQ(h.routes().last(), QStringLiteral("/cloudStorage/selector/") + provider->id());
  // Leaving it with the back action yields no file.
  h.nav().maybePop();
  processEvents();
  EXPECT_EQ(h.routes(), (QStringList{"/home", "/selectFile"}));

  click(screen->findChild<QPushButton*>(QStringLiteral("createNewFile")));
  EXPECT_EQ(h.routes(), (QStringList{"/home", "/selectFile", "/createFile"}));
  h.nav().pop();
  processEvents();

  // The URL entry of the menu: a typed address leads to its unlock screen.
  auto* overflow = screen->findChild<QToolButton*>(QStringLiteral("appBarOverflowMenu"));
  ASSERT_NE(overflow, nullptr);
  QMenu* menu = overflow->menu();
  emit menu->aboutToShow();
  QAction* url = entry(menu, QStringLiteral("downloadFromUrl"));
  ASSERT_NE(url, nullptr);
  EXPECT_EQ(url->text(), QStringLiteral("Open kdbx from URL"));
  url->trigger();
  processEvents();
  ASSERT_EQ(h.routes().last(), QStringLiteral("/dialog/selectUrl"));
  QDialog* dialog = h.window->topDialog();
  QTest::keyClicks(dialog->findChild<QLineEdit*>(QStringLiteral("urlField")), "https://127.0.0.1/db.kdbx");
  click(dialog->findChild<QPushButton*>(QStringLiteral("okButton")));
  // (Nothing answers there: the unlock screen tells so at once, above it.)
  ASSERT_TRUE(waitUntil([this]() { return h.routes().contains(QStringLiteral("/credentials")); }));
  CredentialsScreen* credentials = nullptr;
  for (const auto& r : h.nav().routes()) {
    if (auto* c = qobject_cast<CredentialsScreen*>(r->widget())) credentials = c;
  }
  ASSERT_NE(credentials, nullptr);
  EXPECT_TRUE(std::dynamic_pointer_cast<FileSourceUrl>(credentials->fileSource()));
  h.nav().popUntil([](const Route& r) { return r.name() == QStringLiteral("/selectFile"); });
  processEvents();

  // The tour replaces every screen.
  emit menu->aboutToShow();
  QAction* tour = entry(menu, QStringLiteral("tour"));
  ASSERT_NE(tour, nullptr);
  EXPECT_EQ(tour->text(), QStringLiteral("Tour"));
  tour->trigger();
  processEvents();
  EXPECT_EQ(h.routes(), QStringList{"/onboarding"});
}

TEST_F(SelectFileScreenTest, QuickUnlockReplacesOnlyThisRouteWithTheMainScaffold) {
  rememberTwoForQuickUnlock();
  showScreen();
  ASSERT_TRUE(waitUntil([this]() { return h.routes() == QStringList{"/home", "/main"}; }));
  EXPECT_EQ(h.bloc().openedFiles().length(), 2u);
}

TEST_F(SelectFileScreenTest, SeveralDependencyChangesTryQuickUnlockOnce) {
  frame_test::LogCapture log;
  showScreen();
  waitIdle();
  for (const char* type : {"a", "b"}) {
    test::wait(h.appDataBloc().update([type](AppDataBuilder& b, const AppData&) { b.manualUserType() = QString::fromLatin1(type); }));
    processEvents();
    waitIdle();
  }
  EXPECT_EQ(log.count(QStringLiteral("opened 0 files with quick unlock. false")), 1);
  EXPECT_EQ(log.count(QStringLiteral("_checkQuickUnlock already did quick unlock. skipping.")), 2);
  EXPECT_EQ(h.routes(), (QStringList{"/home", "/selectFile"}));
}

TEST_F(SelectFileScreenTest, AnOpenDatabasePreventsQuickUnlock) {
  rememberTwoForQuickUnlock();
  registrytest::Fixture::openAllWith(h.bloc(), local(dbs.create("open", "pw")), registrytest::password("pw"));
  frame_test::LogCapture log;
  showScreen();
  waitIdle();
  EXPECT_EQ(log.count(QStringLiteral("We already have files open. Not attempting quick unlock.")), 1);
  EXPECT_EQ(h.routes(), (QStringList{"/home", "/selectFile"}));
  EXPECT_EQ(h.bloc().openedFiles().length(), 1u);
}

TEST_F(SelectFileScreenTest, AnAppArmorDenialShowsTheCommandToCopy) {
  ZentrelPlatform::Override linux(ZentrelPlatform::withOperatingSystem(QStringLiteral("linux")));
  h.store->appArmorDenied = true;
  showScreen();
  waitIdle();
  auto* warning = screen->findChild<QWidget*>(QStringLiteral("appArmorWarning"));
  ASSERT_TRUE(waitUntil([&]() { return warning->isVisible(); }));
  auto* command = screen->findChild<QPushButton*>(QStringLiteral("appArmorCommand"));
  EXPECT_EQ(command->text(), QStringLiteral("snap connect zentrel:password-manager-service"));

  h.store->appArmorDenied = false;  // access granted meanwhile
  click(command);
  EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("snap connect zentrel:password-manager-service"));
  ASSERT_NE(SnackBar::current(screen), nullptr);
  EXPECT_EQ(SnackBar::current(screen)->text(), QStringLiteral("Copied to clipboard."));
  ASSERT_TRUE(waitUntil([&]() { return !warning->isVisible(); }));
}

TEST_F(SelectFileScreenTest, APassingAppArmorProbeShowsNoWarning) {
  ZentrelPlatform::Override linux(ZentrelPlatform::withOperatingSystem(QStringLiteral("linux")));
  showScreen();
  waitIdle();
  EXPECT_FALSE(screen->findChild<QWidget*>(QStringLiteral("appArmorWarning"))->isVisible());
  EXPECT_FALSE(screen->appArmorError());
}

// The probe of a system without a session bus: the store cannot be reached.
class UnreachableSecureStore : public StartSecureStore {
 public:
  QCoro::Task<bool> linuxCheckAppArmorError() override {
    throw SecureStoreUnavailableException(
        PlatformException(QStringLiteral("SecretServiceError"), QStringLiteral("Cannot autolaunch D-Bus without X11 $DISPLAY"),
                          channelMap({{"domain", "g-io-error-quark"}})));
    co_return false;
  }
};

TEST_F(SelectFileScreenTest, AnUnreachableCredentialStoreIsNoErrorAndNoAppArmorWarning) {
  ZentrelPlatform::Override linux(ZentrelPlatform::withOperatingSystem(QStringLiteral("linux")));
  SecureStore::Override unreachable(std::make_shared<UnreachableSecureStore>());
  frame_test::LogCapture log;
  showScreen();
  waitIdle();
  ASSERT_TRUE(waitUntil([&]() { return log.count(QStringLiteral("The credential store cannot be reached")) > 0; }));
  processEvents();
  EXPECT_FALSE(screen->findChild<QWidget*>(QStringLiteral("appArmorWarning"))->isVisible());
  EXPECT_FALSE(screen->appArmorError());
  EXPECT_EQ(log.count(QStringLiteral("Unhandled error")), 0) << log.text().toStdString();
  EXPECT_EQ(log.count(QStringLiteral(" WARNING zentrel.select_file_screen - The credential store cannot be reached; nothing is "
                                     "stored in it.")),
            1)
      << log.text().toStdString();
  EXPECT_EQ(h.routes(), (QStringList{"/home", "/selectFile"}));
}

}  // namespace
}  // namespace zentrel

namespace zentrel {
namespace {

using namespace starttest;

TEST(SelectFileLocaleTest, ANewLocaleRebuildsTheTextsOnce) {
  StartHarness h;
  h.addRecent(std::make_shared<FileSourceLocal>(QStringLiteral("/tmp/none/a.kdbx"), AppDataBloc::createUuid()),
              QStringLiteral("a"));
  h.show(SelectFileScreen::route());
  auto* screen = h.top<SelectFileScreen>();
  ASSERT_NE(screen, nullptr);
  frame_test::LogCapture log;
  auto* host = LocalizationsHost::find(qApp);
  ASSERT_NE(host, nullptr);
  host->setLocaleOverride(QStringLiteral("de"));
  processEvents();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  processEvents();
  const QString german = shownText(screen, QStringLiteral("selectKeepassFileLabel"));
  host->setLocaleOverride(std::nullopt);
  processEvents();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  processEvents();
  EXPECT_FALSE(german.isEmpty());
  EXPECT_NE(german, QStringLiteral("Please select a KeePass (.kdbx) file."));
  EXPECT_EQ(shownText(screen, QStringLiteral("selectKeepassFileLabel")), QStringLiteral("Please select a KeePass (.kdbx) file."));
  EXPECT_EQ(screen->findChildren<QPushButton*>(QStringLiteral("openLocalFile")).size(), 1);
  EXPECT_EQ(screen->recentTiles().size(), 1u);
  ASSERT_TRUE(waitUntil([&]() { return !screen->tasks()->isBusy(); }));
  // Each switch is a dependency change: the check runs again and only skips.
  EXPECT_GE(log.count(QStringLiteral("_checkQuickUnlock already did quick unlock. skipping.")), 2);
  EXPECT_EQ(log.count(QStringLiteral("opened 0 files with quick unlock.")), 0);
}

}  // namespace
}  // namespace zentrel
