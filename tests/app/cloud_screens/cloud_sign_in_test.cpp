// The sign-in panel and the "WebDAV Settings" dialog: the panel's texts, the
// OAuth code prompt with and without the browser, a browser that cannot be
// opened, a failing flow (in the error's own words), the server-login
// dialog, its address checks and its place over the window.

#include <functional>

#include <QApplication>
#include <QClipboard>
#include <QGuiApplication>
#include <QPushButton>
#include <QScrollBar>

#include <gtest/gtest.h>

#include "app/cloud_storage/dropbox/dropbox_provider.h"
#include "app/cloud_storage/google_drive/google_drive_provider.h"
#include "app/cloud_storage/oauth/oauth_credentials.h"
#include "app/cloud_storage/oauth/oauth_loopback_listener.h"
#include "app/env/env.h"
#include "app/storage/storage_exception.h"
#include "app/theme.h"
#include "app/ui/widgets/dialog_frame.h"
#include "app/ui/widgets/link_button.h"
#include "app/ui/widgets/primary_button.h"
#include "cloud_screens_test_support.h"
#include "qt_printers.h"
#include "look_check.h"

namespace zentrel {
namespace {

using namespace cloudtest;
using test::FakeCloudProvider;
using test::InMemoryCredentialHelper;

const QString kAuthUrl = QStringLiteral("https://auth.example.test/authorize?client_id=c&code_challenge=x");

// A provider whose sign-in asks for an OAuth code; a code signs in, a flow
// can be told to fail. With a code source the prompt carries it.
class OAuthFake : public FakeCloudProvider {
 public:
  using FakeCloudProvider::FakeCloudProvider;
  QStringList codes;
  bool fails = false;
  // Thrown instead when set.
  std::exception_ptr failure;
  std::shared_ptr<OAuthLoopbackListener> codeSource;

 protected:
  QCoro::Task<ClientPtr> clientFromAuthenticationFlow(PromptUserCallback prompt) override {
    calls << QStringLiteral("signIn");
    QCoro::Task<std::shared_ptr<OAuthTokenResult>> asking =
        promptUser(std::move(prompt), OAuthTokenFlowPromptData(kAuthUrl, codeSource));
    const std::shared_ptr<OAuthTokenResult> answer = co_await std::move(asking);
    if (failure) std::rethrow_exception(failure);
    if (fails) throw std::runtime_error("token exchange refused");
    if (!answer || !answer->code) co_return ClientPtr();
    codes << *answer->code;
    co_return std::make_shared<test::FakeCloudClient>(*answer->code);
  }
};

// The panel alone on a page, counting its success callbacks.
struct PanelHarness : SelectorHarness {
  std::shared_ptr<InMemoryCredentialHelper> helper =
      std::make_shared<InMemoryCredentialHelper>(*registrytest::TempPathUtils::shared());
  int successes = 0;
  QPointer<CloudStorageAuthentication> auth;

  ~PanelHarness() { window.reset(); }

  void showPanel(CloudStorageProviderPtr provider) {
    if (!window) show(placeholderRoute({QStringLiteral("/home"), {}}));
    auto* self = this;
    nav().push(Route::page(QStringLiteral("/panel"), [self, provider](const Scope&, QWidget* parent) {
      self->auth = new CloudStorageAuthentication(provider, [self]() { ++self->successes; }, parent);
      return self->auth.data();
    }));
    processEvents();
  }
};

TEST(CloudSignInTest, ThePanelShowsItsThreeTexts) {
  PanelHarness h;
  h.showPanel(std::make_shared<OAuthFake>(h.helper, QStringLiteral("DropboxProvider")));
  ASSERT_NE(h.auth, nullptr);
  EXPECT_EQ(h.auth->loginButton()->text(), QStringLiteral("Login to Fake"));
  EXPECT_TRUE(h.auth->loginButton()->isLarge());
  EXPECT_EQ(h.auth->caption()->text(),
            QStringLiteral("You will be redirected to authenticate Zentrel to access your data."));
  EXPECT_EQ(h.auth->enterCodeButton()->text(), QStringLiteral("Enter code"));
  EXPECT_NEAR(h.auth->enterCodeButton()->font().pointSizeF(), h.auth->font().pointSizeF() * 0.75, 0.01);
  EXPECT_TRUE(h.auth->loginButton()->isVisible());
  EXPECT_TRUE(h.auth->enterCodeButton()->isVisible());
}

// The providers as this build makes them, without client ids.
TEST(CloudSignInTest, AProviderThisBuildCannotSignInToSaysSoAtOnce) {
  const std::vector<std::pair<CloudStorageProviderPtr, QString>> cases = {
      {std::make_shared<DropboxProvider>(std::make_shared<InMemoryCredentialHelper>(*registrytest::TempPathUtils::shared()),
                                         std::make_shared<Production>()),
       QStringLiteral("Dropbox is not configured in this build.")},
      {std::make_shared<GoogleDriveProvider>(
           std::make_shared<InMemoryCredentialHelper>(*registrytest::TempPathUtils::shared())),
       QStringLiteral("Google Drive is not configured in this build.")},
  };
  for (const auto& [provider, text] : cases) {
    SCOPED_TRACE(text.toStdString());
    LauncherDouble launcher;
    PanelHarness h;
    h.showPanel(provider);
    ASSERT_NE(h.auth, nullptr);
    // Before any press: the reason under the explanation, the controls off.
    EXPECT_TRUE(h.auth->unavailableMessage()->isVisible());
    EXPECT_EQ(h.auth->unavailableMessage()->text(), text);
    EXPECT_GT(h.auth->unavailableMessage()->y(), h.auth->caption()->y());
    EXPECT_FALSE(h.auth->loginButton()->isEnabled());
    EXPECT_FALSE(h.auth->enterCodeButton()->isEnabled());
    click(h.auth->loginButton());
    processEvents();
    EXPECT_EQ(h.dialog(), nullptr);
    EXPECT_TRUE(launcher.urls.isEmpty());
    EXPECT_EQ(h.successes, 0);
  }
  // A provider that can sign in shows no such text.
  PanelHarness h;
  h.showPanel(std::make_shared<OAuthFake>(h.helper, QStringLiteral("DropboxProvider")));
  EXPECT_FALSE(h.auth->unavailableMessage()->isVisible());
  EXPECT_TRUE(h.auth->loginButton()->isEnabled());
}

TEST(CloudSignInTest, EnterCodeNeverOpensTheBrowserAndItsDialogShowsTheAddressToCopy) {
  LauncherDouble launcher;
  PanelHarness h;
  auto provider = std::make_shared<OAuthFake>(h.helper, QStringLiteral("DropboxProvider"));
  h.showPanel(provider);
  click(h.auth->enterCodeButton());
  ASSERT_TRUE(h.waitDialog(QStringLiteral("/dialog/authCode")));
  EXPECT_TRUE(launcher.urls.isEmpty());
  QDialog* d = h.dialog();
  EXPECT_EQ(h.dialogText("title"), QStringLiteral("Fake Authentication"));
  EXPECT_EQ(h.dialogText("label"), QStringLiteral("Authentication Code"));
  EXPECT_EQ(h.dialogText("authAddressHint"),
            QStringLiteral("Open this address in a browser and enter the code it gives:"));
  auto* address = d->findChild<QLineEdit*>(QStringLiteral("authAddress"));
  ASSERT_NE(address, nullptr);
  EXPECT_EQ(address->text(), kAuthUrl);
  EXPECT_TRUE(address->isReadOnly());
  address->selectAll();
  EXPECT_EQ(address->selectedText(), kAuthUrl);
  h.press(d, "copyAuthAddress");
  EXPECT_EQ(QGuiApplication::clipboard()->text(), kAuthUrl);
  // Coming back from the browser does not paste the address as the code.
  auto* field = d->findChild<QLineEdit*>(QStringLiteral("field"));
  ASSERT_NE(field, nullptr);
  qobject_cast<PromptDialogView*>(d)->lifecycleChanged(Qt::ApplicationActive);
  EXPECT_EQ(field->text(), QString());

  QTest::keyClicks(field, QStringLiteral("code-42"));
  h.press(d, "ok");
  ASSERT_TRUE(waitUntil([&]() { return h.successes == 1; }));
  EXPECT_EQ(provider->codes, QStringList{"code-42"});
  EXPECT_TRUE(provider->isAuthenticated());
  EXPECT_TRUE(launcher.urls.isEmpty());
}

TEST(CloudSignInTest, TheLoginButtonOpensTheBrowserFirstThenAsksForTheCode) {
  LauncherDouble launcher;
  PanelHarness h;
  auto provider = std::make_shared<OAuthFake>(h.helper, QStringLiteral("DropboxProvider"));
  h.showPanel(provider);
  click(h.auth->loginButton());
  ASSERT_TRUE(h.waitDialog(QStringLiteral("/dialog/authCode")));
  EXPECT_EQ(launcher.urls, QStringList{kAuthUrl});
  h.press(h.dialog(), "cancel");
  // A cancelled code dialog ends the flow as cancelled: the panel stays.
  ASSERT_TRUE(waitUntil([&]() { return h.successes == 1; }));
  EXPECT_FALSE(provider->isAuthenticated());
  EXPECT_EQ(h.dialog(), nullptr);
}

TEST(CloudSignInTest, ABrowserThatCannotOpenShowsTheAddressAndEndsTheFlowCancelled) {
  LauncherDouble launcher;
  launcher.answer = false;
  PanelHarness h;
  auto provider = std::make_shared<OAuthFake>(h.helper, QStringLiteral("DropboxProvider"));
  h.showPanel(provider);
  click(h.auth->loginButton());
  ASSERT_TRUE(h.waitDialog(QStringLiteral("/dialog/alert/cloudStorageAuthError")));
  EXPECT_EQ(launcher.urls, QStringList{kAuthUrl});
  auto* content = h.dialog()->findChild<QLabel*>(QStringLiteral("content"));
  ASSERT_NE(content, nullptr);
  EXPECT_EQ(content->text(), QStringLiteral("Unable to launch url. Please visit ") + kAuthUrl);
  EXPECT_TRUE(content->textInteractionFlags() & Qt::TextSelectableByMouse);
  EXPECT_EQ(h.dialogText("title"), QString());  // no title
  h.press(h.dialog(), "ok");
  ASSERT_TRUE(waitUntil([&]() { return h.successes == 1; }));
  EXPECT_EQ(h.dialog(), nullptr);  // no error dialog
  EXPECT_FALSE(provider->isAuthenticated());
  EXPECT_TRUE(provider->codes.isEmpty());
}

struct FailureCase {
  const char* name;
  std::function<std::exception_ptr()> error;  // none: the flow's own failure
  const char* message;                         // the dialog's text after the lead (none: not checked)
  const char* logged;                          // what the log keeps of it
  const char* buttons;                         // the dialog's buttons, in order
};

// The texts of the dialog's buttons in their order, joined by ", ".
QString buttonTexts(QWidget* dialog) {
  QStringList texts;
  if (dialog) {
    for (auto* b : dialog->findChildren<QPushButton*>()) {
      if (b->isVisible()) texts << b->text();
    }
  }
  return texts.join(QStringLiteral(", "));
}

class FailingSignInTest : public ::testing::TestWithParam<FailureCase> {};

// The error in its own words after the lead text; the log keeps the whole
// error (a storage error's record with its type).
TEST_P(FailingSignInTest, ShowsTheErrorInItsWordsAndDoesNotCallTheSuccessCallback) {
  const FailureCase& c = GetParam();
  LauncherDouble launcher;
  frame_test::LogCapture log;
  PanelHarness h;
  auto provider = std::make_shared<OAuthFake>(h.helper, QStringLiteral("DropboxProvider"));
  provider->fails = true;
  if (c.error) provider->failure = c.error();
  h.showPanel(provider);
  click(h.auth->enterCodeButton());
  ASSERT_TRUE(h.waitDialog(QStringLiteral("/dialog/authCode")));
  QTest::keyClicks(h.dialog()->findChild<QLineEdit*>(QStringLiteral("field")), QStringLiteral("c"));
  h.press(h.dialog(), "ok");
  ASSERT_TRUE(h.waitDialog(QStringLiteral("/dialog/alert/error")));
  EXPECT_EQ(h.dialogText("title"), QStringLiteral("Error while authenticating"));
  if (c.message) {
    EXPECT_EQ(h.dialogText("content"),
              QStringLiteral("Error while trying to authenticate to Fake. ") + QString::fromUtf8(c.message));
  }
  EXPECT_TRUE(log.text().contains(QString::fromUtf8(c.logged))) << log.text().toStdString();
  EXPECT_EQ(buttonTexts(h.dialog()), QString::fromUtf8(c.buttons));
  h.press(h.dialog(), "ok");
  processEvents();
  EXPECT_EQ(h.successes, 0);
  EXPECT_TRUE(h.auth->isVisible());
}

INSTANTIATE_TEST_SUITE_P(
    Failures, FailingSignInTest,
    ::testing::Values(
        // A fault of the program may be reported.
        FailureCase{"TokenExchangeRefused", nullptr, "token exchange refused", "token exchange refused",
                    "Report Error in Forum/Help, OK"},
        // A WebDAV server that rejects the password.
        FailureCase{"PasswordRejected",
                    []() {
                      return std::make_exception_ptr(AuthenticationException(
                          QStringLiteral("Provided credentials were invalid. (Server Response 401)")));
                    },
                    "Provided credentials were invalid. (Server Response 401)",
                    "StorageException{type: StorageExceptionType.authentication, details: Provided credentials were "
                    "invalid. (Server Response 401), errorBody: null}",
                    // Expected: nothing to report.
                    "OK"},
        // A token answer that cannot be read (a number past a double makes it
        // no JSON object): the server's fault, told with OK alone.
        FailureCase{"UnreadableTokenAnswer",
                    []() {
                      return std::make_exception_ptr(
                          OAuthResponseException(200, QStringLiteral("the answer is not a JSON object.")));
                    },
                    "Invalid OAuth response (status 200): the answer is not a JSON object.",
                    "Invalid OAuth response (status 200): the answer is not a JSON object.", "OK"},
        FailureCase{"RefusedCode",
                    []() {
                      return std::make_exception_ptr(OAuthAuthorizationException(
                          400, QStringLiteral("invalid_grant"), std::nullopt, std::nullopt));
                    },
                    nullptr, "invalid_grant", "OK"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CloudSignInTest, TheLoopbackRedirectClosesTheCodeDialogWithItsCode) {
  LauncherDouble launcher;
  PanelHarness h;
  auto provider = std::make_shared<OAuthFake>(h.helper, QStringLiteral("GoogleDriveProvider"));
  provider->codeSource = std::make_shared<OAuthLoopbackListener>(QStringLiteral("st"));
  h.showPanel(provider);
  click(h.auth->loginButton());
  ASSERT_TRUE(h.waitDialog(QStringLiteral("/dialog/authCode")));
  provider->codeSource->outcomes().add(OAuthRedirectOutcome{QStringLiteral("from-redirect")});
  ASSERT_TRUE(waitUntil([&]() { return h.successes == 1; }));
  EXPECT_EQ(provider->codes, QStringList{"from-redirect"});
  EXPECT_EQ(h.dialog(), nullptr);

  // A refusal in the browser closes it as cancelled.
  auto second = std::make_shared<OAuthFake>(h.helper, QStringLiteral("GoogleDriveProvider"));
  second->codeSource = std::make_shared<OAuthLoopbackListener>(QStringLiteral("st2"));
  h.showPanel(second);
  click(h.auth->loginButton());
  ASSERT_TRUE(h.waitDialog(QStringLiteral("/dialog/authCode")));
  second->codeSource->outcomes().add(OAuthRedirectOutcome{std::nullopt});
  ASSERT_TRUE(waitUntil([&]() { return h.successes == 2; }));
  EXPECT_TRUE(second->codes.isEmpty());
  EXPECT_FALSE(second->isAuthenticated());
}

TEST(CloudSignInTest, ForWebDavBothControlsOpenTheSettingsAndCancellingKeepsThePanel) {
  LauncherDouble launcher;
  PanelHarness h;
  auto provider = std::make_shared<FakeCloudProvider>(h.helper, QStringLiteral("WebDavProvider"));
  h.showPanel(provider);
  for (auto* control : {static_cast<QPushButton*>(h.auth->loginButton()), static_cast<QPushButton*>(h.auth->enterCodeButton())}) {
    const int before = h.successes;
    click(control);
    ASSERT_TRUE(h.waitDialog(QString::fromLatin1(UrlUsernamePasswordDialog::kRouteName)));
    EXPECT_EQ(h.dialogText("dialogTitle"), QStringLiteral("WebDAV Settings"));
    h.press(h.dialog(), "cancel");
    ASSERT_TRUE(waitUntil([&]() { return h.successes == before + 1; }));
    EXPECT_EQ(h.dialog(), nullptr);
    EXPECT_FALSE(provider->isAuthenticated());
    EXPECT_TRUE(h.auth->isVisible());
  }
  EXPECT_TRUE(launcher.urls.isEmpty());
}

TEST(CloudSignInTest, TheSelectorShowsTheBrowserOnceTheServerLoginIsDone) {
  LauncherDouble launcher;
  SelectorHarness s;
  auto helper = std::make_shared<InMemoryCredentialHelper>(*registrytest::TempPathUtils::shared());
  auto provider = std::make_shared<FakeCloudProvider>(helper, QStringLiteral("WebDavProvider"));
  provider->folders[QString()] = {file(QStringLiteral("a"), QStringLiteral("a.kdbx"))};
  s.openSelector(provider, QVariant::fromValue(CloudStorageOpenConfig{}));
  auto* auth = s.panel<CloudStorageAuthentication>();
  ASSERT_NE(auth, nullptr);
  click(auth->loginButton());
  ASSERT_TRUE(s.waitDialog(QString::fromLatin1(UrlUsernamePasswordDialog::kRouteName)));
  auto* d = qobject_cast<UrlUsernamePasswordDialog*>(s.dialog());
  ASSERT_NE(d, nullptr);
  QTest::keyClicks(d->urlField(), QStringLiteral("https://dav.example.org/dav/"));
  QTest::keyClicks(d->usernameField(), QStringLiteral("bob"));
  QTest::keyClicks(d->passwordField(), QStringLiteral("pw"));
  click(d->okButton());
  ASSERT_TRUE(waitUntil([&]() { return s.browser() != nullptr; }));
  ASSERT_TRUE(s.waitIdle());
  EXPECT_EQ(rowTexts(s.browser()->resultList()), (QStringList{"a.kdbx", "1 Item in this folder."}));
  EXPECT_TRUE(s.selector()->signOutButton()->isVisible());
  EXPECT_TRUE(helper->members.value(provider->id()).contains(QStringLiteral("bob")));
}

// A refused sign-in asks again with the address and user name as typed (the
// password is not kept) and the keyboard in the password field.
TEST(CloudSignInTest, ARefusedWebDavSignInKeepsTheAddressAndUserName) {
  LauncherDouble launcher;
  PanelHarness h;
  auto provider = std::make_shared<FakeCloudProvider>(h.helper, QStringLiteral("WebDavProvider"));
  provider->signInFails = true;
  h.showPanel(provider);
  click(h.auth->loginButton());
  ASSERT_TRUE(h.waitDialog(QString::fromLatin1(UrlUsernamePasswordDialog::kRouteName)));
  auto* d = qobject_cast<UrlUsernamePasswordDialog*>(h.dialog());
  ASSERT_NE(d, nullptr);
  EXPECT_TRUE(d->urlField()->text().isEmpty()) << "the first time the form is empty";
  QTest::keyClicks(d->urlField(), QStringLiteral("https://dav.example.org/dav/"));
  QTest::keyClicks(d->usernameField(), QStringLiteral("bob"));
  QTest::keyClicks(d->passwordField(), QStringLiteral("wrong"));
  QTest::keyClick(d->passwordField(), Qt::Key_Return);
  ASSERT_TRUE(h.waitDialog(QStringLiteral("/dialog/alert/error")));
  EXPECT_EQ(buttonTexts(h.dialog()), QStringLiteral("OK"));
  h.press(h.dialog(), "ok");
  processEvents();
  EXPECT_FALSE(provider->isAuthenticated());

  provider->signInFails = false;
  click(h.auth->loginButton());
  ASSERT_TRUE(h.waitDialog(QString::fromLatin1(UrlUsernamePasswordDialog::kRouteName)));
  d = qobject_cast<UrlUsernamePasswordDialog*>(h.dialog());
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->urlField()->text(), QStringLiteral("https://dav.example.org/dav/"));
  EXPECT_EQ(d->usernameField()->text(), QStringLiteral("bob"));
  EXPECT_TRUE(d->passwordField()->text().isEmpty()) << "the password is not kept";
  EXPECT_EQ(QApplication::focusWidget(), d->passwordField());
  QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("right"));
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
  ASSERT_TRUE(waitUntil([&]() { return provider->isAuthenticated(); }));
  EXPECT_TRUE(h.helper->members.value(provider->id()).contains(QStringLiteral("bob")));
}

// The same in the cloud browser's own sign-in panel.
TEST(CloudSignInTest, ARefusedWebDavSignInInTheSelectorKeepsTheAddressAndUserName) {
  LauncherDouble launcher;
  SelectorHarness s;
  auto helper = std::make_shared<InMemoryCredentialHelper>(*registrytest::TempPathUtils::shared());
  auto provider = std::make_shared<FakeCloudProvider>(helper, QStringLiteral("WebDavProvider"));
  provider->signInFails = true;
  s.openSelector(provider, QVariant::fromValue(CloudStorageOpenConfig{}));
  ASSERT_NE(s.panel<CloudStorageAuthentication>(), nullptr);
  click(s.panel<CloudStorageAuthentication>()->loginButton());
  ASSERT_TRUE(s.waitDialog(QString::fromLatin1(UrlUsernamePasswordDialog::kRouteName)));
  auto* d = qobject_cast<UrlUsernamePasswordDialog*>(s.dialog());
  ASSERT_NE(d, nullptr);
  QTest::keyClicks(d->urlField(), QStringLiteral("https://dav.example.org/dav/"));
  QTest::keyClicks(d->usernameField(), QStringLiteral("bob"));
  QTest::keyClicks(d->passwordField(), QStringLiteral("wrong"));
  click(d->okButton());
  ASSERT_TRUE(s.waitDialog(QStringLiteral("/dialog/alert/error")));
  s.press(s.dialog(), "ok");
  processEvents();
  auto* auth = s.panel<CloudStorageAuthentication>();
  ASSERT_NE(auth, nullptr);
  click(auth->loginButton());
  ASSERT_TRUE(s.waitDialog(QString::fromLatin1(UrlUsernamePasswordDialog::kRouteName)));
  d = qobject_cast<UrlUsernamePasswordDialog*>(s.dialog());
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->urlField()->text(), QStringLiteral("https://dav.example.org/dav/"));
  EXPECT_EQ(d->usernameField()->text(), QStringLiteral("bob"));
  EXPECT_TRUE(d->passwordField()->text().isEmpty());
  s.press(d, "cancel");
}

// --- the WebDAV settings dialog ---------------------------------------------

// The dialog on its own, with what it closed with.
struct DialogHarness : SelectorHarness {
  using Answer = std::optional<std::shared_ptr<UrlUsernamePasswordResult>>;
  // Outlives the harness: a dialog left open completes after the test.
  std::shared_ptr<Answer> answer = std::make_shared<Answer>();
  UrlUsernamePasswordDialog* open() {
    if (!window) show(placeholderRoute({QStringLiteral("/home"), {}}));
    answer->reset();
    fireAndForget([](QWidget* page, std::shared_ptr<Answer> answer) -> QCoro::Task<void> {
      QCoro::Task<std::shared_ptr<UrlUsernamePasswordResult>> showing = UrlUsernamePasswordDialog::show(page);
      std::shared_ptr<UrlUsernamePasswordResult> result = co_await std::move(showing);
      *answer = std::move(result);
    }(nav().currentPage()->widget(), answer));
    EXPECT_TRUE(waitDialog(QString::fromLatin1(UrlUsernamePasswordDialog::kRouteName)));
    return qobject_cast<UrlUsernamePasswordDialog*>(dialog());
  }
};

TEST(WebDavSettingsTest, TheFormHasItsFieldsHintAndObscuredPassword) {
  DialogHarness h;
  UrlUsernamePasswordDialog* d = h.open();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->urlField()->placeholderText(), QStringLiteral("https://dav.example.com/webdav"));
  EXPECT_EQ(d->passwordField()->echoMode(), QLineEdit::Password);
  EXPECT_EQ(h.dialogText("urlHelper"), QStringLiteral("Base Url to your WebDAV service."));
  EXPECT_NE(d->findChild<QScrollArea*>(), nullptr);
  EXPECT_TRUE(waitUntil([&]() { return d->urlField()->hasFocus(); }));
  EXPECT_FALSE(d->urlMessage()->isVisible());
  click(d->cancelButton());
  ASSERT_TRUE(waitUntil([&]() { return h.answer->has_value(); }));
  EXPECT_EQ(**h.answer, nullptr);
}

struct WebDavLookCase {
  const char* name;
  QSize window;
  bool dark;
};

class WebDavSettingsLookTest : public ::testing::TestWithParam<WebDavLookCase> {};

// The three fields in view without scrolling, before and after the
// address's message, on a card over the dimmed window.
TEST_P(WebDavSettingsLookTest, ACardOverTheWindowWithItsThreeFieldsInView) {
  const WebDavLookCase& c = GetParam();
  applyTheme(*qApp, c.dark ? zentrelDarkTheme() : zentrelLightTheme());
  struct Reset {
    ~Reset() { applyTheme(*qApp, zentrelLightTheme()); }
  } reset;
  DialogHarness h;
  h.show(placeholderRoute({QStringLiteral("/home"), {}}), c.window);
  UrlUsernamePasswordDialog* d = h.open();
  ASSERT_NE(d, nullptr);
  for (const bool withMessage : {false, true}) {
    SCOPED_TRACE(withMessage ? "with the message" : "empty");
    if (withMessage) {
      click(d->okButton());
      ASSERT_TRUE(waitUntil([&]() { return d->urlMessage()->isVisible(); }));
    }
    processEvents();
    QWidget* window = h.window->window.get();
    const QRect card(window->mapFromGlobal(d->mapToGlobal(QPoint(0, 0))), d->size());
    EXPECT_TRUE(window->rect().adjusted(DialogFrame::kMargin, DialogFrame::kMargin, -DialogFrame::kMargin,
                                        -DialogFrame::kMargin).contains(card))
        << card.x() << "," << card.y() << " " << card.width() << "x" << card.height();
    auto* scroll = d->findChild<QScrollArea*>();
    ASSERT_NE(scroll, nullptr);
    EXPECT_EQ(scroll->verticalScrollBar()->maximum(), 0) << "the form scrolls";
    for (QLineEdit* field : {d->urlField(), d->usernameField(), d->passwordField()}) {
      EXPECT_EQ(field->visibleRegion().boundingRect(), field->rect()) << field->objectName().toStdString() << " is cut";
    }
    const QString route = QString::fromLatin1(UrlUsernamePasswordDialog::kRouteName);
    QStringList failures = test::checkDialogInPlace(d, route);
    failures += test::checkNonTextContrast(d, route);
    failures += test::checkContrast(d, route);
    EXPECT_TRUE(failures.isEmpty()) << failures.join(QLatin1Char('\n')).toStdString();
  }
  click(d->cancelButton());
  ASSERT_TRUE(waitUntil([&]() { return h.answer->has_value(); }));
}

INSTANTIATE_TEST_SUITE_P(
    Windows, WebDavSettingsLookTest,
    ::testing::Values(WebDavLookCase{"TwoPanesLight", QSize(1000, 700), false},
                      WebDavLookCase{"OnePaneLight", QSize(600, 700), false},
                      WebDavLookCase{"TwoPanesDark", QSize(1000, 700), true},
                      WebDavLookCase{"OnePaneDark", QSize(600, 700), true}),
    [](const auto& info) { return std::string(info.param.name); });

struct UrlCase {
  const char* url;
  const char* message;  // "" = accepted
};

class WebDavUrlTest : public ::testing::TestWithParam<UrlCase> {};

TEST_P(WebDavUrlTest, OkChecksTheAddressAsTyped) {
  DialogHarness h;
  UrlUsernamePasswordDialog* d = h.open();
  ASSERT_NE(d, nullptr);
  d->urlField()->setText(QString::fromUtf8(GetParam().url));
  QTest::keyClicks(d->usernameField(), QStringLiteral(" bob "));
  QTest::keyClicks(d->passwordField(), QStringLiteral("p w"));
  click(d->okButton());
  const QString message = QString::fromUtf8(GetParam().message);
  if (message.isEmpty()) {
    ASSERT_TRUE(waitUntil([&]() { return h.answer->has_value(); }));
    ASSERT_NE(**h.answer, nullptr);
    EXPECT_EQ((**h.answer)->url, QString::fromUtf8(GetParam().url));
    EXPECT_EQ((**h.answer)->username, QStringLiteral(" bob "));
    EXPECT_EQ((**h.answer)->password, QStringLiteral("p w"));
    return;
  }
  EXPECT_FALSE(h.answer->has_value());
  EXPECT_TRUE(d->urlMessage()->isVisible());
  EXPECT_EQ(d->urlMessage()->text(), message);
  EXPECT_TRUE(d->urlField()->hasFocus());
}

INSTANTIATE_TEST_SUITE_P(
    Urls, WebDavUrlTest,
    ::testing::Values(UrlCase{"", "Please enter a Url"}, UrlCase{"   ", "Please enter a Url"},
                      UrlCase{"ftp://x", "Please enter a valid url with http:// or https://"},
                      UrlCase{" https://x", "Please enter a valid url with http:// or https://"},
                      UrlCase{"HTTPS://x", "Please enter a valid url with http:// or https://"},
                      UrlCase{"https://x/dav", ""}, UrlCase{"http://127.0.0.1:8080/", ""},
                      UrlCase{"http://127.1.2.3/dav", ""}, UrlCase{"http://localhost/dav", ""},
                      UrlCase{"http://[::1]:81/", ""}));

TEST(WebDavSettingsTest, APlainHttpAddressElsewhereAsksBeforeSendingThePassword) {
  DialogHarness h;
  UrlUsernamePasswordDialog* d = h.open();
  ASSERT_NE(d, nullptr);
  d->urlField()->setText(QStringLiteral("http://dav.example.org/"));
  d->usernameField()->setText(QStringLiteral("bob"));
  d->passwordField()->setText(QStringLiteral("pw"));
  click(d->okButton());
  ASSERT_TRUE(h.waitDialog(QStringLiteral("/dialog/confirm")));
  EXPECT_EQ(h.dialogText("content"),
            QStringLiteral("This address does not use https. Your password and database would travel unencrypted. "
                           "Continue?"));
  auto* positive = h.dialog()->findChild<QPushButton*>(QStringLiteral("positive"));
  auto* negative = h.dialog()->findChild<QPushButton*>(QStringLiteral("negative"));
  ASSERT_NE(positive, nullptr);
  ASSERT_NE(negative, nullptr);
  EXPECT_EQ(positive->text(), QStringLiteral("Continue"));
  EXPECT_EQ(negative->text(), QStringLiteral("Cancel"));
  // Cancel: back to the filled form.
  click(negative);
  ASSERT_TRUE(h.waitDialog(QString::fromLatin1(UrlUsernamePasswordDialog::kRouteName)));
  EXPECT_EQ(h.dialog(), d);
  EXPECT_FALSE(h.answer->has_value());
  EXPECT_EQ(d->urlField()->text(), QStringLiteral("http://dav.example.org/"));
  EXPECT_EQ(d->passwordField()->text(), QStringLiteral("pw"));
  // Continue: accepted as typed.
  click(d->okButton());
  ASSERT_TRUE(h.waitDialog(QStringLiteral("/dialog/confirm")));
  click(h.dialog()->findChild<QPushButton*>(QStringLiteral("positive")));
  ASSERT_TRUE(waitUntil([&]() { return h.answer->has_value(); }));
  ASSERT_NE(**h.answer, nullptr);
  EXPECT_EQ((**h.answer)->url, QStringLiteral("http://dav.example.org/"));
  EXPECT_FALSE(UrlUsernamePasswordDialog::needsInsecureConfirmation(QStringLiteral("https://dav.example.org/")));
  EXPECT_TRUE(UrlUsernamePasswordDialog::needsInsecureConfirmation(QStringLiteral("http://127.example.org/")));
  EXPECT_TRUE(UrlUsernamePasswordDialog::needsInsecureConfirmation(QStringLiteral("http://10.0.0.1/")));
}

// A user name and password typed into the address move into their fields
// before anything is sent: the address goes on without them.
TEST(WebDavSettingsTest, CredentialsTypedIntoTheAddressMoveIntoTheirFields) {
  DialogHarness h;
  UrlUsernamePasswordDialog* d = h.open();
  ASSERT_NE(d, nullptr);
  QTest::keyClicks(d->urlField(), QStringLiteral("https://bob:p%40ss w@dav.example.org/dav/?a=b@c"));
  QTest::keyClicks(d->usernameField(), QStringLiteral("alice"));
  click(d->okButton());
  ASSERT_TRUE(waitUntil([&]() { return h.answer->has_value(); }));
  ASSERT_NE(**h.answer, nullptr);
  EXPECT_EQ((**h.answer)->url, QStringLiteral("https://dav.example.org/dav/?a=b@c"));
  EXPECT_EQ((**h.answer)->username, QStringLiteral("bob"));
  EXPECT_EQ((**h.answer)->password, QStringLiteral("p@ss w"));

  // The form shows what it sends: a plain http address elsewhere asks first.
  d = h.open();
  ASSERT_NE(d, nullptr);
  QTest::keyClicks(d->urlField(), QStringLiteral("http://carol:secret@dav.example.org/"));
  click(d->okButton());
  ASSERT_TRUE(h.waitDialog(QStringLiteral("/dialog/confirm")));
  click(h.dialog()->findChild<QPushButton*>(QStringLiteral("negative")));
  ASSERT_TRUE(h.waitDialog(QString::fromLatin1(UrlUsernamePasswordDialog::kRouteName)));
  EXPECT_EQ(d->urlField()->text(), QStringLiteral("http://dav.example.org/"));
  EXPECT_EQ(d->usernameField()->text(), QStringLiteral("carol"));
  EXPECT_EQ(d->passwordField()->text(), QStringLiteral("secret"));
  EXPECT_FALSE(h.answer->has_value());
}

}  // namespace
}  // namespace zentrel
