// A dialog shown while the program starts, before its window was ever
// active (a damaged file given on the command line is told before any
// password is asked), takes the keyboard: Return presses its default button
// and Escape cancels it, as in any dialog opened later. A click on the
// dimmed window beside a dialog leaves the keyboard with the dialog, and a
// dialog raised while the user is in another program waits for the user.

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include <QDialog>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>
#include <QWindow>
#include <qcoro/qcorotask.h>

#include "app/ui/dialogs/dialog_utils.h"
#include "app/ui/navigation/navigator.h"
#include "app/ui/widgets/dialog_frame.h"
#include "app/ui/widgets/dialog_keys.h"
#include "app/zentrel_app.h"
#include "base/async.h"
#include "damaged_kdbx_files.h"
#include "fake_secure_store.h"
#include "frame_test_support.h"

using namespace zentrel;

namespace {

struct EarlyStart {
  QTemporaryDir dir;
  std::shared_ptr<test::FakeSecureStore> store = std::make_shared<test::FakeSecureStore>();
  SecureStore::Override storeOverride{store};
  std::shared_ptr<frame_test::RecordingSender> sender = std::make_shared<frame_test::RecordingSender>();
  app_start::StartResult started;

  void start(const QString& file) {
    frame_test::installLocalizations();
    const QString data = dir.path() + QStringLiteral("/data");
    QDir().mkpath(data);
    auto recorded = sender;
    auto makeDeps = [data, recorded](std::shared_ptr<EnvAppBase> e) {
      DepsOptions options;
      options.analytics = frame_test::recordingAnalytics(recorded, data);
      options.appDataDirectory = [data]() -> QCoro::Task<QString> { co_return data; };
      return std::make_shared<Deps>(std::move(e), std::move(options));
    };
    const QString route = app_start::initialRouteForArguments({QStringLiteral("zentrel"), file});
    started = QCoro::waitFor(app_start::startApp(std::make_shared<frame_test::OfflineEnv>(), route, makeDeps));
  }
  Navigator* nav() { return started.app->navigator(); }
  QDialog* dialog() {
    Route* r = nav()->currentRoute();
    return r && r->isDialog() ? qobject_cast<QDialog*>(r->widget()) : nullptr;
  }
};

// The key as the platform delivers it: to the window that has the keyboard.
void pressOnFocusWindow(int key) {
  QWindow* focus = QGuiApplication::focusWindow();
  ASSERT_NE(focus, nullptr) << "no window has the keyboard";
  QTest::keyClick(focus, static_cast<Qt::Key>(key));
}

// The damaged files a user may give: random bytes, an empty file, the
// first half of a database.
struct Damaged {
  const char* name;
  std::function<QByteArray()> bytes;
};

QByteArray randomBytes() {
  QByteArray bytes(4000, '\0');
  for (int i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7919 + 13) % 251);
  return bytes;
}

QByteArray halfADatabase() {
  const QByteArray all =
      damaged_kdbx_files::fileOf([](kdbx::ProtectedSaltGenerator&) { return damaged_kdbx_files::document({}, {}); });
  return all.left(all.size() / 2);
}

bool waitForFocusWindow(QWidget* w) {
  return frame_test::waitUntil([w] { return w->windowHandle() && QGuiApplication::focusWindow() == w->windowHandle(); }, 3000);
}

TEST(EarlyDialogKeys, ADamagedFileGivenAtStartIsToldInADialogThatReturnClosesAndAClickOnItsScrimLeavesItTheKeys) {
  const std::vector<Damaged> files{{"random", randomBytes}, {"empty", [] { return QByteArray(); }},
                                   {"half", halfADatabase}};
  for (const Damaged& damaged : files) {
    for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Escape}) {
      SCOPED_TRACE(std::string(damaged.name) + (key == Qt::Key_Return ? " Return" : " Escape"));
      EarlyStart s;
      const QString path = s.dir.filePath(QString::fromLatin1(damaged.name) + QStringLiteral(".kdbx"));
      {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(damaged.bytes());
      }
      s.start(path);
      ASSERT_TRUE(s.started.app);
      ASSERT_TRUE(frame_test::waitUntil([&] { return s.dialog() != nullptr; }, 10000))
          << s.nav()->routeNames().join(", ").toStdString();
      QPointer<QDialog> d = s.dialog();
      EXPECT_EQ(d->findChild<QLabel*>(QStringLiteral("title"))->text(), QStringLiteral("Unable to open File"));
      // The dialog has the keyboard, its OK is the default.
      ASSERT_TRUE(waitForFocusWindow(d)) << "the keyboard is not with the dialog";
      auto* ok = d->findChild<QPushButton*>();
      ASSERT_NE(ok, nullptr);
      EXPECT_TRUE(ok->isDefault());
      if (key == Qt::Key_Escape) {
        // A click on the dimmed window beside the card; the platform makes
        // the window under the pointer active (as X11 does on a press): the
        // keyboard goes back to the dialog.
        QWidget* scrim = DialogFrame::scrimOver(s.started.app.get());
        ASSERT_TRUE(scrim && scrim->isVisible());
        QTest::mouseClick(scrim, Qt::LeftButton, Qt::NoModifier, QPoint(8, 8));
        s.started.app->activateWindow();
        frame_test::processEvents();
        ASSERT_TRUE(d && d->isVisible()) << "the click closed the dialog";
        ASSERT_TRUE(waitForFocusWindow(d)) << "the click on the scrim took the keyboard from the dialog";
      }
      pressOnFocusWindow(key);
      EXPECT_TRUE(frame_test::waitUntil([&] { return !d || !d->isVisible(); }, 3000));
      EXPECT_TRUE(frame_test::waitUntil([&] { return s.nav()->routeNames() == QStringList{"/credentials"}; }))
          << s.nav()->routeNames().join(", ").toStdString();
      s.started.app.reset();
    }
  }
}

// A dialog that work in the background raises while the user is in another
// program leaves the keyboard there (it waits to open); back in the window,
// the user has the dialog under the keys.
TEST(EarlyDialogKeys, ADialogRaisedWhileTheUserIsInAnotherProgramWaitsForTheUser) {
  frame_test::NavigatorWindow w;
  w.window->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(w.window.get()));
  // Another program's window takes the keyboard.
  QWindow other;
  other.resize(200, 200);
  other.show();
  other.requestActivate();
  ASSERT_TRUE(frame_test::waitUntil([&] { return QGuiApplication::focusWindow() == &other; }));
  QTest::qWait(700);
  ASSERT_TRUE(DialogKeys::userIsElsewhere());
  fireAndForget(DialogUtils::showSimpleAlertDialog(w.navigator, QStringLiteral("Saved"), QStringLiteral("Done."),
                                                                QStringLiteral("saved")));
  ASSERT_TRUE(frame_test::waitUntil([&] { return w.topDialog() != nullptr; }));
  QPointer<QDialog> d = w.topDialog();
  QTest::qWait(100);
  EXPECT_EQ(QGuiApplication::focusWindow(), &other) << "the dialog took the keyboard from the other program";
  EXPECT_FALSE(d->isVisible()) << "the dialog came up in front of the other program";
  // The user comes back to the window: the dialog is there, with the keyboard.
  w.window->activateWindow();
  ASSERT_TRUE(frame_test::waitUntil([&] { return d && d->isVisible(); }));
  ASSERT_TRUE(waitForFocusWindow(d));
  EXPECT_TRUE(d->findChild<QPushButton*>() && d->findChild<QPushButton*>()->isDefault());
  pressOnFocusWindow(Qt::Key_Return);
  EXPECT_TRUE(frame_test::waitUntil([&] { return !d || !d->isVisible(); }, 3000));
  other.hide();
}

// While the user is in the application, a dialog that opens takes the
// keyboard at once.
TEST(EarlyDialogKeys, ADialogRaisedWhileTheUserIsHereTakesTheKeyboard) {
  frame_test::NavigatorWindow w;
  w.window->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(w.window.get()));
  QTest::qWait(600);
  fireAndForget(DialogUtils::showSimpleAlertDialog(w.navigator, QStringLiteral("Saved"), QStringLiteral("Done."),
                                                                QStringLiteral("saved")));
  ASSERT_TRUE(frame_test::waitUntil([&] { return w.topDialog() && w.topDialog()->isVisible(); }));
  QPointer<QDialog> d = w.topDialog();
  ASSERT_TRUE(waitForFocusWindow(d));
  pressOnFocusWindow(Qt::Key_Escape);
  EXPECT_TRUE(frame_test::waitUntil([&] { return !d || !d->isVisible(); }, 3000));
}

}  // namespace
