// After a Reload, an open page with unsaved text works on the merged entry.
// The page holds text typed into one field; meanwhile keepassxc-cli changes
// the entry (the same field, or another one) and saves the file; Reload
// through the page's menu merges it. The row the user did not edit shows
// the other program's value, the edited one keeps the typed text, and the
// page's Save writes the typed text over the merged entry, which goes into
// the history: read back with keepassxc-cli, both values are there.

#include <QPushButton>
#include <QThread>

#include <gtest/gtest.h>

#include "app/ui/screens/entry_details/entry_field.h"
#include "app/ui/screens/manage_file/manage_file_screen.h"
#include "app/ui/widgets/primary_button.h"
#include "page_life_support.h"
#include "unhandled_errors.h"

namespace zentrel {
namespace {

using namespace pagelife;

struct ReloadCase {
  const char* name;
  bool twoPane;
  bool sameField;  // the other program changes the field typed into
};

class ReloadOpenPageTest : public ::testing::TestWithParam<ReloadCase> {};

TEST_P(ReloadOpenPageTest, TheOtherProgramsValueIsKept) {
  const ReloadCase& c = GetParam();
  Harness s;
  test::UnhandledErrors unhandled;
  const MarkedDb db = markedDatabase(s, QStringLiteral("Shared"), QStringLiteral("thetaHJ1"));
  const KdbxOpenedFile file = s.open(db.path);
  s.show(MainAppScaffold::route(), c.twoPane ? QSize(1000, 700) : QSize(600, 800));
  EntryDetailsScreen* page = openByClick(s, s.entry(file, db.title));
  ASSERT_NE(page, nullptr);

  // Typed here, not saved.
  const QString typedKey = c.sameField ? QStringLiteral("UserName") : QStringLiteral("Notes");
  QPlainTextEdit* typedInto = page->rowFor(typedKey)->editor();
  typedInto->setFocus(Qt::MouseFocusReason);
  typedInto->moveCursor(QTextCursor::End);
  QTest::keyClicks(typedInto, QStringLiteral(" app"));
  processEvents();
  const QString typed = (c.sameField ? db.user : db.notes) + QStringLiteral(" app");

  // The other program's change, saved to the file (a later second than the
  // entry's last change, as its times count in seconds).
  QThread::msleep(1100);
  const QString theirs = QStringLiteral("their-user-thetaHJ1");
  s.dbs.cli.run({QStringLiteral("edit"), QStringLiteral("-q"), QStringLiteral("-u"), theirs, db.path, db.title},
                QByteArray("pw\n"));

  // ⋮ → the database → Reload.
  ASSERT_TRUE(chooseFromMenu(buttonOf(page, page->overflowMenu()), QStringLiteral("manageFile"), false));
  ASSERT_TRUE(waitUntil([&]() { return s.nav().currentRoute()->name() == QLatin1String("/manageFile"); }));
  click(s.nav().currentRoute()->widget()->findChild<QPushButton*>(QStringLiteral("reloadButton")));
  ASSERT_TRUE(s.waitDialog(QStringLiteral("/dialog/log")));
  EXPECT_EQ(Harness::labelText(s.dialog(), "title"), QStringLiteral("Finished Merge ReloadStatus.merged"));
  s.press(s.dialog(), "ok");
  ASSERT_TRUE(s.waitRoutes({"/main", "/manageFile"}));
  s.nav().pop();
  ASSERT_TRUE(s.waitRoutes({"/main"}));
  ASSERT_TRUE(page->isVisible());

  // The page shows the merged entry beside the typed text.
  EXPECT_EQ(typedInto->toPlainText(), typed) << "the typed text stays";
  if (!c.sameField) {
    EXPECT_EQ(page->rowFor(QStringLiteral("UserName"))->editor()->toPlainText(), theirs)
        << "the row not edited shows the other program's value";
  }
  EXPECT_TRUE(page->hasUnsavedChanges());

  click(page->saveButton());
  ASSERT_TRUE(waitUntil([&]() { return !page->hasUnsavedChanges(); }, 10000));

  const auto field = [&](const QString& attribute) {
    return QString::fromUtf8(s.dbs.cli.run({QStringLiteral("show"), QStringLiteral("-q"), QStringLiteral("-a"),
                                            attribute, db.path, db.title},
                                           QByteArray("pw\n")))
        .trimmed();
  };
  const QString xml = QString::fromUtf8(
      s.dbs.cli.run({QStringLiteral("export"), QStringLiteral("-q"), QStringLiteral("-f"), QStringLiteral("xml"), db.path},
                    QByteArray("pw\n")));
  const QString history = xml.mid(xml.indexOf(QStringLiteral("<History>")));
  if (c.sameField) {
    EXPECT_EQ(field(QStringLiteral("UserName")), typed) << "the page's text replaced the merged value";
    EXPECT_TRUE(history.contains(QStringLiteral("<Value>") + theirs + QStringLiteral("</Value>")))
        << "the other program's value is in the history";
  } else {
    EXPECT_EQ(field(QStringLiteral("UserName")), theirs) << "the other program's value stays";
    EXPECT_EQ(field(QStringLiteral("Notes")), typed);
  }
  EXPECT_TRUE(history.contains(QStringLiteral("<Value>") + db.user + QStringLiteral("</Value>")))
      << "the version before both is in the history";
  EXPECT_TRUE(unhandled.isEmpty()) << unhandled.text();
}

INSTANTIATE_TEST_SUITE_P(Fields, ReloadOpenPageTest,
                         ::testing::Values(ReloadCase{"SameFieldTwoPanes", true, true},
                                           ReloadCase{"SameFieldOnePane", false, true},
                                           ReloadCase{"OtherFieldTwoPanes", true, false},
                                           ReloadCase{"OtherFieldOnePane", false, false}),
                         [](const ::testing::TestParamInfo<ReloadCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zentrel
