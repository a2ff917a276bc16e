#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <QBuffer>
#include <QCheckBox>
#include <QFileInfo>
#include <QImage>
#include <QLocalServer>
#include <QPushButton>
#include <QRandomGenerator>
#include <QThreadPool>

#include "app/storage/file_source_local.h"
#include "app/storage/file_source_url.h"
#include "base/async.h"
#include "fake_http_server.h"
#include "app/ui/screens/credentials/credentials_screen.h"
#include "app/ui/widgets/password_input_field.h"
#include "qt_printers.h"
#include "unhandled_errors.h"
#include "start_test_support.h"

namespace zentrel {
namespace {

using namespace starttest;

class CredentialsScreenTest : public ::testing::Test {
 protected:
  // Shows the unlock screen for the file (below it a first page).
  void open(const QString& path, bool canAuthenticate = true) {
    open(std::make_shared<FileSourceLocal>(path, AppDataBloc::createUuid()), canAuthenticate);
  }
  void open(FileSourcePtr fileSource, bool canAuthenticate = true) {
    h = std::make_unique<StartHarness>(canAuthenticate);
    source = std::move(fileSource);
    h->show(placeholderRoute({QStringLiteral("/home"), {}}));
    RoutePtr route = CredentialsScreen::route(source);
    h->nav().push(route);
    processEvents();
    // (A file that cannot be opened is reported at once, above the screen.)
    screen = qobject_cast<CredentialsScreen*>(route->widget());
    ASSERT_NE(screen, nullptr);
    password = screen->findChild<PasswordInputField*>(QStringLiteral("masterPassword"));
    ASSERT_NE(password, nullptr);
    // The credential store's answer arrives.
    ASSERT_TRUE(waitUntil([&]() { return screen->supportsBiometricStore() == canAuthenticate; }));
  }
  void type(const QString& text) {
    password->setFocus();
    QTest::keyClicks(password, text);
    processEvents();
  }
  void clearField() {
    password->setFocus();
    QTest::keyClick(password, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(password, Qt::Key_Backspace);
    processEvents();
  }
  // Presses "Continue" and waits until the attempt has ended.
  void pressContinue() {
    click(screen->findChild<QPushButton*>(QStringLiteral("continue")));
    ASSERT_TRUE(waitUntil([this]() { return !screen || !screen->isUnlockPending(); }));
    processEvents();
  }
  QString message() { return shownText(screen, QStringLiteral("masterPasswordError")); }
  void chooseKeyFile(std::optional<QString> path) {
    h->dialogs->answerOpen(std::move(path));
    click(screen->findChild<QPushButton*>(QStringLiteral("keyFileButton")));
  }
  bool reachedMain() {
    return waitUntil([this]() { return h->routes() == QStringList{"/main"}; });
  }

  CliDatabases dbs;
  std::unique_ptr<StartHarness> h;
  FileSourcePtr source;
  QPointer<CredentialsScreen> screen;
  PasswordInputField* password = nullptr;
};

TEST_F(CredentialsScreenTest, AnEmptyPasswordWithoutKeyFileIsRefusedAndOpensNothing) {
  open(dbs.create("db", "pw"));
  EXPECT_EQ(screen->findChild<QLabel*>(QStringLiteral("fileName"))->toolTip(), QStringLiteral("db"));
  pressContinue();
  EXPECT_EQ(message(), QStringLiteral("Please enter your password."));
  EXPECT_TRUE(h->bloc().openedFiles().isEmpty());
  EXPECT_EQ(h->routes(), (QStringList{"/home", "/credentials"}));
}

TEST_F(CredentialsScreenTest, AWrongPasswordIsMarkedUntilEditedAndTheRightOneReplacesTheStack) {
  open(dbs.create("db", "pw"));
  type(QStringLiteral("wrong"));
  pressContinue();
  EXPECT_EQ(message(), QStringLiteral("Invalid password"));
  EXPECT_TRUE(h->bloc().openedFiles().isEmpty());

  // Editing the text removes the mark; the same text brings it back at once.
  // (The refused text comes back selected: the cursor goes to its end first.)
  QTest::keyClick(password, Qt::Key_End);
  QTest::keyClick(password, Qt::Key_Backspace);
  processEvents();
  EXPECT_EQ(message(), QString());
  type(QStringLiteral("g"));
  EXPECT_EQ(message(), QStringLiteral("Invalid password"));
  // Continue with the rejected text only shows the mark again.
  pressContinue();
  EXPECT_FALSE(screen->isUnlockPending());
  EXPECT_EQ(message(), QStringLiteral("Invalid password"));
  EXPECT_TRUE(h->bloc().openedFiles().isEmpty());

  clearField();
  type(QStringLiteral("pw"));
  EXPECT_EQ(message(), QString());
  QTest::keyClick(password, Qt::Key_Return);
  ASSERT_TRUE(reachedMain());
  EXPECT_EQ(h->bloc().openedFiles().length(), 1u);
}

TEST_F(CredentialsScreenTest, AKeyFileAloneOpensWithAnEmptyField) {
  const QString key = dbs.keyFile("db.key");
  open(dbs.create("keyonly", QString(), key));
  chooseKeyFile(key);
  EXPECT_EQ(screen->findChild<QPushButton*>(QStringLiteral("keyFileButton"))->text(), QStringLiteral("db.key"));
  click(screen->findChild<QPushButton*>(QStringLiteral("continue")));
  ASSERT_TRUE(reachedMain());
}

// What stands at a key file's path is looked at before anything is read: a
// named pipe nobody writes to, an endless device, a socket and a folder are
// refused at once, and a key file that is gone is told as such; each in the
// open's own dialog (OK alone, nothing for the handler of uncaught errors),
// and the screen stays as it was for another attempt.
TEST_F(CredentialsScreenTest, AKeyFileThatCannotBeReadIsRefusedInWordsAtOnce) {
  test::UnhandledErrors unhandled;
  const QString fifo = dbs.cli.path(QStringLiteral("pipe.key"));
  ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
  QLocalServer socket;
  const QString socketPath = dbs.cli.path(QStringLiteral("socket.key"));
  ASSERT_TRUE(socket.listen(socketPath));
  const QString folder = dbs.cli.path(QStringLiteral("folder.key"));
  ASSERT_TRUE(QDir().mkpath(folder));
  const QString gone = dbs.cli.path(QStringLiteral("gone.key"));
  const QString db = dbs.create("db", "pw", dbs.keyFile("db.key"));
  const auto refused = [](const QString& path) {
    return QLatin1Char('"') + path + QStringLiteral("\" is not a file that can be read as a key file.");
  };
  const std::pair<QString, QString> cases[] = {
      {fifo, refused(fifo)},
      {QStringLiteral("/dev/zero"), refused(QStringLiteral("/dev/zero"))},
      {socketPath, refused(socketPath)},
      {folder, refused(folder)},
      {gone, QStringLiteral("The file \"") + gone + QStringLiteral("\" does not exist. It may have been moved, renamed or deleted.")},
  };
  for (const auto& [keyPath, words] : cases) {
    SCOPED_TRACE(keyPath.toStdString());
    open(db);
    type(QStringLiteral("pw"));
    chooseKeyFile(keyPath);
    click(screen->findChild<QPushButton*>(QStringLiteral("continue")));
    ASSERT_TRUE(waitUntil([this]() { return h->window->topDialog() != nullptr; }, 1000));
    QDialog* d = h->window->topDialog();
    EXPECT_EQ(h->nav().currentRoute()->name(), QStringLiteral("/dialog/alert/error/errorOpenFile"));
    EXPECT_EQ(d->findChild<QLabel*>(QStringLiteral("title"))->text(), QStringLiteral("Unable to open File"));
    EXPECT_EQ(d->findChild<QLabel*>(QStringLiteral("content"))->text(), words);
    QStringList buttons;
    for (auto* b : d->findChildren<QPushButton*>()) buttons << b->text();
    EXPECT_EQ(buttons, QStringList{QStringLiteral("OK")});
    d->reject();
    ASSERT_TRUE(waitUntil([this]() { return h->window->topDialog() == nullptr && !screen->isUnlockPending(); }));
    EXPECT_EQ(password->text(), QStringLiteral("pw"));
    EXPECT_EQ(message(), QString());
    ASSERT_NE(screen->keyFile(), nullptr);
    EXPECT_EQ(screen->keyFile()->displayName(), keyPath);
    EXPECT_TRUE(h->bloc().openedFiles().isEmpty());
    EXPECT_EQ(h->routes(), (QStringList{"/home", "/credentials"}));
    processEvents();
    EXPECT_TRUE(unhandled.isEmpty()) << unhandled.text();
  }
}

// A key file of no parsed form is used through the hash of all its bytes,
// read in pieces: a large one opens the database keepassxc-cli made with it.
TEST_F(CredentialsScreenTest, ALargeKeyFileOpensTheDatabaseKeepassxcMadeWithIt) {
  QByteArray bytes(24 * 1024 * 1024 + 3, '\0');
  QRandomGenerator(64).fillRange(reinterpret_cast<quint32*>(bytes.data()), bytes.size() / 4);
  dbs.cli.write(QStringLiteral("large.key"), bytes);
  const QString key = dbs.cli.path(QStringLiteral("large.key"));
  open(dbs.create("large", "pw", key));
  type(QStringLiteral("pw"));
  chooseKeyFile(key);
  click(screen->findChild<QPushButton*>(QStringLiteral("continue")));
  ASSERT_TRUE(reachedMain());
  EXPECT_EQ(h->bloc().openedFiles().length(), 1u);
}

// Cancel stops the read of a key file that would take a minute: back to the
// form without a word, and the worker that read it lets go.
TEST_F(CredentialsScreenTest, CancelStopsTheReadOfAKeyFile) {
  test::UnhandledErrors unhandled;
  const QString key = dbs.cli.path(QStringLiteral("endless.key"));
  {
    // 128 GiB that take no room on the disk (a sparse file).
    QFile file(key);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_TRUE(file.resize(qint64(128) << 30));
  }
  open(dbs.create("db", "pw"));
  type(QStringLiteral("pw"));
  chooseKeyFile(key);
  click(screen->findChild<QPushButton*>(QStringLiteral("continue")));
  auto* cancel = screen->findChild<QPushButton*>(QStringLiteral("cancelUnlock"));
  ASSERT_TRUE(waitUntil([&]() { return cancel->isVisible(); }));
  ASSERT_TRUE(screen->isUnlockPending());
  click(cancel);
  ASSERT_TRUE(waitUntil([this]() { return !screen->isUnlockPending(); }));
  EXPECT_TRUE(QThreadPool::globalInstance()->waitForDone(10000)) << "the read goes on";
  processEvents();
  EXPECT_EQ(h->window->topDialog(), nullptr);
  EXPECT_EQ(password->text(), QStringLiteral("pw"));
  EXPECT_TRUE(h->bloc().openedFiles().isEmpty());
  EXPECT_EQ(h->routes(), (QStringList{"/home", "/credentials"}));
  EXPECT_TRUE(unhandled.isEmpty()) << unhandled.text();
}

TEST_F(CredentialsScreenTest, CancellingAKeyFilePickDropsTheKeyFileAndTheRejection) {
  const QString key = dbs.keyFile("db.key");
  open(dbs.create("both", "pw", key));
  chooseKeyFile(key);
  type(QStringLiteral("nope"));
  pressContinue();
  EXPECT_EQ(message(), QStringLiteral("Invalid password"));

  chooseKeyFile(std::nullopt);
  EXPECT_EQ(screen->keyFile(), nullptr);
  EXPECT_EQ(screen->findChild<QPushButton*>(QStringLiteral("keyFileButton"))->text(), QStringLiteral("Use Key File"));
  EXPECT_EQ(message(), QString()) << "the rejection is forgotten";

  // With the key file again and the right password it opens.
  chooseKeyFile(key);
  clearField();
  type(QStringLiteral("pw"));
  click(screen->findChild<QPushButton*>(QStringLiteral("continue")));
  ASSERT_TRUE(reachedMain());
}

TEST_F(CredentialsScreenTest, TheSameDatabaseFromAnotherPathIsReportedAsAlreadyOpen) {
  const QString first = dbs.create("orig", "pw");
  const QString second = dbs.copy(first, "copy.kdbx");
  open(second);
  registrytest::Fixture::openAllWith(h->bloc(), std::make_shared<FileSourceLocal>(first, AppDataBloc::createUuid()),
                                     registrytest::password("pw"));
  type(QStringLiteral("pw"));
  click(screen->findChild<QPushButton*>(QStringLiteral("continue")));
  ASSERT_TRUE(waitUntil([this]() { return h->window->topDialog() != nullptr; }));
  EXPECT_EQ(h->nav().currentRoute()->name(), QStringLiteral("/dialog/alert/error/errorOpenFile"));
  QDialog* d = h->window->topDialog();
  EXPECT_EQ(d->findChild<QLabel*>(QStringLiteral("title"))->text(), QStringLiteral("File already open"));
  EXPECT_EQ(d->findChild<QLabel*>(QStringLiteral("content"))->text(),
            // The database has no stored name: its file name stands in.
            QStringLiteral("The selected database copy is already open from ") + first +
                QStringLiteral(" (Tried to open from ") + second + QStringLiteral(")"));
  d->reject();
  ASSERT_TRUE(waitUntil([this]() { return !screen->isUnlockPending(); }));
  EXPECT_EQ(h->bloc().openedFiles().length(), 1u);
  EXPECT_EQ(h->routes(), (QStringList{"/home", "/credentials"}));
}

// Files that cannot be opened, each told in words: what the bytes alone show
// as soon as the screen has them, before a password is typed, and again by an
// attempt; the dialog names the file by its name and path. A wrong password
// is told under the field.
TEST_F(CredentialsScreenTest, ReadErrorsAreToldInWordsWithTheFilesNameAndPath) {
  const QByteArray good = dbs.cli.read(QFileInfo(dbs.create("good", "pw")).fileName());
  ASSERT_GT(good.size(), 600);
  QByteArray random(20 << 20, '\0');
  QRandomGenerator(44).fillRange(reinterpret_cast<quint32*>(random.data()), random.size() / 4);
  QByteArray png;
  {
    QImage image(16, 16, QImage::Format_RGB32);
    image.fill(Qt::darkGreen);
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    ASSERT_TRUE(image.save(&buffer, "PNG"));
  }
  const QString notKdbx = QStringLiteral("This is not a KeePass database (.kdbx) file.");
  struct Case {
    const char* name;
    QByteArray bytes;
    QString words;
  };
  const Case cases[] = {
      {"empty", QByteArray(), QStringLiteral("The file is empty.")},
      {"cut100", good.first(100),
       QStringLiteral("The file is damaged or incomplete (Read of 32 bytes at offset 76 exceeds the data length 100.)")},
      {"cut600", good.first(600), QStringLiteral("The file is damaged or incomplete (The encrypted content is incomplete.)")},
      {"random", random, notKdbx},
      {"picture", png, notKdbx},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QString file = QString::fromLatin1(c.name) + QStringLiteral(".kdbx");
    dbs.cli.write(file, c.bytes);
    open(dbs.cli.path(file));
    const QString shown = c.words + QStringLiteral("\n\n") + QString::fromLatin1(c.name) + QLatin1Char('\n') +
                          dbs.cli.path(file);
    const auto expectReport = [&]() {
      ASSERT_TRUE(waitUntil([this]() { return h->window->topDialog() != nullptr; }));
      QDialog* d = h->window->topDialog();
      EXPECT_EQ(h->nav().currentRoute()->name(), QStringLiteral("/dialog/alert/error/errorOpenFile"));
      EXPECT_EQ(d->findChild<QLabel*>(QStringLiteral("title"))->text(), QStringLiteral("Unable to open File"));
      EXPECT_EQ(d->findChild<QLabel*>(QStringLiteral("content"))->text(), shown);
      d->reject();
      ASSERT_TRUE(waitUntil([this]() { return h->window->topDialog() == nullptr; }));
    };
    // Told before anything is typed.
    EXPECT_EQ(password->text(), QString());
    expectReport();
    // An attempt tells the same, and the screen stays for another one.
    type(QStringLiteral("pw"));
    click(screen->findChild<QPushButton*>(QStringLiteral("continue")));
    expectReport();
    ASSERT_TRUE(waitUntil([this]() { return !screen->isUnlockPending(); }));
    EXPECT_EQ(message(), QString());
    EXPECT_EQ(password->text(), QStringLiteral("pw")) << "kept for another attempt";
    EXPECT_TRUE(h->bloc().openedFiles().isEmpty());
    EXPECT_EQ(h->routes(), (QStringList{"/home", "/credentials"}));
  }

  // A wrong password: no dialog, the words under the field.
  dbs.cli.write(QStringLiteral("locked.kdbx"), good);
  open(dbs.cli.path(QStringLiteral("locked.kdbx")));
  type(QStringLiteral("wrong"));
  pressContinue();
  EXPECT_EQ(message(), QStringLiteral("Invalid password"));
  EXPECT_EQ(h->window->topDialog(), nullptr);
  EXPECT_TRUE(h->bloc().openedFiles().isEmpty());
}

// A file that is gone and an address whose server answers with an error
// status: told in words in the open's own dialog (no way to report a fault,
// nothing for the handler of uncaught errors), as soon as the screen has
// tried to fetch the file, and again by an attempt.
TEST_F(CredentialsScreenTest, AMissingFileAndAServersErrorStatusAreToldInWords) {
  test::UnhandledErrors unhandled;
  test::FakeHttpServer server;
  ASSERT_TRUE(server.listen());
  server.on("GET", QStringLiteral("/broken.kdbx"),
            [](const test::HttpRequest&) { return test::HttpResponse::text(500, "broken"); });
  const QString moved = dbs.create("moved", "pw");
  ASSERT_TRUE(QFile::rename(moved, dbs.cli.path(QStringLiteral("elsewhere.kdbx"))));
  const QString missingUrl = server.baseUrl().toString() + QStringLiteral("/db.kdbx");
  const QString brokenUrl = server.baseUrl().toString() + QStringLiteral("/broken.kdbx");
  struct Case {
    const char* name;
    FileSourcePtr source;
    QString words;
  };
  const Case cases[] = {
      {"moved", std::make_shared<FileSourceLocal>(moved, AppDataBloc::createUuid()),
       QStringLiteral("The file \"") + moved + QStringLiteral("\" does not exist. It may have been moved, renamed or deleted.")},
      {"404", std::make_shared<FileSourceUrl>(QUrl(missingUrl), AppDataBloc::createUuid()),
       QStringLiteral("The server has no file at ") + missingUrl +
           QStringLiteral(" (HTTP 404 Not Found). It may have been moved or deleted.")},
      {"500", std::make_shared<FileSourceUrl>(QUrl(brokenUrl), AppDataBloc::createUuid()),
       QStringLiteral("The server failed to deliver ") + brokenUrl +
           QStringLiteral(" (HTTP 500 Internal Server Error). Try again later.")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    frame_test::LogCapture log;
    open(c.source);
    const auto expectReport = [&]() {
      ASSERT_TRUE(waitUntil([this]() { return h->window->topDialog() != nullptr; }));
      QDialog* d = h->window->topDialog();
      EXPECT_EQ(h->nav().currentRoute()->name(), QStringLiteral("/dialog/alert/error/errorOpenFile"));
      EXPECT_EQ(d->findChild<QLabel*>(QStringLiteral("title"))->text(), QStringLiteral("Unable to open File"));
      EXPECT_EQ(d->findChild<QLabel*>(QStringLiteral("content"))->text(),
                c.words + QStringLiteral("\n\n") + c.source->userText());
      QStringList buttons;
      for (auto* b : d->findChildren<QPushButton*>()) buttons << b->text();
      // OK alone: no way to report a fault.
      EXPECT_EQ(buttons.size(), 1) << buttons.join(", ").toStdString();
      EXPECT_FALSE(buttons.contains(QStringLiteral("Report Error in Forum/Help")));
      d->reject();
      ASSERT_TRUE(waitUntil([this]() { return h->window->topDialog() == nullptr; }));
    };
    // The early fetch's failure is told as it comes, before anything is
    // typed.
    expectReport();
    EXPECT_EQ(log.count(QStringLiteral("Precaching failed.")), 1);
    // An attempt asks before the file is read again; asked, it reads and
    // tells the same.
    type(QStringLiteral("pw"));
    click(screen->findChild<QPushButton*>(QStringLiteral("continue")));
    ASSERT_TRUE(waitUntil([this]() { return h->nav().currentRoute()->name() == QStringLiteral("/dialog/confirm"); }));
    EXPECT_EQ(h->window->topDialog()->findChild<QLabel*>(QStringLiteral("content"))->text(),
              c.words + QStringLiteral("\n\n") + c.source->userText() + QStringLiteral("\n\nRead the file again?"));
    click(h->window->topDialog()->findChild<QPushButton*>(QStringLiteral("positive")));
    expectReport();
    ASSERT_TRUE(waitUntil([this]() { return !screen->isUnlockPending(); }));
    EXPECT_TRUE(h->bloc().openedFiles().isEmpty());
    EXPECT_EQ(h->routes(), (QStringList{"/home", "/credentials"}));
    processEvents();
    EXPECT_TRUE(unhandled.isEmpty()) << unhandled.text();
  }
}

TEST_F(CredentialsScreenTest, LeavingDuringAnAttemptOnlyLogsWhenItEnds) {
  open(dbs.create("db", "pw"));
  frame_test::LogCapture log;
  type(QStringLiteral("wrong"));
  click(screen->findChild<QPushButton*>(QStringLiteral("continue")));
  ASSERT_TRUE(screen->isUnlockPending());
  h->nav().pop();
  processEvents();
  EXPECT_EQ(h->routes(), QStringList{"/home"});
  ASSERT_TRUE(waitUntil([&]() {
    return log.count(QStringLiteral("User navigated away from _CredentialsScreenState, not updating UI.")) == 1;
  }));
  EXPECT_TRUE(h->bloc().openedFiles().isEmpty());
}

// Quick unlock is offered only where the credential store can authenticate;
// elsewhere an unlock never registers the database for it.
TEST_F(CredentialsScreenTest, WithoutAStoreThatAuthenticatesNoQuickUnlockIsOfferedOrRegistered) {
  struct Case {
    bool canAuthenticate;
    bool offered;
  };
  for (const Case c : {Case{false, false}, Case{true, true}}) {
    SCOPED_TRACE(c.canAuthenticate);
    open(dbs.create(c.canAuthenticate ? "a" : "b", "pw"), c.canAuthenticate);
    auto* box = screen->findChild<QCheckBox*>(QStringLiteral("saveMasterPasswordBiometric"));
    ASSERT_TRUE(waitUntil([&]() { return screen->supportsBiometricStore() == c.canAuthenticate && box->isVisible() == c.offered; }));
    if (c.offered) {
      EXPECT_TRUE(box->isChecked());
    }
    type(QStringLiteral("pw"));
    click(screen->findChild<QPushButton*>(QStringLiteral("continue")));
    ASSERT_TRUE(reachedMain());
    EXPECT_EQ(h->bloc().hasQuickUnlockOpen(), c.offered);
    h.reset();
  }
}

TEST_F(CredentialsScreenTest, APasswordOfBlanksIsAPassword) {
  open(dbs.create("blanks", "   "));
  type(QStringLiteral("   "));
  EXPECT_EQ(message(), QString());
  click(screen->findChild<QPushButton*>(QStringLiteral("continue")));
  ASSERT_TRUE(reachedMain());
}

TEST(CredentialsExtensionTest, TheExtensionOfTheShownPath) {
  const std::pair<const char*, const char*> table[] = {
      {"/home/me/Passwords.kdbx", ".kdbx"}, {"/home/me/notes", ""}, {"/a.b/notes", ""},
      {"https://example.org/x/db.kdbx", ".kdbx"}, {"C:\\Users\\me\\db.KDBX", ".KDBX"}};
  for (const auto& [path, ext] : table) {
    EXPECT_EQ(CredentialsScreen::fileExtension(QString::fromUtf8(path)), QString::fromUtf8(ext)) << path;
  }
}

}  // namespace
}  // namespace zentrel
