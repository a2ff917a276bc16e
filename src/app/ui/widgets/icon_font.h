#pragma once

// The fonts of the application: the icon font (Font Awesome 5 Free in three
// faces: solid and regular share the family "Font Awesome 5 Free" with the
// weights 900 and 400, brands is "Font Awesome 5 Brands") and the monospace
// font "JetBrains Mono" (installed on the system). Glyphs become icons and
// pixmaps painted in the palette's text colour or a given colour.

#include <optional>

#include <QColor>
#include <QFont>
#include <QIcon>
#include <QPixmap>
#include <QString>

#include "app/storage/file_source_icon.h"
#include "app/theme.h"

namespace zentrel {

using IconGlyph = FileSourceIconGlyph;

// Icons named by their meaning; each is the Font Awesome 5 glyph of that
// meaning (`IconFont::glyph`).
enum class AppIcon {
  back,           // arrow pointing left
  close,          // a cross
  overflowMenu,   // three dots stacked
  eye,            // reveal a hidden text
  eyeSlash,       // hide a shown text
  copy,           // two sheets
  checkCircle,    // check mark in a circle
  cloudDownload,  // cloud with an arrow down
  folderOpen,
  plus,
  key,
  lock,
  file,
  info,
  settings,       // a cog
  help,           // question mark in a circle
  forum,          // speech bubbles
  mail,           // an envelope
  generate,       // dice: a random password
  refresh,
};

class IconFont {
 public:
  static constexpr const char* kFreeFamily = "Font Awesome 5 Free";
  static constexpr const char* kBrandsFamily = "Font Awesome 5 Brands";

  // Registers the three faces from the resources (once per process; later
  // calls answer the first result). True when all three loaded.
  static bool loadFonts();

  // The font that draws glyphs of the style, at the pixel size.
  static QFont font(IconGlyph::Style style, int pixelSize = 16);
  static IconGlyph glyph(AppIcon icon);
  // The glyph as text (one character).
  static QString text(IconGlyph glyph);

  // An icon painted at any size; without a colour in the palette's text
  // colour of the moment it is drawn (disabled: the disabled text colour).
  static QIcon icon(IconGlyph glyph, std::optional<QColor> color = std::nullopt);
  static QIcon icon(AppIcon icon, std::optional<QColor> color = std::nullopt) { return IconFont::icon(glyph(icon), color); }
  // An icon in the colour of that meaning in the theme in force when it is
  // drawn, so it follows a theme switch.
  static QIcon icon(IconGlyph glyph, ThemeColor color);
  static QIcon icon(AppIcon icon, ThemeColor color) { return IconFont::icon(glyph(icon), color); }
  static QPixmap pixmap(IconGlyph glyph, int size, const QColor& color, qreal devicePixelRatio = 1.0);
};

// The monospace font of passwords, codes and mail bodies.
struct AppFonts {
  static constexpr const char* kMonospaceFamily = "JetBrains Mono";
  static QFont monospace(int pointSize = -1);
};

}  // namespace zentrel
