// Opening another file asks before the open page's typed text goes. An
// entry page holds text typed into User; then ⋮ → Open another File → a
// recent file, or "Open Local File" and the file dialog → the password →
// Return. Before the main screen is replaced, the page comes back to the
// front and asks "Unsaved Changes": "Discard Changes" drops the text (the
// entry keeps its value) and shows the main screen anew; "Cancel" stays with
// the page and its text, the new database beside the others.

#include <QLineEdit>
#include <QPushButton>

#include <gtest/gtest.h>

#include "app/ui/screens/credentials/credentials_screen.h"
#include "app/ui/screens/entry_details/entry_field.h"
#include "app/ui/screens/select_file_screen/select_file_screen.h"
#include "page_life_support.h"
#include "unhandled_errors.h"

namespace zentrel {
namespace {

using namespace pagelife;

enum class Way { recentFile, localFile };

struct OpenCase {
  const char* name;
  bool twoPane;
  bool twoDatabases;
  Way way;
  bool discard;
};

class OpenAnotherFileTest : public ::testing::TestWithParam<OpenCase> {};

TEST_P(OpenAnotherFileTest, AsksBeforeTheTypedTextGoes) {
  const OpenCase& c = GetParam();
  Harness s;
  test::UnhandledErrors unhandled;
  // The file opened next: opened once before, so it is a recent file.
  const MarkedDb next = markedDatabase(s, QStringLiteral("Third"), QStringLiteral("iotaCV7"));
  {
    const KdbxOpenedFile once = s.open(next.path);
    test::wait(s.h.bloc().close(once.kdbxFile()));
  }
  if (c.twoDatabases) s.open(markedDatabase(s, QStringLiteral("Second"), QStringLiteral("kappaBN3")).path);
  const MarkedDb db = markedDatabase(s, QStringLiteral("First"), QStringLiteral("lambdaXS0"));
  const KdbxOpenedFile file = s.open(db.path);
  s.show(MainAppScaffold::route(), c.twoPane ? QSize(1000, 700) : QSize(600, 800));
  MainAppScaffold* scaffold = s.scaffold();
  const auto entry = s.entry(file, db.title);
  EntryDetailsScreen* page = openByClick(s, entry);
  ASSERT_NE(page, nullptr);
  QPlainTextEdit* user = page->rowFor(QStringLiteral("UserName"))->editor();
  user->setFocus(Qt::MouseFocusReason);
  user->moveCursor(QTextCursor::End);
  QTest::keyClicks(user, QStringLiteral(" typed"));
  processEvents();
  ASSERT_TRUE(page->holdsTypedChanges());

  // ⋮ → Open another File (the list's beside the page, the page's in one pane).
  QWidget* from = c.twoPane ? static_cast<QWidget*>(s.list()) : static_cast<QWidget*>(page);
  ASSERT_TRUE(chooseFromMenu(menuButtonWith(from, QStringLiteral("openAnotherFile")),
                             QStringLiteral("openAnotherFile"), false));
  ASSERT_TRUE(s.waitRoutes({"/main", "/selectFile"}));
  auto* select = qobject_cast<SelectFileScreen*>(s.nav().currentRoute()->widget());
  ASSERT_NE(select, nullptr);
  if (c.way == Way::recentFile) {
    QWidget* tile = nullptr;
    ASSERT_TRUE(waitUntil([&]() {
      for (auto* t : select->findChildren<QWidget*>(QStringLiteral("openedFileTile"))) {
        if (t->isVisible() && t->accessibleName().contains(QStringLiteral("Third"))) tile = t;
      }
      return tile != nullptr;
    })) << "the recent file";
    QTest::mouseClick(tile, Qt::LeftButton);
  } else {
    s.h.dialogs->answerOpen(next.path);
    click(select->findChild<QPushButton*>(QStringLiteral("openLocalFile")));
  }
  ASSERT_TRUE(waitUntil([&]() { return qobject_cast<CredentialsScreen*>(s.nav().currentRoute()->widget()); }))
      << s.routes().join(",").toStdString();
  auto* password = s.nav().currentRoute()->widget()->findChild<QLineEdit*>(QStringLiteral("masterPassword"));
  ASSERT_NE(password, nullptr);
  password->setFocus(Qt::MouseFocusReason);
  QTest::keyClicks(password, QStringLiteral("pw"));
  QTest::keyClick(password, Qt::Key_Return);

  // The page asks, in front.
  QDialog* asked = waitForDialogWith(s, "positive", 15000);
  ASSERT_NE(asked, nullptr) << "Unsaved Changes, routes " << s.routes().join(",").toStdString();
  EXPECT_EQ(textOf(asked), QStringLiteral("There are still unsaved changes. Do you want to discard changes?"));
  EXPECT_EQ(s.routes(), QStringList{"/main"});
  EXPECT_EQ(s.scaffold(), scaffold) << "the main screen with the page came back";
  EXPECT_TRUE(page->isVisible());
  const std::size_t open = c.twoDatabases ? 3u : 2u;
  EXPECT_EQ(s.h.bloc().openedFiles().length(), open) << "the other file is open";

  click(asked->findChild<QAbstractButton*>(c.discard ? QStringLiteral("positive") : QStringLiteral("negative")));
  processEvents();
  if (c.discard) {
    ASSERT_TRUE(waitUntil([&]() { return s.scaffold() && s.scaffold() != scaffold; })) << "a new main screen";
    EXPECT_EQ(s.routes(), QStringList{"/main"});
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    processEvents();
    EXPECT_EQ(entry->getString(kdbx::KdbxKeyCommon::userName())->getText(), db.user) << "the typed text went";
  } else {
    processEvents();
    EXPECT_EQ(s.routes(), QStringList{"/main"});
    EXPECT_EQ(s.scaffold(), scaffold);
    ASSERT_TRUE(page->isVisible());
    EXPECT_EQ(user->toPlainText(), db.user + QStringLiteral(" typed")) << "the typed text stays";
    EXPECT_TRUE(page->holdsTypedChanges());
  }
  EXPECT_EQ(s.h.bloc().openedFiles().length(), open);
  EXPECT_TRUE(unhandled.isEmpty()) << unhandled.text();
}

INSTANTIATE_TEST_SUITE_P(
    Ways, OpenAnotherFileTest,
    ::testing::Values(OpenCase{"RecentTwoPanesTwoDatabasesDiscard", true, true, Way::recentFile, true},
                      OpenCase{"RecentTwoPanesTwoDatabasesCancel", true, true, Way::recentFile, false},
                      OpenCase{"LocalFileTwoPanesDiscard", true, false, Way::localFile, true},
                      OpenCase{"LocalFileTwoPanesCancel", true, false, Way::localFile, false},
                      OpenCase{"RecentOnePaneFromThePageDiscard", false, false, Way::recentFile, true},
                      OpenCase{"RecentOnePaneFromThePageCancel", false, true, Way::recentFile, false}),
    [](const ::testing::TestParamInfo<OpenCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zentrel
