#pragma once

// The icon a file source shows next to its name.

#include <QString>

namespace zentrel {

enum class FileSourceIcon { dropbox, googleDrive, webDav, oneDrive, hdd, externalLink };

// "FileSourceIcon.hdd" and so on.
QString fileSourceIconText(FileSourceIcon icon);

// A glyph of the Font Awesome 5 Free icon set: its style (which of the three
// fonts) and its code point.
struct FileSourceIconGlyph {
  enum class Style { solid, regular, brands };
  Style style;
  char32_t codePoint;

  friend bool operator==(const FileSourceIconGlyph&, const FileSourceIconGlyph&) = default;
};

struct FileSourceIconUi {
  static FileSourceIconGlyph iconData(FileSourceIcon icon);
};

}  // namespace zentrel
