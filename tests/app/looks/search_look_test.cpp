// The password list's search and filter as painted in the two-pane layout:
// the group-filter banner is light green at a fifth over the page in both
// themes, a highlighted row too long for the list ends in "…" instead of a
// cut letter, and the search's back button shows the application's arrow.

#include <algorithm>

#include <QLineEdit>
#include <QToolButton>

#include <gtest/gtest.h>

#include "app/theme.h"
#include "app/ui/screens/password_list/entry_list_state.h"
#include "app/ui/screens/password_list/password_list_notices.h"
#include "app/ui/screens/password_list/password_list_view.h"
#include "app/ui/screens/password_list/search_app_bar.h"
#include "app/ui/widgets/icon_font.h"
#include "looks_test_support.h"

namespace zentrel {
namespace {

using namespace scaffoldtest;
using namespace looktest;

struct ListPage : Harness {
  KdbxOpenedFile file;
  explicit ListPage(const QStringList& titles, QSize size = QSize(1000, 700))
      : file(open(database(QStringLiteral("Vault"), titles))) {
    show(MainAppScaffold::route(), size);
    EXPECT_TRUE(QTest::qWaitForWindowActive(window->window.get()));
    EXPECT_TRUE(waitUntil([&]() { return view() && view()->model() && view()->model()->rowCount() == titles.size() + 1; }));
    processEvents();
  }
  password_list::SearchAppBar* searchBar() { return list()->content()->searchBar(); }
  void search(const QString& query) {
    view()->setFocus();
    QTest::keyClick(view(), Qt::Key_F, Qt::ControlModifier);
    ASSERT_TRUE(waitUntil([&]() { return searchBar()->isVisible() && searchBar()->field()->hasFocus(); }));
    QTest::keyClicks(searchBar()->field(), query);
    processEvents();
  }
  QRect rowInWindow(int row) {
    const QRect r = view()->visualRect(view()->model()->index(row, 0));
    return QRect(view()->viewport()->mapTo(window->window.get(), r.topLeft()), r.size());
  }
};

class GroupFilterBannerLookTest : public ::testing::TestWithParam<Look> {};

TEST_P(GroupFilterBannerLookTest, IsLightGreenAtAFifthOverThePage) {
  LookScope look(GetParam());
  ListPage p({QStringLiteral("Alpha")});
  p.list()->content()->state()->createGroupFilter({p.file.kdbxFile()->rootGroup()});
  password_list::GroupFilterBanner* banner = nullptr;
  ASSERT_TRUE(waitUntil([&]() {
    QWidget* rows = p.list()->content()->prefixRows();
    banner = rows ? rows->findChild<password_list::GroupFilterBanner*>(QStringLiteral("groupFilterBanner")) : nullptr;
    return banner && banner->isVisible() && banner->height() > 0;
  }));
  processEvents();
  QWidget* window = p.window->window.get();
  // What the banner paints most, and the page around it: the list's own
  // background where no row lies.
  const QColor painted = QColor::fromRgb(inkIn(window, inWindow(banner)).background);
  QWidget* viewport = p.view()->viewport();
  const QRect lastRow = p.rowInWindow(1);
  const QRect below(inWindow(viewport).left(), lastRow.bottom() + 8, viewport->width(),
                    inWindow(viewport).bottom() - lastRow.bottom() - 8);
  ASSERT_GT(below.height(), 20);
  const QColor page = QColor::fromRgb(inkIn(window, below).background);
  const QColor green(0x8B, 0xC3, 0x4A);
  const auto mix = [](int over, int under) { return static_cast<int>(std::lround(0.2 * over + 0.8 * under)); };
  const QColor expected(mix(green.red(), page.red()), mix(green.green(), page.green()), mix(green.blue(), page.blue()));
  EXPECT_LE(std::abs(painted.red() - expected.red()), 3) << painted.name().toStdString() << " over "
                                                          << page.name().toStdString() << ", wanted "
                                                          << expected.name().toStdString();
  EXPECT_LE(std::abs(painted.green() - expected.green()), 3) << painted.name().toStdString();
  EXPECT_LE(std::abs(painted.blue() - expected.blue()), 3) << painted.name().toStdString();
  // Its name stays readable on it.
  const test::PaintedColors name = test::paintedColors(banner->findChild<QLabel*>(QStringLiteral("groupFilterName")));
  ASSERT_TRUE(name.text.has_value());
  EXPECT_GE(test::contrastRatio(*name.text, name.background), 4.5);
}

INSTANTIATE_TEST_SUITE_P(Looks, GroupFilterBannerLookTest, ::testing::Values(Look::light, Look::dark),
                         [](const auto& info) { return test::lookName(info.param).toStdString(); });

// The columns of an area that hold ink, as runs from the right: each run's
// first and last column and the rows its ink spans.
struct InkRun {
  int left = 0;
  int right = 0;
  int top = 0;
  int bottom = 0;
};
std::vector<InkRun> inkRunsFromTheRight(const Ink& ink) {
  std::vector<InkRun> runs;
  bool inRun = false;
  for (int x = ink.image.width() - 1; x >= 0; --x) {
    int top = -1;
    int bottom = -1;
    for (int y = 0; y < ink.image.height(); ++y) {
      if (!ink.inked(x, y)) continue;
      if (top < 0) top = y;
      bottom = y;
    }
    if (top < 0) {
      inRun = false;
      continue;
    }
    if (!inRun) {
      runs.push_back(InkRun{x, x, top, bottom});
      inRun = true;
    } else {
      InkRun& r = runs.back();
      r.left = x;
      r.top = std::min(r.top, top);
      r.bottom = std::max(r.bottom, bottom);
    }
  }
  return runs;
}

TEST(SearchLookTest, AHighlightedRowTooLongForTheListEndsInAnEllipsis) {
  LookScope look(Look::light);
  const QString longTitle = QStringLiteral("General settings of the mail account which are far too long for any row");
  ListPage p({QStringLiteral("General"), longTitle});
  p.search(QStringLiteral("general"));
  ASSERT_EQ(p.view()->model()->rowCount(), 3);
  ASSERT_EQ(p.view()->model()->index(2, 0).data().toString(), longTitle);
  processEvents();
  // The title line: the upper half of the row, right of the entry's icon.
  const QRect row = p.rowInWindow(2);
  const QRect titleLine(row.left() + row.width() / 3, row.top() + 4, row.width() * 2 / 3, row.height() / 2 - 4);
  const Ink ink = inkIn(p.window->window.get(), titleLine);
  const std::vector<InkRun> runs = inkRunsFromTheRight(ink);
  ASSERT_GE(runs.size(), 4u) << "no text painted";
  // The three rightmost marks are dots on one line, low and small; before
  // them stands a whole letter.
  const int lineHeight = QFontMetrics(p.view()->font()).height();
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_LE(runs[i].right - runs[i].left + 1, 4) << "mark " << i << " is no dot";
    EXPECT_LE(runs[i].bottom - runs[i].top + 1, std::max(4, lineHeight / 4)) << "mark " << i << " is no dot";
    EXPECT_LE(std::abs(runs[i].bottom - runs[0].bottom), 1);
  }
  EXPECT_GT(runs[3].bottom - runs[3].top + 1, std::max(4, lineHeight / 4)) << "no letter before the dots";
  // The dots stand inside the row, clear of its edge.
  EXPECT_LT(ink.origin.x() + runs[0].right, row.right() - 2);
}

TEST(SearchLookTest, TheSearchBackButtonShowsTheApplicationsArrow) {
  LookScope look(Look::light);
  ListPage p({QStringLiteral("Alpha")});
  p.search(QStringLiteral("al"));
  QToolButton* back = p.searchBar()->backButton();
  ASSERT_NE(back, nullptr);
  ASSERT_TRUE(back->isVisible());
  const Ink ink = inkIn(p.window->window.get(), inWindow(back));
  ASSERT_FALSE(ink.box.isNull()) << "no arrow painted";
  // Grey like every glyph of the application, not a coloured picture.
  int coloured = 0;
  for (int y = 0; y < ink.image.height(); ++y) {
    for (int x = 0; x < ink.image.width(); ++x) {
      if (ink.inked(x, y) && QColor::fromRgb(ink.image.pixel(x, y)).hsvSaturation() > 60) ++coloured;
    }
  }
  EXPECT_EQ(coloured, 0);
  // The shape of the application's back glyph at the button's icon size.
  const QImage glyph = IconFont::icon(AppIcon::back).pixmap(back->iconSize()).toImage().convertToFormat(QImage::Format_ARGB32);
  QRect glyphBox;
  for (int y = 0; y < glyph.height(); ++y) {
    for (int x = 0; x < glyph.width(); ++x) {
      if (qAlpha(glyph.pixel(x, y)) > 128) glyphBox |= QRect(x, y, 1, 1);
    }
  }
  ASSERT_FALSE(glyphBox.isNull());

  EXPECT_LE(std::abs(ink.box.width() - glyphBox.width()), 2) << ink.box.width() << " vs " << glyphBox.width();
  EXPECT_LE(std::abs(ink.box.height() - glyphBox.height()), 2) << ink.box.height() << " vs " << glyphBox.height();
  // Pixel by pixel, each side's strong half: at least half as far from the
  // background as its darkest pixel, at least half opaque in the glyph.
  const auto distance = [&](int x, int y) {
    const QRgb p = ink.image.pixel(x, y);
    return std::abs(qRed(p) - qRed(ink.background)) + std::abs(qGreen(p) - qGreen(ink.background)) +
           std::abs(qBlue(p) - qBlue(ink.background));
  };
  int strongest = 0;
  for (int y = 0; y < ink.image.height(); ++y) {
    for (int x = 0; x < ink.image.width(); ++x) strongest = std::max(strongest, distance(x, y));
  }
  int differing = 0;
  int inked = 0;
  for (int y = 0; y < glyphBox.height(); ++y) {
    for (int x = 0; x < glyphBox.width(); ++x) {
      const int ix = ink.box.left() - ink.origin.x() + x;
      const int iy = ink.box.top() - ink.origin.y() + y;
      const bool shown = ix < ink.image.width() && iy < ink.image.height() && 2 * distance(ix, iy) >= strongest;
      const bool drawn = qAlpha(glyph.pixel(glyphBox.left() + x, glyphBox.top() + y)) >= 128;
      if (drawn) ++inked;
      if (shown != drawn) ++differing;
    }
  }
  EXPECT_LT(differing, std::max(4, inked / 6)) << differing << " of " << inked << " pixels differ";
  // The arrow still leaves the search.
  click(back);
  EXPECT_TRUE(waitUntil([&]() { return !p.list()->content()->state()->isSearching(); }));
}

}  // namespace
}  // namespace zentrel
