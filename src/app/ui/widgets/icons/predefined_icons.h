#pragma once

// The glyphs of the 69 standard icons of groups and entries, by icon number
// (Font Awesome 5 Free: solid and regular by weight, brands by family).
// Notepad and Pen share one glyph.

#include <array>
#include <optional>

#include "app/ui/widgets/icon_font.h"
#include "kdbx/kdbx_xml.h"

namespace zentrel {

class PredefinedIcons {
 public:
  static constexpr int kCount = kdbx::KdbxIcons::count;
  static const std::array<IconGlyph, kCount>& all();
  static IconGlyph iconFor(kdbx::KdbxIcon icon);
  // The glyph of an icon number; none outside 0..68.
  static std::optional<IconGlyph> iconForIndex(int index);
  // What an object without IconID and without custom icon shows.
  static IconGlyph fallback() { return iconFor(kdbx::KdbxIcon::Key); }
  // The plus glyph of the selector's add tile.
  static IconGlyph addIcon() { return {IconGlyph::Style::solid, 0xF067}; }
};

}  // namespace zentrel
