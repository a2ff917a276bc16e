// The entry page's header icon, measured on the painted pixels in both
// themes: the glyph stands whole and centred in the icon card's 64 x 64
// area, and the card itself is not cut off by the box around it.

#include <gtest/gtest.h>

#include "app/ui/screens/entry_details/entry_details_screen.h"
#include "app/ui/screens/password_list/password_list_view.h"
#include "app/ui/screens/select_file_screen/select_file_screen.h"
#include "app/ui/widgets/icons/centered_icon.h"
#include "app/ui/widgets/icons/icon_selector.h"
#include "looks_test_support.h"

namespace zentrel {
namespace {

using namespace scaffoldtest;
using namespace looktest;

class EntryHeaderIconTest : public ::testing::TestWithParam<Look> {};

TEST_P(EntryHeaderIconTest, TheGlyphSitsWholeAndCentredInItsArea) {
  LookScope look(GetParam());
  Harness h;
  const QString path = h.database(QStringLiteral("Vault"), {QStringLiteral("Alpha")});
  const KdbxOpenedFile file = h.open(path);
  h.show(MainAppScaffold::route(), QSize(1000, 700));
  EntryDetailsScreen* page = openFirstEntry(h.nav().currentRoute()->widget());
  ASSERT_NE(page, nullptr);
  processEvents();

  auto* card = page->findChild<IconSelectorFormField*>(QStringLiteral("entryIconField"));
  ASSERT_NE(card, nullptr);
  ASSERT_TRUE(card->isVisible());
  auto* glyph = card->findChild<CenteredIcon*>(QStringLiteral("iconFieldGlyph"));
  ASSERT_NE(glyph, nullptr);
  // The area the glyph is centred in: the card's 64 x 64 content.
  QWidget* area = glyph->parentWidget()->parentWidget();
  ASSERT_EQ(area->size(), QSize(64, 64));

  // Everything of the card the window shows: none of it hidden by a box
  // smaller than the card.
  QWidget* window = h.window->window.get();
  const QRect cardRect = inWindow(card);
  EXPECT_EQ(card->visibleRegion().boundingRect(), card->rect()) << "the card is cut off";
  EXPECT_EQ(area->visibleRegion().boundingRect(), area->rect()) << "the icon's area is cut off";

  // The glyph's pixels: inside the area, clear of its edges, centred.
  const QRect areaRect = inWindow(area);
  ASSERT_TRUE(cardRect.contains(areaRect));
  const Ink ink = inkIn(window, areaRect);
  ASSERT_FALSE(ink.box.isNull()) << "no glyph painted";
  EXPECT_GE(ink.box.width(), 24);
  EXPECT_GE(ink.box.height(), 24);
  EXPECT_GT(ink.box.left(), areaRect.left() + 2);
  EXPECT_GT(ink.box.top(), areaRect.top() + 2);
  EXPECT_LT(ink.box.right(), areaRect.right() - 2);
  EXPECT_LT(ink.box.bottom(), areaRect.bottom() - 2);
  const QPointF inkCentre = QRectF(ink.box).center();
  const QPointF areaCentre = QRectF(areaRect).center();
  EXPECT_NEAR(inkCentre.x(), areaCentre.x(), 2.0);
  EXPECT_NEAR(inkCentre.y(), areaCentre.y(), 2.0);
  // Around the area, inside the card: only the card's own background.
  const Ink around = inkIn(window, areaRect.adjusted(-12, -12, 12, 12));
  EXPECT_EQ(around.box, ink.box) << "the glyph spills out of its area";
}

INSTANTIATE_TEST_SUITE_P(Looks, EntryHeaderIconTest, ::testing::Values(Look::light, Look::dark),
                         [](const auto& info) { return test::lookName(info.param).toStdString(); });

}  // namespace
}  // namespace zentrel
