// What a WebDAV account leaves in the memory of the program once the files
// are locked and once the user signed out: the whole writable memory of the
// process is read (as a core file or a debugger would see it) for the
// account's password, a random marker, as UTF-8, as UTF-16 (a text's
// storage), as "user:password" and as its base64 (a Basic header).
//
// The account is used as a user uses it: signed in through the "WebDAV
// Settings" dialog (typed key by key), a folder listed, a database opened from
// a real Apache server (Basic or Digest), unlocked and saved, Lock Files; then
// the selector opened again (the sign-in restored from the credential store),
// signed out. The credential store is the real Secret Service (gnome-keyring
// on a private session bus), so what its entry's JSON leaves behind on its
// way in and out is looked for too.
//
// Freed memory keeps its bytes until it is used again, and the network
// stack's request heads (which hold a Basic header) are freed by it, not by
// us. So the tests run twice (ctest entries app_cloud_screens_memory_*):
// - ZENTREL_FREED_MEMORY=wiped: the allocator overwrites what is freed
//   (GLIBC_TUNABLES perturb, no thread cache), so whatever is found is held
//   by something alive: nothing may be found in any form;
// - ZENTREL_FREED_MEMORY=kept: the allocator as it is; the password itself
//   (UTF-8, UTF-16), which the network stack never sees, must not be
//   found either; what freed request heads still hold is reported.

#include <cstdlib>
#include <cstring>

#include <QApplication>
#include <QDialog>
#include <QPushButton>

#include <botan/hash.h>

#include <gtest/gtest.h>

#include "apache_dav_server.h"
#include "app/bloc/kdbx_bloc.h"
#include "app/cloud_storage/webdav/webdav_provider.h"
#include "app/ui/flows/unsaved_changes.h"
#include "app/ui/screens/credentials/credentials_screen.h"
#include "app/ui/screens/select_file_screen/select_file_screen.h"
#include "app/ui/widgets/password_input_field.h"
#include "app/ui/widgets/primary_button.h"
#include "cloud_screens_test_support.h"
#include "memory_scan.h"
#include "plugins/secure_store/channel_secure_store.h"
#include "plugins/secure_store/secret_service_channel.h"
#include "../../kdbx/database/database_test_support.h"

namespace zentrel {
namespace {

using namespace cloudtest;
using test::ApacheDavServer;
using test::MemoryNeedle;
using test::SecretMarker;

enum class FreedMemory { kept, wiped };

std::optional<FreedMemory> freedMemoryMode() {
  const char* mode = std::getenv("ZENTREL_FREED_MEMORY");
  if (!mode) return std::nullopt;
  if (std::strcmp(mode, "kept") == 0) return FreedMemory::kept;
  if (std::strcmp(mode, "wiped") == 0) return FreedMemory::wiped;
  return std::nullopt;
}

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

QDialog* topDialogOf(Navigator& nav) {
  Route* r = nav.currentRoute();
  return r && r->isDialog() ? qobject_cast<QDialog*>(r->widget()) : nullptr;
}

QByteArray hashOf(const char* algorithm, const QByteArray& prefix, const QByteArray& secret) {
  auto h = Botan::HashFunction::create_or_throw(algorithm);
  h->update(reinterpret_cast<const uint8_t*>(prefix.constData()), std::size_t(prefix.size()));
  h->update(reinterpret_cast<const uint8_t*>(secret.constData()), std::size_t(secret.size()));
  const auto out = h->final();
  return QByteArray(reinterpret_cast<const char*>(out.data()), qsizetype(out.size()));
}

struct Scenario {
  const char* name;
  bool digest;
  // The user name and password typed into the address (http://bob:pw@host/)
  // instead of their fields.
  bool inAddress;
};

void PrintTo(const Scenario& scenario, std::ostream* os) { *os << scenario.name; }

// Every form of the account password, counted together.
struct AccountForms {
  explicit AccountForms(const SecretMarker& marker)
      : joined(marker.derived([](const QByteArray& pw) { return "bob:" + pw; })),
        basic(marker.derived([](const QByteArray& pw) { return ("bob:" + pw).toBase64(); })),
        _marker(marker) {}

  MemoryNeedle joined;
  MemoryNeedle basic;

  struct Hits {
    int utf8 = 0, utf16 = 0, joined = 0, basic = 0;
    std::string text() const {
      return "UTF-8 " + std::to_string(utf8) + ", UTF-16 " + std::to_string(utf16) + ", user:password " +
             std::to_string(joined) + ", base64 of user:password " + std::to_string(basic);
    }
  };
  Hits find() const {
    const std::vector<int> found = test::findInMemory({&_marker.utf8(), &_marker.utf16(), &joined, &basic});
    return Hits{found[0], found[1], found[2], found[3]};
  }

 private:
  const SecretMarker& _marker;
};

class WebDavMemory : public ::testing::TestWithParam<Scenario> {};

TEST_P(WebDavMemory, LockAndSignOutLeaveNoCopyOfTheAccountPassword) {
  const std::optional<FreedMemory> mode = freedMemoryMode();
  ASSERT_TRUE(mode.has_value()) << "run as ctest app_cloud_screens_memory_kept / _wiped";
  const char* bus = std::getenv("ZENTREL_SECRET_SERVICE_TEST");
  ASSERT_TRUE(bus != nullptr && std::string(bus) == "keyring") << "run through tests/plugins/run_with_secret_service.sh";
  const Scenario scenario = GetParam();

  ApacheDavServer apache;
  ASSERT_TRUE(apache.start()) << apache.error().toStdString();
  SecretMarker account("Ap");
  {
    QByteArray pw = account.bytes();
    const QByteArray sha = hashOf("SHA-1", {}, pw).toBase64();
    const QByteArray md5 = hashOf("MD5", QByteArray("bob:") + ApacheDavServer::kDigestRealm + ':', pw).toHex();
    SecretMarker::wipe(pw);
    ASSERT_TRUE(apache.addUser("bob:{SHA}" + sha, QByteArray("bob:") + ApacheDavServer::kDigestRealm + ':' + md5));
  }
  const AccountForms forms(account);
  const QUrl url = scenario.digest ? apache.digestUrl() : apache.basicUrl();
  const QString root = scenario.digest ? apache.digestRoot() : apache.basicRoot();

  scaffoldtest::Harness s;
  // As with the Secret Service, no quick unlock: a lock leaves nothing open.
  s.h.store->answer = CanAuthenticateResponse::unsupported;
  // The real credential store, where the account's sign-in is kept.
  SecureStore::Override realStore(std::make_shared<ChannelSecureStore>(std::make_shared<SecretServiceChannel>()));
  SecretMarker master("Mp");
  {
    QString pw = master.text();
    auto format = s.h.bloc().kdbxFormat();
    auto file = format.create(kdbx::Credentials::create(kdbx::ProtectedValue::fromString(pw)), QStringLiteral("Vault"));
    SecretMarker::wipe(pw);
    kdbx::dbtest::useAesKdf(file->header(), 100);
    ASSERT_TRUE(apache.writeFile(root, QStringLiteral("dbs/vault.kdbx"), test::wait(format.save(file))));
  }
  s.h.factories = std::make_shared<CloudStorageProviderFactories>();
  s.h.factories->webDav = [](std::shared_ptr<CloudStorageHelper> helper) {
    return std::make_shared<WebDavProvider>(std::move(helper));
  };
  s.h.show(placeholderRoute({QStringLiteral("/home"), {}}));

  // Opens the WebDAV selector from the file selection screen.
  const auto openSelector = [&]() -> CloudStorageSelector* {
    s.h.nav().push(SelectFileScreen::route());
    processEvents();
    auto* select = s.h.top<SelectFileScreen>();
    if (!select || !waitUntil([&]() { return !select->tasks()->isBusy(); })) return nullptr;
    click(select->findChild<QPushButton*>(QStringLiteral("loadFrom_WebDavProvider")));
    return s.h.top<CloudStorageSelector>();
  };

  auto* selector = openSelector();
  ASSERT_NE(selector, nullptr);
  auto* auth = qobject_cast<CloudStorageAuthentication*>(selector->panel());
  ASSERT_NE(auth, nullptr);
  click(auth->loginButton());
  ASSERT_TRUE(waitUntil([&]() { return qobject_cast<UrlUsernamePasswordDialog*>(topDialogOf(s.h.nav())) != nullptr; }));
  {
    auto* d = qobject_cast<UrlUsernamePasswordDialog*>(topDialogOf(s.h.nav()));
    QString password = account.text();
    if (scenario.inAddress) {
      QString address = url.toString();
      address.insert(address.indexOf(QLatin1String("//")) + 2, QStringLiteral("bob:") + password + QLatin1Char('@'));
      typeKeyByKey(d->urlField(), address);
      SecretMarker::wipe(address);
    } else {
      typeKeyByKey(d->urlField(), url.toString());
      typeKeyByKey(d->usernameField(), QStringLiteral("bob"));
      typeKeyByKey(d->passwordField(), password);
    }
    SecretMarker::wipe(password);
    click(d->okButton());
  }
  ASSERT_TRUE(waitUntil([&]() { return selector->panelKind() == CloudStorageSelector::PanelKind::browser; }, 10000));
  auto* browser = qobject_cast<CloudStorageBrowser*>(selector->panel());
  ASSERT_TRUE(waitUntil([&]() { return !browser->tasks()->isBusy() && browser->resultList()->isVisible(); }, 10000));
  clickRow(browser->resultList(), static_cast<int>(rowTexts(browser->resultList()).indexOf("dbs")));
  ASSERT_TRUE(waitUntil([&]() { return !browser->tasks()->isBusy(); }, 10000));
  clickRow(browser->resultList(), static_cast<int>(rowTexts(browser->resultList()).indexOf("vault.kdbx")));
  ASSERT_TRUE(waitUntil([&]() { return s.h.top<CredentialsScreen>() != nullptr; }));

  auto* field = s.h.top<CredentialsScreen>()->findChild<PasswordInputField*>(QStringLiteral("masterPassword"));
  ASSERT_NE(field, nullptr);
  field->setFocus();
  {
    QString pw = master.text();
    typeKeyByKey(field, pw);
    SecretMarker::wipe(pw);
  }
  QTest::keyClick(field, Qt::Key_Return);
  ASSERT_TRUE(waitUntil([&]() { return s.h.routes() == QStringList{"/main"}; }, 20000))
      << s.h.routes().join(",").toStdString();
  // The scan sees what it should: the signed-in client holds the password.
  EXPECT_GT(forms.find().utf16, 0);

  // A save: the PUT with the entity tag of the copy read.
  const OpenedKdbxFiles opened = s.h.bloc().openedFiles();
  ASSERT_EQ(opened.length(), 1);
  const auto file = opened.entries().begin()->second.kdbxFile();
  s.h.bloc().createEntry(file)->setString(kdbx::KdbxKeyCommon::title(), kdbx::PlainValue::create(QStringLiteral("Saved")));
  test::wait(s.h.bloc().saveFile(file));
  EXPECT_TRUE(apache.requestLog().filter(QStringLiteral("PUT ")).join(QLatin1Char('\n')).contains(QLatin1String(" 20")))
      << apache.requestLog().join(QLatin1Char('\n')).toStdString();

  MainAppScaffold* scaffold = nullptr;
  for (const auto& r : s.h.nav().routes()) {
    if (auto* m = qobject_cast<MainAppScaffold*>(r->widget())) scaffold = m;
  }
  ASSERT_NE(scaffold, nullptr);
  test::wait(UnsavedChanges::lockAll(scaffold));
  ASSERT_TRUE(waitUntil([&]() { return s.h.bloc().openedFiles().isEmpty(); }));
  // Widgets and tasks let go of what they held on the next turns.
  QTest::qWait(300);
  const AccountForms::Hits locked = forms.find();
  const SecretMarker::Hits lockedMaster = master.findInMemory();
  std::cout << "[ MEMORY   ] after Lock Files: " << locked.text() << std::endl;
  EXPECT_EQ(lockedMaster.any(), 0) << "the master password";

  // The selector again: the sign-in comes back from the credential store.
  selector = openSelector();
  ASSERT_NE(selector, nullptr);
  ASSERT_TRUE(waitUntil([&]() { return selector->panelKind() == CloudStorageSelector::PanelKind::browser; }, 10000));
  browser = qobject_cast<CloudStorageBrowser*>(selector->panel());
  ASSERT_TRUE(waitUntil([&]() { return !browser->tasks()->isBusy() && browser->resultList()->isVisible(); }, 10000));
  EXPECT_TRUE(rowTexts(browser->resultList()).contains(QStringLiteral("dbs")));
  click(selector->signOutButton());
  auto helper = std::make_shared<CloudStorageHelper>(s.h.deps.env, PathUtils::instance());
  ASSERT_TRUE(waitUntil([&]() {
    return !test::wait(helper->loadCredentials(QStringLiteral("WebDavProvider"))).has_value();
  }));
  helper.reset();
  s.h.nav().pop();
  s.h.nav().pop();
  QTest::qWait(300);
  const AccountForms::Hits signedOut = forms.find();
  std::cout << "[ MEMORY   ] after signing out: " << signedOut.text() << std::endl;

  for (const auto& [when, hits] : {std::pair{"after Lock Files", locked}, std::pair{"after signing out", signedOut}}) {
    EXPECT_EQ(hits.utf8, 0) << when;
    EXPECT_EQ(hits.joined, 0) << when;
    if (*mode == FreedMemory::wiped || !scenario.inAddress) {
      // Typed into the address, the password passes through the address
      // field's own buffers, which the toolkit frees as the text grows.
      EXPECT_EQ(hits.utf16, 0) << when;
    }
    if (*mode == FreedMemory::wiped || scenario.digest) {
      // Kept freed memory may hold the request heads the network stack sent.
      EXPECT_EQ(hits.basic, 0) << when;
    }
  }
  RecordProperty("leftInFreedRequestHeadsAfterLock", locked.basic);
  RecordProperty("leftInFreedRequestHeadsAfterSignOut", signedOut.basic);
}

INSTANTIATE_TEST_SUITE_P(Accounts, WebDavMemory,
                         ::testing::Values(Scenario{"Basic", false, false}, Scenario{"BasicInAddress", false, true},
                                           Scenario{"Digest", true, false}),
                         [](const ::testing::TestParamInfo<Scenario>& info) { return info.param.name; });

}  // namespace
}  // namespace zentrel
