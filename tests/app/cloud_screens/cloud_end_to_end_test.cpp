// The cloud screens with real providers: the file selection screen to a
// WebDAV file on a real Apache server and on to the unlock screen; save-as of
// an open database into an Apache folder, opened again by keepassxc-cli; and
// the Dropbox sign-in against fake Dropbox and authorization servers.

#include <QDir>
#include <QFile>
#include <QUrlQuery>

#include <gtest/gtest.h>

#include "../cloud_oauth/fake_cloud_apis.h"
#include "apache_dav_server.h"
#include "app/storage/file_source_cloud_storage.h"
#include "app/cloud_storage/dropbox/dropbox_provider.h"
#include "app/cloud_storage/webdav/webdav_provider.h"
#include "app/ui/screens/credentials/credentials_screen.h"
#include "app/ui/screens/select_file_screen/select_file_screen.h"
#include "app/ui/widgets/link_button.h"
#include "app/ui/widgets/primary_button.h"
#include "app/ui/flows/savefile/save_file.h"
#include "app/ui/flows/savefile/save_file_diag_button.h"
#include "cloud_screens_test_support.h"
#include "qt_printers.h"

namespace zentrel {
namespace {

using namespace cloudtest;
using test::ApacheDavServer;

// Starts Apache; where the tests are meant to run it is installed and a
// server that does not come up fails.
#define START_APACHE(apache)                                                                        \
  do {                                                                                              \
    if (!(apache).start()) {                                                                        \
      if (qEnvironmentVariableIsSet("CI")) FAIL() << "Apache WebDAV server: " << (apache).error().toStdString(); \
      GTEST_SKIP() << "Apache WebDAV server not available here: " << (apache).error().toStdString(); \
    }                                                                                               \
  } while (false)

// Types a text into a field key by key (also the non-ASCII letters).
void typeText(QWidget* field, const QString& text) {
  // The loop goes by UTF-16 unit, so "ü" is one step and one key event.
  for (const QChar c : text) {
    if (c.unicode() < 128) {
      // keyClicks works out a key code from the character, which is dependable for ASCII only.
      QTest::keyClicks(field, QString(c));
    } else {
      // Other characters go as an event with no known key; the line edit inserts the text the
      // event carries.
      QTest::sendKeyEvent(QTest::Click, field, Qt::Key_unknown, QString(c), {});
    }
  }
}

// Answers the sign-in panel of the selector with the Apache server's login.
void signInToApache(scaffoldtest::Harness& h, CloudStorageSelector* selector, const ApacheDavServer& apache) {
  // Expects the selector to show its authentication panel. The failed ASSERTs below leave only
  // this helper, so a caller has to check HasFatalFailure() before it goes on to use the browser.
  auto* auth = qobject_cast<CloudStorageAuthentication*>(selector->panel());
  ASSERT_NE(auth, nullptr);
  click(auth->loginButton());
  ASSERT_TRUE(h.waitDialog(QString::fromLatin1(UrlUsernamePasswordDialog::kRouteName)));
  auto* d = qobject_cast<UrlUsernamePasswordDialog*>(h.dialog());
  ASSERT_NE(d, nullptr);
  typeText(d->urlField(), apache.basicUrl().toString());
  typeText(d->usernameField(), QString::fromUtf8(ApacheDavServer::kUser));
  typeText(d->passwordField(), QString::fromUtf8(ApacheDavServer::kPassword));
  click(d->okButton());
  // The click on OK only starts the sign-in, which talks to a running server. The change of panel
  // to the browser is the sign that the login was accepted, hence the long limit of 10 seconds.
  ASSERT_TRUE(waitUntil([&]() { return selector->panelKind() == CloudStorageSelector::PanelKind::browser; }, 10000));
}

// Gives the model row of the first entry with exactly this text, or -1 when there is none.
// rowTexts keeps the order of the model, so its index can be passed straight to clickRow; the
// summary row is among the texts too.
int rowNamed(const SearchResultListView* list, const QString& name) {
  const QStringList rows = rowTexts(list);
  return static_cast<int>(rows.indexOf(name));
}

// Opens the named folder of the browser and waits for its listing.
void openFolder(CloudStorageBrowser* browser, const QString& name) {
  // The first listing starts after the browser is shown: wait for its rows.
  ASSERT_TRUE(waitUntil([&]() { return !browser->tasks()->isBusy() && browser->resultList()->isVisible(); }, 10000));
  // Looked up only after the wait above, since before the listing arrives the name would not be
  // found.
  const int row = rowNamed(browser->resultList(), name);
  // An absent name gives -1 and stops here, with the rows that were shown in the message, before
  // clickRow is given an invalid row.
  ASSERT_GE(row, 0) << rowTexts(browser->resultList()).join(", ").toStdString();
  clickRow(browser->resultList(), row);
  // clickRow processes pending events before it returns, so this wait begins once the click has
  // been delivered. It ends when the browser has no running task left, and callers may then read
  // the new folder's rows.
  ASSERT_TRUE(waitUntil([&]() { return !browser->tasks()->isBusy(); }, 10000));
}

// Walks the whole way of opening a remote database: the file is made locally, its bytes are placed
// in Apache's tree, and the screens then have to find it through WebDAV. The provider is built by
// the app from the factory, so the test gets hold of it only at the end, through the file source
// of the unlock screen.
TEST(CloudEndToEndTest, AWebDavFileChosenFromTheFileSelectionReachesTheUnlockScreen) {
  ApacheDavServer apache;
  START_APACHE(apache);
  scaffoldtest::Harness s;
  const QString db = s.database(QStringLiteral("Vault"), {QStringLiteral("Mail")});
  QFile f(db);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  // Placing the file one level down makes the test go through a folder before it can choose the
  // file.
  ASSERT_TRUE(apache.writeFile(apache.basicRoot(), QStringLiteral("dbs/vault.kdbx"), f.readAll()));
  s.h.factories = std::make_shared<CloudStorageProviderFactories>();
  // Only the WebDAV factory is set. It must be in place before the file selection is pushed, as
  // the button clicked below leads to the provider it makes.
  s.h.factories->webDav = [](std::shared_ptr<CloudStorageHelper> helper) {
    return std::make_shared<WebDavProvider>(std::move(helper));
  };
  // The placeholder page lies at the bottom of the stack, which is why the expected routes at the
  // end begin with "/home".
  s.h.show(placeholderRoute({QStringLiteral("/home"), {}}));
  s.h.nav().push(SelectFileScreen::route());
  processEvents();
  auto* screen = s.h.top<SelectFileScreen>();
  ASSERT_NE(screen, nullptr);
  ASSERT_TRUE(waitUntil([&]() { return !screen->tasks()->isBusy(); }));
  click(screen->findChild<QPushButton*>(QStringLiteral("loadFrom_WebDavProvider")));
  auto* selector = s.h.top<CloudStorageSelector>();
  ASSERT_NE(selector, nullptr);
  EXPECT_EQ(s.h.routes().last(), QStringLiteral("/cloudStorage/selector/WebDavProvider"));

  auto* auth = qobject_cast<CloudStorageAuthentication*>(selector->panel());
  ASSERT_NE(auth, nullptr);
  click(auth->loginButton());
  // Looks at the current route anew on each call, since the dialog comes up some time after the
  // click. It gives null while a page is on top, and qobject_cast passes null through, so the wait
  // below can poll it from the start.
  const auto topDialog = [&]() -> QDialog* {
    Route* r = s.h.nav().currentRoute();
    return r && r->isDialog() ? qobject_cast<QDialog*>(r->widget()) : nullptr;
  };
  ASSERT_TRUE(waitUntil([&]() { return qobject_cast<UrlUsernamePasswordDialog*>(topDialog()) != nullptr; }));
  auto* d = qobject_cast<UrlUsernamePasswordDialog*>(topDialog());
  typeText(d->urlField(), apache.basicUrl().toString());
  typeText(d->usernameField(), QString::fromUtf8(ApacheDavServer::kUser));
  typeText(d->passwordField(), QString::fromUtf8(ApacheDavServer::kPassword));
  click(d->okButton());
  ASSERT_TRUE(waitUntil([&]() { return selector->panelKind() == CloudStorageSelector::PanelKind::browser; }, 10000));

  auto* browser = qobject_cast<CloudStorageBrowser*>(selector->panel());
  openFolder(browser, QStringLiteral("dbs"));
  // pathText joins the visible labels without adding anything, so the spaces around ">" are the
  // path bar's own.
  EXPECT_EQ(pathText(browser), QStringLiteral("/  >  dbs"));
  const int row = rowNamed(browser->resultList(), QStringLiteral("vault.kdbx"));
  ASSERT_GE(row, 0);
  clickRow(browser->resultList(), row);
  ASSERT_TRUE(waitUntil([&]() { return s.h.top<CredentialsScreen>() != nullptr; }));
  // The selector's route, last in the list after the provider was chosen, is gone: the unlock
  // screen lies directly on the file selection, so going back from it does not lead into the cloud
  // browser.
  EXPECT_EQ(s.h.routes(), (QStringList{"/home", "/selectFile", "/credentials"}));
  auto source = std::dynamic_pointer_cast<FileSourceCloudStorage>(s.h.top<CredentialsScreen>()->fileSource());
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(source->provider()->id(), QStringLiteral("WebDavProvider"));
  EXPECT_EQ(source->fileInfo().value(QStringLiteral("name")), std::optional<QString>(QStringLiteral("vault.kdbx")));
  // The source hands out its provider under a more general type; the cast is needed to ask whether
  // it is signed in.
  auto provider = std::dynamic_pointer_cast<CloudStorageProvider>(source->provider());
  ASSERT_NE(provider, nullptr);
  EXPECT_TRUE(provider->isAuthenticated());
}

// A password the real server refuses, with Basic and with Digest: the
// sign-in's dialog tells it with OK alone (an expected failure, nothing to
// report), and the sign-in panel stays for another try.
TEST(CloudEndToEndTest, AWebDavPasswordTheServerRefusesIsToldWithOkAlone) {
  ApacheDavServer apache;
  START_APACHE(apache);
  // One Apache server serves both passes; the two addresses differ in the authentication scheme
  // they ask for.
  for (const QUrl& url : {apache.basicUrl(), apache.digestUrl()}) {
    SCOPED_TRACE(url.toString().toStdString());
    // The window, the credential helper and the provider are new in each pass, so no login state
    // from the Basic pass can reach the Digest one.
    SelectorHarness s;
    auto helper = std::make_shared<test::InMemoryCredentialHelper>(*registrytest::TempPathUtils::shared());
    auto provider = std::make_shared<WebDavProvider>(helper);
    s.openSelector(provider, QVariant::fromValue(CloudStorageOpenConfig{}));
    auto* auth = s.panel<CloudStorageAuthentication>();
    ASSERT_NE(auth, nullptr);
    click(auth->loginButton());
    ASSERT_TRUE(s.waitDialog(QString::fromLatin1(UrlUsernamePasswordDialog::kRouteName)));
    auto* d = qobject_cast<UrlUsernamePasswordDialog*>(s.dialog());
    ASSERT_NE(d, nullptr);
    typeText(d->urlField(), url.toString());
    typeText(d->usernameField(), QString::fromUtf8(ApacheDavServer::kUser));
    // The user name is the one that signs in successfully in the other tests, so the refusal comes
    // from the password alone.
    typeText(d->passwordField(), QStringLiteral("not the password"));
    click(d->okButton());
    // Waits for the route by name, not for just any dialog: the login dialog is a dialog as well
    // and could satisfy a looser check before the server has answered.
    ASSERT_TRUE(waitUntil(
        [&]() {
          Route* r = s.nav().currentRoute();
          return r && r->isDialog() && r->name() == QStringLiteral("/dialog/alert/error");
        },
        10000));
    EXPECT_EQ(s.dialogText("title"), QStringLiteral("Error while authenticating"));
    EXPECT_EQ(s.dialogText("content"), QStringLiteral("Error while trying to authenticate to ") +
                                           provider->displayName() +
                                           QStringLiteral(". Provided credentials were invalid. (Server Response 401)"));
    QStringList buttons;
    for (auto* b : s.dialog()->findChildren<QPushButton*>()) buttons << b->text();
    // The whole list is compared, so an additional button, such as one for reporting the error,
    // would fail here.
    EXPECT_EQ(buttons, QStringList{QStringLiteral("OK")});
    s.press(s.dialog(), "ok");
    ASSERT_TRUE(waitUntil([&]() { return s.dialog() == nullptr; }));
    EXPECT_FALSE(provider->isAuthenticated());
    // panel() gives null for a panel of another type, so this also shows that the selector did not
    // move on to the browser.
    EXPECT_NE(s.panel<CloudStorageAuthentication>(), nullptr);
  }
}

// Saves an open database through the save-as button, the provider sheet and the cloud selector.
// The result is checked from three sides: the file in Apache's tree, the file source of the
// returned database, and keepassxc-cli reading the bytes.
TEST(CloudEndToEndTest, SaveAsIntoAWebDavFolderWritesAFileKeepassxcOpens) {
  ApacheDavServer apache;
  START_APACHE(apache);
  // This file is there so that the listing has a "dbs" folder to open.
  ASSERT_TRUE(apache.writeFile(apache.basicRoot(), QStringLiteral("dbs/other.txt"), "x"));
  scaffoldtest::Harness s;
  const KdbxOpenedFile opened = s.open(s.database(QStringLiteral("Vault"), {QStringLiteral("Mail")}));
  auto helper = std::make_shared<test::InMemoryCredentialHelper>(*registrytest::TempPathUtils::shared());
  auto provider = std::make_shared<WebDavProvider>(helper);
  // The provider is the only one in the list, so the sheet below has one row and its first row is
  // WebDAV. Keeping the pointer here allows the comparison with the saved file's provider later.
  s.cloud = std::make_shared<CloudStorageBloc>(s.h.deps.env, *registrytest::TempPathUtils::shared(),
                                               std::vector<CloudStorageProviderPtr>{provider});
  // The outcome is shared with the callback and the coroutine, which hold their own references, so
  // both can still write to it however late the save ends.
  auto saved = std::make_shared<std::optional<KdbxOpenedFile>>();
  auto failure = std::make_shared<QString>();
  SaveFileAsDialogButton* button = nullptr;
  // The page builder sets the button by reference while the route is shown, so the pointer may be
  // used only after show().
  s.show(Route::page(QStringLiteral("/owner"), [&button, opened, saved, failure](const Scope&, QWidget* parent) {
    auto* page = new QWidget(parent);
    auto* layout = new QVBoxLayout(page);
    button = new SaveFileAsDialogButton(
        opened, QStringLiteral("Save as"),
        [saved, failure](QCoro::Task<KdbxOpenedFile> pending) {
          // The coroutine lambda captures nothing and takes what it needs as parameters.
          // Parameters are kept in the coroutine's frame, while captures would live in the
          // temporary lambda object, which is gone by the time a suspended coroutine resumes.
          fireAndForget([](QCoro::Task<KdbxOpenedFile> p, auto saved, auto failure) -> QCoro::Task<void> {
            // An exception is turned into text here, so a failed save ends the wait below at once
            // and its reason can be printed.
            try {
              *saved = co_await std::move(p);
            } catch (const std::exception& e) {
              *failure = QString::fromUtf8(e.what());
            }
          }(std::move(pending), saved, failure));
        },
        false, page);
    layout->addWidget(button);
    return page;
  }));
  click(button);
  ASSERT_TRUE(s.waitDialog(QString::fromLatin1(SaveFileAsDialogButton::kSheetRouteName)));
  auto* sheet = qobject_cast<SaveFileAsSheet*>(s.dialog());
  ASSERT_NE(sheet, nullptr);
  ASSERT_EQ(sheet->rows().size(), 1u);
  click(sheet->rows().front());
  ASSERT_TRUE(waitUntil([&]() { return s.nav().currentPage()->name() == QStringLiteral("/cloudStorage/selector/WebDavProvider"); }));
  auto* selector = qobject_cast<CloudStorageSelector*>(s.nav().currentPage()->widget());
  ASSERT_NE(selector, nullptr);
  signInToApache(s, selector, apache);
  // A failed ASSERT in the helper returns only from the helper; without this check the test would
  // go on with a panel that is not the browser.
  if (HasFatalFailure()) return;

  auto* browser = qobject_cast<CloudStorageBrowser*>(selector->panel());
  ASSERT_NE(browser, nullptr);
  ASSERT_NE(browser->fileNameField(), nullptr);
  // The field starts with the file name of the open database, "Vault" with its extension.
  EXPECT_EQ(browser->fileNameField()->text(), QStringLiteral("Vault.kdbx"));
  openFolder(browser, QStringLiteral("dbs"));
  // Typed keys add to the text already in the field, so the proposed name has to go first.
  browser->fileNameField()->clear();
  // The space in the name also has to come through the request's URL: the file is looked for below
  // under its plain name.
  QTest::keyClicks(browser->fileNameField(), QStringLiteral("Saved copy.kdbx"));
  click(browser->saveButton());
  // Either outcome ends the wait; the next line then tells a failure from a success and shows its
  // text.
  ASSERT_TRUE(waitUntil([&]() { return saved->has_value() || !failure->isEmpty(); }, 20000));
  ASSERT_TRUE(failure->isEmpty()) << failure->toStdString();

  // The file is in Apache's tree; the database follows it there.
  ASSERT_TRUE(apache.exists(apache.basicRoot(), QStringLiteral("dbs/Saved copy.kdbx")));
  auto* cloudSource = dynamic_cast<const FileSourceCloudStorage*>((*saved)->fileSource().get());
  ASSERT_NE(cloudSource, nullptr);
  // Compares the pointers: the saved database has to use the very provider that signed in, not
  // another one of the same kind.
  EXPECT_EQ(cloudSource->provider(), provider);
  EXPECT_EQ(cloudSource->fileInfo().value(QStringLiteral("name")), std::optional<QString>(QStringLiteral("Saved copy.kdbx")));
  // The independent peer opens the written file with its password.
  s.dbs.cli.write(QStringLiteral("fromdav.kdbx"), apache.readFile(apache.basicRoot(), QStringLiteral("dbs/Saved copy.kdbx")));
  // The password is handed over as input with its line end, and -q keeps the prompt out of the
  // output. "Mail" was given when the database was made, so finding it shows that the content was
  // decrypted.
  const QByteArray listing = s.dbs.cli.run({QStringLiteral("ls"), QStringLiteral("-q"), s.dbs.cli.path(QStringLiteral("fromdav.kdbx"))},
                                           QByteArray("pw\n"));
  EXPECT_TRUE(listing.contains("Mail")) << listing.toStdString();
}

TEST(CloudEndToEndTest, DropboxSignsInWithTheTypedCodeAndSearchesTheAccount) {
  // Declared first and so destroyed last: the window is gone before the launcher double takes its
  // opener away again.
  LauncherDouble launcher;
  test::FakeHttpServer server;
  ASSERT_TRUE(server.listen());
  test::FakeOAuthServer oauth(server, QStringLiteral("/oauth2/token"));
  test::FakeDropbox dropbox(server, oauth);
  const QString key = QStringLiteral("dbxkey123456789");
  const QString secret = QStringLiteral("dbxsecret987654");
  oauth.addClient(key, secret);
  // "b.kdbx" names "id:F" as its parent and so lies inside the folder, while the other two files
  // lie at the root. The search further down has to reach into the folder and leave out
  // "notes.txt".
  dropbox.add({QStringLiteral("id:F"), QStringLiteral("Folder"), QString(), true, QString(), QByteArray()});
  dropbox.add({QStringLiteral("id:a"), QStringLiteral("a.kdbx"), QString(), false, QStringLiteral("r1"), "AAA"});
  dropbox.add({QStringLiteral("id:b"), QStringLiteral("b.kdbx"), QStringLiteral("id:F"), false, QStringLiteral("r2"), "BBB"});
  dropbox.add({QStringLiteral("id:c"), QStringLiteral("notes.txt"), QString(), false, QStringLiteral("r3"), "CCC"});
  auto helper = std::make_shared<test::InMemoryCredentialHelper>(*registrytest::TempPathUtils::shared());
  // The three addresses are the same local server, so no request of the sign-in or the search
  // leaves the machine.
  const DropboxEndpoints endpoints{server.baseUrl(), server.baseUrl(), server.baseUrl()};
  auto provider = std::make_shared<DropboxProvider>(helper, std::make_shared<Production>(), endpoints,
                                                    DropboxRegistration{key, secret});
  SelectorHarness s;
  s.openSelector(provider, QVariant::fromValue(CloudStorageOpenConfig{}));
  auto* auth = s.panel<CloudStorageAuthentication>();
  ASSERT_NE(auth, nullptr);
  EXPECT_EQ(auth->loginButton()->text(), QStringLiteral("Login to Dropbox"));

  // "Enter code" shows the address without the browser; cancelled, the
  // sign-in keeps its grant.
  click(auth->enterCodeButton());
  ASSERT_TRUE(s.waitDialog(QStringLiteral("/dialog/authCode")));
  EXPECT_EQ(s.dialogText("title"), QStringLiteral("Dropbox Authentication"));
  // Kept as a copy because the dialog is closed before the address is compared and used again.
  const QString shown = s.dialog()->findChild<QLineEdit*>(QStringLiteral("authAddress"))->text();
  EXPECT_TRUE(shown.startsWith(endpoints.authorizationEndpoint().toString())) << shown.toStdString();
  EXPECT_TRUE(launcher.urls.isEmpty());
  s.press(s.dialog(), "cancel");
  ASSERT_TRUE(waitUntil([&]() { return s.dialog() == nullptr; }));
  EXPECT_FALSE(provider->isAuthenticated());

  // The login button hands the same address to the launcher; a code the
  // consent page gave for the address shown before redeems.
  click(auth->loginButton());
  ASSERT_TRUE(s.waitDialog(QStringLiteral("/dialog/authCode")));
  // The list was empty after "Enter code", so this one address comes from the login button.
  ASSERT_EQ(launcher.urls.size(), 1);
  // The double keeps the fully encoded text, so the two are compared as parsed URLs and not as
  // strings.
  EXPECT_EQ(QUrl(launcher.urls.front()), QUrl(shown));
  // The code is issued for the address of the cancelled dialog. It can be redeemed in the second
  // one only because the sign-in kept the same grant.
  const QString code = oauth.issueCode(QUrl(shown));
  ASSERT_FALSE(code.isEmpty()) << oauth.problems().join("; ").toStdString();
  QTest::keyClicks(s.dialog()->findChild<QLineEdit*>(QStringLiteral("field")), code);
  s.press(s.dialog(), "ok");
  // For this provider the sign-in leads to the search panel, not to the folder browser as with
  // WebDAV.
  ASSERT_TRUE(waitUntil([&]() { return s.panel<CloudStorageSearch>() != nullptr; }, 10000));
  auto* search = s.panel<CloudStorageSearch>();
  ASSERT_TRUE(waitUntil([&]() { return search->resultList()->isVisible() && !search->isSearching(); }, 10000));
  // Of the four entries added, the folder and "notes.txt" are missing and "b.kdbx" is found inside
  // the folder. The last row is the summary, which counts the 2 files.
  EXPECT_EQ(rowTexts(search->resultList()), (QStringList{"a.kdbx", "b.kdbx", "2 Items in this folder."}));
  EXPECT_TRUE(oauth.problems().isEmpty()) << oauth.problems().join("; ").toStdString();
  // The sign-in has left an entry in the credential helper under the provider's id.
  EXPECT_TRUE(helper->members.contains(QStringLiteral("DropboxProvider")));
  EXPECT_TRUE(s.selector()->signOutButton()->isVisible());
}

}  // namespace
}  // namespace zentrel
