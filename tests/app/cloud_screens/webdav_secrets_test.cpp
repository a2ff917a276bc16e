// What a WebDAV session leaves in memory. The whole process's writable memory
// is read (as a core file or a debugger would see it) for a random marker:
// - the master password of a database opened from a real Apache WebDAV
//   server, typed on the unlock screen, after Lock Files;
// - the password of the server account, typed in the sign-in dialog and used
//   for Basic and Digest requests, after signing out from the selector.
// Both are looked for as UTF-8 and as UTF-16 (a text's storage), the account's
// also as "user:password", the text a Basic header is made from.

#include <QApplication>
#include <QDialog>
#include <QPushButton>

#include <botan/hash.h>

#include <gtest/gtest.h>

#include "apache_dav_server.h"
#include "app/cloud_storage/cloud_storage_helper.h"
#include "app/cloud_storage/webdav/webdav_provider.h"
#include "app/env/env.h"
#include "app/ui/screens/credentials/credentials_screen.h"
#include "app/ui/screens/select_file_screen/select_file_screen.h"
#include "app/ui/widgets/password_input_field.h"
#include "base/secret_wipe.h"
#include "cloud_screens_test_support.h"
#include "memory_scan.h"
#include "../registry/registry_test_support.h"
#include "../../kdbx/database/database_test_support.h"

namespace zentrel {
namespace {

using namespace cloudtest;
using test::ApacheDavServer;
using test::SecretMarker;

// Types a text key by key, as a user would (no copy of it stays in the test).
void typeKeyByKey(QWidget* field, const QString& text) {
  for (const QChar c : text) {
    if (c.unicode() < 128) {
      QTest::keyClick(field, c.toLatin1());
    } else {
      QTest::sendKeyEvent(QTest::Click, field, Qt::Key_unknown, QString(c), {});
    }
  }
}

void typeSecretMarker(QWidget* field, const SecretMarker& marker) {
  QString text = marker.text();
  typeKeyByKey(field, text);
  SecretMarker::wipe(text);
}

QDialog* topDialogOf(Navigator& nav) {
  Route* r = nav.currentRoute();
  return r && r->isDialog() ? qobject_cast<QDialog*>(r->widget()) : nullptr;
}

// Signs in from the sign-in panel of the selector, typing into the dialog.
void signInWithTheDialog(Navigator& nav, CloudStorageSelector* selector, const QUrl& url, const QString& user,
                         const QString& password) {
  auto* auth = qobject_cast<CloudStorageAuthentication*>(selector->panel());
  ASSERT_NE(auth, nullptr);
  click(auth->loginButton());
  ASSERT_TRUE(waitUntil([&]() { return qobject_cast<UrlUsernamePasswordDialog*>(topDialogOf(nav)) != nullptr; }));
  auto* d = qobject_cast<UrlUsernamePasswordDialog*>(topDialogOf(nav));
  typeKeyByKey(d->urlField(), url.toString());
  typeKeyByKey(d->usernameField(), user);
  typeKeyByKey(d->passwordField(), password);
  click(d->okButton());
  ASSERT_TRUE(waitUntil([&]() { return selector->panelKind() == CloudStorageSelector::PanelKind::browser; }, 10000));
}

TEST(WebDavSecretsTest, LockFilesLeavesNoCopyOfTheMasterPasswordOfAWebDavDatabase) {
  ApacheDavServer apache;
  ASSERT_TRUE(apache.start()) << apache.error().toStdString();
  scaffoldtest::Harness s;
  SecretMarker marker("Mp");
  {
    QString pw = marker.text();
    auto format = s.h.bloc().kdbxFormat();
    auto file = format.create(kdbx::Credentials::create(kdbx::ProtectedValue::fromString(pw)), QStringLiteral("Vault"));
    SecretMarker::wipe(pw);
    kdbx::dbtest::useAesKdf(file->header(), 100);
    ASSERT_TRUE(apache.writeFile(apache.basicRoot(), QStringLiteral("dbs/vault.kdbx"), test::wait(format.save(file))));
  }
  s.h.factories = std::make_shared<CloudStorageProviderFactories>();
  s.h.factories->webDav = [](std::shared_ptr<CloudStorageHelper> helper) {
    return std::make_shared<WebDavProvider>(std::move(helper));
  };
  s.h.show(placeholderRoute({QStringLiteral("/home"), {}}));
  s.h.nav().push(SelectFileScreen::route());
  processEvents();
  auto* select = s.h.top<SelectFileScreen>();
  ASSERT_NE(select, nullptr);
  ASSERT_TRUE(waitUntil([&]() { return !select->tasks()->isBusy(); }));
  click(select->findChild<QPushButton*>(QStringLiteral("loadFrom_WebDavProvider")));
  auto* selector = s.h.top<CloudStorageSelector>();
  ASSERT_NE(selector, nullptr);
  signInWithTheDialog(s.h.nav(), selector, apache.basicUrl(), QString::fromUtf8(ApacheDavServer::kUser),
                      QString::fromUtf8(ApacheDavServer::kPassword));
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  auto* browser = qobject_cast<CloudStorageBrowser*>(selector->panel());
  ASSERT_TRUE(waitUntil([&]() { return !browser->tasks()->isBusy() && browser->resultList()->isVisible(); }, 10000));
  clickRow(browser->resultList(), static_cast<int>(rowTexts(browser->resultList()).indexOf("dbs")));
  ASSERT_TRUE(waitUntil([&]() { return !browser->tasks()->isBusy(); }, 10000));
  clickRow(browser->resultList(), static_cast<int>(rowTexts(browser->resultList()).indexOf("vault.kdbx")));
  ASSERT_TRUE(waitUntil([&]() { return s.h.top<CredentialsScreen>() != nullptr; }));

  auto* field = s.h.top<CredentialsScreen>()->findChild<PasswordInputField*>(QStringLiteral("masterPassword"));
  ASSERT_NE(field, nullptr);
  field->setFocus();
  typeSecretMarker(field, marker);
  processEvents();
  // The scan sees what it should: the field holds the typed text.
  EXPECT_GT(marker.findInMemory().any(), 0);
  QTest::keyClick(field, Qt::Key_Return);
  ASSERT_TRUE(waitUntil([&]() { return s.h.routes() == QStringList{"/main"}; }, 20000))
      << s.h.routes().join(",").toStdString();
  QTest::qWait(300);

  MainAppScaffold* scaffold = nullptr;
  for (const auto& r : s.h.nav().routes()) {
    if (auto* m = qobject_cast<MainAppScaffold*>(r->widget())) scaffold = m;
  }
  ASSERT_NE(scaffold, nullptr);
  test::wait(UnsavedChanges::lockAll(scaffold));
  ASSERT_TRUE(waitUntil([&]() { return s.h.bloc().openedFiles().isEmpty(); }));
  // Widgets and tasks let go of what they held on the next turns.
  QTest::qWait(500);
  const SecretMarker::Hits hits = marker.findInMemory();
  EXPECT_EQ(hits.utf8, 0);
  EXPECT_EQ(hits.utf16, 0);
}

QByteArray passwordHashOf(const char* algorithm, const QByteArray& prefix, const QByteArray& secret) {
  auto h = Botan::HashFunction::create_or_throw(algorithm);
  h->update(reinterpret_cast<const uint8_t*>(prefix.constData()), std::size_t(prefix.size()));
  h->update(reinterpret_cast<const uint8_t*>(secret.constData()), std::size_t(secret.size()));
  const auto out = h->final();
  return QByteArray(reinterpret_cast<const char*>(out.data()), qsizetype(out.size()));
}

// A credential store that overwrites what it lets go, as a system keychain
// keeps nothing in this process: what memory holds afterwards is the program's.
class WipingSecureStore : public SecureStore {
 public:
  QMap<QString, QString> entries;
  QCoro::Task<SecureStoreFile> getStorage(QString name, std::optional<StorageFileInitOptions>) override {
    co_return SecureStoreFile(this, name, AndroidPromptInfo::defaultPrompt());
  }
  QCoro::Task<CanAuthenticateResponse> canAuthenticate() override { co_return CanAuthenticateResponse::success; }
  QCoro::Task<bool> linuxCheckAppArmorError() override { co_return false; }
  QCoro::Task<std::optional<QString>> read(QString name, AndroidPromptInfo) override {
    if (!entries.contains(name)) co_return std::nullopt;
    std::optional<QString> value = entries.value(name);
    co_return value;
  }
  QCoro::Task<void> write(QString name, QString content, AndroidPromptInfo) override {
    forget(name);
    entries.insert(name, content);
    co_return;
  }
  QCoro::Task<std::optional<bool>> remove(QString name, AndroidPromptInfo) override {
    const bool had = entries.contains(name);
    forget(name);
    std::optional<bool> out = had;
    co_return out;
  }
  // Whether a stored entry holds a member of this name.
  bool holdsMember(const QString& member) const {
    for (const QString& value : entries) {
      if (value.contains(QLatin1Char('"') + member + QLatin1Char('"'))) return true;
    }
    return false;
  }
  void forget(const QString& name) {
    auto it = entries.find(name);
    if (it == entries.end()) return;
    QString old = *it;
    entries.erase(it);
    wipeText(old);
  }
};

class WebDavSignOutTest : public ::testing::TestWithParam<bool> {};

TEST_P(WebDavSignOutTest, SigningOutLeavesNoCopyOfTheAccountPassword) {
  const bool digest = GetParam();
  ApacheDavServer apache;
  ASSERT_TRUE(apache.start()) << apache.error().toStdString();
  SecretMarker marker("Ap");
  {
    QByteArray pw = marker.bytes();
    const QByteArray sha = passwordHashOf("SHA-1", {}, pw).toBase64();
    const QByteArray md5 = passwordHashOf("MD5", QByteArray("bob:") + ApacheDavServer::kDigestRealm + ':', pw).toHex();
    SecretMarker::wipe(pw);
    ASSERT_TRUE(apache.addUser("bob:{SHA}" + sha, QByteArray("bob:") + ApacheDavServer::kDigestRealm + ':' + md5));
  }
  const test::MemoryNeedle joined = marker.derived([](const QByteArray& pw) { return "bob:" + pw; });
  const QUrl url = digest ? apache.digestUrl() : apache.basicUrl();
  const QString root = digest ? apache.digestRoot() : apache.basicRoot();
  ASSERT_TRUE(apache.writeFile(root, QStringLiteral("db.kdbx"), "one"));

  auto store = std::make_shared<WipingSecureStore>();
  auto helper = std::make_shared<CloudStorageHelper>(std::make_shared<Production>(),
                                                     *registrytest::TempPathUtils::shared(), store.get());
  auto provider = std::make_shared<WebDavProvider>(helper);
  SelectorHarness s;
  s.openSelector(provider, QVariant::fromValue(CloudStorageOpenConfig{}));
  {
    QString password = marker.text();
    signInWithTheDialog(s.nav(), s.selector(), url, QStringLiteral("bob"), password);
    SecretMarker::wipe(password);
  }
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  ASSERT_TRUE(s.waitIdle());
  EXPECT_TRUE(rowTexts(s.browser()->resultList()).contains(QStringLiteral("db.kdbx")));
  EXPECT_TRUE(store->holdsMember(provider->id()));
  // A read and a write with the account, as a database open and save make.
  const CloudStorageEntity file(url.path() + QStringLiteral("db.kdbx"), CloudStorageEntityType::file);
  const FileContent loaded = test::wait(provider->loadEntity(file));
  test::wait(provider->saveEntity(file, "two", loaded.metadata()));
  EXPECT_EQ(apache.readFile(root, QStringLiteral("db.kdbx")), QByteArray("two"));

  // The scan sees what it should: the signed-in client holds the password.
  EXPECT_GT(marker.findInMemory().any(), 0);
  click(s.selector()->signOutButton());
  ASSERT_TRUE(waitUntil([&]() { return !store->holdsMember(provider->id()); }));
  EXPECT_FALSE(provider->isAuthenticated());
  s.nav().pop();
  QTest::qWait(500);
  const std::vector<int> hits = test::findInMemory({&marker.utf8(), &marker.utf16(), &joined});
  EXPECT_EQ(hits[0], 0) << "UTF-8";
  EXPECT_EQ(hits[1], 0) << "UTF-16";
  EXPECT_EQ(hits[2], 0) << "user:password";
}

INSTANTIATE_TEST_SUITE_P(Schemes, WebDavSignOutTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Digest" : "Basic"; });

}  // namespace
}  // namespace zentrel
