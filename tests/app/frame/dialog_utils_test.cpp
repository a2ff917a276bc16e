/*
 * Opens the application's dialogs and snack bars in a small test window, drives them with
 * simulated keys and clicks, and checks the result the caller gets back. A typical test calls a
 * show function, takes the dialog from the top of the navigator's stack, sends it input, and only
 * then waits on the returned task, since that input is what finishes the task. The clipboard, the
 * URL opener and the mark that an error dialog is shown are reached without a window, so they
 * outlast a single test's window, and tests set or clear them as they go.
 */
#include <gtest/gtest.h>

#include <QClipboard>
#include <QDialogButtonBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <QUrlQuery>

#include "app/env/env.h"
#include "app/ui/dialogs/dialog_utils.h"
#include "base/zentrel_platform.h"
#include "frame_test_support.h"
#include "plugins/document_picker/document_picker_state.h"

using namespace zentrel;
using frame_test::NavigatorWindow;

namespace {

// The order is that of findChildren through the object tree, not necessarily that on the screen.
// Tool buttons, such as the prompt's paste button, are not QPushButtons and are left out. The
// dialog must not be null, so callers assert it first.
QStringList buttonTexts(QDialog* d) {
  QStringList out;
  for (auto* b : d->findChildren<QPushButton*>()) out << b->text();
  return out;
}

// Looks a button up by object name, which stays the same when its caption is translated. The
// result is null if there is no such button, and callers use it without a check.
QPushButton* button(QDialog* d, const QString& objectName) { return d->findChild<QPushButton*>(objectName); }

}  // namespace

TEST(DialogUtilsTest, ConfirmDismissedWithEscapeIsFalse) {
  NavigatorWindow w;
  auto task = DialogUtils::showConfirmDialog(w.navigator, {QStringLiteral("Delete?"), QStringLiteral("Really?"),
                                                          QStringLiteral("Delete"), QStringLiteral("Cancel"), {}});
  QDialog* d = w.topDialog();
  ASSERT_TRUE(d);
  EXPECT_EQ(w.navigator->currentRoute()->name(), QStringLiteral("/dialog/confirm"));
  // The negative button comes first in the tree although its text is passed after the positive
  // one.
  EXPECT_EQ(buttonTexts(d), (QStringList{QStringLiteral("Cancel"), QStringLiteral("Delete")}));
  QTest::keyClick(d, Qt::Key_Escape);
  // Escape finishes the task with false, the same answer the negative button gives, so a caller
  // cannot tell the two apart.
  EXPECT_FALSE(test::wait(std::move(task)));
}

TEST(DialogUtilsTest, ConfirmButtons) {
  NavigatorWindow w;
  // Both rounds use one window, so the second also shows that a closed dialog leaves the navigator
  // able to open another.
  for (const bool positive : {true, false}) {
    auto task = DialogUtils::showConfirmDialog(
        w.navigator, {std::nullopt, QStringLiteral("Go?"), QStringLiteral("Go"), QStringLiteral("Cancel"), {}});
    QDialog* d = w.topDialog();
    ASSERT_TRUE(d);
    // Without a title there is no title label at all, rather than an empty one.
    EXPECT_EQ(d->findChild<QLabel*>(QStringLiteral("title")), nullptr);
    QTest::mouseClick(button(d, positive ? QStringLiteral("positive") : QStringLiteral("negative")), Qt::LeftButton);
    EXPECT_EQ(test::wait(std::move(task)), positive);
    // The answer alone would not show that the dialog's route was removed; only the page below may
    // remain.
    EXPECT_EQ(w.navigator->routeNames(), QStringList{QStringLiteral("/home")});
  }
}

TEST(DialogUtilsTest, ConfirmTextsFromTheCatalogFollowALanguageChange) {
  NavigatorWindow w;
  QString continueText = QStringLiteral("Continue");
  ConfirmDialogParams params{std::nullopt, QStringLiteral("Go on?"), QString(), QStringLiteral("Cancel"), {}};
  // Captured by reference, so a later call of the function sees the new value of continueText,
  // which therefore has to outlive the dialog. It sets the positive text only; the other texts
  // keep what the caller passed.
  params.localize = [&continueText](ConfirmDialogParams& texts) { texts.positiveButtonText = continueText; };
  auto task = DialogUtils::showConfirmDialog(w.navigator, params);
  QDialog* d = w.topDialog();
  ASSERT_TRUE(d);
  // The text was passed as an empty string, so "Continue" can only come from localize, which has
  // to run before the dialog is first shown.
  EXPECT_EQ(button(d, QStringLiteral("positive"))->text(), QStringLiteral("Continue"));
  continueText = QStringLiteral("Weiter");
  QEvent change(QEvent::LanguageChange);
  // sendEvent delivers before it returns, so the new caption can be checked at once without
  // running the event loop.
  QCoreApplication::sendEvent(d, &change);
  EXPECT_EQ(button(d, QStringLiteral("positive"))->text(), QStringLiteral("Weiter"));
  EXPECT_EQ(button(d, QStringLiteral("negative"))->text(), QStringLiteral("Cancel"));
  EXPECT_EQ(d->findChild<QLabel*>(QStringLiteral("content"))->text(), QStringLiteral("Go on?"));
  QTest::mouseClick(button(d, QStringLiteral("positive")), Qt::LeftButton);
  EXPECT_TRUE(test::wait(std::move(task)));
}

TEST(DialogUtilsTest, PromptPasteButtonEnterAndCancel) {
  NavigatorWindow w;
  QGuiApplication::clipboard()->setText(QStringLiteral("from clipboard"));
  auto task = SimplePromptDialog{QStringLiteral("Name"), QStringLiteral("Field name"), std::nullopt,
                                 QStringLiteral("initial")}
                  .show(w.navigator);
  auto* view = qobject_cast<PromptDialogView*>(w.topDialog());
  ASSERT_TRUE(view);
  EXPECT_EQ(w.navigator->currentRoute()->name(), QStringLiteral("/dialog/prompt/simple"));
  // The clipboard already holds text here, but opening the prompt must not put it over the initial
  // value.
  EXPECT_EQ(view->field()->text(), QStringLiteral("initial"));
  // A missing hint is replaced by this standard one; a hint of the caller's own is shown instead
  // of it, as the second prompt below checks.
  EXPECT_EQ(view->findChild<QLabel*>(QStringLiteral("hint"))->text(),
            QStringLiteral("Hint: If you need to paste, try the button to the left ;-)"));
  EXPECT_EQ(view->pasteButton()->toolTip(), QStringLiteral("Paste from clipboard"));
  QTest::mouseClick(view->pasteButton(), Qt::LeftButton);
  EXPECT_EQ(view->field()->text(), QStringLiteral("from clipboard"));
  // Pasting replaces the whole field and leaves the cursor at the end with nothing selected, so
  // typing appends: "initial" becomes "from clipboard", then "from clipboard x".
  QTest::keyClicks(view->field(), " x");
  QTest::keyClick(view->field(), Qt::Key_Return);
  EXPECT_EQ(test::wait(std::move(task)), std::optional<QString>(QStringLiteral("from clipboard x")));

  auto cancelled = SimplePromptDialog{std::nullopt, QStringLiteral("L"), QStringLiteral("own hint"), QString()}
                       .show(w.navigator);
  auto* second = qobject_cast<PromptDialogView*>(w.topDialog());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->findChild<QLabel*>(QStringLiteral("hint"))->text(), QStringLiteral("own hint"));
  QTest::mouseClick(second->findChild<QPushButton*>(QStringLiteral("cancel")), Qt::LeftButton);
  // Cancelling gives no value, which callers can tell apart from an empty text.
  EXPECT_EQ(test::wait(std::move(cancelled)), std::nullopt);
}

TEST(DialogUtilsTest, PromptTakesOnlyNewClipboardTextOnResume) {
  NavigatorWindow w;
  QGuiApplication::clipboard()->setText(QStringLiteral("A"));
  auto task = SimplePromptDialog{std::nullopt, QStringLiteral("Code"), std::nullopt, QString()}.show(w.navigator);
  auto* view = qobject_cast<PromptDialogView*>(w.topDialog());
  ASSERT_TRUE(view);
  QTest::keyClicks(view->field(), "typed");
  // Called directly in place of a real switch between programs. "A" was on the clipboard before
  // the prompt opened, so it does not count as new and the typed text stays.
  view->lifecycleChanged(Qt::ApplicationActive);
  EXPECT_EQ(view->field()->text(), QStringLiteral("typed"));
  QGuiApplication::clipboard()->setText(QStringLiteral("B"));
  view->lifecycleChanged(Qt::ApplicationInactive);
  view->lifecycleChanged(Qt::ApplicationActive);
  EXPECT_EQ(view->field()->text(), QStringLiteral("B"));
  // The text taken over is selected, so the user's next key replaces it if it was not wanted.
  EXPECT_EQ(view->field()->selectedText(), QStringLiteral("B"));
  view->field()->setText(QStringLiteral("mine"));
  // "B" has been taken once already, so another resume with the same clipboard must not overwrite
  // what the user entered since.
  view->lifecycleChanged(Qt::ApplicationActive);
  EXPECT_EQ(view->field()->text(), QStringLiteral("mine"));
  // Key_Enter is the key of the number pad; it has to accept the prompt just as Key_Return does.
  QTest::keyClick(view->field(), Qt::Key_Enter);
  EXPECT_EQ(test::wait(std::move(task)), std::optional<QString>(QStringLiteral("mine")));
}

TEST(DialogUtilsTest, AuthCodePromptClosesOnLinkWithCode) {
  frame_test::LogCapture log;
  auto picker = std::make_shared<DocumentPickerState>();
  // The scope is filled before the navigator is created, so the prompt can find the picker when it
  // opens.
  NavigatorWindow w([&](Scope& s) { s.provide<DocumentPickerState>(picker); });
  auto task = SimpleAuthCodePromptDialog{QStringLiteral("Dropbox Authentication"), QStringLiteral("Authentication Code"), std::nullopt, QString()}.show(w.navigator);
  ASSERT_TRUE(w.topDialog());
  EXPECT_EQ(w.navigator->currentRoute()->name(), QStringLiteral("/dialog/authCode"));
  // The link counts as handled even though its code is empty; handled does not mean that the
  // prompt was finished.
  EXPECT_TRUE(test::wait(picker->fireUri(QUrl(QStringLiteral("zentrel://auth?code=")))));
  EXPECT_TRUE(w.topDialog());  // an empty code keeps it open
  EXPECT_TRUE(test::wait(picker->fireUri(QUrl(QStringLiteral("zentrel://auth?code=xyz")))));
  EXPECT_EQ(test::wait(std::move(task)), std::optional<QString>(QStringLiteral("xyz")));
  // Lets pending events of the closed prompt run before the handlers are counted. A handler left
  // behind would go on receiving links for a prompt that is gone.
  frame_test::processEvents();
  EXPECT_EQ(picker->handlerCount(), 0u);
  // The link is logged by scheme and host only: the code never reaches the log.
  EXPECT_EQ(log.count(QStringLiteral("xyz")), 0) << log.text().toStdString();
  // Gives the zero above its meaning: the capture did record the links, just without their code.
  EXPECT_GE(log.count(QStringLiteral("Handling uri: zentrel://auth")), 1);
}

TEST(DialogUtilsTest, AuthCodePromptWithoutPickerWarns) {
  // Created before the prompt, since the warning is written while show runs and is checked before
  // any event is waited for.
  frame_test::LogCapture log;
  NavigatorWindow w;
  auto task = SimpleAuthCodePromptDialog{QStringLiteral("X Authentication"), QStringLiteral("Authentication Code"), std::nullopt, QString()}.show(w.navigator);
  EXPECT_EQ(log.count(QStringLiteral("WARNING zentrel.dialog_utils - No url handler declared. User will have to "
                                     "manually enter code.")),
            1);
  auto* view = qobject_cast<PromptDialogView*>(w.topDialog());
  ASSERT_TRUE(view);
  QTest::keyClicks(view->field(), "123");
  QTest::keyClick(view->field(), Qt::Key_Return);
  EXPECT_EQ(test::wait(std::move(task)), std::optional<QString>(QStringLiteral("123")));
}

TEST(DialogUtilsTest, AlertRouteNameAndExtraButtons) {
  NavigatorWindow w;
  int pressed = 0;
  // The name given here becomes the last part of the route, so "foo" gives "/dialog/alert/foo".
  auto task = DialogUtils::showSimpleAlertDialog(w.navigator, QStringLiteral("T"), QStringLiteral("C"),
                                                 QStringLiteral("foo"), {{QStringLiteral("More"), [&]() { ++pressed; }}});
  QDialog* d = w.topDialog();
  ASSERT_TRUE(d);
  EXPECT_EQ(w.navigator->currentRoute()->name(), QStringLiteral("/dialog/alert/foo"));
  QPushButton* more = nullptr;
  // The extra button is found by its caption, as the caller supplies only a text and a callback
  // for it.
  for (auto* b : d->findChildren<QPushButton*>()) {
    if (b->text() == QLatin1String("More")) more = b;
  }
  ASSERT_TRUE(more);
  QTest::mouseClick(more, Qt::LeftButton);
  EXPECT_EQ(pressed, 1);
  EXPECT_EQ(w.topDialog(), d);  // extra buttons do not close it
  QTest::mouseClick(button(d, QStringLiteral("ok")), Qt::LeftButton);
  test::wait(std::move(task));
  EXPECT_EQ(w.navigator->routeNames(), QStringList{QStringLiteral("/home")});
}

TEST(DialogUtilsTest, ErrorDialogOnLinuxHasForumAndOkAndShowsOneAtATime) {
  // Sets the platform for the test, so the expected buttons do not depend on the machine it runs
  // on. It has to be in place before the dialog is built.
  ZentrelPlatform::Override linux(ZentrelPlatform::withOperatingSystem(QStringLiteral("linux")));
  frame_test::LogCapture log;
  NavigatorWindow w;
  auto first = DialogUtils::showErrorDialog(w.navigator, QStringLiteral("Error while opening"),
                                            QStringLiteral("broken"), QStringLiteral("errorOpenFile"));
  QDialog* d = w.topDialog();
  ASSERT_TRUE(d);
  EXPECT_TRUE(DialogUtils::isErrorDialogShown());
  EXPECT_EQ(w.navigator->currentRoute()->name(), QStringLiteral("/dialog/alert/error/errorOpenFile"));
  const QStringList buttons = buttonTexts(d);
  // Asserted rather than expected, because the next line indexes the list.
  ASSERT_EQ(buttons.size(), 2);
  EXPECT_EQ(buttons[0], QStringLiteral("Report Error in Forum/Help"));
  EXPECT_EQ(d->findChild<QLabel*>(QStringLiteral("content"))->text(), QStringLiteral("broken"));

  auto second = DialogUtils::showErrorDialog(w.navigator, std::nullopt, QStringLiteral("again"));
  // The refused call returns a finished task, so a caller waiting on it goes on at once instead of
  // hanging until the first dialog closes.
  EXPECT_TRUE(second.isReady());
  EXPECT_EQ(log.count(QStringLiteral("We already show an error dialog. do NOT show another one right away.\n"
                                     "title null\ncontent:again")),
            1);
  // The page and the first dialog; the second call added no route.
  EXPECT_EQ(w.navigator->routes().size(), 2u);

  QTest::mouseClick(button(d, QStringLiteral("ok")), Qt::LeftButton);
  test::wait(std::move(first));
  // The mark has to be cleared however the dialog closes, by OK here and by Escape below. If it
  // stayed set, later errors would only be logged.
  EXPECT_FALSE(DialogUtils::isErrorDialogShown());
  auto third = DialogUtils::showErrorDialog(w.navigator, std::nullopt, QStringLiteral("later"));
  ASSERT_TRUE(w.topDialog());
  // Without a name the route ends at "error", with no trailing slash.
  EXPECT_EQ(w.navigator->currentRoute()->name(), QStringLiteral("/dialog/alert/error"));
  QTest::keyClick(w.topDialog(), Qt::Key_Escape);
  test::wait(std::move(third));
  EXPECT_FALSE(DialogUtils::isErrorDialogShown());
}

TEST(DialogUtilsTest, ErrorDialogOnMobileAlsoOffersTheReport) {
  ZentrelPlatform::Override android(ZentrelPlatform::withOperatingSystem(QStringLiteral("android")));
  NavigatorWindow w;
  auto task = DialogUtils::showErrorDialog(w.navigator, std::nullopt, QStringLiteral("m"));
  ASSERT_TRUE(w.topDialog());
  const QStringList buttons = buttonTexts(w.topDialog());
  ASSERT_EQ(buttons.size(), 3);
  EXPECT_EQ(buttons[0], QStringLiteral("Send Error Report"));
  EXPECT_EQ(buttons[1], QStringLiteral("Report Error in Forum/Help"));
  QTest::keyClick(w.topDialog(), Qt::Key_Escape);
  test::wait(std::move(task));
}

TEST(DialogUtilsTest, ForumButtonOpensTopicWithTheError) {
  ZentrelPlatform::Override linux(ZentrelPlatform::withOperatingSystem(QStringLiteral("linux")));
  auto env = std::make_shared<Production>();
  QStringList opened;
  // Stands in for opening a browser: it records the address and reports success. FullyEncoded
  // keeps the escapes, so the query can be taken apart exactly as it was built.
  DialogUtils::setUrlOpener([&](QUrl url) -> QCoro::Task<bool> {
    opened << url.toString(QUrl::FullyEncoded);
    co_return true;
  });
  NavigatorWindow w([&](Scope& s) { s.provide<Env>(env); });
  auto task = DialogUtils::showErrorDialog(w.navigator, std::nullopt, QStringLiteral("disk full"));
  QDialog* d = w.topDialog();
  ASSERT_TRUE(d);
  for (auto* b : d->findChildren<QPushButton*>()) {
    if (b->text() == QLatin1String("Report Error in Forum/Help")) QTest::mouseClick(b, Qt::LeftButton);
  }
  // The address is put together and opened asynchronously, so it may not be there yet when the
  // click returns.
  ASSERT_TRUE(frame_test::waitUntil([&]() { return !opened.isEmpty(); }));
  // The opener holds a reference to the local list, so it is taken out while that list still
  // exists.
  DialogUtils::setUrlOpener(nullptr);
  const QUrl url(opened.constFirst());
  EXPECT_TRUE(url.toString().startsWith(QStringLiteral("https://forum.zentrel.app/new-topic?")));
  // Form decoding: "+" is a blank.
  const QString query = url.query(QUrl::FullyEncoded).replace(u'+', QStringLiteral("%20"));
  // QUrlQuery does not read "+" as a blank, hence the replacement: "disk+full" becomes
  // "disk%20full" and decodes to "disk full". A real plus, as in "1.8.3+1748", has to arrive as
  // %2B to survive this step.
  const QUrlQuery q(query);
  EXPECT_EQ(q.queryItemValue(QStringLiteral("title"), QUrl::FullyDecoded), QStringLiteral("Error Dialog: disk full"));
  EXPECT_EQ(q.queryItemValue(QStringLiteral("category_id")), QStringLiteral("11"));
  EXPECT_EQ(q.queryItemValue(QStringLiteral("tags")), QStringLiteral("fromapp"));
  const QString body = q.queryItemValue(QStringLiteral("body"), QUrl::FullyDecoded);
  // Only the start is compared, because what follows the system's name varies with the machine. A
  // missing title is written as "null".
  EXPECT_TRUE(body.startsWith(QStringLiteral("\n\n\ntitle:null\ncontent: disk full\nOS: linux "))) << body.toStdString();
  EXPECT_TRUE(body.contains(QStringLiteral("\nApp Info: Zentrel (1.8.3+1748) [")));
  EXPECT_TRUE(body.contains(QStringLiteral("\nDevice: ")));
  EXPECT_EQ(w.topDialog(), d);  // the forum button leaves the dialog open
  QTest::keyClick(d, Qt::Key_Escape);
  test::wait(std::move(task));
}

TEST(DialogUtilsTest, SnackBarShowsInTheWindow) {
  NavigatorWindow w;
  SnackBarController* bar = DialogUtils::showSnackBar(w.navigator, QStringLiteral("Copied"), 50);
  ASSERT_TRUE(bar->label());
  EXPECT_EQ(bar->label()->text(), QStringLiteral("Copied"));
  // The note is a widget inside the test window, not a window of its own.
  EXPECT_EQ(bar->label()->window(), w.window.get());
  // Nothing is clicked here: the note goes away by itself, and label() then returns null instead
  // of a dangling pointer.
  EXPECT_TRUE(frame_test::waitUntil([&]() { return !bar->label(); }));
}

TEST(DialogUtilsTest, SnackBarUndoRunsOnceAndHidesTheNote) {
  NavigatorWindow w;
  int undone = 0;
  SnackBarController* bar = DialogUtils::showSnackBar(
      w.navigator, QStringLiteral("Deleted group."), SnackBarAction{QStringLiteral("Undo"), [&]() { ++undone; }});
  ASSERT_TRUE(bar->actionButton());
  EXPECT_EQ(bar->actionButton()->text(), QStringLiteral("Undo"));
  EXPECT_EQ(bar->label()->text(), QStringLiteral("Deleted group."));
  bool closed = false;
  // Connected before the click, as the signal is emitted while the click is being handled.
  QObject::connect(bar, &SnackBarController::closed, [&]() { closed = true; });
  QTest::mouseClick(bar->actionButton(), Qt::LeftButton);
  EXPECT_EQ(undone, 1);
  EXPECT_TRUE(closed);
  // The bar stops being the current one at once, although its widgets are deleted only later.
  EXPECT_EQ(SnackBar::current(w.navigator), nullptr);
  // Deferred deletions are delivered by hand, since the test runs outside an event loop that would
  // do it. The controller is still used afterwards, so it has to outlive its widgets.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_FALSE(bar->label());
  EXPECT_FALSE(bar->actionButton());
}

TEST(DialogUtilsTest, ANewSnackBarReplacesTheShownOneWithoutRunningItsAction) {
  NavigatorWindow w;
  int undone = 0;
  SnackBarController* first = DialogUtils::showSnackBar(
      w.navigator, QStringLiteral("Moved entry into a"), SnackBarAction{QStringLiteral("Undo"), [&]() { ++undone; }});
  SnackBarController* second = DialogUtils::showSnackBar(w.navigator, QStringLiteral("1 file saved: a"));
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_FALSE(first->label());
  // Being replaced is not the same as pressing Undo: the first action is dropped without being
  // run.
  EXPECT_EQ(undone, 0);
  EXPECT_FALSE(second->actionButton());
  EXPECT_EQ(SnackBar::current(w.navigator), second->bar());
}
