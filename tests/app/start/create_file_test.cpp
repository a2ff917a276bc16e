/*
 * Drives the screen that creates a database with simulated keys and clicks, then checks its
 * messages, strength bar, route stack and the file on disk. The fixture pushes the screen onto a
 * navigator whose scope provides the bloc, and finds the widgets by object name. Its helpers
 * process events after each input, but creation goes on after they return, so tests that start one
 * wait for a dialog, an idle task runner or a new route stack. One test without the fixture covers
 * the splitting of a name into words, on which the password rating depends.
 */
#include <gtest/gtest.h>

#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "../frame/frame_test_support.h"
#include "../registry/registry_test_support.h"
#include "app/ui/screens/create_file.h"
#include "app/ui/widgets/password_input_field.h"
#include "app/ui/widgets/screen_task.h"
#include "qt_printers.h"

namespace zentrel {
namespace {

using frame_test::processEvents;
using test::waitUntil;

class CreateFileScreenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The empty deleter makes this a non-owning handle: the bloc still belongs to fx, and a normal
    // shared_ptr would delete it a second time.
    bloc = std::shared_ptr<KdbxBloc>(fx.bloc.get(), [](KdbxBloc*) {});
    window = std::make_unique<frame_test::NavigatorWindow>([this](Scope& s) { s.provide<KdbxBloc>(bloc); });
    window->navigator->push(CreateFile::route());
    processEvents();
    screen = qobject_cast<CreateFile*>(window->navigator->currentRoute()->widget());
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can use these
    // pointers without checking them.
    ASSERT_NE(screen, nullptr);
    name = screen->findChild<QLineEdit*>(QStringLiteral("databaseName"));
    password = screen->findChild<PasswordInputField*>(QStringLiteral("masterPassword"));
    strength = screen->findChild<PasswordStrengthDisplay*>(QStringLiteral("passwordStrength"));
    ASSERT_TRUE(name && password && strength);
  }

  // Types into whatever the field already holds; call clear() first to replace the text.
  void typePassword(const QString& text) {
    password->setFocus();
    QTest::keyClicks(password, text);
    processEvents();
  }
  // Select all and Backspace go through the field's key handling, as a user's edit would, and also
  // work on an empty field.
  void clear(QLineEdit* field) {
    field->setFocus();
    QTest::keyClick(field, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(field, Qt::Key_Backspace);
    processEvents();
  }
  void pressCreate() {
    QTest::mouseClick(screen->findChild<QPushButton*>(QStringLiteral("createDatabase")), Qt::LeftButton);
    processEvents();
  }
  // A hidden label, one that is not found and one without text all give an empty string, which the
  // tests read as "no message".
  QString shown(const QString& label) const {
    auto* l = screen->findChild<QLabel*>(label);
    return l && l->isVisible() ? l->text() : QString();
  }

  // Members are destroyed in reverse order: the window with its screen goes first, while the bloc
  // in fx is still alive.
  registrytest::Fixture fx;
  std::shared_ptr<KdbxBloc> bloc;
  std::unique_ptr<frame_test::NavigatorWindow> window;
  CreateFile* screen = nullptr;
  QLineEdit* name = nullptr;
  PasswordInputField* password = nullptr;
  PasswordStrengthDisplay* strength = nullptr;
};

TEST_F(CreateFileScreenTest, OpensWithTheDefaultNameAndAnEmptyBarOnRed) {
  EXPECT_EQ(name->text(), QStringLiteral("PersonalPasswords"));
  EXPECT_EQ(password->text(), QString());
  EXPECT_TRUE(password->isObscured());
  EXPECT_EQ(strength->fillFraction(), 0.0);
  EXPECT_EQ(strength->trackColor(), QColor::fromRgba(0xFFFF5252));
  auto* warning = screen->findChild<QLabel*>(QStringLiteral("passwordStrengthWarning"));
  // The label holds a space instead of no text and has a height, so its row takes up room before
  // there is a warning.
  EXPECT_EQ(warning->text(), QStringLiteral(" "));
  EXPECT_GT(warning->height(), 0);
}

TEST(CreateFileWordsTest, TheNameIsSplitIntoLowerCaseWords) {
  // A capital after a small letter starts a word, while a run of capitals stays whole. Separators
  // are dropped, including the single backslash that the escaped pair stands for, and an empty
  // name gives no words rather than one empty word.
  const std::vector<std::pair<QString, QStringList>> table{
      {"PersonalPasswords", {"personal", "passwords"}},
      {"My-Vault", {"my", "vault"}},
      {"ABC", {"abc"}},
      {"a.b_c\\d/e f", {"a", "b", "c", "d", "e", "f"}},
      {"", {}},
  };
  for (const auto& [name, words] : table) EXPECT_EQ(CreateFile::userWordsForName(name), words) << name.toStdString();
}

TEST_F(CreateFileScreenTest, APasswordFillsScorePlusOneFifthsInItsColourOnGrey) {
  typePassword(QStringLiteral("password"));
  ASSERT_TRUE(strength->strength().has_value());
  // The lowest score still fills a part of the bar: score 0 gives (0 + 1) / 5, and score 4 below
  // gives 5 / 5.
  EXPECT_EQ(strength->strength()->score, 0);
  EXPECT_DOUBLE_EQ(strength->fillFraction(), 1.0 / 5);
  EXPECT_EQ(strength->fillColor(), QColor::fromRgba(0xFFFF5252));
  EXPECT_EQ(strength->trackColor(), QColor::fromRgba(0xFF9E9E9E));
  EXPECT_EQ(strength->warningText(), QStringLiteral("This is a top-10 common password"));

  clear(password);
  typePassword(QStringLiteral("correct horse battery staple"));
  EXPECT_EQ(strength->strength()->score, 4);
  EXPECT_DOUBLE_EQ(strength->fillFraction(), 1.0);
  EXPECT_EQ(strength->fillColor(), QColor::fromRgba(0xFFB2FF59));
  EXPECT_EQ(strength->warningText(), QString());

  clear(password);
  // An emptied field has no rating at all; a score of 0 would still fill one fifth.
  EXPECT_FALSE(strength->strength().has_value());
  EXPECT_EQ(strength->fillFraction(), 0.0);
  EXPECT_EQ(strength->trackColor(), QColor::fromRgba(0xFFFF5252));
}

TEST_F(CreateFileScreenTest, ThePasswordIsRatedWithTheWordsOfTheName) {
  const QString pw = QStringLiteral("personalpasswords7");
  typePassword(pw);
  EXPECT_DOUBLE_EQ(strength->strength()->bits,
                   PasswordStrengthEstimator::estimate(pw, {QStringLiteral("personal"), QStringLiteral("passwords")}).bits);
  // Shows that the words matter: if the estimator ignored them, the equality above would hold
  // anyway.
  EXPECT_LT(strength->strength()->bits, PasswordStrengthEstimator::estimate(pw).bits);
}

TEST_F(CreateFileScreenTest, EmptyFieldsShowTheirMessagesAndCreateNothing) {
  clear(name);
  typePassword(QStringLiteral("s3cret"));
  pressCreate();
  EXPECT_EQ(shown(QStringLiteral("databaseNameError")), QStringLiteral("Please enter a name for your new database."));
  EXPECT_EQ(shown(QStringLiteral("masterPasswordError")), QString());

  QTest::keyClicks(name, "Vault");
  clear(password);
  // The message is already there after clearing the field, before Create is pressed again.
  EXPECT_EQ(shown(QStringLiteral("masterPasswordError")), QStringLiteral("Please enter a secure, rememberable password."));
  pressCreate();
  // Wait for idle first, so that a creation started by mistake would have left its file or its
  // open database for the checks below.
  EXPECT_TRUE(waitUntil([&]() { return !screen->tasks()->isBusy(); }));
  EXPECT_EQ(shown(QStringLiteral("databaseNameError")), QString());
  EXPECT_EQ(shown(QStringLiteral("masterPasswordError")), QStringLiteral("Please enter a secure, rememberable password."));
  EXPECT_TRUE(bloc->openedFilesKdbx().empty());
  EXPECT_FALSE(QFile::exists(QDir(fx.docs()).filePath(QStringLiteral("Vault.kdbx"))));
  EXPECT_EQ(window->navigator->routeNames(), (QStringList{"/home", "/createFile"}));
}

TEST_F(CreateFileScreenTest, AnExistingFileShowsFileExistsWithItsPath) {
  QDir().mkpath(fx.docs());
  const QString path = QDir(fx.docs()).filePath(QStringLiteral("Home.kdbx"));
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  // Known content, read back at the end to show that the refused creation did not overwrite the
  // file.
  f.write("taken");
  f.close();
  clear(name);
  QTest::keyClicks(name, "Home");
  typePassword(QStringLiteral("s3cret"));
  pressCreate();
  ASSERT_TRUE(waitUntil([&]() { return window->topDialog() != nullptr; }));
  QDialog* alert = window->topDialog();
  QStringList texts;
  for (auto* l : alert->findChildren<QLabel*>()) texts << l->text();
  EXPECT_TRUE(texts.contains(QStringLiteral("File Exists"))) << texts.join(u'|').toStdString();
  // The title must match one label exactly, but the path may stand inside a longer text, so it is
  // searched for in the joined texts.
  EXPECT_TRUE(texts.join(u'\n').contains(path)) << texts.join(u'|').toStdString();
  EXPECT_TRUE(window->navigator->routeNames().last().contains(QStringLiteral("createFileExists")))
      << window->navigator->routeNames().join(u',').toStdString();
  alert->reject();
  EXPECT_TRUE(waitUntil([&]() { return !screen->tasks()->isBusy(); }));
  EXPECT_EQ(window->navigator->routeNames(), (QStringList{"/home", "/createFile"}));
  QFile again(path);
  ASSERT_TRUE(again.open(QIODevice::ReadOnly));
  EXPECT_EQ(again.readAll(), QByteArray("taken"));
}

TEST_F(CreateFileScreenTest, CreatingLeavesOnlyTheMainScaffoldAndThePeerOpensTheFile) {
  clear(name);
  QTest::keyClicks(name, "Vault");
  typePassword(QStringLiteral("s3cret"));
  QTest::keyClick(password, Qt::Key_Return);
  // A second Enter while the creation runs does nothing.
  QTest::keyClick(password, Qt::Key_Return);
  // The second Enter must not be queued behind the running creation either.
  EXPECT_EQ(screen->tasks()->pendingCount(), 0);
  // The screen's route has left the stack by now, so the remaining checks use only the bloc and
  // the file, not the widget pointers.
  ASSERT_TRUE(waitUntil([&]() { return window->navigator->routeNames() == QStringList{"/main"}; }))
      << window->navigator->routeNames().join(u',').toStdString();
  ASSERT_EQ(bloc->openedFilesKdbx().size(), 1u);
  kdbx::dbtest::Peer peer;
  const QString path = QDir(fx.docs()).filePath(QStringLiteral("Vault.kdbx"));
  // The peer gets the password as a line of input; exit code 0 means that it could open the new
  // file with it.
  peer.run({"db-info", "-q", path}, "s3cret\n");
  EXPECT_EQ(peer.lastExitCode(), 0);
}

}  // namespace
}  // namespace zentrel
