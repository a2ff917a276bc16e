#include <QCursor>
#include <QListView>
#include <QMenu>
#include <QScrollBar>
#include <QTabWidget>
#include <QToolButton>
#include <QWindow>

#include <gtest/gtest.h>

#include "app/theme.h"
#include "app/ui/screens/zentrel_cloud/cloud_mail_list.h"
#include "app/ui/screens/zentrel_cloud/cloud_mailbox_list.h"
#include "app/ui/screens/zentrel_cloud/cloud_mailbox_tab_screen.h"
#include "app/ui/screens/zentrel_cloud/email_read_screen.h"
#include "app/ui/widgets/app_bar.h"
#include "app/ui/widgets/primary_button.h"
#include "mailbox_screens_support.h"
#include "qt_printers.h"

namespace zentrel::mailtest {
namespace {

using Route = test::FakeMailboxService::Route;

QString createdAt(const QString& iso = QStringLiteral("2024-01-02T03:04:05.000Z")) {
  return QStringLiteral("Created at ") +
         FormatUtils(QStringLiteral("en")).formatDateFull(kdbx::IsoDateTime::parse(iso).toQDateTime());
}

struct TabsRig : ScreenRig {
  CloudMailboxTabScreen* screen = nullptr;

  void open(QSize size = {640, 720}) {
    makeBloc(std::pair{QStringLiteral("T"), true});
    show(CloudMailboxTabScreen::route(), size);
    screen = qobject_cast<CloudMailboxTabScreen*>(page());
    ASSERT_NE(screen, nullptr);
  }
  // "mail00", "mail01", ... on the service; those that `read` picks are read.
  void addMails(int count, const std::function<bool(int)>& read = nullptr) {
    for (int i = 0; i < count; ++i) {
      cloud.service.addMail(
          test::fakeMail(QStringLiteral("mail%1").arg(i, 2, 10, QLatin1Char('0')), read && read(i)));
    }
  }
  // Clicks the "Mail" tab where it is drawn.
  void showMailTab() {
    QTabBar* bar = screen->tabs()->tabBar();
    QTest::mouseClick(bar, Qt::LeftButton, Qt::NoModifier, bar->tabRect(1).center());
  }
  // The mail tab in a small window over `count` mails, its first page of 20 shown.
  void openMailList(int count, const std::function<bool(int)>& read) {
    cloud.service.setPageSize(20);
    addMails(count, read);
    open({640, 480});
    showMailTab();
    ASSERT_TRUE(waitUntil([&]() { return screen->mailList()->listView() && screen->mailList()->model()->rowCount() == 20; }));
    processEvents();
  }
  QStringList titles() const {
    QStringList out;
    for (MailboxRow* row : screen->mailboxList()->rows()) out << row->title();
    return out;
  }
  MailboxRow* row(int i) const {
    const auto rows = screen->mailboxList()->rows();
    return i < rows.size() ? rows[i] : nullptr;
  }
  bool waitRows(int n) const {
    return waitUntil([&]() { return screen->mailboxList()->rows().size() == n; });
  }
  // Opens the row's context menu with the keyboard's Menu key.
  QMenu* menuOf(int i) {
    MailboxRow* r = row(i);
    if (!r) return nullptr;
    r->setFocus();
    QContextMenuEvent event(QContextMenuEvent::Keyboard, r->rect().center(), r->mapToGlobal(r->rect().center()));
    QApplication::sendEvent(r, &event);
    processEvents();
    return r->menu();
  }
  QStringList menuItems(QMenu* menu) const {
    QStringList out;
    for (QAction* a : menu->actions()) out << a->text();
    return out;
  }
  void choose(QMenu* menu, const char* name) {
    auto* view = menu->findChild<QWidget*>(QString::fromLatin1(name) + QStringLiteral("View"));
    ASSERT_NE(view, nullptr) << name;
    QTest::mouseClick(view, Qt::LeftButton, Qt::NoModifier, view->rect().center());
    processEvents();
  }
};

TEST(MailboxTabTest, TitlesFollowTheOpenDatabases) {
  TabsRig rig;
  QString bankUuid, blankUuid;
  KdbxOpenedFile db = rig.openDb(QStringLiteral("db"), [&](kdbx::KdbxFile& file) {
    auto bank = file.createEntry(file.rootGroup());
    bank->setString(kdbx::KdbxKeyCommon::title(), kdbx::PlainValue::create(QStringLiteral("Bank")));
    bankUuid = bank->uuid().toString();
    auto blank = file.createEntry(file.rootGroup());
    blankUuid = blank->uuid().toString();
  });
  rig.cloud.service.addMailbox(fakeMailbox("m1", "bank@mail.example", "ignored", bankUuid));
  rig.cloud.service.addMailbox(fakeMailbox("m2", "blank@mail.example", {}, blankUuid));
  rig.cloud.service.addMailbox(fakeMailbox("m3", "gone@mail.example", "has label", "AAAAAAAAAAAAAAAAAAAAAA=="));
  rig.cloud.service.addMailbox(fakeMailbox("m4", "work@mail.example", "work"));
  rig.cloud.service.addMailbox(fakeMailbox("m5", "plain@mail.example"));
  rig.open();
  ASSERT_TRUE(rig.waitRows(5));
  EXPECT_EQ(rig.titles(), (QStringList{"Entry: Bank", "Unknown Entry: " + blankUuid, createdAt(), "work", createdAt()}));
  EXPECT_EQ(rig.row(0)->findChild<QLabel*>("mailboxAddress")->text(), QStringLiteral("bank@mail.example"));

  // Closing the database rebuilds the tab without the entry.
  test::wait(rig.fx.bloc->close(db.kdbxFile()));
  ASSERT_TRUE(waitUntil([&]() { return rig.titles().value(0) == createdAt(); })) << rig.titles().join("|").toStdString();
  EXPECT_EQ(rig.titles().value(1), createdAt());
}

TEST(MailboxTabTest, ClickCopiesTheAddress) {
  TabsRig rig;
  rig.cloud.service.addMailbox(fakeMailbox("m1", "copy@mail.example", "label"));
  rig.open();
  ASSERT_TRUE(rig.waitRows(1));
  QGuiApplication::clipboard()->clear();
  QTest::mouseClick(rig.row(0), Qt::LeftButton, Qt::NoModifier, rig.row(0)->rect().center());
  processEvents();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("copy@mail.example"));
  EXPECT_EQ(rig.snack(), QStringLiteral("Copied mailbox address to clipboard: copy@mail.example"));
}

TEST(MailboxTabTest, DisableEnableAndDeleteAtOnce) {
  TabsRig rig;
  rig.cloud.service.addMailbox(fakeMailbox("m1", "one@mail.example", "one"));
  rig.cloud.service.addMailbox(fakeMailbox("m2", "two@mail.example", "two"));
  rig.open();
  ASSERT_TRUE(rig.waitRows(2));
  auto iconAlpha = [&]() {
    const QImage image = rig.row(0)->findChild<QLabel*>("mailboxIcon")->pixmap().toImage();
    int alpha = 0;
    for (int y = 0; y < image.height(); ++y)
      for (int x = 0; x < image.width(); ++x) alpha = std::max(alpha, qAlpha(image.pixel(x, y)));
    return alpha;
  };
  const int normalAlpha = iconAlpha();
  QMenu* menu = rig.menuOf(0);
  ASSERT_NE(menu, nullptr);
  EXPECT_EQ(rig.menuItems(menu), (QStringList{"Delete", "Disable"}));
  rig.choose(menu, "mailboxDisable");
  ASSERT_TRUE(waitUntil([&]() { return rig.cloud.service.mailboxes().value(0).isDisabled; }));
  ASSERT_TRUE(waitUntil([&]() { return rig.row(0) && rig.row(0)->mailbox().isDisabled; }));
  EXPECT_LT(iconAlpha(), normalAlpha / 3);
  menu = rig.menuOf(0);
  ASSERT_NE(menu, nullptr);
  EXPECT_EQ(rig.menuItems(menu), (QStringList{"Delete", "(re)enable"}));
  rig.choose(menu, "mailboxEnable");
  ASSERT_TRUE(waitUntil([&]() { return !rig.cloud.service.mailboxes().value(0).isDisabled; }));

  // Delete sends the delete at once: no question in between.
  ASSERT_TRUE(waitUntil([&]() { return rig.row(0) && !rig.row(0)->mailbox().isDisabled; }));
  menu = rig.menuOf(0);
  ASSERT_NE(menu, nullptr);
  rig.cloud.service.clearRequests();
  rig.choose(menu, "mailboxDelete");
  EXPECT_EQ(rig.dialog(), nullptr);
  EXPECT_EQ(rig.routeName(), QStringLiteral("/cloud_mailbox_tab/"));
  ASSERT_TRUE(waitUntil([&]() { return rig.cloud.service.mailboxes().size() == 1; }));
  const QList<test::HttpRequest> puts = rig.cloud.service.http().requestsFor("PUT");
  ASSERT_EQ(puts.size(), 1);
  EXPECT_EQ(puts[0].target, "/api/mailbox/update/one%40mail.example");
  EXPECT_EQ(puts[0].body, R"({"label":null,"entryUuid":null,"isDeleted":true,"isDisabled":null,"isHidden":null})");
  ASSERT_TRUE(waitUntil([&]() { return rig.titles() == QStringList{"two"}; })) << rig.titles().join("|").toStdString();
  EXPECT_EQ(rig.dialog(), nullptr);

  menu = rig.menuOf(0);
  ASSERT_NE(menu, nullptr);
  rig.choose(menu, "mailboxDelete");
  ASSERT_TRUE(waitUntil([&]() { return rig.find<QLabel>("noMailboxes") != nullptr; }));
  EXPECT_EQ(rig.find<QLabel>("noMailboxes")->text(), QStringLiteral("You do not have any mailboxes yet."));
  EXPECT_TRUE(rig.cloud.service.mailboxes().isEmpty());
}

// Pointer events as the window system hands them over: to the window, in
// its coordinates, so that a menu opened by the press takes the rest of it
// the way it takes a person's.
struct Pointer {
  QWindow* window;
  QPoint at(const QWidget* w, QPoint p) const { return window->mapFromGlobal(w->mapToGlobal(p)); }
  void press(Qt::MouseButton button, QPoint p) {
    // The desktop's pointer is where the press is.
    QCursor::setPos(window->mapToGlobal(p));
    QTest::mousePress(window, button, Qt::NoModifier, p);
  }
  void move(QPoint p) { QTest::mouseMove(window, p); }
  void release(Qt::MouseButton button, QPoint p, int delayMs = -1) {
    QTest::mouseRelease(window, button, Qt::NoModifier, p, delayMs);
  }
};

// A press that opens a mailbox's sheet chooses nothing in it, wherever it
// is released; "Delete" deletes only when it is chosen afterwards.
struct SheetCase {
  const char* name;
  Qt::MouseButton button;
  int releaseDelayMs;      // how much later the release event is stamped (-1: at once)
  bool releaseOverDelete;  // else where it was pressed
  bool chooseByKeyboard;   // else a click on "Delete"
  friend void PrintTo(const SheetCase& c, std::ostream* out) { *out << c.name; }
};
class MailboxSheetTest : public ::testing::TestWithParam<SheetCase> {};

TEST_P(MailboxSheetTest, ThePressThatOpensTheSheetDeletesNothing) {
  const SheetCase& c = GetParam();
  TabsRig rig;
  rig.cloud.service.addMailbox(fakeMailbox("m1", "one@mail.example", "one"));
  rig.cloud.service.addMailbox(fakeMailbox("m2", "two@mail.example", "two"));
  rig.open();
  ASSERT_TRUE(rig.waitRows(2));
  ASSERT_TRUE(QTest::qWaitForWindowExposed(rig.window->window.get()));
  Pointer pointer{rig.window->window->windowHandle()};
  MailboxRow* row = rig.row(0);
  const QPoint onRow = pointer.at(row, QPoint(row->width() / 3, row->height() / 2));
  rig.cloud.service.clearRequests();

  pointer.press(c.button, onRow);
  // A long press holds the button down until the sheet opens.
  if (c.button == Qt::LeftButton) {
    EXPECT_TRUE(waitUntil([&]() { return row->menu() && row->menu()->isVisible(); }));
  }
  QMenu* menu = row->menu();
  ASSERT_NE(menu, nullptr) << "no sheet while the button is down";
  ASSERT_TRUE(waitUntil([&]() { return menu->isVisible(); }));
  auto* remove = menu->findChild<QWidget*>(QStringLiteral("mailboxDeleteView"));
  ASSERT_NE(remove, nullptr);
  EXPECT_EQ(rig.menuItems(menu).value(0), QStringLiteral("Delete"));
  QPoint releaseAt = onRow;
  if (c.releaseOverDelete) {
    releaseAt = pointer.at(remove, remove->rect().center());
    pointer.move(releaseAt);
  }
  pointer.release(c.button, releaseAt, c.releaseDelayMs);
  processEvents();
  // The release reached the sheet and chose nothing in it: the sheet is
  // still open (choosing closes it), and the service was asked nothing.
  ASSERT_EQ(row->menu(), menu) << "the sheet closed";
  ASSERT_TRUE(menu->isVisible()) << "the sheet closed";
  EXPECT_EQ(rig.countRequests("PUT /api/mailbox/update"), 0) << rig.requests().join(" | ").toStdString();
  EXPECT_EQ(rig.cloud.service.mailboxes().size(), 2);

  // Chosen now, "Delete" deletes at once.
  if (c.chooseByKeyboard) {
    QTest::keyClick(menu, Qt::Key_Down);
    QTest::keyClick(menu, Qt::Key_Return);
  } else {
    const QPoint onDelete = pointer.at(remove, remove->rect().center());
    pointer.move(onDelete);
    pointer.press(Qt::LeftButton, onDelete);
    pointer.release(Qt::LeftButton, onDelete);
  }
  ASSERT_TRUE(waitUntil([&]() { return rig.cloud.service.mailboxes().size() == 1; }));
  // The list is reloaded after the delete's answer: every request sent
  // before the delete has arrived by then. One delete, the one chosen.
  ASSERT_TRUE(waitUntil([&]() { return rig.titles() == QStringList{"two"}; })) << rig.titles().join("|").toStdString();
  const QList<test::HttpRequest> puts = rig.cloud.service.http().requestsFor("PUT");
  ASSERT_EQ(puts.size(), 1);
  EXPECT_EQ(puts[0].target, "/api/mailbox/update/one%40mail.example");
  EXPECT_TRUE(puts[0].body.contains(R"("isDeleted":true)")) << puts[0].body.toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Presses, MailboxSheetTest,
    ::testing::Values(SheetCase{"RightClick", Qt::RightButton, 0, false, false},
                      SheetCase{"SlowRightClick", Qt::RightButton, 150, false, true},
                      SheetCase{"LongPress", Qt::LeftButton, -1, false, true},
                      SheetCase{"LongPressReleasedOverDelete", Qt::LeftButton, -1, true, false}),
    [](const ::testing::TestParamInfo<SheetCase>& info) { return std::string(info.param.name); });

TEST(MailboxTabTest, CreateWithEmptyLabelAndOnlyOnTheMailboxTab) {
  TabsRig rig;
  rig.open();
  ASSERT_TRUE(waitUntil([&]() { return rig.find<QLabel>("noMailboxes") != nullptr; }));
  PrimaryButton* create = rig.screen->createButton();
  EXPECT_TRUE(create->isVisible());
  EXPECT_EQ(create->text(), QStringLiteral("Create"));
  QTest::mouseClick(create, Qt::LeftButton);
  ASSERT_TRUE(rig.waitDialog(QStringLiteral("/dialog/prompt/simple")));
  EXPECT_EQ(rig.dialogText("label"), QStringLiteral("(Internal) Label"));
  rig.press("ok");
  ASSERT_TRUE(waitUntil([&]() { return rig.cloud.service.mailboxes().size() == 1; }));
  for (const test::HttpRequest& r : rig.cloud.service.requests()) {
    if (r.target.endsWith("/mailbox/create")) {
      EXPECT_EQ(r.body, R"({"label":"","entryUuid":""})");
    }
  }
  ASSERT_TRUE(rig.waitRows(1));
  EXPECT_EQ(rig.titles(), QStringList{createdAt(rig.cloud.service.mailboxes().value(0).createdAt)});

  QTabBar* bar = rig.screen->tabs()->tabBar();
  QTest::mouseClick(bar, Qt::LeftButton, Qt::NoModifier, bar->tabRect(1).center());
  processEvents();
  EXPECT_EQ(rig.screen->tabs()->currentIndex(), 1);
  EXPECT_FALSE(create->isVisible());
  QTest::mouseClick(bar, Qt::LeftButton, Qt::NoModifier, bar->tabRect(0).center());
  processEvents();
  EXPECT_TRUE(create->isVisible());
}

std::string text(const QRect& r) {
  return QStringLiteral("%1,%2 %3x%4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height()).toStdString();
}

// Where the window shows something other than the page's background in the
// strip below the tabs: the bottom row, which holds only "Create" (a dialog's
// card lies above that strip).
QRect bottomRowInk(CloudMailboxTabScreen* screen) {
  QWidget* win = screen->window();
  const QImage image = win->grab().toImage();
  const int top = screen->tabs()->mapTo(win, QPoint(0, screen->tabs()->height())).y();
  // The page's background as the window shows it (dimmed while a dialog is
  // open): the strip's first pixel, at the leading edge below the tabs.
  const QColor background = image.pixelColor(0, top);
  QRect ink;
  for (int y = top; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      const QColor c = image.pixelColor(x, y);
      if (std::abs(c.red() - background.red()) + std::abs(c.green() - background.green()) +
              std::abs(c.blue() - background.blue()) > 60) {
        ink |= QRect(x, y, 1, 1);
      }
    }
  }
  return ink;
}

TEST(MailboxTabTest, CreateStaysInPlaceWhileItsPromptIsOpen) {
  TabsRig rig;
  rig.cloud.service.addMailbox(fakeMailbox("m1", "one@mail.example", "one"));
  rig.open();
  ASSERT_TRUE(rig.waitRows(1));
  processEvents();
  PrimaryButton* create = rig.screen->createButton();
  QWidget* win = rig.window->window.get();
  const auto placed = [&]() { return QRect(create->mapTo(win, QPoint(0, 0)), create->size()); };
  const QRect before = placed();
  const QRect inkBefore = bottomRowInk(rig.screen);
  ASSERT_FALSE(inkBefore.isEmpty());
  // The button is drawn where it is placed, at the trailing end of the bottom row.
  EXPECT_TRUE(before.contains(inkBefore)) << text(inkBefore) << " " << text(before);
  EXPECT_GT(before.center().x(), win->width() * 3 / 4) << text(before);

  QTest::mouseClick(create, Qt::LeftButton);
  ASSERT_TRUE(rig.waitDialog(QStringLiteral("/dialog/prompt/simple")));
  // The prompt is up once its field has the keyboard.
  ASSERT_TRUE(waitUntil([&]() { return rig.dialog()->isAncestorOf(QApplication::focusWidget()); }));
  processEvents();
  EXPECT_TRUE(create->isVisible());
  EXPECT_EQ(text(placed()), text(before));
  // Under the scrim the button's soft edge fades into the dimmed page: its
  // ink may lose a pixel at each side, but it stays where it was.
  const QRect inkDimmed = bottomRowInk(rig.screen);
  EXPECT_TRUE(inkBefore.contains(inkDimmed)) << text(inkDimmed) << " " << text(inkBefore);
  EXPECT_TRUE(inkDimmed.adjusted(-2, -2, 2, 2).contains(inkBefore)) << text(inkDimmed) << " " << text(inkBefore);
  rig.press("cancel");
  EXPECT_EQ(text(placed()), text(before));
  EXPECT_EQ(text(bottomRowInk(rig.screen)), text(inkBefore));
}

TEST(MailboxTabTest, FailedLoadShowsRetryWhichHeals) {
  TabsRig rig;
  rig.cloud.service.addMailbox(fakeMailbox("m1", "one@mail.example", "one"));
  rig.cloud.service.setFault(Route::mailbox, test::HttpResponse::json(500, "{}"));
  rig.open();
  ASSERT_TRUE(waitUntil([&]() { return rig.find<QLabel>("retryErrorText") != nullptr; }));
  EXPECT_TRUE(rig.find<QLabel>("retryErrorText")->text().startsWith(QStringLiteral("Error during api call. ")));
  EXPECT_TRUE(rig.find<QLabel>("retryErrorText")->text().contains(QStringLiteral("500")));
  rig.cloud.service.clearFault(Route::mailbox);
  QTest::mouseClick(rig.find<QPushButton>("retryButton"), Qt::LeftButton);
  ASSERT_TRUE(rig.waitRows(1));
  EXPECT_EQ(rig.titles(), QStringList{"one"});
}

TEST(MailListTest, PagesLoadAtTheLastRowAndStopAfterTheLast) {
  TabsRig rig;
  ASSERT_NO_FATAL_FAILURE(rig.openMailList(30, [](int i) { return i % 2 == 0; }));
  MailListModel* model = rig.screen->mailList()->model();
  QListView* view = rig.screen->mailList()->listView();
  // The first page is in and drawn; the view has looked at its last row
  // and asked for nothing: no page is being fetched, none arrived.
  view->viewport()->repaint();
  processEvents();
  EXPECT_TRUE(model->canFetchMore(QModelIndex())) << "the next page is being fetched";
  EXPECT_EQ(model->rowCount(), 20);
  EXPECT_EQ(rig.countRequests("GET /api/mailbox/list"), 1);
  EXPECT_GE(view->visualRect(rig.screen->mailList()->model()->index(0, 0)).height(), MailListTile::kMinHeight);

  // Unread rows (odd numbers) show the closed envelope in the primary colour.
  auto primaryPixels = [&](int row) {
    const QRect r = view->visualRect(rig.screen->mailList()->model()->index(row, 0));
    const QImage image = view->viewport()->grab(QRect(r.left(), r.top(), 72, r.height())).toImage();
    const QColor primary = themeOf(view).colorScheme.primary;
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
      for (int x = 0; x < image.width(); ++x) {
        const QColor c = image.pixelColor(x, y);
        n += std::abs(c.red() - primary.red()) + std::abs(c.green() - primary.green()) +
                     std::abs(c.blue() - primary.blue()) < 40;
      }
    return n;
  };
  EXPECT_EQ(primaryPixels(0), 0);
  EXPECT_GT(primaryPixels(1), 20);

  view->scrollToBottom();
  ASSERT_TRUE(waitUntil([&]() { return model->rowCount() == 30; }));
  EXPECT_EQ(rig.countRequests("GET /api/mailbox/list"), 2);
  // The second page's answer says it is the last: nothing more to fetch.
  ASSERT_TRUE(waitUntil([&]() { return !model->list().hasMore; }));
  view->scrollToTop();
  processEvents();
  view->scrollToBottom();
  processEvents();
  EXPECT_FALSE(model->canFetchMore(QModelIndex()));
  EXPECT_EQ(model->rowCount(), 30);
  EXPECT_EQ(rig.countRequests("GET /api/mailbox/list"), 2);
}

TEST(MailListTest, TheFirstPageArrivesThoughTheListWasResetWhileItLoaded) {
  TabsRig rig;
  rig.addMails(3);
  rig.cloud.service.holdAnswers(Route::mailboxList);
  rig.open();
  rig.showMailTab();
  ASSERT_TRUE(waitUntil([&]() { return rig.countRequests("GET /api/mailbox/list") == 1; }));
  processEvents();
  ASSERT_NE(rig.find<QWidget>("mailsLoading"), nullptr);
  EXPECT_TRUE(rig.find<QWidget>("mailsLoading")->isVisible());
  // A mailbox made elsewhere (the entry menu) while the page is on its way.
  const int statusBefore = rig.countRequests("GET /api/status");
  test::wait(rig.bloc->createMailbox(QStringLiteral("new")));
  // The reload-all asks for the status once it has reset the mail list.
  ASSERT_TRUE(waitUntil([&]() { return rig.countRequests("GET /api/status") > statusBefore; }));
  processEvents();
  rig.cloud.service.releaseAnswers(Route::mailboxList);
  ASSERT_TRUE(waitUntil([&]() {
    QListView* view = rig.screen->mailList()->listView();
    return view && view->isVisible() && rig.screen->mailList()->model()->rowCount() == 3;
  }, 5000)) << "the spinner stayed";
  EXPECT_EQ(rig.find<QWidget>("mailsLoading"), nullptr);
}

// The mails the list shows now, top to bottom, and how far the top one is
// scrolled under the list's upper edge.
struct ShownMails {
  QStringList ids;
  int topOffset = 0;
  friend bool operator==(const ShownMails&, const ShownMails&) = default;
  friend std::ostream& operator<<(std::ostream& out, const ShownMails& s) {
    return out << s.ids.join(QLatin1Char(',')).toStdString() << " offset " << s.topOffset;
  }
};

ShownMails shownMails(CloudMailList* list) {
  ShownMails out;
  QListView* view = list->listView();
  if (!view || !view->isVisible()) return out;
  const QRect area = view->viewport()->rect();
  for (int r = 0; r < list->model()->rowCount(); ++r) {
    const QRect rect = view->visualRect(list->model()->index(r, 0));
    if (!rect.intersects(area)) continue;
    if (out.ids.isEmpty()) out.topOffset = rect.top();
    out.ids << list->model()->message(r).id;
  }
  return out;
}

TEST(MailListTest, KeepsItsPlaceAfterAMailWasRead) {
  TabsRig rig;
  ASSERT_NO_FATAL_FAILURE(rig.openMailList(45, [](int i) { return i % 3 == 0; }));
  CloudMailList* mails = rig.screen->mailList();
  // Down into the second page, the top row partly scrolled away.
  mails->listView()->scrollToBottom();
  ASSERT_TRUE(waitUntil([&]() { return mails->model()->rowCount() >= 40; }));
  processEvents();
  QListView* view = mails->listView();
  view->scrollTo(mails->model()->index(27, 0), QAbstractItemView::PositionAtTop);
  view->verticalScrollBar()->setValue(view->verticalScrollBar()->value() + 17);
  processEvents();
  const ShownMails before = shownMails(mails);
  ASSERT_GE(before.ids.size(), 3) << before;
  ASSERT_EQ(before.ids.first(), QStringLiteral("mail27"));
  ASSERT_EQ(before.topOffset, -17);

  // An unread mail in view: reading it marks it read, which reloads the lists.
  const QString opened = QStringLiteral("mail28");
  ASSERT_TRUE(before.ids.contains(opened));
  const int statusBefore = rig.countRequests("GET /api/status");
  QTest::mouseClick(view->viewport(), Qt::LeftButton, Qt::NoModifier, view->visualRect(mails->model()->index(28, 0)).center());
  ASSERT_TRUE(waitUntil([&]() { return rig.routeName() == QStringLiteral("/email_read/"); }));
  ASSERT_TRUE(waitUntil([&]() { return rig.find<QLabel>("emailHeader") != nullptr; }));
  ASSERT_TRUE(waitUntil([&]() { return rig.countRequests("GET /api/status") > statusBefore; })) << "no reload after reading";
  EXPECT_TRUE(rig.cloud.service.mail(opened)->isRead);
  auto* reader = qobject_cast<EmailReadScreen*>(rig.page());
  ASSERT_NE(reader, nullptr);
  QTest::mouseClick(reader->appBar()->backButton(), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&]() { return rig.routeName() == QStringLiteral("/cloud_mailbox_tab/"); }));

  EXPECT_TRUE(waitUntil([&]() { return shownMails(mails) == before; }, 5000))
      << "before: " << before << "\nafter:  " << shownMails(mails);
  // The rows are the reloaded ones: the opened mail is read now.
  const int row = before.ids.indexOf(opened) + 27;
  ASSERT_LT(row, mails->model()->rowCount());
  EXPECT_TRUE(mails->model()->index(row, 0).data(MailListModel::isReadRole).toBool());
}

TEST(MailListTest, AnEmptyPageWithMoreToComeAsksForTheNext) {
  TabsRig rig;
  rig.addMails(2);
  const QString next = test::FakeMailboxService::pageTokenFor(0);
  rig.cloud.service.setFault(
      Route::mailboxList,
      test::HttpResponse::json(200, QByteArray(R"({"page":{"nextPageToken":")") + next.toUtf8() + R"("},"data":[]})"), 1);
  rig.open();
  rig.showMailTab();
  ASSERT_TRUE(waitUntil([&]() {
    QListView* view = rig.screen->mailList()->listView();
    return view && view->isVisible() && rig.screen->mailList()->model()->rowCount() == 2;
  }, 5000)) << "the spinner stayed";
  EXPECT_EQ(rig.countRequests("GET /api/mailbox/list"), 2);
}

TEST(MailListTest, NoMailsOnlyOnceThereAreNoMorePages) {
  TabsRig rig;
  test::HttpResponse late = test::HttpResponse::json(
      200, R"({"page":{"nextPageToken":null,"sinceToken":"s"},"data":[]})");
  late.delayMs = 300;
  rig.cloud.service.setFault(Route::mailboxList, late, 1);
  rig.open();
  rig.showMailTab();
  processEvents();
  EXPECT_EQ(rig.find<QLabel>("noMails"), nullptr);
  ASSERT_TRUE(waitUntil([&]() { return rig.find<QLabel>("noMails") != nullptr; }));
  EXPECT_EQ(rig.find<QLabel>("noMails")->text(), QStringLiteral("You do not have any mails yet."));
  EXPECT_EQ(rig.countRequests("GET /api/mailbox/list"), 1);
}

// Anyone can send a mail and the service names its mailboxes: a subject, a
// sender, an address or a label with a mark that turns the reading direction
// shows the mark as a visible mark, in the mailbox rows, the note of a copied
// address, the mail list's rows and the reader (its title and its header).
// What is copied is the address itself.
TEST(MailListTest, TextsThatTurnTheReadingDirectionShowTheirMarks) {
  TabsRig rig;
  const QString label = QString::fromUtf16(u"Bank \u202Edrowssap\u202C");
  const QString address = QString::fromUtf16(u"\u202Emoc.elpmaxe\u202C@mail.example");
  rig.cloud.service.addMailbox(fakeMailbox("b1", address, label));
  const QString subject = QString::fromUtf16(u"Invoice \u202Efdp.exe\u202C");
  const QString sender = QString::fromUtf16(u"\u2067\u05D0\u2069 <s@x.example>");
  test::FakeMail mail = test::fakeMail(QStringLiteral("m1"));
  mail.subject = subject;
  mail.sender = sender;
  mail.mime = "Subject: =?UTF-8?B?" + subject.toUtf8().toBase64() + "?=\r\nFrom: =?UTF-8?B?" +
              QString::fromUtf16(u"\u2067\u05D0\u2069").toUtf8().toBase64() + "?= <s@x.example>\r\n\r\nBody\r\n";
  const QString mailboxShown = QStringLiteral("Bank <U+202E>drowssap<U+202C>");
  rig.cloud.service.addMail(mail);
  rig.open();
  ASSERT_TRUE(rig.waitRows(1));
  EXPECT_EQ(rig.titles(), QStringList{mailboxShown});
  const QString addressShown = QStringLiteral("<U+202E>moc.elpmaxe<U+202C>@mail.example");
  EXPECT_EQ(rig.row(0)->findChild<QLabel*>("mailboxAddress")->text(), addressShown);
  EXPECT_EQ(rig.row(0)->toolTip(), addressShown);
  QGuiApplication::clipboard()->clear();
  QTest::mouseClick(rig.row(0), Qt::LeftButton, Qt::NoModifier, rig.row(0)->rect().center());
  processEvents();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), address) << "the address itself is copied";
  EXPECT_EQ(rig.snack(), QStringLiteral("Copied mailbox address to clipboard: ") + addressShown);

  rig.showMailTab();
  ASSERT_TRUE(waitUntil([&]() {
    return rig.screen->mailList()->listView() && rig.screen->mailList()->model()->rowCount() == 1;
  }));
  processEvents();
  const QModelIndex row = rig.screen->mailList()->model()->index(0, 0);
  const QString subjectShown = QStringLiteral("Invoice <U+202E>fdp.exe<U+202C>");
  EXPECT_EQ(row.data().toString(), subjectShown);
  EXPECT_EQ(row.data(Qt::ToolTipRole).toString(), subjectShown);
  EXPECT_EQ(row.data(MailListModel::senderRole).toString(), QStringLiteral("<U+2067>א<U+2069> <s@x.example>"));

  QListView* view = rig.screen->mailList()->listView();
  QTest::mouseClick(view->viewport(), Qt::LeftButton, Qt::NoModifier, view->visualRect(row).center());
  ASSERT_TRUE(waitUntil([&]() { return rig.routeName() == QStringLiteral("/email_read/"); }));
  auto* reader = qobject_cast<EmailReadScreen*>(rig.page());
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(reader->appBar()->title(), subjectShown);
  ASSERT_TRUE(waitUntil([&]() {
    return reader->body() && reader->body()->headerText().contains(QStringLiteral("From"));
  }));
  const QString header = reader->body()->headerText();
  EXPECT_TRUE(header.contains(QStringLiteral("Subject: ") + subjectShown)) << header.toStdString();
  EXPECT_TRUE(header.contains(QStringLiteral("Mailbox: ") + mailboxShown)) << header.toStdString();
  EXPECT_TRUE(header.contains(QStringLiteral("<U+2067>א<U+2069>"))) << header.toStdString();
  for (const char16_t mark : {u'\u202E', u'\u202C', u'\u2067', u'\u2069'}) {
    EXPECT_FALSE(header.contains(QChar(mark))) << header.toStdString();
  }
  EXPECT_TRUE(rig.unhandled.errors.empty());
}

}  // namespace
}  // namespace zentrel::mailtest
