// What the entry page says of its database's file, in the real window: after
// Save As (through the database page beside it) it names the new file; and
// an attachment that no program of the desktop opens is told so.

#include <QFileInfo>
#include <QPushButton>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "app/ui/dialogs/dialog_utils.h"
#include "app/ui/screens/entry_details/attachment_sheet.h"
#include "app/ui/screens/manage_file/manage_file_screen.h"
#include "app/ui/widgets/entry_meta_info.h"
#include "app/ui/flows/savefile/save_file.h"
#include "app/ui/flows/savefile/save_file_diag_button.h"
#include "base/zentrel_platform.h"
#include "scaffold_test_support.h"

namespace zentrel {
namespace {

using namespace scaffoldtest;

// The base Harness is built first, so the initializer of file can already use its open and
// database. The window is shown 1000 wide, which gives the two-pane layout the first test asserts.
struct PageHarness : Harness {
  KdbxOpenedFile file;
  std::shared_ptr<kdbx::KdbxEntry> mail;

  PageHarness() : file(open(database(QStringLiteral("Vault"), {QStringLiteral("Mail")}))) {
    mail = entry(file, QStringLiteral("Mail"));
    show(MainAppScaffold::route(), QSize(1000, 700));
    // EXPECT, since gtest's ASSERT macros return from the function and so do not compile in a
    // constructor.
    EXPECT_TRUE(QTest::qWaitForWindowActive(window->window.get()));
  }
  // Returns null when the list has no usable row for the entry or the page does not appear in
  // time, so each caller asserts the result.
  EntryDetailsScreen* openMail() {
    auto* v = view();
    const int row = v ? v->entryModel()->rowOf(mail) : -1;
    // A missing view gives -1; row 0 is refused as well.
    if (row <= 0) return nullptr;
    const QModelIndex index = v->model()->index(row, 0);
    QTest::mouseClick(v->viewport(), Qt::LeftButton, Qt::NoModifier, v->visualRect(index).center());
    EntryDetailsScreen* page = nullptr;
    waitUntil([&]() {
      for (auto* p : window->window->findChildren<EntryDetailsScreen*>()) {
        // Matched by the entry itself and by visibility, so a hidden page or another entry's page
        // does not count.
        if (p->entry() == mail && p->isVisible()) page = p;
      }
      return page != nullptr;
    });
    return page;
  }
  static QString fileShown(EntryDetailsScreen* page) {
    auto* info = page->findChild<EntryMetaInfo*>(QStringLiteral("entryInfoFile"));
    // Without the info row the text is empty, so a comparison with a file name fails instead of
    // crashing.
    return info ? info->valueWidget()->text() : QString();
  }
};

TEST(EntryPageFile, AfterSaveAsThePageNamesTheNewFile) {
  // Declared before the harness, so the platform is set while the window is built and is restored
  // only after the harness is destroyed.
  ZentrelPlatform::Override linux(ZentrelPlatform::withOperatingSystem(QStringLiteral("linux")));
  PageHarness s;
  ASSERT_TRUE(s.scaffold()->isTwoPane());
  // The database has no name of its own: the page names its file.
  s.file.kdbxFile()->meta()->databaseName().set(QString());
  EntryDetailsScreen* page = s.openMail();
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(PageHarness::fileShown(page), QStringLiteral("Vault"));

  // The database page in the list pane, as the menu opens it; Save As there.
  Navigator* listPane = s.tablet()->listNavigator();
  listPane->push(ManageFileScreen::route(s.file.fileSource()));
  ManageFileScreen* manage = nullptr;
  ASSERT_TRUE(waitUntil([&]() {
    // The cast gives null while another page is current, and the next poll looks again.
    manage = qobject_cast<ManageFileScreen*>(listPane->currentRoute()->widget());
    return manage && manage->isVisible();
  }));
  QTemporaryDir place;
  const QString target = place.filePath(QStringLiteral("Copy.kdbx"));
  // The answer must be in place before the clicks that lead to the save dialog.
  s.h.dialogs->answerSave(target);
  auto* saveAs = manage->findChild<SaveFileAsDialogButton*>();
  ASSERT_NE(saveAs, nullptr);
  click(saveAs);
  SaveFileAsSheet* sheet = nullptr;
  ASSERT_TRUE(waitUntil([&]() {
    // The sheet is accepted on the window's navigator or on the list pane's own.
    for (Navigator* n : {&s.nav(), listPane}) {
      if (auto* d = qobject_cast<SaveFileAsSheet*>(s.dialogOn(n))) sheet = d;
    }
    return sheet != nullptr;
  }));
  ASSERT_FALSE(sheet->rows().empty());
  click(sheet->rows().front());
  // The file can exist while the save is still running, so the wait also needs the page's tasks to
  // be idle.
  ASSERT_TRUE(waitUntil([&]() { return QFileInfo::exists(target) && manage->body() && !manage->body()->tasks()->isBusy(); }, 20000));
  // This is the page opened before the save, so its text has to change in place; Copy.kdbx shows
  // as "Copy".
  ASSERT_TRUE(waitUntil([&]() { return PageHarness::fileShown(page) == QStringLiteral("Copy"); }))
      << PageHarness::fileShown(page).toStdString();
  EXPECT_TRUE(page->isVisible());
}

TEST(EntryPageFile, AnAttachmentThatNoProgramOpensIsToldSo) {
  PageHarness s;
  // Added before the page opens, so the page is built with the attachment's row.
  s.mail->createBinary(QByteArray("%PDF-1.4 hello"), QStringLiteral("letter.xyz-unknown"));
  EntryDetailsScreen* page = s.openMail();
  ASSERT_NE(page, nullptr);
  QStringList opened;
  // Stands in for a desktop that opens nothing: it records the URL and answers false.
  DialogUtils::setUrlOpener([&](QUrl url) -> QCoro::Task<bool> {
    opened << url.toString();
    co_return false;
  });
  // The opener holds a reference to the local list. This guard is declared after that list, so it
  // is destroyed first and removes the opener, also when an ASSERT leaves the test early.
  struct Restore {
    ~Restore() { DialogUtils::setUrlOpener(nullptr); }
  } restore;
  QPushButton* row = nullptr;
  for (auto* r : page->findChildren<QPushButton*>(QStringLiteral("attachment"))) {
    if (r->isVisible()) row = r;
  }
  ASSERT_NE(row, nullptr);
  click(row);
  QDialog* sheet = nullptr;
  ASSERT_TRUE(waitUntil([&]() {
    for (Navigator* n : {&s.nav(), s.detail()}) {
      // The route name tells the attachment sheet from any other dialog on the same navigator.
      if (QDialog* d = s.dialogOn(n); d && n->currentRoute()->name() == QString::fromLatin1(AttachmentBottomSheet::kRouteName))
        sheet = d;
    }
    return sheet != nullptr;
  }));
  auto* open = sheet->findChild<QPushButton*>(QStringLiteral("attachmentOpen"));
  ASSERT_NE(open, nullptr);
  click(open);
  QDialog* told = nullptr;
  ASSERT_TRUE(waitUntil([&]() {
    for (Navigator* n : {&s.nav(), s.detail()}) {
      if (QDialog* d = s.dialogOn(n); d && n->currentRoute()->name() == QStringLiteral("/dialog/alert/attachmentNotOpened"))
        told = d;
    }
    return told != nullptr;
  }));
  // Checked before front(), which needs a non-empty list.
  ASSERT_EQ(opened.size(), 1);
  // Only the end of the URL is compared, as the folder is not fixed by the test.
  EXPECT_TRUE(opened.front().endsWith(QStringLiteral("letter.xyz-unknown"))) << opened.front().toStdString();
  EXPECT_EQ(Harness::labelText(told, "content"), QStringLiteral("No application can open letter.xyz-unknown."));
  // Return closes it; the page is there as before.
  QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : told, Qt::Key_Return);
  ASSERT_TRUE(waitUntil([&]() { return !told->isVisible(); }));
  EXPECT_TRUE(page->isVisible());
}

}  // namespace
}  // namespace zentrel
