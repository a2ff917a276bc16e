// The entry page as the user sees it in the real window: it fits the detail
// pane at every width of the two-pane layout, in both reading directions; a
// focused control that a new row pushes down is scrolled back into view;
// and an edit undone to the entry's value leaves the page clean.

#include <QClipboard>
#include <QGuiApplication>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QToolButton>

#include <gtest/gtest.h>

#include "app/ui/screens/entry_details/add_field_button.h"
#include "app/ui/widgets/app_bar.h"
#include "app/ui/widgets/elided_label.h"
#include "app/ui/widgets/entry_meta_info.h"
#include "app/ui/widgets/primary_button.h"
#include "qt_printers.h"
#include "scaffold_test_support.h"

namespace zentrel {
namespace {

using namespace scaffoldtest;

std::string entryPageRectText(const QRect& r) {
  return QStringLiteral("(%1,%2 %3x%4)").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height()).toStdString();
}

struct EntryPageHarness : Harness {
  KdbxOpenedFile file;
  std::shared_ptr<kdbx::KdbxEntry> mail;

  explicit EntryPageHarness(int width) : file(open(database(QStringLiteral("Vault"), {QStringLiteral("Mail")}))) {
    mail = entry(file, QStringLiteral("Mail"));
    show(MainAppScaffold::route(), QSize(width, 700));
    EXPECT_TRUE(QTest::qWaitForWindowActive(window->window.get()));
  }
  // Opens the entry by a click on its row.
  EntryDetailsScreen* openMail() {
    auto* v = view();
    const int row = v ? v->entryModel()->rowOf(mail) : -1;
    if (row <= 0) return nullptr;
    const QModelIndex index = v->model()->index(row, 0);
    v->scrollTo(index);
    QTest::mouseClick(v->viewport(), Qt::LeftButton, Qt::NoModifier, v->visualRect(index).center());
    EntryDetailsScreen* page = nullptr;
    waitUntil([&]() {
      for (auto* p : window->window->findChildren<EntryDetailsScreen*>()) {
        if (p->entry() == mail && p->isVisible()) page = p;
      }
      return page != nullptr;
    });
    return page;
  }
  static QScrollArea* scrollOf(EntryDetailsScreen* page) {
    return page->findChild<QScrollArea*>(QStringLiteral("entryDetailsScroll"));
  }
  // The widget's rectangle in the scroll area's viewport.
  static QRect inViewport(QScrollArea* scroll, QWidget* w) {
    return QRect(w->mapTo(scroll->viewport(), QPoint(0, 0)), w->size());
  }
};

// Every field's ⋮, the Save button and the attachment rows lie inside the
// page's viewport, with no horizontal scroll bar, at each width from the
// narrowest two-pane window up, left to right and right to left.
TEST(EntryPageFitTest, ThePageFitsItsPaneAtEveryTwoPaneWidth) {
  for (const Qt::LayoutDirection direction : {Qt::LeftToRight, Qt::RightToLeft}) {
    SCOPED_TRACE(direction == Qt::LeftToRight ? "left to right" : "right to left");
    QGuiApplication::setLayoutDirection(direction);
    EntryPageHarness s(1000);
    s.mail->setString(kdbx::KdbxKeyCommon::url(), kdbx::PlainValue::create(QStringLiteral("https://mail.example.org")));
    s.mail->setString(kdbx::KdbxKey("Recovery code"), kdbx::PlainValue::create(QStringLiteral("1234-5678")));
    s.mail->createBinary(QByteArray(3000, 'x'), QStringLiteral("a rather long attachment name of the entry.pdf"));
    EntryDetailsScreen* page = s.openMail();
    ASSERT_NE(page, nullptr);
    QScrollArea* scroll = EntryPageHarness::scrollOf(page);
    ASSERT_NE(scroll, nullptr);
    for (const int width : {MainAppScaffold::kTwoPaneMinWidth, 730, 760, 800, 900, 1000, 1400}) {
      SCOPED_TRACE(width);
      s.window->window->resize(width, 700);
      processEvents();
      ASSERT_TRUE(s.scaffold()->isTwoPane());
      ASSERT_TRUE(page->isVisible());
      EXPECT_FALSE(scroll->horizontalScrollBar()->isVisible())
          << "content " << scroll->widget()->width() << " in a viewport of " << scroll->viewport()->width();
      const QRect viewport = scroll->viewport()->rect();
      std::vector<QWidget*> mustShow;
      for (EntryField* row : page->rows()) mustShow.push_back(row->menuButton());
      mustShow.push_back(page->saveButton());
      mustShow.push_back(page->addFieldButton());
      for (auto* row : page->findChildren<QPushButton*>(QStringLiteral("attachment"))) {
        if (row->isVisible()) mustShow.push_back(row);
      }
      ASSERT_GE(mustShow.size(), 7u);
      for (QWidget* w : mustShow) {
        const QRect r = EntryPageHarness::inViewport(scroll, w);
        EXPECT_GE(r.left(), viewport.left()) << w->objectName().toStdString() << " " << entryPageRectText(r);
        EXPECT_LE(r.right(), viewport.right()) << w->objectName().toStdString() << " " << entryPageRectText(r);
      }
      // The page itself stays inside its pane.
      const QRect pane(s.detail()->mapTo(s.window->window.get(), QPoint(0, 0)), s.detail()->size());
      const QRect shown(page->mapTo(s.window->window.get(), QPoint(0, 0)), page->size());
      EXPECT_TRUE(pane.contains(shown)) << entryPageRectText(pane) << " " << entryPageRectText(shown);
    }
  }
  QGuiApplication::setLayoutDirection(Qt::LeftToRight);
}

// Names of 300 characters without a space (a group, the database, a field,
// an attachment) never lay the page out wider than its pane: at every
// two-pane width, in both reading directions, no horizontal scroll bar, every
// field's ⋮ in sight, and the window keeps its size.
TEST(EntryPageFitTest, LongNamesNeverWidenThePage) {
  const QString name = QString(300, QLatin1Char('w'));
  for (const Qt::LayoutDirection direction : {Qt::LeftToRight, Qt::RightToLeft}) {
    SCOPED_TRACE(direction == Qt::LeftToRight ? "left to right" : "right to left");
    QGuiApplication::setLayoutDirection(direction);
    EntryPageHarness s(1000);
    s.mail->setString(kdbx::KdbxKey(name), kdbx::PlainValue::create(QStringLiteral("v")));
    s.mail->createBinary(QByteArray(30, 'x'), name + QStringLiteral(".txt"));
    s.mail->parent()->name().set(name);
    s.file.kdbxFile()->meta()->databaseName().set(name);
    EntryDetailsScreen* page = s.openMail();
    ASSERT_NE(page, nullptr);
    QScrollArea* scroll = EntryPageHarness::scrollOf(page);
    for (const int width : {MainAppScaffold::kTwoPaneMinWidth, 730, 1000}) {
      SCOPED_TRACE(width);
      s.window->window->resize(width, 700);
      processEvents();
      EXPECT_EQ(s.window->window->width(), width);
      EXPECT_FALSE(scroll->horizontalScrollBar()->isVisible())
          << "content " << scroll->widget()->width() << " in a viewport of " << scroll->viewport()->width();
      const QRect viewport = scroll->viewport()->rect();
      for (EntryField* row : page->rows()) {
        const QRect r = EntryPageHarness::inViewport(scroll, row->menuButton());
        EXPECT_GE(r.left(), viewport.left()) << row->fieldKey().key().left(20).toStdString();
        EXPECT_LE(r.right(), viewport.right()) << row->fieldKey().key().left(20).toStdString();
      }
      // The long names show cut, with "…".
      const QStringList group = static_cast<ElidedLinesLabel*>(page->groupInfo()->valueWidget())->shownLines();
      ASSERT_FALSE(group.isEmpty());
      EXPECT_TRUE(group.back().endsWith(QChar(0x2026)));
      auto* label = page->rowFor(name)->findChild<ElidedLabel*>(QStringLiteral("fieldLabel"));
      EXPECT_TRUE(label->text().endsWith(QChar(0x2026)));
      EXPECT_LT(label->width(), viewport.width());
    }
  }
  QGuiApplication::setLayoutDirection(Qt::LeftToRight);
}

// The group path of an entry 500 groups deep shows in two lines, the second
// ending in "…", the whole path as text.
TEST(EntryPageFitTest, AGroupPathOfFiveHundredGroupsIsCutWithAnEllipsis) {
  EntryPageHarness s(1000);
  std::shared_ptr<kdbx::KdbxGroup> group = s.mail->parent();
  for (int i = 0; i < 500; ++i) group = s.file.kdbxFile()->createGroup(group, QStringLiteral("Level %1").arg(i));
  s.file.kdbxFile()->move(s.mail, group);
  EntryDetailsScreen* page = s.openMail();
  ASSERT_NE(page, nullptr);
  processEvents();
  auto* path = qobject_cast<ElidedLinesLabel*>(page->groupInfo()->valueWidget());
  ASSERT_NE(path, nullptr);
  EXPECT_TRUE(path->text().endsWith(QStringLiteral(" » Level 499")));
  const QStringList lines = path->shownLines();
  ASSERT_EQ(lines.size(), 2);
  EXPECT_TRUE(lines[1].endsWith(QChar(0x2026))) << lines[1].toStdString();
  EXPECT_LE(path->height(), 2 * path->fontMetrics().lineSpacing() + 2);
  EXPECT_FALSE(EntryPageHarness::scrollOf(page)->horizontalScrollBar()->isVisible());
}

// The keyboard on "Add Attachment": each attachment added puts a row above
// it; the button stays in sight, ring and all.
TEST(EntryPageFocusTest, TheFocusedAddAttachmentStaysInViewAsRowsArrive) {
  EntryPageHarness s(1000);
  for (const char* key : {"Recovery", "Security question", "Answer", "Account number"}) {
    s.mail->setString(kdbx::KdbxKey(key), kdbx::PlainValue::create(QStringLiteral("some value")));
  }
  EntryDetailsScreen* page = s.openMail();
  ASSERT_NE(page, nullptr);
  QScrollArea* scroll = EntryPageHarness::scrollOf(page);
  auto* attach = page->findChild<QPushButton*>(QStringLiteral("addAttachmentButton"));
  ASSERT_NE(attach, nullptr);
  QTemporaryDir files;
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    const QString path = files.filePath(QStringLiteral("file%1.txt").arg(i));
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("content");
    f.close();
    s.h.dialogs->answerOpen(path);
    const auto before = s.mail->binaryEntries().size();
    if (i == 0) {
      scroll->ensureWidgetVisible(attach);
      click(attach);
    } else {
      QTest::keyClick(attach, Qt::Key_Space);
    }
    ASSERT_TRUE(waitUntil([&]() { return s.mail->binaryEntries().size() == before + 1; }));
    // The new row is laid out above the button.
    ASSERT_TRUE(waitUntil([&]() {
      for (auto* r : page->findChildren<QPushButton*>(QStringLiteral("attachment"))) {
        if (r->property("attachmentName").toString() == QStringLiteral("file%1.txt").arg(i)) {
          return r->isVisible() && r->geometry().bottom() < attach->geometry().top();
        }
      }
      return false;
    }));
    processEvents();
    ASSERT_EQ(QApplication::focusWidget(), attach);
    // The button, ring and all, is in sight.
    EXPECT_TRUE(waitUntil([&]() {
      return scroll->viewport()->rect().contains(EntryPageHarness::inViewport(scroll, attach).adjusted(0, -2, 0, 2));
    })) << entryPageRectText(EntryPageHarness::inViewport(scroll, attach)) << " in "
        << entryPageRectText(scroll->viewport()->rect());
  }
  // The page did grow below the pane (the case the rule is for).
  EXPECT_GT(scroll->widget()->height(), scroll->viewport()->height());
}

// A paste, then Ctrl+Z: the field shows the entry's value again, so the
// page is clean (no save icon, Save off) and leaving asks nothing. The
// same for typing and erasing what was typed.
TEST(EntryPageCleanTest, AnEditUndoneToTheEntrysValueLeavesThePageClean) {
  struct Edit {
    const char* name;
    std::function<void(QPlainTextEdit*)> make;
    std::function<void(QPlainTextEdit*)> undo;
  };
  const std::vector<Edit> edits{
      {"paste then undo",
       [](QPlainTextEdit* e) {
         QGuiApplication::clipboard()->setText(QStringLiteral("pasted"));
         QTest::keyClick(e, Qt::Key_V, Qt::ControlModifier);
       },
       [](QPlainTextEdit* e) { QTest::keyClick(e, Qt::Key_Z, Qt::ControlModifier); }},
      {"typing then erasing",
       [](QPlainTextEdit* e) { QTest::keyClicks(e, QStringLiteral("xy")); },
       [](QPlainTextEdit* e) {
         QTest::keyClick(e, Qt::Key_Backspace);
         QTest::keyClick(e, Qt::Key_Backspace);
       }},
  };
  for (const Edit& edit : edits) {
    SCOPED_TRACE(edit.name);
    EntryPageHarness s(1000);
    EntryDetailsScreen* page = s.openMail();
    ASSERT_NE(page, nullptr);
    auto* saveIcon = page->appBar()->findChild<QWidget*>(QStringLiteral("saveAction"));
    ASSERT_NE(saveIcon, nullptr);
    EXPECT_FALSE(saveIcon->isVisible());
    EXPECT_FALSE(page->saveButton()->isEnabled());
    QPlainTextEdit* user = page->rowFor(QStringLiteral("UserName"))->editor();
    click(user);
    user->moveCursor(QTextCursor::End);
    edit.make(user);
    processEvents();
    ASSERT_NE(user->toPlainText(), QStringLiteral("Mail-user"));
    EXPECT_TRUE(saveIcon->isVisible());
    EXPECT_TRUE(page->saveButton()->isEnabled());
    edit.undo(user);
    processEvents();
    ASSERT_EQ(user->toPlainText(), QStringLiteral("Mail-user"));
    EXPECT_FALSE(saveIcon->isVisible());
    EXPECT_FALSE(page->saveButton()->isEnabled());
    // Leaving asks nothing: the back arrow leaves at once.
    click(page->appBar()->findChild<QToolButton*>(QStringLiteral("appBarBack")));
    processEvents();
    EXPECT_EQ(s.dialogOn(s.detail()), nullptr);
    EXPECT_TRUE(waitUntil([&]() { return s.detail()->routeNames() == QStringList{"/"}; }))
        << s.detail()->routeNames().join(", ").toStdString();
    EXPECT_FALSE(s.file.kdbxFile()->isDirty());
  }
}

}  // namespace
}  // namespace zentrel
