// A file damaged inside (a value that is no Base64 or no UTF-8, a
// key-derivation value of the wrong type, an object with two UUIDs) is told
// by the unlock screen as every damaged file is: in the open's own dialog,
// in words, with OK alone (no way to report a fault of the program), and
// nothing reaches the handler of unexpected errors.

#include <gtest/gtest.h>

#include <QPushButton>
#include <QTemporaryDir>

#include "app/storage/file_source_local.h"
#include "app/ui/screens/credentials/credentials_screen.h"
#include "app/ui/widgets/password_input_field.h"
#include "damaged_kdbx_files.h"
#include "qt_printers.h"
#include "start_test_support.h"
#include "unhandled_errors.h"

namespace zentrel {
namespace {

using namespace starttest;

TEST(DamagedFileOpen, EveryDamagedFileIsToldInWordsWithOkAlone) {
  QTemporaryDir dir;
  for (const damaged_kdbx_files::DamagedFile& damaged : damaged_kdbx_files::all()) {
    SCOPED_TRACE(damaged.name);
    test::UnhandledErrors unhandled;
    const QString path = dir.filePath(QString::fromLatin1(damaged.name) + QStringLiteral(".kdbx"));
    {
      QFile f(path);
      ASSERT_TRUE(f.open(QIODevice::WriteOnly));
      f.write(damaged.bytes());
    }
    StartHarness h;
    auto source = std::make_shared<FileSourceLocal>(path, AppDataBloc::createUuid());
    h.show(placeholderRoute({QStringLiteral("/home"), {}}));
    RoutePtr route = CredentialsScreen::route(source);
    h.nav().push(route);
    processEvents();
    QPointer<CredentialsScreen> screen = qobject_cast<CredentialsScreen*>(route->widget());
    ASSERT_NE(screen, nullptr);
    auto* password = screen->findChild<PasswordInputField*>(QStringLiteral("masterPassword"));
    ASSERT_NE(password, nullptr);
    password->setFocus();
    QTest::keyClicks(password, QStringLiteral("pw"));
    click(screen->findChild<QPushButton*>(QStringLiteral("continue")));

    ASSERT_TRUE(waitUntil([&]() { return h.window->topDialog() != nullptr; }));
    QDialog* d = h.window->topDialog();
    EXPECT_EQ(h.nav().currentRoute()->name(), QStringLiteral("/dialog/alert/error/errorOpenFile"));
    EXPECT_EQ(d->findChild<QLabel*>(QStringLiteral("title"))->text(), QStringLiteral("Unable to open File"));
    EXPECT_EQ(d->findChild<QLabel*>(QStringLiteral("content"))->text(),
              damaged.words + QStringLiteral("\n\n") + source->userText());
    QStringList buttons;
    for (auto* b : d->findChildren<QPushButton*>()) buttons << b->text();
    EXPECT_EQ(buttons, QStringList{QStringLiteral("OK")});
    d->reject();
    ASSERT_TRUE(waitUntil([&]() { return h.window->topDialog() == nullptr && !screen->isUnlockPending(); }));
    EXPECT_TRUE(h.bloc().openedFiles().isEmpty());
    EXPECT_EQ(h.routes(), (QStringList{"/home", "/credentials"}));
    processEvents();
    EXPECT_TRUE(unhandled.isEmpty()) << unhandled.text();
  }
}

// A file that a save cut short while writing over it left damaged: the
// dialog also names the copy of the database that save kept beside it,
// whether the damage shows in the bytes alone (before a password is typed)
// or only in the attempt.
TEST(DamagedFileOpen, ACopyKeptByASaveCutShortIsNamed) {
  QTemporaryDir dir;
  const QByteArray sound =
      damaged_kdbx_files::fileOf([](kdbx::ProtectedSaltGenerator&) { return damaged_kdbx_files::document({}, {}); });
  const QByteArray insideDamage = damaged_kdbx_files::all()[4].bytes();
  ASSERT_STREQ(damaged_kdbx_files::all()[4].name, "DocumentNotUtf8");
  struct Case {
    const char* name;
    QByteArray bytes;
    bool toldAtOnce;
    QString words;
  };
  const Case cases[] = {
      {"cut", sound.first(sound.size() / 2), true,
       QStringLiteral("The file is damaged or incomplete (The file ends inside a block.)")},
      {"inside", insideDamage, false, damaged_kdbx_files::all()[4].words},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QString path = dir.filePath(QString::fromLatin1(c.name) + QStringLiteral(".kdbx"));
    const QString kept = path + QStringLiteral(".zentrel-copy-Q1w2E3.kdbx");
    for (const auto& [file, bytes] : {std::pair{path, c.bytes}, std::pair{kept, sound}}) {
      QFile f(file);
      ASSERT_TRUE(f.open(QIODevice::WriteOnly));
      f.write(bytes);
    }
    StartHarness h;
    auto source = std::make_shared<FileSourceLocal>(path, AppDataBloc::createUuid());
    h.show(placeholderRoute({QStringLiteral("/home"), {}}));
    RoutePtr route = CredentialsScreen::route(source);
    h.nav().push(route);
    processEvents();
    QPointer<CredentialsScreen> screen = qobject_cast<CredentialsScreen*>(route->widget());
    ASSERT_NE(screen, nullptr);
    if (!c.toldAtOnce) {
      auto* password = screen->findChild<PasswordInputField*>(QStringLiteral("masterPassword"));
      password->setFocus();
      QTest::keyClicks(password, QStringLiteral("pw"));
      click(screen->findChild<QPushButton*>(QStringLiteral("continue")));
    }
    ASSERT_TRUE(waitUntil([&]() { return h.window->topDialog() != nullptr; }));
    QDialog* d = h.window->topDialog();
    EXPECT_EQ(d->findChild<QLabel*>(QStringLiteral("content"))->text(),
              c.words + QStringLiteral("\n\nA save of this file was cut short; the database it saved is in \"") + kept +
                  QStringLiteral("\".\n\n") + source->userText());
    d->reject();
    ASSERT_TRUE(waitUntil([&]() { return h.window->topDialog() == nullptr; }));
  }
}

// A save cut short inside the header (16-byte writes, cut after the 5th)
// leaves a file whose start is the new header and whose rest is the old
// file: it reads as a wrong password, and the copy that save kept, which
// holds the database, is named all the same.
TEST(DamagedFileOpen, ACopyKeptByASaveCutInsideTheHeaderIsNamedOnAWrongPassword) {
  QTemporaryDir dir;
  const auto make = []() {
    return damaged_kdbx_files::fileOf(
        [](kdbx::ProtectedSaltGenerator&) { return damaged_kdbx_files::document({}, {}); });
  };
  const QByteArray old = make();
  const QByteArray saved = make();
  ASSERT_NE(old.left(80), saved.left(80));
  const QString path = dir.filePath(QStringLiteral("cut.kdbx"));
  const QString kept = path + QStringLiteral(".zentrel-copy-H3ad3r.kdbx");
  for (const auto& [file, bytes] : {std::pair{path, saved.left(80) + old.mid(80)}, std::pair{kept, saved}}) {
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
  }
  StartHarness h;
  auto source = std::make_shared<FileSourceLocal>(path, AppDataBloc::createUuid());
  h.show(placeholderRoute({QStringLiteral("/home"), {}}));
  RoutePtr route = CredentialsScreen::route(source);
  h.nav().push(route);
  processEvents();
  QPointer<CredentialsScreen> screen = qobject_cast<CredentialsScreen*>(route->widget());
  ASSERT_NE(screen, nullptr);
  auto* password = screen->findChild<PasswordInputField*>(QStringLiteral("masterPassword"));
  password->setFocus();
  QTest::keyClicks(password, QStringLiteral("pw"));
  click(screen->findChild<QPushButton*>(QStringLiteral("continue")));
  ASSERT_TRUE(waitUntil([&]() { return h.window->topDialog() != nullptr; }));
  QDialog* d = h.window->topDialog();
  const QString text = d->findChild<QLabel*>(QStringLiteral("content"))->text();
  EXPECT_TRUE(text.contains(QStringLiteral("A save of this file was cut short; the database it saved is in \"") +
                            kept + QStringLiteral("\".")))
      << text.toStdString();
  d->reject();
  ASSERT_TRUE(waitUntil([&]() { return h.window->topDialog() == nullptr; }));
  // The copy named opens with the password.
  QFile copy(kept);
  ASSERT_TRUE(copy.open(QIODevice::ReadOnly));
  EXPECT_NO_THROW(test::wait(h.bloc().kdbxFormat().read(copy.readAll(), damaged_kdbx_files::pw())));
}

}  // namespace
}  // namespace zentrel
