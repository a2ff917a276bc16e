/*
 * Turns a FileSourceIcon value into a text name and into a font glyph, given as a style and a code
 * point. Both switches have no default case, so a compiler with switch warnings on can point out
 * an enumerator added without a case here.
 */
#include "app/storage/file_source_icon.h"

namespace zentrel {

QString fileSourceIconText(FileSourceIcon icon) {
  switch (icon) {
    case FileSourceIcon::dropbox:
      return QStringLiteral("FileSourceIcon.dropbox");
    case FileSourceIcon::googleDrive:
      return QStringLiteral("FileSourceIcon.googleDrive");
    case FileSourceIcon::webDav:
      return QStringLiteral("FileSourceIcon.webDav");
    case FileSourceIcon::oneDrive:
      return QStringLiteral("FileSourceIcon.oneDrive");
    case FileSourceIcon::hdd:
      return QStringLiteral("FileSourceIcon.hdd");
    case FileSourceIcon::externalLink:
      return QStringLiteral("FileSourceIcon.externalLink");
  }
  // Reached only by a value without a case above, such as a number cast to the enum; it is then
  // named like hdd.
  return QStringLiteral("FileSourceIcon.hdd");
}

FileSourceIconGlyph FileSourceIconUi::iconData(FileSourceIcon icon) {
  using S = FileSourceIconGlyph::Style;
  switch (icon) {
    case FileSourceIcon::dropbox:
      return {S::brands, 0xF16B};
    case FileSourceIcon::googleDrive:
      return {S::brands, 0xF3AA};
    case FileSourceIcon::webDav:
      return {S::solid, 0xF382};
    case FileSourceIcon::oneDrive:
      return {S::brands, 0xF3CA};
    case FileSourceIcon::hdd:
      return {S::regular, 0xF0A0};
    case FileSourceIcon::externalLink:
      return {S::solid, 0xF35D};
  }
  // Same fallback as in fileSourceIconText(), so text and glyph agree for such a value.
  return {S::regular, 0xF0A0};
}

}  // namespace zentrel
