/*
 * Breaks the fake service in every way the shared failure list knows and checks what the user gets
 * to see. A table describes the user's actions, and one parameterized test takes each of them
 * through the same cycle: prepare, break the route, act, read the dialog, heal, try again. The
 * tests after it cover what does not fit that cycle, such as errors shown inside the page,
 * background checks that stay silent, attachments, and faults of the program itself. They share a
 * rig whose error sink must stay empty unless the program is at fault.
 */
#include <QListView>
#include <QMenu>
#include <QTabBar>
#include <QTabWidget>
#include <QToolButton>

#include <gtest/gtest.h>

#include "../mailbox/service_failures.h"
#include "app/ui/screens/zentrel_cloud/cloud_mail_list.h"
#include "app/ui/screens/zentrel_cloud/cloud_mailbox_list.h"
#include "app/ui/screens/zentrel_cloud/cloud_mailbox_tab_screen.h"
#include "app/ui/screens/zentrel_cloud/email_read_screen.h"
#include "app/ui/screens/zentrel_cloud/zentrel_cloud_auth_screen.h"
#include "app/ui/widgets/app_bar.h"
#include "app/ui/widgets/primary_button.h"
#include "mailbox_screens_support.h"
#include "qt_printers.h"

namespace zentrel::mailtest {
namespace {

using Route = test::FakeMailboxService::Route;

// Also the number of mailboxes and reader mails prepared. Attempt n works on record n, so an
// attempt that deletes or disables its record leaves the next one untouched.
constexpr int kAttempts = 10;  // more than there are failures
constexpr int kPageSize = 20;

// The mailbox screen, or the mail reader, over a service that fails one
// route at a time.
struct FailureRig : ScreenRig {
  // Stays null in the cases that just open the reader, which is why the failure output of the
  // table test checks it before use.
  CloudMailboxTabScreen* tabs = nullptr;
  EmailReadScreen* reader = nullptr;

  // A confirmed token lets the screens load at once. The mailboxes are titled box0 to box9, the
  // titles that box(attempt) looks for.
  FailureRig() {
    makeBloc(std::pair{QStringLiteral("T"), true});
    for (int i = 0; i < kAttempts; ++i) {
      cloud.service.addMailbox(fakeMailbox(QStringLiteral("b%1").arg(i), QStringLiteral("box%1@mail.example").arg(i),
                                           QStringLiteral("box%1").arg(i)));
    }
  }

  // Waits until all ten mailboxes are listed, so a failure set afterwards hits the action under
  // test and not this first load.
  void openTabs() {
    show(CloudMailboxTabScreen::route(), {640, 480});
    tabs = qobject_cast<CloudMailboxTabScreen*>(page());
    ASSERT_NE(tabs, nullptr);
    ASSERT_TRUE(waitUntil([&]() { return tabs->mailboxList()->rows().size() == kAttempts; }));
  }
  // Stores 20 * (10 + 2) = 240 mails. The first page and one further page for each of up to ten
  // attempts use 220, so even the last attempt still has a page to load.
  void openMailTab() {
    // Has to come before openTabs(), because the screen asks for its first page of mails as soon
    // as it opens.
    cloud.service.setPageSize(kPageSize);
    for (int i = 0; i < kPageSize * (kAttempts + 2); ++i) {
      // Zero-padded to three digits, mail000 to mail239, so the ids sort as text in the same order
      // as by number.
      cloud.service.addMail(test::fakeMail(QStringLiteral("mail%1").arg(i, 3, 10, QLatin1Char('0')), true));
    }
    ASSERT_NO_FATAL_FAILURE(openTabs());
    QTabBar* bar = tabs->tabs()->tabBar();
    QTest::mouseClick(bar, Qt::LeftButton, Qt::NoModifier, bar->tabRect(1).center());
    // The list view does not exist until mails have arrived, so test for it before reading the row
    // count.
    ASSERT_TRUE(waitUntil([&]() { return listView() && model()->rowCount() == kPageSize; }));
    processEvents();
  }
  QListView* listView() const { return tabs->mailList()->listView(); }
  MailListModel* model() const { return tabs->mailList()->model(); }

  // Can be called once per attempt: the window is created the first time, and later calls push
  // another reader onto the same navigator. The id must be one the service holds, because the
  // looked-up mail is dereferenced unchecked.
  void openReader(const QString& id) {
    if (!window) show(nullptr, {720, 720});
    const test::FakeMail mail = *cloud.service.mail(id);
    // Builds the message as the list would hand it over, without its text. The reader has to fetch
    // that from the service itself, which the wait for the browser proves.
    zentrel_cloud::EmailMessage m;
    m.id = mail.id;
    m.subject = mail.subject;
    m.sender = mail.sender;
    m.mailboxEntryUuid = mail.mailboxEntryUuid;
    m.createdAt = kdbx::IsoDateTime::parse(mail.createdAt);
    m.isRead = mail.isRead;
    nav().push(EmailReadScreen::route(bloc, m));
    processEvents();
    reader = qobject_cast<EmailReadScreen*>(page());
    ASSERT_NE(reader, nullptr);
    ASSERT_TRUE(waitUntil([&]() { return reader->body() && reader->body()->browser(); }));
  }
  // Ids r0 to r9, already marked as read.
  void addReaderMails() {
    for (int i = 0; i < kAttempts; ++i) cloud.service.addMail(test::fakeMail(QStringLiteral("r%1").arg(i), true));
  }

  QToolButton* appBarButton(QWidget* page, const char* name) const {
    return page->findChild<QToolButton*>(QString::fromLatin1(name));
  }
  // Searches the current rows each time. Do not keep the result across a reload; null means that
  // no row has this title.
  MailboxRow* rowTitled(const QString& title) const {
    for (MailboxRow* row : tabs->mailboxList()->rows()) {
      if (row->title() == title) return row;
    }
    return nullptr;
  }
  // Chooses an entry of the row's context menu, opened with the Menu key.
  void chooseInMenu(const QString& title, const char* entry) {
    // Checked before use, so a row that vanished is reported by its title instead of crashing the
    // run.
    MailboxRow* row = rowTitled(title);
    ASSERT_NE(row, nullptr) << title.toStdString();
    row->setFocus();
    // The event is sent straight to the row, with its center both as local and as global position.
    // That opens the menu without depending on the window system delivering a key.
    QContextMenuEvent event(QContextMenuEvent::Keyboard, row->rect().center(), row->mapToGlobal(row->rect().center()));
    QApplication::sendEvent(row, &event);
    processEvents();
    ASSERT_NE(row->menu(), nullptr);
    // Menu entries are widgets named after the action plus "View", so "mailboxDelete" is clicked
    // as "mailboxDeleteView".
    auto* view = row->menu()->findChild<QWidget*>(QString::fromLatin1(entry) + QStringLiteral("View"));
    ASSERT_NE(view, nullptr) << entry;
    QTest::mouseClick(view, Qt::LeftButton, Qt::NoModifier, view->rect().center());
    processEvents();
  }
  // Returns object names and not labels, so a lone OK button reads as "ok". Hidden buttons are
  // left out; without a dialog the list is empty.
  QStringList visibleButtons() const {
    QStringList out;
    if (!dialog()) return out;
    for (auto* b : dialog()->findChildren<QPushButton*>()) {
      if (b->isVisible()) out << b->objectName();
    }
    return out;
  }
};

// One action the user starts, the route it fails on, and how it shows.
struct ActionCase {
  // Also becomes the test's name, so it may hold letters and digits only.
  const char* name;
  Route route;
  // When false, failures that lie in the content of an answer are skipped, since the client would
  // not notice them on this route.
  bool readsAnswer;  // the route answers with a record the client reads
  // Title of the error dialog, compared word for word.
  const char* title;
  // Runs once per action, before any failure is made. The callbacks below run again for every
  // failure, on the same rig.
  std::function<void(FailureRig&)> open;
  // Before the attempt'th failure is made.
  std::function<void(FailureRig&, int attempt)> begin;
  // The attempt'th try of the action, by mouse and keys.
  std::function<void(FailureRig&, int attempt)> act;
  // Whether the page is still usable once the failure is told (OK pressed).
  std::function<bool(FailureRig&, int attempt)> usable;
  // Tries again once the service is back; true when it worked.
  std::function<bool(FailureRig&, int attempt)> retry;
  // Found by GoogleTest when it prints a parameter; without it a failing test would print the raw
  // bytes of the struct.
  friend void PrintTo(const ActionCase& c, std::ostream* out) { *out << c.name; }
};

// Title of the mailbox reserved for this attempt, as set up by the rig's constructor.
QString box(int attempt) { return QStringLiteral("box%1").arg(attempt); }

// Returns right after OK and does not wait for the service. The caller then looks for the error
// dialog or for the new row, so the same steps serve the failing try and the retry.
void createMailbox(FailureRig& rig, int attempt) {
  QTest::mouseClick(rig.tabs->createButton(), Qt::LeftButton);
  ASSERT_TRUE(rig.waitDialog(QStringLiteral("/dialog/prompt/simple")));
  QTest::keyClicks(rig.dialog()->findChild<QLineEdit*>(QStringLiteral("field")), QStringLiteral("new%1").arg(attempt));
  rig.press("ok");
}

void clickRefresh(FailureRig& rig) { QTest::mouseClick(rig.appBarButton(rig.tabs, "refresh"), Qt::LeftButton); }

// To the top of the mail list and back to its end, by keys.
void scrollToTheEnd(FailureRig& rig) {
  // After a failed try the list already stands at its end, where End would move nothing. Going
  // Home first makes the second key a real scroll, and so a new request for the next page.
  rig.listView()->setFocus();
  QTest::keyClick(rig.listView(), Qt::Key_Home);
  processEvents();
  QTest::keyClick(rig.listView(), Qt::Key_End);
  processEvents();
}

// The page is still in front and its refresh button can be used again, so the failed action has
// not left it in a busy state.
bool tabsUsable(FailureRig& rig) {
  return rig.routeName() == QLatin1String(CloudMailboxTabScreen::kRouteName) &&
         rig.appBarButton(rig.tabs, "refresh")->isEnabled();
}

void openReader(FailureRig& rig, int attempt) { rig.openReader(QStringLiteral("r%1").arg(attempt)); }

// Each entry fills the fields in order: name, route, readsAnswer, title, then open, begin, act,
// usable and retry. The waits live in the retries; the act callbacks return early so that the test
// can watch for the dialog.
std::vector<ActionCase> actionCases() {
  // For actions that start from the open tab and need no setup per failure.
  const auto nothing = [](FailureRig&, int) {};
  return {
      {"CreateMailbox", Route::mailboxCreate, true, "Error while creating mailbox",
       [](FailureRig& rig) { rig.openTabs(); }, nothing, createMailbox,
       [](FailureRig& rig, int) { return tabsUsable(rig) && rig.tabs->createButton()->isVisible(); },
       [](FailureRig& rig, int attempt) {
         // Label new<n> belongs to this attempt alone, so a row with it can only come from this
         // successful create and not from an earlier one.
         createMailbox(rig, attempt);
         const QString label = QStringLiteral("new%1").arg(attempt);
         return waitUntil([&]() { return rig.rowTitled(label) != nullptr; });
       }},
      {"DeleteMailbox", Route::mailboxUpdate, false, "Error while deleting mailbox",
       [](FailureRig& rig) { rig.openTabs(); }, nothing,
       [](FailureRig& rig, int attempt) { rig.chooseInMenu(box(attempt), "mailboxDelete"); },
       [](FailureRig& rig, int attempt) { return tabsUsable(rig) && rig.rowTitled(box(attempt)); },
       [](FailureRig& rig, int attempt) {
         // Deleting goes through the same update route as disabling; the two differ in the result.
         // Here the row has to disappear, below it stays and changes its state.
         rig.chooseInMenu(box(attempt), "mailboxDelete");
         return waitUntil([&]() { return !rig.rowTitled(box(attempt)); });
       }},
      {"DisableMailbox", Route::mailboxUpdate, false, "Error while disabling mailbox",
       [](FailureRig& rig) { rig.openTabs(); }, nothing,
       [](FailureRig& rig, int attempt) { rig.chooseInMenu(box(attempt), "mailboxDisable"); },
       [](FailureRig& rig, int attempt) {
         // The switch must not show a state that the service refused, so after the failure the
         // mailbox still counts as enabled.
         return tabsUsable(rig) && rig.rowTitled(box(attempt)) && !rig.rowTitled(box(attempt))->mailbox().isDisabled;
       },
       [](FailureRig& rig, int attempt) {
         rig.chooseInMenu(box(attempt), "mailboxDisable");
         return waitUntil([&]() {
           // Looked up anew at each check, because a reload may replace the rows while this waits.
           MailboxRow* row = rig.rowTitled(box(attempt));
           return row && row->mailbox().isDisabled;
         });
       }},
      {"RefreshMailboxes", Route::mailbox, true, "Error while loading mailboxes",
       [](FailureRig& rig) { rig.openTabs(); }, nothing, [](FailureRig& rig, int) { clickRefresh(rig); },
       [](FailureRig& rig, int) {
         // The tab shows the failure with its own Retry as well.
         return tabsUsable(rig) && rig.find<QPushButton>("retryButton") &&
                rig.find<QPushButton>("retryButton")->isVisible();
       },
       [](FailureRig& rig, int attempt) {
         // Refreshing unchanged data would look the same whether it worked or not. A mailbox added
         // just before gives the retry something new to show.
         rig.cloud.service.addMailbox(fakeMailbox(QStringLiteral("n%1").arg(attempt),
                                                  QStringLiteral("n%1@mail.example").arg(attempt),
                                                  QStringLiteral("added%1").arg(attempt)));
         clickRefresh(rig);
         return waitUntil([&]() { return rig.rowTitled(QStringLiteral("added%1").arg(attempt)) != nullptr; });
       }},
      {"RefreshMails", Route::mailboxList, true, "Error while loading mails",
       [](FailureRig& rig) { rig.openMailTab(); }, nothing, [](FailureRig& rig, int) { clickRefresh(rig); },
       [](FailureRig& rig, int attempt) {
         // The list keeps what it showed (one more row after each retry).
         return tabsUsable(rig) && rig.listView() && rig.listView()->isVisible() &&
                rig.model()->rowCount() == kPageSize + attempt;
       },
       [](FailureRig& rig, int attempt) {
         // The row count could be met by chance, so the retry also asks for a new request. The
         // page size grows by one each time: attempt 0 goes from 20 to 21 rows, attempt 1 from 21
         // to 22, which is why the check above expects kPageSize + attempt.
         const int served = rig.countRequests("GET /api/mailbox/list");
         rig.cloud.service.setPageSize(kPageSize + attempt + 1);
         clickRefresh(rig);
         const bool refreshed = waitUntil([&]() {
           return rig.countRequests("GET /api/mailbox/list") > served && rig.model()->rowCount() == kPageSize + attempt + 1;
         });
         // Back to the normal size, so the larger page holds for this one refresh.
         rig.cloud.service.setPageSize(kPageSize);
         // The next attempt starts from a visible list, so make sure that the refresh has put it
         // back.
         EXPECT_TRUE(waitUntil([&]() { return rig.listView() && rig.listView()->isVisible(); }));
         return refreshed;
       }},
      {"NextPage", Route::mailboxList, true, "Error while loading mails",
       [](FailureRig& rig) { rig.openMailTab(); }, nothing, [](FailureRig& rig, int) { scrollToTheEnd(rig); },
       [](FailureRig& rig, int) { return tabsUsable(rig) && rig.listView() && rig.listView()->isVisible(); },
       [](FailureRig& rig, int) {
         // Counted relative to the present rows, since each successful retry leaves the list one
         // page longer.
         const int before = rig.model()->rowCount();
         scrollToTheEnd(rig);
         return waitUntil([&]() { return rig.model()->rowCount() == before + kPageSize; });
       }},
      {"ForwardMail", Route::messageForward, false, "Error while forwarding mail",
       [](FailureRig& rig) { rig.addReaderMails(); }, openReader,
       [](FailureRig& rig, int) { QTest::mouseClick(rig.appBarButton(rig.reader, "forwardMail"), Qt::LeftButton); },
       [](FailureRig& rig, int) {
         // The forward button stays for another try.
         QToolButton* forward = rig.appBarButton(rig.reader, "forwardMail");
         return rig.routeName() == QLatin1String(EmailReadScreen::kRouteName) && forward->isVisible() &&
                forward->isEnabled();
       },
       [](FailureRig& rig, int attempt) {
         // Also the index at which the new entry will land in the list of forwarded mails, used
         // below to check that the right mail was sent.
         const qsizetype before = rig.cloud.service.forwarded().size();
         QTest::mouseClick(rig.appBarButton(rig.reader, "forwardMail"), Qt::LeftButton);
         const bool forwarded = waitUntil([&]() {
           // Success takes the forward button away, whereas after a failure it has to stay.
           return rig.cloud.service.forwarded().size() == before + 1 &&
                  !rig.appBarButton(rig.reader, "forwardMail")->isVisible();
         });
         EXPECT_EQ(rig.cloud.service.forwarded().value(before).first, QStringLiteral("r%1").arg(attempt));
         // Closes this reader, because the next attempt opens one of its own for the next mail.
         rig.nav().maybePop();
         processEvents();
         return forwarded;
       }},
      {"DeleteMail", Route::messageDelete, false, "Error while deleting mail",
       [](FailureRig& rig) { rig.addReaderMails(); }, openReader,
       [](FailureRig& rig, int) { QTest::mouseClick(rig.appBarButton(rig.reader, "deleteMail"), Qt::LeftButton); },
       [](FailureRig& rig, int attempt) {
         // The reader closed at once; the mail is still there.
         return rig.routeName() == QStringLiteral("/home") &&
                rig.cloud.service.mail(QStringLiteral("r%1").arg(attempt)).has_value();
       },
       [](FailureRig& rig, int attempt) {
         // The failed try has already closed the reader, so the mail is opened a second time
         // before deleting it again.
         const QString id = QStringLiteral("r%1").arg(attempt);
         rig.openReader(id);
         QTest::mouseClick(rig.appBarButton(rig.reader, "deleteMail"), Qt::LeftButton);
         return waitUntil([&]() { return !rig.cloud.service.mail(id).has_value(); }) &&
                rig.routeName() == QStringLiteral("/home");
       }},
  };
}

// Keeps no state of its own; each test builds its rig. The table runs as suite
// "Table/ServiceFailureTest", so the plain tests that share the name do not collide with this
// fixture.
class ServiceFailureTest : public ::testing::TestWithParam<ActionCase> {};

// Every way the service fails an action the user started is told in words
// with OK alone (never the offer to report an error), the page stays
// usable, nothing reaches the unexpected-error sink, and the same action
// works once the service is back.
TEST_P(ServiceFailureTest, IsToldInWordsWithOkAloneAndARetryWorks) {
  const ActionCase& c = GetParam();
  // Declared ahead of the rig and so destroyed after it.
  test::RestoreHttpLimits limits;
  FailureRig rig;
  ASSERT_NO_FATAL_FAILURE(c.open(rig));
  // Counts the failures actually tried, not those skipped, so the record numbers stay without
  // gaps.
  int attempt = 0;
  for (const test::ServiceFailure& failure : test::serviceFailures()) {
    if (failure.needsReadAnswer && !c.readsAnswer) continue;
    SCOPED_TRACE(failure.name);
    // Guards the prepared records: with more than ten failures, box10 or r10 would not exist.
    // Raise kAttempts if the shared list grows.
    ASSERT_LT(attempt, kAttempts);
    // Has to succeed on a healthy service, since it opens the mail that the action needs. That is
    // why the failure is made after it.
    ASSERT_NO_FATAL_FAILURE(c.begin(rig, attempt));
    failure.make(rig.cloud.service, c.route);
    ASSERT_NO_FATAL_FAILURE(c.act(rig, attempt));
    ASSERT_TRUE(rig.waitDialog(QStringLiteral("/dialog/alert/error"))) << rig.routeName().toStdString();
    EXPECT_EQ(rig.dialogText("title"), QString::fromUtf8(c.title));
    const QString content = rig.dialogText("content");
    EXPECT_FALSE(content.trimmed().isEmpty());
    // Catches a message that repeats the server's answer, which for some failures can be very
    // long.
    EXPECT_LE(content.size(), 300) << content.left(300).toStdString();
    EXPECT_FALSE(content.contains(QStringLiteral("json.exception"))) << content.toStdString();
    EXPECT_FALSE(content.contains(QString(100, QLatin1Char('9')))) << content.left(300).toStdString();
    EXPECT_EQ(rig.visibleButtons(), QStringList{QStringLiteral("ok")});
    EXPECT_TRUE(rig.unhandled.errors.empty());
    rig.press("ok");
    ASSERT_TRUE(waitUntil([&]() { return !rig.dialog(); }));
    EXPECT_TRUE(c.usable(rig, attempt)) << rig.routeName().toStdString() << " rows "
                                        << (rig.tabs ? rig.tabs->mailList()->model()->rowCount() : -1) << " view "
                                        << (rig.tabs && rig.tabs->mailList()->listView() &&
                                            rig.tabs->mailList()->listView()->isVisible());

    // Heals the same route before the retry; this is also what lets the next round begin with a
    // working service.
    failure.heal(rig.cloud.service, c.route);
    EXPECT_TRUE(c.retry(rig, attempt));
    processEvents();
    // A retry that works must not open another dialog, not even a late one from the failed try.
    EXPECT_EQ(rig.dialog(), nullptr) << rig.dialogText("content").toStdString();
    EXPECT_TRUE(rig.unhandled.errors.empty());
    ++attempt;
  }
}

// Uses the action's name in place of an index, so one action can be picked out with a test filter.
INSTANTIATE_TEST_SUITE_P(Table, ServiceFailureTest, ::testing::ValuesIn(actionCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Opening a mail that the service fails to send shows the reader's own
// error view with Retry (no dialog, nothing for the unexpected-error
// sink); Retry loads the mail once the service is back.
TEST(ServiceFailureTest, OpeningAMailTheServiceFailsShowsRetry) {
  FailureRig rig;
  rig.addReaderMails();
  rig.show(nullptr, {720, 720});
  int attempt = 0;
  for (const test::ServiceFailure& failure : test::serviceFailures()) {
    if (failure.needsReadAnswer) continue;  // the mail is MIME text, not JSON
    SCOPED_TRACE(failure.name);
    test::RestoreHttpLimits limits;
    // Made before the reader opens, the reverse of the table test, because here loading the mail
    // is itself the action that fails.
    failure.make(rig.cloud.service, Route::messageGet);
    // Read straight from the fake's storage and not over HTTP, so the failure just made does not
    // affect it.
    const test::FakeMail mail = *rig.cloud.service.mail(QStringLiteral("r%1").arg(attempt));
    zentrel_cloud::EmailMessage m;
    m.id = mail.id;
    m.subject = mail.subject;
    m.mailboxEntryUuid = mail.mailboxEntryUuid;
    m.isRead = true;
    rig.nav().push(EmailReadScreen::route(rig.bloc, m));
    processEvents();
    ASSERT_TRUE(waitUntil([&]() { return rig.find<QLabel>("retryErrorText") != nullptr; }));
    const QString text = rig.find<QLabel>("retryErrorText")->text();
    EXPECT_TRUE(text.startsWith(QStringLiteral("Error during api call. "))) << text.toStdString();
    // Longer than the 300 allowed for dialogs, because this text also carries the prefix checked
    // above.
    EXPECT_LE(text.size(), 400) << text.left(400).toStdString();
    EXPECT_EQ(rig.dialog(), nullptr);
    EXPECT_TRUE(rig.unhandled.errors.empty());
    failure.heal(rig.cloud.service, Route::messageGet);
    QTest::mouseClick(rig.find<QPushButton>("retryButton"), Qt::LeftButton);
    // Fetched after Retry was pressed: the same page goes from its error view to the mail without
    // a new push.
    auto* reader = qobject_cast<EmailReadScreen*>(rig.page());
    ASSERT_NE(reader, nullptr);
    ASSERT_TRUE(waitUntil([&]() { return reader->body() && reader->body()->browser(); }));
    EXPECT_TRUE(rig.unhandled.errors.empty());
    // Each round pushes its own reader, so this one has to go before the next is opened.
    rig.nav().maybePop();
    processEvents();
    ++attempt;
  }
}

// The reader looks the mail's mailbox up in the mailbox list: when that list
// never loaded, Retry asks for it again once the service is back.
TEST(ServiceFailureTest, ARetryAfterTheMailboxListFailedLoadsTheMail) {
  FailureRig rig;
  rig.addReaderMails();
  // The route that delivers the mail itself works. What fails is the mailbox list the reader
  // depends on, so a Retry that repeated just the mail request would not help.
  rig.cloud.service.setFault(Route::mailbox, test::HttpResponse::json(500, "{}"));
  rig.show(nullptr, {720, 720});
  const test::FakeMail mail = *rig.cloud.service.mail(QStringLiteral("r0"));
  zentrel_cloud::EmailMessage m;
  m.id = mail.id;
  m.subject = mail.subject;
  m.mailboxEntryUuid = mail.mailboxEntryUuid;
  m.isRead = true;
  rig.nav().push(EmailReadScreen::route(rig.bloc, m));
  processEvents();
  ASSERT_TRUE(waitUntil([&]() { return rig.find<QLabel>("retryErrorText") != nullptr; }));
  EXPECT_TRUE(rig.find<QLabel>("retryErrorText")->text().contains(QStringLiteral("500")));
  rig.cloud.service.clearFault(Route::mailbox);
  QTest::mouseClick(rig.find<QPushButton>("retryButton"), Qt::LeftButton);
  auto* reader = qobject_cast<EmailReadScreen*>(rig.page());
  ASSERT_NE(reader, nullptr);
  ASSERT_TRUE(waitUntil([&]() { return reader->body() && reader->body()->browser(); }));
  EXPECT_TRUE(rig.unhandled.errors.empty());
  EXPECT_EQ(rig.dialog(), nullptr);
}

// The mail tab asks for its first page when the screen opens, while the
// mailbox tab is in front: a failure then is only logged. Shown, the tab
// asks again; a failure now is told, the spinner stays, and showing the tab
// once more after the service is back brings the mails.
TEST(ServiceFailureTest, AFirstPageThatFailedWhileHiddenIsAskedForWhenTheTabShows) {
  FailureRig rig;
  for (int i = 0; i < 3; ++i) rig.cloud.service.addMail(test::fakeMail(QStringLiteral("mail%1").arg(i), true));
  rig.cloud.service.setFault(Route::mailboxList, test::HttpResponse::json(500, "{}"));
  ASSERT_NO_FATAL_FAILURE(rig.openTabs());
  ASSERT_TRUE(waitUntil([&]() { return rig.countRequests("GET /api/mailbox/list") == 1; }));
  // Leaves time for a dialog to appear, since its absence cannot be waited for.
  test::BlocRig::settle(100);
  EXPECT_EQ(rig.dialog(), nullptr);
  EXPECT_TRUE(rig.unhandled.errors.empty());

  QTabBar* bar = rig.tabs->tabs()->tabBar();
  QTest::mouseClick(bar, Qt::LeftButton, Qt::NoModifier, bar->tabRect(1).center());
  ASSERT_TRUE(rig.waitDialog(QStringLiteral("/dialog/alert/error")));
  // One request while hidden and one on showing the tab: the failed first load is repeated once,
  // not in a loop.
  EXPECT_EQ(rig.countRequests("GET /api/mailbox/list"), 2);
  EXPECT_EQ(rig.dialogText("title"), QStringLiteral("Error while loading mails"));
  EXPECT_EQ(rig.dialogText("content"), QStringLiteral("Unexpected response from server 500"));
  EXPECT_EQ(rig.visibleButtons(), QStringList{QStringLiteral("ok")});
  rig.press("ok");
  ASSERT_TRUE(waitUntil([&]() { return !rig.dialog(); }));
  ASSERT_NE(rig.find<QWidget>("mailsLoading"), nullptr);
  EXPECT_TRUE(rig.find<QWidget>("mailsLoading")->isVisible());

  rig.cloud.service.clearFault(Route::mailboxList);
  // Clicking the tab that is already in front changes nothing, so go to the mailbox tab first and
  // then back.
  QTest::mouseClick(bar, Qt::LeftButton, Qt::NoModifier, bar->tabRect(0).center());
  QTest::mouseClick(bar, Qt::LeftButton, Qt::NoModifier, bar->tabRect(1).center());
  ASSERT_TRUE(waitUntil([&]() { return rig.listView() && rig.listView()->isVisible() && rig.model()->rowCount() == 3; }));
  EXPECT_EQ(rig.dialog(), nullptr);
  EXPECT_TRUE(rig.unhandled.errors.empty());
}

// A fault of the program (here: a service without a base URI) is no
// failure to tell in words: it goes on to the unexpected-error sink, whose
// dialog offers to report it.
TEST(ServiceFailureTest, AFaultOfTheProgramStillReachesTheUnexpectedErrorSink) {
  FailureRig rig;
  // The rig's constructor has already made a working bloc. It is disposed and replaced before the
  // screen is shown, so the screen picks up the new one.
  rig.bloc->dispose();
  rig.bloc = std::make_shared<ZentrelCloudBloc>(std::make_shared<Production>(),
                                                FeatureFlags([](FeatureFlagsBuilder& b) { b.setZentrelCloud(true); }));
  rig.blocs->add(rig.bloc);
  rig.show(CloudMailboxTabScreen::route(), {640, 480});
  rig.tabs = qobject_cast<CloudMailboxTabScreen*>(rig.page());
  ASSERT_NE(rig.tabs, nullptr);
  // The first load, awaited by nobody.
  ASSERT_TRUE(waitUntil([&]() { return rig.find<QLabel>("retryErrorText") != nullptr; }));
  ASSERT_TRUE(waitUntil([&]() { return !rig.unhandled.errors.empty(); }));
  // The first load has left its own error in the sink, so the create is measured against this
  // count.
  const size_t before = rig.unhandled.errors.size();
  createMailbox(rig, 0);
  ASSERT_TRUE(waitUntil([&]() { return rig.unhandled.errors.size() == before + 1; }));
  // The sink keeps exception pointers. Rethrowing shows that the original type arrived, not a
  // wrapped or translated one.
  EXPECT_THROW(std::rethrow_exception(rig.unhandled.errors.back()), kdbx::ArgumentError);
  processEvents();
  EXPECT_EQ(rig.dialog(), nullptr);
  // The replacement bloc knows nothing of the fake service, and it fails before any request goes
  // out.
  EXPECT_TRUE(rig.requests().isEmpty());
}

// The temporary folder that takes a copy of an attachment, made a file:
// nothing can be written into it.
class UnwritableTempPaths : public PathUtilsDefault {
 public:
  // Puts a plain file where the temporary directory is expected. Creating anything below that path
  // fails on every platform, with no need to change permissions.
  UnwritableTempPaths() {
    QFile file(_dir.filePath("not-a-folder"));
    if (file.open(QIODevice::WriteOnly)) file.write("x");
  }

 protected:
  // Data and documents get ordinary paths, so the temporary directory is the one that fails.
  QString retrieveAppDataDirectory() override { return _dir.filePath("data"); }
  QString retrieveApplicationDocumentsDirectory() override { return _dir.filePath("docs"); }
  QString retrieveTemporaryDirectory() override { return _dir.filePath("not-a-folder"); }

 private:
  // Removes the folder with everything in it when the object is destroyed, so the object must live
  // as long as the paths are in use.
  QTemporaryDir _dir;
};

// An attachment without content, and one that cannot be saved to open it,
// are told in words with OK alone.
TEST(ServiceFailureTest, AttachmentsThatCannotBeOpenedAreToldInWords) {
  FailureRig rig;
  UrlRecorder urls;
  auto paths = std::make_shared<UnwritableTempPaths>();
  PathUtils::Override pathsOverride{paths};
  // A multipart mail with a text and two attachments. The part for empty.txt has nothing between
  // its headers and the next boundary, while notes.txt has one line, so it gets as far as being
  // saved.
  QByteArray mime =
      "Subject: Files\r\n"
      "MIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"m\"\r\n"
      "\r\n"
      "--m\r\n"
      "Content-Type: text/plain\r\n"
      "\r\n"
      "see attached\r\n"
      "--m\r\n"
      "Content-Type: text/plain\r\n"
      "Content-Disposition: attachment; filename=\"empty.txt\"\r\n"
      "\r\n"
      "\r\n"
      "--m\r\n"
      "Content-Type: text/plain\r\n"
      "Content-Disposition: attachment; filename=\"notes.txt\"\r\n"
      "\r\n"
      "some notes\r\n"
      "--m--\r\n";
  rig.cloud.service.addMail(test::fakeMail(QStringLiteral("a1"), true, mime));
  ASSERT_NO_FATAL_FAILURE(rig.openReader(QStringLiteral("a1")));
  QStringList items;
  for (QAction* a : rig.reader->attachmentsMenu()->actions()) items << a->text();
  ASSERT_EQ(items, (QStringList{"empty.txt", "notes.txt"}));

  // An empty attachment is refused at once, before any question whether to open it.
  rig.reader->attachmentsMenu()->actions().value(0)->trigger();
  ASSERT_TRUE(rig.waitDialog(QStringLiteral("/dialog/alert/error")));
  EXPECT_EQ(rig.dialogText("title"), QStringLiteral("Error while opening attachment"));
  EXPECT_EQ(rig.dialogText("content"), QStringLiteral("Unable to read the attachment empty.txt."));
  EXPECT_EQ(rig.visibleButtons(), QStringList{QStringLiteral("ok")});
  rig.press("ok");
  ASSERT_TRUE(waitUntil([&]() { return !rig.dialog(); }));

  // This one has content, so the confirmation comes first; the error follows when the copy cannot
  // be written.
  rig.reader->attachmentsMenu()->actions().value(1)->trigger();
  ASSERT_TRUE(rig.waitDialog(QStringLiteral("/dialog/confirm")));
  rig.press("positive");
  ASSERT_TRUE(rig.waitDialog(QStringLiteral("/dialog/alert/error")));
  EXPECT_EQ(rig.dialogText("title"), QStringLiteral("Error while opening attachment"));
  // Only the first line is pinned. What follows is the cause, whose wording can differ between
  // systems.
  EXPECT_TRUE(rig.dialogText("content").startsWith(QStringLiteral("Unable to save the attachment notes.txt.\n")))
      << rig.dialogText("content").toStdString();
  EXPECT_EQ(rig.visibleButtons(), QStringList{QStringLiteral("ok")});
  rig.press("ok");
  ASSERT_TRUE(waitUntil([&]() { return !rig.dialog(); }));
  // Neither attempt may hand a file to the system, since there is none to open.
  EXPECT_TRUE(urls.opened.isEmpty());
  EXPECT_TRUE(rig.unhandled.errors.empty());
  EXPECT_EQ(rig.routeName(), QLatin1String(EmailReadScreen::kRouteName));
}

// The check for the confirmation runs in the background: when the service
// fails it, nothing is shown, the next check follows, and the address is
// confirmed once the service is back.
TEST(ServiceFailureTest, AFailedConfirmationCheckIsLoggedAndTheChecksGoOn) {
  constexpr int kPollMs = 50;
  // No failure is skipped here, because the status answer is read by the client and unreadable
  // content counts as a failed check too.
  for (const test::ServiceFailure& failure : test::serviceFailures()) {
    SCOPED_TRACE(failure.name);
    test::RestoreHttpLimits limits;
    ScreenRig rig;
    // An unconfirmed token makes the screen start on the confirm page, so its checks begin without
    // a registration.
    rig.makeBloc(std::pair{QStringLiteral("P"), false});
    rig.show(nullptr);
    failure.make(rig.cloud.service, Route::emailStatus);
    // Starts capturing before the screen is pushed, so the log line of the very first check is
    // counted as well.
    frame_test::LogCapture logs;
    rig.nav().push(ZentrelCloudAuthScreen::route(kPollMs));
    processEvents();
    ASSERT_NE(rig.find<QWidget>("confirmEmailAddress"), nullptr);
    // A few checks fail in a row.
    ASSERT_TRUE(waitUntil([&]() { return logs.count(QStringLiteral("Checking the confirmation failed")) >= 3; }));
    EXPECT_EQ(rig.dialog(), nullptr);
    EXPECT_TRUE(rig.unhandled.errors.empty());
    EXPECT_TRUE(rig.find<QWidget>("confirmEmailAddress")->isVisible());
    failure.heal(rig.cloud.service, Route::emailStatus);
    // Set after healing. The screen gets no input from here on, so it can close only if the checks
    // survived the failures.
    rig.cloud.service.setConfirmed(QStringLiteral("P"), true);
    ASSERT_TRUE(waitUntil([&]() { return rig.routeName() == QStringLiteral("/home"); }));
    EXPECT_EQ(rig.bloc->tokenStatus(), TokenStatus::confirmed);
    EXPECT_TRUE(rig.unhandled.errors.empty());
  }
}

}  // namespace
}  // namespace zentrel::mailtest
