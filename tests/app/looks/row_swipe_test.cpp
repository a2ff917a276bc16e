// A password-list row dragged aside, in both reading directions: a drag
// towards the end of the reading direction shows the light-blue "Copy
// Password" panel in the part the row uncovers and copies the password,
// a drag towards the start the lime "Copy Username" panel and the user name.
// Right to left the end is the left, so both are mirrored.

#include <QClipboard>
#include <QGuiApplication>
#include <QMouseEvent>

#include <gtest/gtest.h>

#include "app/ui/screens/password_list/password_list_view.h"
#include "app/ui/widgets/snack_bar.h"
#include "kdbx/kdbx.h"
#include "looks_test_support.h"

namespace zentrel {
namespace {

using namespace scaffoldtest;
using namespace looktest;
using Tile = password_list::PasswordEntryTile;

TEST(RowSwipeTest, FollowsTheReadingDirection) {
  struct Case {
    Look look;
    double share;  // of the row's width, positive to the right
    bool password;
  };
  const Case cases[] = {
      {Look::light, 0.6, true},
      {Look::light, -0.6, false},
      {Look::rightToLeft, -0.6, true},
      {Look::rightToLeft, 0.6, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << test::lookName(c.look).toStdString() << " " << c.share);
    LookScope look(c.look);
    Harness h;
    const KdbxOpenedFile file = h.open(h.database(QStringLiteral("Vault"), {QStringLiteral("Alpha")}));
    h.entry(file, QStringLiteral("Alpha"))
        ->setString(kdbx::KdbxKeyCommon::password(), kdbx::ProtectedValue::create(QStringLiteral("s3cret")));
    h.show(MainAppScaffold::route(), QSize(1000, 700));
    QWidget* window = h.window->window.get();
    auto* view = h.nav().currentRoute()->widget()->findChild<password_list::PasswordListView*>();
    ASSERT_NE(view, nullptr);
    ASSERT_TRUE(waitUntil([&]() { return view->model() && view->model()->rowCount() == 2; }));
    processEvents();
    QGuiApplication::clipboard()->clear();

    // Drag the row sideways and hold it there.
    QWidget* vp = view->viewport();
    const QRect r = view->visualRect(view->model()->index(1, 0));
    const QPoint start(c.share > 0 ? r.left() + r.width() / 20 : r.right() - r.width() / 20, r.center().y());
    QTest::mousePress(vp, Qt::LeftButton, Qt::NoModifier, start);
    QPoint at = start;
    for (int i = 1; i <= 10; ++i) {
      at = start + QPoint(static_cast<int>(r.width() * c.share * i / 10), 0);
      QMouseEvent move(QEvent::MouseMove, QPointF(at), vp->mapToGlobal(QPointF(at)), Qt::NoButton, Qt::LeftButton,
                       Qt::NoModifier);
      QApplication::sendEvent(vp, &move);
    }
    processEvents();

    // The uncovered part of the row is the panel, its icon and label at the
    // row's outer edge there; the row itself moved with the pointer.
    const QRect row = inWindow(vp, r);
    const int uncovered = static_cast<int>(r.width() * std::abs(c.share)) - 8;
    const QRect panelPart = c.share > 0 ? QRect(row.left(), row.top(), uncovered, row.height())
                                        : QRect(row.right() + 1 - uncovered, row.top(), uncovered, row.height());
    const QImage shot = window->grab().toImage();
    const QRgb expected = c.password ? Tile::kCopyPasswordColor : Tile::kCopyUsernameColor;
    const int edgeX = c.share > 0 ? panelPart.left() + 4 : panelPart.right() - 4;
    EXPECT_EQ(shot.pixel(edgeX, row.top() + 4), expected);
    EXPECT_EQ(shot.pixel(panelPart.center().x(), row.top() + 4), expected);
    const Ink label = inkIn(window, panelPart);
    ASSERT_FALSE(label.box.isNull()) << "the panel's icon and label";
    EXPECT_EQ(label.background, expected);
    if (c.share > 0) {
      EXPECT_LE(label.box.left() - row.left(), 40) << "the label at the left edge";
    } else {
      EXPECT_LE(row.right() - label.box.right(), 40) << "the label at the right edge";
    }
    // Where the row was, beyond the panel, the row's own background.
    const int tileX = c.share > 0 ? row.right() - 20 : row.left() + 20;
    EXPECT_NE(shot.pixel(tileX, row.top() + 4), expected);

    // Let go: the chosen value is copied and the row slides back.
    QTest::mouseRelease(vp, Qt::LeftButton, Qt::NoModifier, at);
    const QString copied = c.password ? QStringLiteral("s3cret") : QStringLiteral("Alpha-user");
    EXPECT_TRUE(waitUntil([&]() { return QGuiApplication::clipboard()->text() == copied; }))
        << QGuiApplication::clipboard()->text().toStdString();
    SnackBar* snack = SnackBar::current(window);
    ASSERT_NE(snack, nullptr);
    EXPECT_EQ(snack->text(), c.password ? QStringLiteral("Copied password to clipboard.")
                                        : QStringLiteral("Copied username to clipboard."));
    const QString uuid = view->entryModel()->viewModel(1)->uuidText();
    EXPECT_TRUE(waitUntil([&]() { return view->swipeOffset(uuid) == 0.0; }));
    h.window.reset();
  }
}

}  // namespace
}  // namespace zentrel
