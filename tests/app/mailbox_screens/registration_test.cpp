/*
 * Walks the sign-in screen of the cloud service from typing an address to a confirmed token, with
 * a fake service that the tests can delay or make fail. An accepted address moves the screen from
 * the email page to the confirm page, which polls the service until the address is confirmed and
 * then closes. The tests follow this through the visible page, the route, the requests sent, the
 * stored token and the recorded analytics actions. Replies and faults are set on the service
 * before the step that sends the request they are meant for.
 */
#include <gtest/gtest.h>

#include "app/ui/screens/zentrel_cloud/zentrel_cloud_auth_screen.h"
#include "app/ui/widgets/link_button.h"
#include "mailbox_screens_support.h"
#include "qt_printers.h"

namespace zentrel::mailtest {
namespace {

using Route = test::FakeMailboxService::Route;
// Poll interval in milliseconds passed to the screen. The waits below are multiples of it, so
// changing it shifts their balance with the 600 ms delay in DelayedChecksNeverOverlap.
constexpr int kPollMs = 50;

struct AuthRig : ScreenRig {
  // The token picks the first page: none gives the email page, an unconfirmed one the confirm
  // page, and a confirmed one closes the screen again. The screen is pushed over a base page, so
  // "/home" as the route name means that it has closed.
  void open(std::optional<std::pair<QString, bool>> token = std::nullopt) {
    makeBloc(token);
    show(nullptr);
    nav().push(ZentrelCloudAuthScreen::route(kPollMs));
    processEvents();
  }
  QLineEdit* field() const { return find<QLineEdit>("emailField"); }
  QPushButton* confirm() const { return find<QPushButton>("confirmAddress"); }
  // A hidden label counts as no error, whatever text it still holds.
  QString error() const {
    auto* l = find<QLabel>("emailError");
    return l && l->isVisible() ? l->text() : QString();
  }
  // Select all and Delete empty the field first, so text from an earlier round does not mix in.
  // With an empty string no key follows and the field stays empty.
  void type(const QString& text) {
    field()->setFocus();
    field()->selectAll();
    QTest::keyClick(field(), Qt::Key_Delete);
    QTest::keyClicks(field(), text);
  }
  // Looks at visibility as well as existence, since a page can exist without being the one in
  // front.
  bool onConfirmPage() const {
    auto* p = find<QWidget>("confirmEmailAddress");
    return p && p->isVisible();
  }
  bool onEmailPage() const {
    auto* p = find<QWidget>("enterEmailAddress");
    return p && p->isVisible();
  }
  // Gives a null string when nothing is stored under the key. Tests that expect no entry therefore
  // ask the store with contains() instead.
  QString storedToken() const { return cloud.store->entries.value(test::kEntry); }
};

TEST(RegistrationTest, InvalidAddressesShowTheMessageAndSendNothing) {
  // Button and Return get the same inputs on a fresh rig, so neither path can skip the validation.
  for (const bool byReturn : {false, true}) {
    SCOPED_TRACE(byReturn ? "Return" : "button");
    AuthRig rig;
    rig.open();
    ASSERT_TRUE(rig.onEmailPage());
    EXPECT_EQ(rig.routeName(), QStringLiteral("/zentrel_cloud_auth/"));
    EXPECT_LE(rig.find<QWidget>("zentrelCloudAuth")->width(), ZentrelCloudAuthScreen::kMaxWidth);
    EXPECT_EQ(rig.find<LinkButton>("docsLink")->text(),
              QStringLiteral("Zentrel Cloud\nFor details visit https://zentrel.app/docs/zentrel-cloud/"));
    EXPECT_TRUE(rig.error().isEmpty());
    for (const QString& text : {QString(), QStringLiteral("   "), QStringLiteral("no-at-sign")}) {
      rig.type(text);
      if (byReturn) {
        QTest::keyClick(rig.field(), Qt::Key_Return);
      } else {
        QTest::mouseClick(rig.confirm(), Qt::LeftButton);
      }
      processEvents();
      EXPECT_EQ(rig.error(), QStringLiteral("Please enter a valid email address.")) << text.toStdString();
      // Clicking the button would leave the focus there; the screen has to bring it back so the
      // user can correct the address.
      EXPECT_TRUE(rig.field()->hasFocus());
    }
    // Checked after all three inputs: a rejected address causes neither a request nor an analytics
    // action.
    EXPECT_TRUE(rig.requests().isEmpty());
    EXPECT_TRUE(rig.cloudAuthActions().isEmpty());
  }
}

// Return (or the keypad's Enter) in the field submits the form as the
// button does; the address goes out exactly as typed.
TEST(RegistrationTest, ReturnSubmitsAndAddressesAreSentAsTyped) {
  struct Case {
    QString typed;
    QByteArray body;
    Qt::Key key;  // Key_unknown: the button
  };
  for (const Case& c : {Case{QStringLiteral("@"), R"({"email":"@"})", Qt::Key_Return},
                        Case{QStringLiteral(" a@b.c "), R"({"email":" a@b.c "})", Qt::Key_Enter},
                        Case{QStringLiteral("x@y.z"), R"({"email":"x@y.z"})", Qt::Key_unknown}}) {
    SCOPED_TRACE(c.typed.toStdString());
    AuthRig rig;
    rig.open();
    rig.type(c.typed);
    // Typing by itself sends nothing; the request has to come from the key or the click below.
    EXPECT_TRUE(rig.requests().isEmpty());
    if (c.key == Qt::Key_unknown) {
      QTest::mouseClick(rig.confirm(), Qt::LeftButton);
    } else {
      // The keypad's Enter carries the keypad modifier, as a real key press does.
      QTest::keyClick(rig.field(), c.key, c.key == Qt::Key_Enter ? Qt::KeypadModifier : Qt::NoModifier);
    }
    ASSERT_TRUE(waitUntil([&]() { return rig.onConfirmPage(); }));
    EXPECT_TRUE(rig.error().isEmpty());
    // Stops here when nothing was sent, because first() on an empty list is undefined. The
    // registration is the first request; status checks can follow it.
    ASSERT_FALSE(rig.cloud.service.requests().isEmpty());
    EXPECT_EQ(rig.cloud.service.requests().first().body, c.body);
    EXPECT_EQ(rig.cloud.service.registeredEmails(), QStringList{c.typed});
    EXPECT_EQ(rig.cloudAuthActions().value(0), QStringLiteral("authSend"));
  }
}

TEST(RegistrationTest, ConfirmedCheckClosesTheScreenWithoutCancel) {
  AuthRig rig;
  // Fixes the token the registration will hand out, so that the test can confirm exactly "T1"
  // later on.
  rig.cloud.service.setNextRegistration(QStringLiteral("u1"), QStringLiteral("T1"));
  rig.open();
  rig.type(QStringLiteral("a@b.example"));
  QTest::mouseClick(rig.confirm(), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&]() { return rig.onConfirmPage(); }));
  EXPECT_EQ(rig.find<QLabel>("confirmText")->text(),
            QStringLiteral("Please check your emails to confirm your email address."));
  // A first check answers "not yet": the hint and the resend button appear.
  ASSERT_TRUE(waitUntil([&]() { return rig.find<QPushButton>("resendLink")->isVisible(); }));
  EXPECT_EQ(rig.find<QLabel>("spamHint")->text(),
            QStringLiteral("If you have not received an email,\nplease check your spam folder. Otherwise you can try "
                           "\nto request a new confirmation link."));
  // Confirms on the service side alone. The screen has to find out through its next poll, without
  // any input.
  rig.cloud.service.setConfirmed(QStringLiteral("T1"), true);
  ASSERT_TRUE(waitUntil([&]() { return rig.routeName() == QStringLiteral("/home"); }));
  processEvents();
  EXPECT_EQ(rig.bloc->tokenStatus(), TokenStatus::confirmed);
  EXPECT_EQ(rig.storedToken(), QStringLiteral(R"({"authToken":"T1","isConfirmed":true})"));
  // The action can be recorded a little after the screen closes, so wait for it before comparing
  // the whole list. An "authCanceled" in that list would mean that closing by success was taken
  // for leaving.
  ASSERT_TRUE(waitUntil([&]() { return rig.cloudAuthActions().contains("authSuccess"); }));
  EXPECT_EQ(rig.cloudAuthActions(), (QStringList{"authSend", "authSuccess"}));
}

TEST(RegistrationTest, OpeningWhileConfirmedClosesAtOnce) {
  AuthRig rig;
  rig.open(std::pair{QStringLiteral("T"), true});
  ASSERT_TRUE(waitUntil([&]() { return rig.routeName() == QStringLiteral("/home"); }));
  // Nothing was sent or confirmed by this visit, so no analytics action may be recorded.
  EXPECT_TRUE(rig.cloudAuthActions().isEmpty());
}

TEST(RegistrationTest, DelayedChecksNeverOverlap) {
  AuthRig rig;
  rig.cloud.service.addToken(QStringLiteral("slow"), false);
  // The answer is a valid "not yet", just 600 ms late, so what is tested is the timing and not the
  // handling of errors.
  test::HttpResponse late = test::HttpResponse::json(200, R"({"status":"created"})");
  late.delayMs = 600;
  rig.cloud.service.setFault(Route::emailStatus, late, 1);
  rig.open(std::pair{QStringLiteral("slow"), false});
  ASSERT_TRUE(rig.onConfirmPage());
  ASSERT_TRUE(waitUntil([&]() { return rig.countRequests("GET /api/email/status") == 1; }));
  // Many poll intervals pass while the first answer is late: no second request.
  QTest::qWait(10 * kPollMs);
  EXPECT_EQ(rig.countRequests("GET /api/email/status"), 1);
  // The resend button waits for a first answer, and none has arrived yet.
  EXPECT_FALSE(rig.find<QPushButton>("resendLink")->isVisible());
  // Once answered the chain goes on, one request after the other.
  ASSERT_TRUE(waitUntil([&]() { return rig.countRequests("GET /api/email/status") >= 3; }));
  EXPECT_TRUE(rig.find<QPushButton>("resendLink")->isVisible());
}

TEST(RegistrationTest, ResendClearsTheTokenAndShowsAnEmptyField) {
  AuthRig rig;
  rig.cloud.service.setNextRegistration(QStringLiteral("u1"), QStringLiteral("T1"));
  rig.open();
  rig.type(QStringLiteral("a@b.example"));
  QTest::mouseClick(rig.confirm(), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&]() { return rig.onConfirmPage(); }));
  auto* resend = rig.find<QPushButton>("resendLink");
  // Read right after the page appears, before the first status check has been answered.
  EXPECT_FALSE(resend->isVisible());
  ASSERT_TRUE(waitUntil([&]() { return resend->isVisible(); }));
  QTest::mouseClick(resend, Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&]() { return rig.onEmailPage(); }));
  EXPECT_TRUE(rig.field()->text().isEmpty());
  EXPECT_EQ(rig.bloc->tokenStatus(), TokenStatus::none);
  // Asking for a new link drops the stored token as well as the one in memory; otherwise the next
  // start would return to waiting for the old address.
  EXPECT_FALSE(rig.cloud.store->entries.contains(test::kEntry));
  // Wait for all three before comparing, since the list also fixes their order: the resend is
  // recorded before the cancel that leaving the confirm page brings.
  ASSERT_TRUE(waitUntil([&]() { return rig.cloudAuthActions().size() == 3; }));
  EXPECT_EQ(rig.cloudAuthActions(), (QStringList{"authSend", "authResend", "authCanceled"}));
  // Polling ended with the page.
  const int checks = rig.countRequests("GET /api/email/status");
  // 6 * 50 = 300 ms gives a poll that had survived the page several chances to show up in the
  // count.
  QTest::qWait(6 * kPollMs);
  EXPECT_EQ(rig.countRequests("GET /api/email/status"), checks);
}

TEST(RegistrationTest, LeavingWhileWaitingCancels) {
  AuthRig rig;
  rig.open(std::pair{QStringLiteral("U"), false});
  ASSERT_TRUE(rig.onConfirmPage());
  EXPECT_TRUE(rig.nav().maybePop());
  processEvents();
  EXPECT_EQ(rig.routeName(), QStringLiteral("/home"));
  // The popped page goes with the event loop's deferred deletions.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  ASSERT_TRUE(waitUntil([&]() { return rig.cloudAuthActions().contains("authCanceled"); }, 3000))
      << rig.cloudAuthActions().join(",").toStdString();
  // Leaving keeps the unconfirmed token, unlike the resend button, which clears it. Opening the
  // screen again can go on waiting for the same address.
  EXPECT_EQ(rig.bloc->tokenStatus(), TokenStatus::created);
}

TEST(RegistrationTest, FailedRegistrationShowsTheTaskErrorAndStoresNothing) {
  AuthRig rig;
  rig.cloud.service.setFault(Route::userRegister, test::HttpResponse::json(500, "{}"));
  rig.open();
  rig.type(QStringLiteral("a@b.example"));
  QTest::mouseClick(rig.confirm(), Qt::LeftButton);
  ASSERT_TRUE(rig.waitDialog(QStringLiteral("/dialog/alert/error")));
  EXPECT_EQ(rig.dialogText("title"), QStringLiteral("Error while running task"));
  EXPECT_TRUE(rig.dialogText("content").contains(QStringLiteral("Unexpected response from server 500")))
      << rig.dialogText("content").toStdString();
  rig.press("ok");
  ASSERT_TRUE(waitUntil([&]() { return !rig.dialog(); }));
  EXPECT_TRUE(rig.onEmailPage());
  // The address stays in the field after the failure, so the user can try again without typing it
  // anew.
  EXPECT_EQ(rig.field()->text(), QStringLiteral("a@b.example"));
  EXPECT_TRUE(rig.confirm()->isEnabled());
  EXPECT_FALSE(rig.cloud.store->entries.contains(test::kEntry));
  EXPECT_EQ(rig.bloc->tokenStatus(), TokenStatus::none);
}

// A refusal of the service, an answer that cannot be read and no answer at
// all are expected failures: a sentence the user can act on, the error's own
// text below it, and OK alone (nothing to report about this program).
TEST(RegistrationTest, ARefusedOrUnreadableRegistrationIsToldInWordsWithOkAlone) {
  // The content is checked in two parts: it has to begin with the sentence followed by an empty
  // line, and the error's own text has to occur somewhere in it.
  struct Case {
    const char* name;
    test::HttpResponse answer;
    QString sentence;
    QString below;  // part of the error's text
  };
  const QString unreadable = QStringLiteral("The Zentrel Cloud service sent an answer that cannot be read.");
  test::HttpResponse dropped;
  // The service closes the connection without answering, which is a transport failure and not a
  // status code.
  dropped.drop = true;
  const Case cases[] = {
      {"403", test::HttpResponse::json(403, R"({"error":"forbidden"})"),
       QStringLiteral("The Zentrel Cloud service refused the sign-in (403). Try again later."),
       QStringLiteral("Unexpected response from server 403")},
      {"500", test::HttpResponse::json(500, "{}"),
       QStringLiteral("The Zentrel Cloud service refused the sign-in (500). Try again later."),
       QStringLiteral("Unexpected response from server 500")},
      {"no JSON", test::HttpResponse::json(200, "<html>Service Unavailable</html>"), unreadable,
       QStringLiteral("no JSON")},
      {"no object", test::HttpResponse::json(200, R"(["created"])"), unreadable, QStringLiteral("no JSON object")},
      {"without status", test::HttpResponse::json(200, R"({"userUuid":"u","authToken":"t"})"), unreadable,
       QStringLiteral("A value must be provided. Supported values: created, confirmed")},
      {"no answer", dropped,
       QStringLiteral("The Zentrel Cloud service cannot be reached. Check the connection and try again."), QString()},
  };
  // A new rig for each answer, so no token, dialog or recorded error carries over from the case
  // before.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AuthRig rig;
    rig.cloud.service.setFault(Route::userRegister, c.answer);
    rig.open();
    rig.type(QStringLiteral("a@b.example"));
    QTest::mouseClick(rig.confirm(), Qt::LeftButton);
    ASSERT_TRUE(rig.waitDialog(QStringLiteral("/dialog/alert/error")));
    EXPECT_EQ(rig.dialogText("title"), QStringLiteral("Error while running task"));
    const QString content = rig.dialogText("content");
    // Including the two line breaks in the prefix pins the sentence as a paragraph of its own,
    // ahead of the technical text.
    EXPECT_TRUE(content.startsWith(c.sentence + QStringLiteral("\n\n"))) << content.toStdString();
    EXPECT_TRUE(content.contains(c.below)) << content.toStdString();
    QStringList buttons;
    for (auto* b : rig.dialog()->findChildren<QPushButton*>()) {
      if (b->isVisible()) buttons << b->text();
    }
    EXPECT_EQ(buttons, QStringList{QStringLiteral("OK")});
    rig.press("ok");
    ASSERT_TRUE(waitUntil([&]() { return !rig.dialog(); }));
    EXPECT_TRUE(rig.onEmailPage());
    EXPECT_EQ(rig.field()->text(), QStringLiteral("a@b.example"));
    EXPECT_TRUE(rig.confirm()->isEnabled());
    EXPECT_EQ(rig.bloc->tokenStatus(), TokenStatus::none);
    // Gives an error that was queued for the sink the chance to arrive; without this the check
    // below could pass too early.
    processEvents();
    // Nothing for the handler of unexpected errors.
    EXPECT_TRUE(rig.unhandled.errors.empty());
  }
}

// A registration answer the program cannot read (a number past a double under
// a key no reader looks at), or no answer at all: the service's fault, told in
// short words with OK alone, never the parser's text or the whole number.
TEST(RegistrationTest, AnUnreadableOrMissingAnswerIsToldWithOkAlone) {
  struct Case {
    const char* name;
    test::HttpResponse answer;
  };
  test::HttpResponse dropped;
  dropped.drop = true;
  // The first two bodies are complete registrations apart from the number under "x": 1e400 is far
  // above the largest double, about 1.8e308. The third body breaks off after a comma.
  const Case cases[] = {
      {"number of 10,000 digits",
       test::HttpResponse::json(200, R"({"userUuid":"u","authToken":"t","status":"created","x":)" +
                                         QByteArray(10000, '9') + "}")},
      {"1e400", test::HttpResponse::json(200, R"({"userUuid":"u","authToken":"t","status":"created","x":1e400})")},
      {"not JSON", test::HttpResponse::json(200, R"({"userUuid":"u",)")},
      {"dropped connection", dropped},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AuthRig rig;
    rig.cloud.service.setFault(Route::userRegister, c.answer);
    rig.open();
    rig.type(QStringLiteral("a@b.example"));
    QTest::mouseClick(rig.confirm(), Qt::LeftButton);
    ASSERT_TRUE(rig.waitDialog(QStringLiteral("/dialog/alert/error")));
    const QString content = rig.dialogText("content");
    // Echoing the answer would break this at once: the first body alone holds 10,000 digits. The
    // failure output is cut to 300 characters for the same reason.
    EXPECT_LE(content.size(), 300) << content.left(300).toStdString();
    EXPECT_FALSE(content.contains(QStringLiteral("json.exception"))) << content.toStdString();
    // Looks for a run of 100 nines, so even a shortened copy of the number is caught.
    EXPECT_FALSE(content.contains(QString(100, QLatin1Char('9')))) << content.left(300).toStdString();
    QStringList buttons;
    for (auto* b : rig.dialog()->findChildren<QPushButton*>()) {
      if (b->isVisible()) buttons << b->text();
    }
    EXPECT_FALSE(buttons.contains(QStringLiteral("Report Error in Forum/Help"))) << buttons.join(", ").toStdString();
    rig.press("ok");
    ASSERT_TRUE(waitUntil([&]() { return !rig.dialog(); }));
    EXPECT_TRUE(rig.onEmailPage());
    // Although the body carries a token and a status of "created", nothing of it may be taken over
    // once the answer as a whole cannot be read.
    EXPECT_EQ(rig.bloc->tokenStatus(), TokenStatus::none);
  }
}

}  // namespace
}  // namespace zentrel::mailtest
