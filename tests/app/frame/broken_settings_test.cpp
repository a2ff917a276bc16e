// Start-up with a settings file that cannot be read: the window opens with
// default settings behind an error dialog that says what happened, and a file
// that cannot be moved aside is never written over.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <vector>

#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <qcoro/qcorotask.h>

#include "../settings/settings_test_support.h"
#include "app/ui/dialogs/dialog_utils.h"
#include "app/utils/path_utils.h"
#include "app/zentrel_app.h"
#include "fake_secure_store.h"
#include "frame_test_support.h"

using namespace zentrel;

namespace {

// The application's directories below one folder that lives as long as the
// process (the log file stays open after a run).
class FolderPathUtils : public PathUtilsDefault {
 public:
  // One instance serves both the override and root(), so the folder made below the root is the one
  // the application uses. Being a function's static, it is made at the first call and removes its
  // temporary folder when the process ends.
  static std::shared_ptr<FolderPathUtils> shared() {
    static auto instance = std::make_shared<FolderPathUtils>();
    return instance;
  }
  QString root() const { return _root.path(); }

 protected:
  QString retrieveAppDataDirectory() override { return _root.path() + "/data"; }
  QString retrieveApplicationDocumentsDirectory() override { return _root.path() + "/docs"; }
  QString retrieveTemporaryDirectory() override { return _root.path() + "/tmp"; }

 private:
  QTemporaryDir _root;
};

// The dialog spreads its message over several labels. The test joins their texts and looks for
// phrases, so it does not depend on which label holds which one.
QStringList labelTexts(QWidget* widget) {
  QStringList out;
  for (auto* label : widget->findChildren<QLabel*>()) out << label->text();
  return out;
}

}  // namespace

TEST(BrokenSettingsTest, AppStartsWithDefaultsAndSaysSo) {
  frame_test::installLocalizations();
  PathUtils::Override paths(FolderPathUtils::shared());
  // The services that read the credential store at start find an empty one.
  SecureStore::Override secrets(std::make_shared<zentrel::test::FakeSecureStore>());
  // The overrides only name folders and do not create them, so the temporary folder is made here.
  ASSERT_TRUE(QDir().mkpath(FolderPathUtils::shared()->root() + "/tmp"));
  // The text stops after a key, in the middle of an array, so no JSON parser can accept it as a
  // document.
  const QByteArray truncated = R"({"$":"AppData","previousFiles":[{"uuid":"u1","sourceType":)";
  struct Case {
    const char* name;
    // Puts the broken settings at the given path. An ASSERT inside ends only this function, not
    // the test.
    std::function<void(const QString& path)> make;
    QString says;           // part of the dialog's text
    bool movedAside = true;  // false: the folder refuses the rename
  };
  // Opening a FIFO for reading waits for a writer, and /dev/zero has no end, so the kind of file
  // has to be known before a read. The size in the text is 20 << 20 = 20,971,520 bytes.
  const std::vector<Case> cases = {
      {"truncated JSON", [&](const QString& p) { zentrel::test::writeAll(p, truncated); }, "not a JSON document"},
      {"FIFO", [](const QString& p) { ASSERT_EQ(::mkfifo(QFile::encodeName(p).constData(), 0600), 0); },
       "is not a regular file"},
      {"directory", [](const QString& p) { ASSERT_TRUE(QDir().mkdir(p)); }, "is not a regular file"},
      {"device", [](const QString& p) { ASSERT_TRUE(QFile::link("/dev/zero", p)); }, "is not a regular file"},
      {"20 MiB", [](const QString& p) { zentrel::test::writeAll(p, QByteArray(20 << 20, ' ')); },
       "is too large (20971520 bytes)"},
      {"folder refuses the rename", [&](const QString& p) { zentrel::test::writeAll(p, truncated); },
       "could not be moved aside", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QTemporaryDir dir;
    const QString data = dir.path() + "/data";
    ASSERT_TRUE(QDir().mkpath(data));
    const QString path = data + "/AppData.json";
    c.make(path);
    // Declared outside the branch so that it lasts through the start, the checks and the end of
    // the application.
    std::optional<zentrel::test::NoPermissionOverride> noOverride;
    if (!c.movedAside) {
      // Mode 0500 leaves the folder readable but not writable. A rename changes the folder, so it
      // fails while the file can still be read.
      ASSERT_EQ(::chmod(QFile::encodeName(data).constData(), 0500), 0);
      noOverride.emplace();
    }
    auto sender = std::make_shared<frame_test::RecordingSender>();
    const QString analytics = dir.path();
    // Everything is captured by value, so the options stay valid wherever the start keeps them.
    // The settings folder is the one of this case, not the one under the shared root.
    auto makeDeps = [sender, analytics, data](std::shared_ptr<EnvAppBase> env) {
      DepsOptions options;
      options.analytics = frame_test::recordingAnalytics(sender, analytics);
      options.appDataDirectory = [data]() -> QCoro::Task<QString> { co_return data; };
      return std::make_shared<Deps>(std::move(env), std::move(options));
    };
    app_start::StartResult started =
        QCoro::waitFor(app_start::startApp(std::make_shared<Production>(), "/", makeDeps));
    ASSERT_TRUE(started.app);
    Navigator* nav = started.app->navigator();
    // The dialog may come only after startApp() has returned, so the test waits for it. It has to
    // be the last route, on top of the first screen.
    ASSERT_TRUE(frame_test::waitUntil([&] { return nav->routeNames().endsWith("/dialog/alert/error"); }))
        << nav->routeNames().join(", ").toStdString();
    EXPECT_TRUE(started.app->isVisible());
    auto* dialog = qobject_cast<SimpleAlertDialog*>(nav->currentRoute()->widget());
    ASSERT_TRUE(dialog);
    const QString shown = labelTexts(dialog).join('\n');
    EXPECT_TRUE(shown.contains("Error while loading settings")) << shown.toStdString();
    EXPECT_TRUE(shown.contains(c.says)) << shown.toStdString();
    EXPECT_TRUE(shown.contains("default settings")) << shown.toStdString();

    // QDir::System is needed as well: on Unix, QDir lists FIFOs and device files only with it, and
    // AllEntries adds the directory case.
    const QStringList aside = QDir(data).entryList({"AppData.json.broken-*"}, QDir::AllEntries | QDir::System);
    if (c.movedAside) {
      EXPECT_EQ(aside.size(), 1);
    } else {
      EXPECT_TRUE(aside.isEmpty());
      EXPECT_TRUE(shown.contains("does not save them in this run")) << shown.toStdString();
      // Settings changed in this run stay in memory.
      EXPECT_EQ(zentrel::test::wait(started.deps->appDataBloc()->updateNextTheme()), AppDataTheme::light);
      EXPECT_EQ(zentrel::test::readAll(path), truncated);
    }

    auto* buttons = dialog->findChild<QDialogButtonBox*>();
    ASSERT_TRUE(buttons && buttons->button(QDialogButtonBox::Ok));
    QTest::mouseClick(buttons->button(QDialogButtonBox::Ok), Qt::LeftButton);
    // Once the error is confirmed the start goes on as for a new user, with the first screen as
    // the only route.
    EXPECT_TRUE(frame_test::waitUntil([&] { return nav->routeNames() == QStringList{"/onboarding"}; }))
        << nav->routeNames().join(", ").toStdString();
    // The application goes first, while its folder and the overrides still exist. The folder then
    // gets its write permission back, without which QTemporaryDir could not delete what is in it.
    started.app.reset();
    noOverride.reset();
    ::chmod(QFile::encodeName(data).constData(), 0700);
  }
}
