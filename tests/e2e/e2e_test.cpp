// The real application in a real X window (Xvfb, platform xcb), driven by
// the preloaded driver from onboarding to a saved, locked and reopened
// database; then keepassxc-cli reads what it saved. HOME, the XDG
// directories and the storage namespace live in a temporary directory and
// there is no session bus. A missing Xvfb or keepassxc-cli fails the test.

#include <QByteArray>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileDevice>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <iostream>

#include <gtest/gtest.h>

#include "app/ui/screens/entry_details/add_field_button.h"
#include "app/utils/otpauth.h"
#include "e2e_flow.h"
#include "keepassxc_cli.h"
#include "test_paths.h"

namespace zentrel {
namespace {

using namespace zentrel::e2e;

// The application as users start it (the zentrel command, which executes the
// application binary in its place) and the driver library preloaded into it.
QString e2eApp() { return test::binDir() + QStringLiteral("/zentrel"); }
QString e2eDriver() { return test::binDir() + QStringLiteral("/libzentrel_e2e_driver.so"); }

// The formula keeps shifted or swapped pieces from passing as the original. As 7 is odd, each run
// of 256 bytes holds every byte value once, zero included, and i / 256 moves each run on by one:
// byte 0 is 0, byte 256 is (1792 + 1) & 0xFF = 1, byte 512 is 2.
QByteArray attachmentBytes() {
  QByteArray bytes(kAttachmentSize, '\0');
  for (int i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7 + i / 256) & 0xFF);
  return bytes;
}

// The value of "<name>: <value>" in keepassxc-cli's show output.
QString shownAttribute(const QByteArray& output, const QString& name) {
  for (const QString& line : QString::fromUtf8(output).split(u'\n')) {
    // The ": " belongs to the prefix, so a longer name that begins the same way does not match.
    // For "Title: Mail" the value starts at 5 + 2 = 7. The first matching line wins, and only that
    // line of a value is returned.
    if (line.startsWith(name + QStringLiteral(": "))) return line.mid(name.size() + 2).trimmed();
  }
  // A missing attribute gives the same empty string as an empty value, so a comparison proves
  // something only when the expected text is not empty.
  return QString();
}

// Gives the test its own directory tree and an environment that points the application into it.
// The tree goes away with the fixture unless TearDown sees a failure.
class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(_root.isValid());
    for (const char* dir : {"home", "config", "data", "cache", "state", "run", "work"}) {
      ASSERT_TRUE(QDir(_root.path()).mkpath(QString::fromLatin1(dir)));
    }
    // The XDG base directory specification wants the runtime directory open to its owner alone,
    // while mkpath leaves the mode to the umask.
    QFile::setPermissions(path("run"), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  }

  void TearDown() override {
    // The screenshot and the log stay for a look at what went wrong.
    if (HasFailure()) {
      // This must happen here, because the destructor of _root, which deletes the tree, runs right
      // after TearDown.
      _root.setAutoRemove(false);
      std::cerr << "kept for inspection: " << _root.path().toStdString() << "\n";
    }
  }

  QString path(const char* name) const { return _root.filePath(QString::fromLatin1(name)); }

  // Starts from the test's own environment, so that PATH and the like survive, then redirects what
  // would lead to the user's files or desktop. _attachmentPath must be set before the call, since
  // its value is copied in here.
  QProcessEnvironment applicationEnvironment() const {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), path("home"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), path("config"));
    env.insert(QStringLiteral("XDG_DATA_HOME"), path("data"));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), path("cache"));
    env.insert(QStringLiteral("XDG_STATE_HOME"), path("state"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), path("run"));
    env.insert(QStringLiteral("ZENTREL_STORAGE_NAMESPACE"), QStringLiteral("e2e"));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    // No session bus: an empty address, so nothing is started on demand.
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QString());
    // xvfb-run sets DISPLAY and XAUTHORITY for its own server, and the desktop variables could
    // change the platform theme. An inherited LD_PRELOAD would otherwise reach xvfb-run too.
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "QT_QPA_PLATFORMTHEME", "XDG_CURRENT_DESKTOP",
                             "DESKTOP_SESSION", "LD_PRELOAD"}) {
      env.remove(QString::fromLatin1(name));
    }
    // The driver gets the root, not "work": the result file is looked for directly under the root
    // after the run.
    env.insert(QString::fromLatin1(kWorkDirVariable), _root.path());
    env.insert(QString::fromLatin1(kAttachmentVariable), _attachmentPath);
    return env;
  }

  // Searches the whole tree, so the test need not know where the application puts its log or its
  // database. The order of the paths is unspecified.
  QStringList filesNamed(const QString& pattern) const {
    QStringList out;
    QDirIterator it(_root.path(), {pattern}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) out << it.next();
    return out;
  }

  QTemporaryDir _root;
  QString _attachmentPath;
};

TEST_F(EndToEnd, CreateFillSaveLockReopenThenThePeerReadsTheDatabase) {
  const QString xvfbRun = QStandardPaths::findExecutable(QStringLiteral("xvfb-run"));
  ASSERT_FALSE(xvfbRun.isEmpty()) << "xvfb-run is not installed (Debian package xvfb)";
  // xvfb-run is only a script that starts Xvfb, so finding it does not prove that the server is
  // there.
  ASSERT_FALSE(QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty())
      << "Xvfb is not installed (Debian package xvfb)";
  ASSERT_TRUE(test::KeepassxcCli::available()) << "keepassxc-cli is not installed (Debian package keepassxc)";
  ASSERT_TRUE(QFile::exists(e2eApp())) << e2eApp().toStdString();
  // The dynamic loader only warns about a preload library it cannot find and runs the program
  // anyway. Without this check the application would sit undriven until the timeout.
  ASSERT_TRUE(QFile::exists(e2eDriver())) << e2eDriver().toStdString();

  const QByteArray bytes = attachmentBytes();
  _attachmentPath = QDir(path("work")).filePath(QString::fromLatin1(kAttachmentName));
  {
    // The enclosing block closes the file, and so flushes it, before the application starts. A
    // full count from write alone may still mean buffered data.
    QFile f(_attachmentPath);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    ASSERT_EQ(f.write(bytes), bytes.size());
  }

  QProcess app;
  app.setProcessEnvironment(applicationEnvironment());
  app.setWorkingDirectory(path("work"));
  app.setProcessChannelMode(QProcess::MergedChannels);
  // "-a" picks a free display number and "-s" hands the screen size to Xvfb. LD_PRELOAD is set
  // through env, so the driver is loaded from the zentrel command onwards and not into xvfb-run or
  // the X server.
  app.start(xvfbRun, {QStringLiteral("-a"), QStringLiteral("-s"), QStringLiteral("-screen 0 1280x900x24"),
                      QStringLiteral("env"), QStringLiteral("LD_PRELOAD=") + e2eDriver(),
                      e2eApp()});
  ASSERT_TRUE(app.waitForStarted(30000)) << app.errorString().toStdString();
  const bool finished = app.waitForFinished(400000);
  if (!finished) {
    app.kill();
    // Waiting again after the kill lets the process be reaped and its last output arrive before
    // readAll.
    app.waitForFinished(10000);
  }
  const QByteArray output = app.readAll();
  QFile resultFile(QDir(_root.path()).filePath(QString::fromLatin1(kResultFileName)));
  const QString result =
      resultFile.open(QIODevice::ReadOnly) ? QString::fromUtf8(resultFile.readAll()) : QStringLiteral("(no result)");
  // Runs only when an assertion fails, since gtest evaluates the streamed message only then. The
  // directory search and the text therefore cost a passing run nothing.
  const auto failureReport = [&]() {
    return "result: " + result.toStdString() + "\nlog files: " + filesNamed(QStringLiteral("app.log.txt")).join(u' ').toStdString() +
           "\napplication output (last lines):\n" + output.right(20000).toStdString();
  };
  // These two are fatal because without a completed run there may be no database to read. The exit
  // checks below are not, so the peer's view is still reported.
  ASSERT_TRUE(finished) << "the application did not end\n" << failureReport();
  ASSERT_EQ(result, QLatin1String(kPassedText)) << failureReport();
  EXPECT_EQ(app.exitStatus(), QProcess::NormalExit) << failureReport();
  // xvfb-run passes on the exit code of its command. A crash of the application therefore shows up
  // here, for instance as 139 (128 + 11) for a segmentation fault, while exitStatus describes the
  // script itself.
  EXPECT_EQ(app.exitCode(), 0) << failureReport();
  EXPECT_FALSE(output.contains("Unhandled error")) << failureReport();

  // The peer reads what the application saved.
  const QStringList databases = filesNamed(QString::fromLatin1(kDatabaseName) + QStringLiteral(".kdbx"));
  // Exactly one is required: with none constFirst would have nothing to return, and with two it
  // would be unclear which one the peer should read.
  ASSERT_EQ(databases.size(), 1) << databases.join(u' ').toStdString();
  const QString database = databases.constFirst();
  // keepassxc-cli reads the password as a line from its standard input, hence the newline.
  const QByteArray password = QByteArray(kMasterPassword) + '\n';
  test::KeepassxcCli cli;

  const QByteArray listing = cli.run({QStringLiteral("ls"), QStringLiteral("-q"), QStringLiteral("-R"), database}, password);
  const QStringList rows = QString::fromUtf8(listing).split(u'\n', Qt::SkipEmptyParts);
  // contains compares whole rows, so a longer title that includes "Mail" does not count.
  EXPECT_TRUE(rows.contains(QLatin1String(kMailTitle))) << listing.toStdString();
  EXPECT_TRUE(rows.contains(QLatin1String(kBankTitle))) << listing.toStdString();

  // Without "-s" the peer prints a placeholder for protected values, and the password comparison
  // below would fail.
  const QByteArray mail = cli.run({QStringLiteral("show"), QStringLiteral("-q"), QStringLiteral("-s"), QStringLiteral("--all"),
                                   database, QString::fromLatin1(kMailTitle)},
                                  password);
  EXPECT_EQ(shownAttribute(mail, QStringLiteral("Title")), QLatin1String(kMailTitle)) << mail.toStdString();
  EXPECT_EQ(shownAttribute(mail, QStringLiteral("UserName")), QLatin1String(kMailUserName)) << mail.toStdString();
  EXPECT_EQ(shownAttribute(mail, QStringLiteral("Password")), QLatin1String(kMailPassword)) << mail.toStdString();
  EXPECT_EQ(shownAttribute(mail, QStringLiteral("URL")), QLatin1String(kMailUrl)) << mail.toStdString();

  // "--all" matters here: OTPAuth is a custom attribute, which the default output leaves out.
  const QByteArray bank = cli.run({QStringLiteral("show"), QStringLiteral("-q"), QStringLiteral("-s"), QStringLiteral("--all"),
                                   database, QString::fromLatin1(kBankTitle)},
                                  password);
  EXPECT_EQ(shownAttribute(bank, QStringLiteral("Title")), QLatin1String(kBankTitle)) << bank.toStdString();
  const QString expectedOtp = cleanOtpCode(QString::fromLatin1(kBankOtpSecret)).toUri();
  // The expected URI comes from the application's own cleanOtpCode, so the comparison below checks
  // storage, not the cleaning. This line keeps an empty URI from matching the empty string that
  // shownAttribute gives for a missing attribute.
  EXPECT_TRUE(expectedOtp.startsWith(QLatin1String("otpauth://totp/"))) << expectedOtp.toStdString();
  EXPECT_EQ(shownAttribute(bank, QStringLiteral("OTPAuth")), expectedOtp) << bank.toStdString();

  const QString exported = cli.path(QStringLiteral("exported.bin"));
  cli.run({QStringLiteral("attachment-export"), QStringLiteral("-q"), database, QString::fromLatin1(kBankTitle),
           QString::fromLatin1(kAttachmentName), exported},
          password);
  QFile out(exported);
  // Also catches a failed export, which would leave no file to open.
  ASSERT_TRUE(out.open(QIODevice::ReadOnly));
  EXPECT_EQ(out.readAll(), bytes);
}

}  // namespace
}  // namespace zentrel
