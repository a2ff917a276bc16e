/*
 * Checks that the icons of the application exist in its bundled Font Awesome faces, that the fonts
 * it hands out resolve to those faces, and that an icon really paints. allGlyphs() collects the
 * glyphs to check and faceData() reads a face straight from the resources, apart from Qt's font
 * database. The tests that ask the database for the icon families load them with
 * IconFont::loadFonts() first. The last test looks at the monospace font instead, which has to be
 * installed on the system.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <QFontDatabase>
#include <QFontInfo>
#include <QImage>
#include <QRawFont>

#include "app/storage/file_source_icon.h"
#include "app/ui/widgets/icon_font.h"

namespace zentrel {
namespace {

using Style = IconGlyph::Style;

QByteArray faceData(Style style) {
  const char* name = style == Style::solid ? "fa-solid-900.ttf" : style == Style::regular ? "fa-regular-400.ttf"
                                                                                         : "fa-brands-400.ttf";
  QFile f(QStringLiteral(":/zentrel/fonts/fontawesome/") + QLatin1String(name));
  // Does not stop the test: a missing resource gives empty data, and the caller's check that the
  // raw font is valid then ends it.
  EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << name;
  return f.readAll();
}

std::vector<IconGlyph> allGlyphs() {
  std::vector<IconGlyph> out;
  for (auto icon : {FileSourceIcon::dropbox, FileSourceIcon::googleDrive, FileSourceIcon::webDav,
                    FileSourceIcon::oneDrive, FileSourceIcon::hdd, FileSourceIcon::externalLink}) {
    out.push_back(FileSourceIconUi::iconData(icon));
  }
  // Walks the enum by number, both ends included, so it relies on values without gaps. An icon
  // declared outside back to refresh would not be checked.
  for (int i = static_cast<int>(AppIcon::back); i <= static_cast<int>(AppIcon::refresh); ++i) {
    out.push_back(IconFont::glyph(static_cast<AppIcon>(i)));
  }
  return out;
}

TEST(IconFontTest, TheThreeFacesLoadFromTheResources) {
  ASSERT_TRUE(IconFont::loadFonts());
  const QStringList families = QFontDatabase::families();
  EXPECT_TRUE(families.contains(QString::fromLatin1(IconFont::kFreeFamily)));
  EXPECT_TRUE(families.contains(QString::fromLatin1(IconFont::kBrandsFamily)));
  const QStringList freeStyles = QFontDatabase::styles(QString::fromLatin1(IconFont::kFreeFamily));
  // Solid and regular are two styles of one family, so fewer than two means a face is missing.
  EXPECT_GE(freeStyles.size(), 2) << freeStyles.join(u',').toStdString();
}

TEST(IconFontTest, EveryGlyphIsInItsFace) {
  ASSERT_TRUE(IconFont::loadFonts());
  std::map<Style, QRawFont> faces;
  for (Style s : {Style::solid, Style::regular, Style::brands}) {
    // Built from the file's own data, so no fallback font can stand in for a missing glyph.
    faces[s] = QRawFont(faceData(s), 16);
    ASSERT_TRUE(faces[s].isValid());
  }
  for (const IconGlyph& g : allGlyphs()) {
    EXPECT_TRUE(faces[g.style].supportsCharacter(g.codePoint))
        << std::hex << static_cast<unsigned>(g.codePoint) << " style " << static_cast<int>(g.style);
  }
}

TEST(IconFontTest, TheFontOfAStyleDrawsFromThatFace) {
  ASSERT_TRUE(IconFont::loadFonts());
  for (const IconGlyph& g : allGlyphs()) {
    const QRawFont raw = QRawFont::fromFont(IconFont::font(g.style, 16));
    ASSERT_TRUE(raw.isValid());
    // Qt silently substitutes another font when a family is not found; comparing the family name
    // exposes that.
    EXPECT_EQ(raw.familyName(), QString::fromLatin1(g.style == Style::brands ? IconFont::kBrandsFamily
                                                                              : IconFont::kFreeFamily));
    EXPECT_TRUE(raw.supportsCharacter(g.codePoint)) << std::hex << static_cast<unsigned>(g.codePoint);
  }
  // Solid and regular share the family and differ in weight.
  EXPECT_GT(QRawFont::fromFont(IconFont::font(Style::solid)).weight(),
            QRawFont::fromFont(IconFont::font(Style::regular)).weight());
}

TEST(IconFontTest, AnIconPaintsItsGlyph) {
  const QPixmap pm = IconFont::pixmap(IconFont::glyph(AppIcon::eye), 32, Qt::black);
  ASSERT_EQ(pm.size(), QSize(32, 32));
  const QImage image = pm.toImage();
  int inked = 0;
  for (int y = 0; y < image.height(); ++y) {
    // Counts the pixels that are more than half opaque. A blank pixmap has none, and a drawn icon
    // must have over 40 of the 1024.
    for (int x = 0; x < image.width(); ++x) inked += qAlpha(image.pixel(x, y)) > 128 ? 1 : 0;
  }
  EXPECT_GT(inked, 40);
}

TEST(AppFontsTest, MonospaceIsJetBrainsMono) {
  // QFontInfo describes the font Qt actually picked, not the one requested, so a missing font
  // shows up here as another family.
  const QFontInfo info(AppFonts::monospace(12));
  EXPECT_EQ(info.family(), QStringLiteral("JetBrains Mono"))
      << "install the Debian package fonts-jetbrains-mono";
  EXPECT_TRUE(info.fixedPitch());
}

}  // namespace
}  // namespace zentrel
