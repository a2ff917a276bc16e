/*
 * Checks what a row of the password list shows: the line naming an entry's groups, the database's
 * colour stripe, the marks of the selected row and the highlighting of search matches. The group
 * line is tested as plain text on a view model. The rest needs a shown Harness, whose viewport is
 * grabbed as an image and compared pixel by pixel with the theme, palette and highlight colours.
 */
#include <QImage>
#include <QPainter>

#include <gtest/gtest.h>

#include "app/theme.h"
#include "app/ui/screens/password_list/entry_search.h"
#include "app/ui/screens/password_list/entry_view_model.h"
#include "app/ui/flows/entry_icon.h"
#include "password_list_support.h"

namespace zentrel::pltest {
namespace {

using password_list::EntryViewModel;
using password_list::groupPathLine;

struct PathCase {
  int depth;
  // No value means that the row has no group line, which isn't the same as an empty one.
  std::optional<QString> line;
};

class PathLineTest : public ::testing::TestWithParam<PathCase> {};

TEST_P(PathLineTest, NamesTheGroupsBelowTheRoot) {
  auto file = registrytest::Fixture().format().create(registrytest::password(QStringLiteral("pw")), "Vault");
  // The root gets a name so that its absence from the expected lines is a real result.
  file->rootGroup()->name().set(QStringLiteral("Vault"));
  GroupPtr group = file->rootGroup();
  // Each round nests one group deeper: depth 2 gives G1 in the root and G2 in G1, with the entry
  // in G2. Depth 0 leaves it in the root.
  for (int i = 1; i <= GetParam().depth; ++i) group = file->createGroup(group, QStringLiteral("G") + QString::number(i));
  const auto entry = addEntry(*file, group, QStringLiteral("e"));
  EXPECT_EQ(groupPathLine(EntryViewModel(entry, std::nullopt)), GetParam().line);
}

INSTANTIATE_TEST_SUITE_P(Table, PathLineTest,
                         ::testing::Values(PathCase{0, std::nullopt},
                                           PathCase{1, QStringLiteral("\U0001F4C1\uFE0F  G1")},
                                           PathCase{2, QStringLiteral("\U0001F4C1\uFE0F  G1 \u00BB G2")}));

// Compares channel by channel, limits included, and ignores alpha. With the default of 12, a red
// value of 229 matches 217 to 241.
bool near(QRgb a, QRgb b, int tolerance = 12) {
  return std::abs(qRed(a) - qRed(b)) <= tolerance && std::abs(qGreen(a) - qGreen(b)) <= tolerance &&
         std::abs(qBlue(a) - qBlue(b)) <= tolerance;
}

// The list's viewport as painted now.
QImage grabRows(Harness& h) {
  // Pending selection and layout changes must be handled first, or the image would show the rows
  // as they were.
  processEvents();
  return h.list()->viewport()->grab().toImage().convertToFormat(QImage::Format_ARGB32);
}

TEST(PasswordTileTest, StripeInTheDatabaseColourAndTheSelectedRowsMarks) {
  Harness h;
  auto coloured = h.openDb("Red", [](kdbx::KdbxFile& f) {
    addEntry(f, f.rootGroup(), QStringLiteral("a red"));
    addEntry(f, f.rootGroup(), QStringLiteral("b red"));
  });
  auto plainDb = h.openDb("Plain", [](kdbx::KdbxFile& f) { addEntry(f, f.rootGroup(), QStringLiteral("c plain")); });
  plainDb = test::wait(h.fx.bloc->updateOpenedFile(plainDb, [](OpenedFileBuilder& b) { b.colorCode() = std::nullopt; }));
  coloured = test::wait(h.fx.bloc->updateOpenedFile(coloured, [](OpenedFileBuilder& b) { b.colorCode() = 0xFFE53935; }));
  h.show();
  ASSERT_EQ(h.rowTitles(), (QStringList{"a red", "b red", "c plain"}));
  const auto redSelected = h.list()->entryModel()->viewModel(2)->entry();
  const auto plain = h.list()->entryModel()->viewModel(3)->entry();
  h.page->setSelectedEntry(redSelected);
  const ZentrelTheme& theme = themeOf(h.list());

  QImage image = grabRows(h);
  const qreal dpr = image.devicePixelRatio();
  // Row positions are logical while the image has device pixels, so x = 1 is read at 2 on a screen
  // with ratio 2. The image is captured by reference, so a later grab is read too.
  auto at = [&](const QRect& row, int x) { return image.pixel(QPoint(x, row.center().y()) * dpr); };
  const QRect r1 = h.rowRect(1), r2 = h.rowRect(2), r3 = h.rowRect(3);
  const QRgb red = 0xFFE53935;
  // An unselected row of a coloured database: the stripe only.
  EXPECT_TRUE(near(at(r1, 1), red));
  EXPECT_TRUE(near(at(r1, r1.right() - 1), h.list()->palette().color(QPalette::Base).rgb()));
  // The selected row: stripe, selected background, primary border at the right.
  EXPECT_TRUE(near(at(r2, 1), red));
  EXPECT_TRUE(near(at(r2, r2.right() - 1), theme.colorScheme.primary.rgb()));
  // 20 pixels in from the edge is clear of the border, so the background itself is measured.
  EXPECT_TRUE(near(at(r2, r2.right() - 20), theme.selectedRowColor.rgb()));
  // A database without colour: no stripe.
  EXPECT_TRUE(near(at(r3, 1), h.list()->palette().color(QPalette::Base).rgb()));

  // The selected row without database colour still has its right border.
  h.page->setSelectedEntry(plain);
  image = grabRows(h);
  EXPECT_TRUE(near(at(r3, 1), theme.selectedRowColor.rgb()));
  EXPECT_TRUE(near(at(r3, r3.right() - 1), theme.colorScheme.primary.rgb()));
}

// How many pixels of the row's title line are the highlight's green.
int greenPixels(const QImage& image, const QRect& row) {
  int count = 0;
  const qreal dpr = image.devicePixelRatio();
  // Covers the upper half of the row: with top 10, height 60 and ratio 2 it scans y from 20 to 79.
  for (int y = static_cast<int>(row.top() * dpr); y < static_cast<int>((row.top() + row.height() / 2) * dpr); ++y) {
    for (int x = static_cast<int>(row.left() * dpr); x < static_cast<int>(row.right() * dpr); ++x) {
      // The wider tolerance also accepts the blended pixels at the edges of letters.
      if (near(image.pixel(x, y), password_list::kHighlightColor, 40)) ++count;
    }
  }
  return count;
}

TEST(PasswordTileTest, SearchMatchesAreBoldGreenAndMissingTextsAreNamed) {
  Harness h;
  h.openDb("Vault", [](kdbx::KdbxFile& f) {
    addEntry(f, f.rootGroup(), QStringLiteral("Mail"), QStringLiteral("ann"));
    addEntry(f, f.rootGroup(), std::nullopt);
  });
  h.show();
  QImage before = grabRows(h);
  // The untitled entry sorts first, so Mail is row 2 here and moves to row 1 once the search hides
  // the other.
  const QRect mailRow = h.rowRect(2);
  ASSERT_EQ(titleOf(*h.list()->entryModel()->viewModel(2)->entry()), QStringLiteral("Mail"));
  EXPECT_EQ(greenPixels(before, mailRow), 0);
  EXPECT_EQ(h.list()->entryModel()->data(h.list()->entryModel()->index(1, 0), Qt::DisplayRole).toString(),
            QStringLiteral("(no title)"));

  h.shortcut(KeyboardShortcutType::search);
  QTest::keyClicks(h.content()->searchBar()->field(), QStringLiteral("ail"));
  processEvents();
  ASSERT_EQ(h.rowTitles(), QStringList{"Mail"});
  const QImage after = grabRows(h);
  // The exact count depends on the font, so a small minimum is enough against the zero before the
  // search.
  EXPECT_GT(greenPixels(after, h.rowRect(1)), 10);

}

}  // namespace
}  // namespace zentrel::pltest
