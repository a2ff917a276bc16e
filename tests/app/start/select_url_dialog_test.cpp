#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "../frame/frame_test_support.h"
#include "app/storage/file_source_url.h"
#include "app/ui/screens/select_file_screen/select_url_dialog.h"
#include "log_capture.h"
#include "qt_printers.h"

namespace zentrel {
namespace {

using frame_test::processEvents;

struct Opened {
  RoutePtr route;
  SelectUrlDialog* dialog;
};

Opened openDialog(frame_test::NavigatorWindow& w) {
  RoutePtr route = SelectUrlDialog::route();
  w.navigator->push(route);
  processEvents();
  auto* dialog = qobject_cast<SelectUrlDialog*>(route->widget());
  EXPECT_NE(dialog, nullptr);
  EXPECT_EQ(w.navigator->routeNames(), (QStringList{"/home", "/dialog/selectUrl"}));
  return {route, dialog};
}

void type(SelectUrlDialog* dialog, const QString& text) {
  QLineEdit* field = dialog->findChild<QLineEdit*>(QStringLiteral("urlField"));
  ASSERT_NE(field, nullptr);
  field->setFocus();
  QTest::keyClicks(field, text);
}

void press(SelectUrlDialog* dialog, const char* button) {
  auto* b = dialog->findChild<QPushButton*>(QString::fromLatin1(button));
  ASSERT_NE(b, nullptr) << button;
  QTest::mouseClick(b, Qt::LeftButton);
  processEvents();
}

TEST(SelectUrlDialogTest, ShowsItsFieldEmptyAndFocused) {
  frame_test::NavigatorWindow w;
  auto [route, dialog] = openDialog(w);
  EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Download from Url"));
  QLineEdit* field = dialog->findChild<QLineEdit*>(QStringLiteral("urlField"));
  EXPECT_EQ(field->text(), QString());
  EXPECT_EQ(field->placeholderText(), QStringLiteral("https://"));
  EXPECT_EQ(dialog->focusWidget(), field);
  EXPECT_FALSE(dialog->findChild<QLabel*>(QStringLiteral("urlError"))->isVisible());
}

TEST(SelectUrlDialogTest, AnHttpsAddressGivesAUrlSourceWithANewUuid) {
  frame_test::NavigatorWindow w;
  QString firstUuid;
  for (const QString& typed : {QStringLiteral("https://example.com/db/Passwords.kdbx"),
                               QStringLiteral("HTTPS://example.com/db/Passwords.kdbx")}) {
    auto [route, dialog] = openDialog(w);
    type(dialog, typed);
    press(dialog, "okButton");
    ASSERT_TRUE(route->isCompleted()) << typed.toStdString();
    auto source = std::dynamic_pointer_cast<FileSourceUrl>(SelectUrlDialog::resultSource(route->result()));
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(source->url(), QUrl(QStringLiteral("https://example.com/db/Passwords.kdbx")));
    EXPECT_EQ(source->url().scheme(), QStringLiteral("https"));
    EXPECT_EQ(source->displayName(), QStringLiteral("Passwords"));
    EXPECT_FALSE(source->databaseName().has_value());
    EXPECT_FALSE(source->lastContent().has_value());
    EXPECT_EQ(source->uuid().size(), 36);
    EXPECT_NE(source->uuid(), firstUuid);
    firstUuid = source->uuid();
    EXPECT_EQ(w.navigator->routeNames(), QStringList{"/home"});
  }
}

struct Refused {
  const char* typed;
  const char* message;
};

class RefusedAddressTest : public ::testing::TestWithParam<Refused> {};

TEST_P(RefusedAddressTest, OkKeepsTheDialogOpenWithTheReasonUnderTheField) {
  frame_test::NavigatorWindow w;
  auto [route, dialog] = openDialog(w);
  type(dialog, QString::fromLatin1(GetParam().typed));
  press(dialog, "okButton");
  EXPECT_FALSE(route->isCompleted());
  auto* message = dialog->findChild<QLabel*>(QStringLiteral("urlError"));
  EXPECT_TRUE(message->isVisible());
  EXPECT_EQ(message->text(), QString::fromLatin1(GetParam().message));
  EXPECT_EQ(w.navigator->routeNames(), (QStringList{"/home", "/dialog/selectUrl"}));
  press(dialog, "cancelButton");
  EXPECT_TRUE(route->isCompleted());
  EXPECT_FALSE(route->result().isValid());
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, RefusedAddressTest,
    ::testing::Values(Refused{"ftp://example.com/db.kdbx", SelectUrlDialog::kInvalidScheme},
                      Refused{"example.com/db.kdbx", SelectUrlDialog::kInvalidScheme},
                      Refused{"", SelectUrlDialog::kInvalidScheme},
                      Refused{"httpx://h", SelectUrlDialog::kInvalidScheme},
                      Refused{"http://example.com:abc/db.kdbx", SelectUrlDialog::kInvalidUrl}));

TEST(SelectUrlDialogTest, CancelValidatesNothing) {
  test::ScopedLogCapture logs;
  frame_test::NavigatorWindow w;
  auto [route, dialog] = openDialog(w);
  type(dialog, QStringLiteral("ftp://example.com/db.kdbx"));
  press(dialog, "cancelButton");
  ASSERT_TRUE(route->isCompleted());
  EXPECT_FALSE(route->result().isValid());
  EXPECT_TRUE(logs.capture().messagesOf(QStringLiteral("zentrel.select_file_screen")).isEmpty());
}

TEST(SelectUrlDialogTest, EscapeClosesWithoutResult) {
  frame_test::NavigatorWindow w;
  auto [route, dialog] = openDialog(w);
  type(dialog, QStringLiteral("https://example.com/db.kdbx"));
  QTest::keyClick(dialog, Qt::Key_Escape);
  processEvents();
  ASSERT_TRUE(route->isCompleted());
  EXPECT_FALSE(route->result().isValid());
}

TEST(SelectUrlDialogTest, LogsCarryOnlyTheShortenedAddress) {
  test::ScopedLogCapture logs;
  frame_test::NavigatorWindow w;
  for (const char* typed : {"ftp://user:secret@files.example.com/private/db.kdbx",
                            "http://user:secret@files.example.com:port/private/db.kdbx"}) {
    auto [route, dialog] = openDialog(w);
    type(dialog, QString::fromLatin1(typed));
    press(dialog, "okButton");
    press(dialog, "cancelButton");
  }
  const auto records = logs.capture().recordsOf(QStringLiteral("zentrel.select_file_screen"));
  ASSERT_EQ(records.size(), 2u);
  // Shortened, and without the user name and password typed into it.
  EXPECT_EQ(records[0].message, QStringLiteral("User entered url with invalid schema ftp://files.exa") + QChar(0x2026));
  EXPECT_EQ(records[1].message, QStringLiteral("User entered invalid url http://files.ex") + QChar(0x2026));
  for (const auto& r : records) {
    const QString all = r.message + (r.error ? r.error->text : QString());
    EXPECT_FALSE(all.contains(QStringLiteral("secr"))) << all.toStdString();
    EXPECT_FALSE(all.contains(QStringLiteral("user"))) << all.toStdString();
    EXPECT_FALSE(all.contains(QStringLiteral("private"))) << all.toStdString();
  }
  EXPECT_TRUE(records[1].error.has_value());
}

}  // namespace
}  // namespace zentrel
