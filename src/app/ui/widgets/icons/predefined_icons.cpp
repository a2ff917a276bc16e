#include "app/ui/widgets/icons/predefined_icons.h"

namespace zentrel {

const std::array<IconGlyph, PredefinedIcons::kCount>& PredefinedIcons::all() {
  constexpr auto S = IconGlyph::Style::solid;
  constexpr auto R = IconGlyph::Style::regular;
  constexpr auto B = IconGlyph::Style::brands;
  static const std::array<IconGlyph, kCount> table = {{
      {S, 0xF084},  // Key
      {S, 0xF7A2},  // World
      {S, 0xF06A},  // Warning
      {S, 0xF233},  // NetworkServer
      {S, 0xF08D},  // MarkedDirectory
      {R, 0xF086},  // UserCommunication
      {S, 0xF12E},  // Parts
      {S, 0xF303},  // Notepad
      {S, 0xF1E6},  // WorldSocket
      {R, 0xF1EA},  // Identity
      {S, 0xF0C6},  // PaperReady
      {S, 0xF030},  // Digicam
      {S, 0xF1EB},  // IRCommunication
      {S, 0xF0C1},  // MultiKeys
      {S, 0xF241},  // Energy
      {S, 0xF02A},  // Scanner
      {S, 0xF0A3},  // WorldStar
      {S, 0xF140},  // CDRom
      {S, 0xF108},  // Monitor
      {R, 0xF2B6},  // EMail
      {S, 0xF013},  // Configuration
      {R, 0xF328},  // ClipboardReady
      {R, 0xF1D8},  // PaperNew
      {S, 0xF26C},  // Screen
      {S, 0xF0E7},  // EnergyCareful
      {S, 0xF01C},  // EMailBox
      {R, 0xF0C7},  // Disk
      {R, 0xF0A0},  // Drive
      {R, 0xF192},  // PaperQ
      {B, 0xF23E},  // TerminalEncrypted
      {S, 0xF120},  // Console
      {S, 0xF02F},  // Printer
      {S, 0xF277},  // ProgramIcons
      {S, 0xF11E},  // Run
      {S, 0xF0AD},  // Settings
      {S, 0xF109},  // WorldComputer
      {S, 0xF187},  // Archive
      {R, 0xF09D},  // Homebanking
      {R, 0xF410},  // DriveWindows
      {R, 0xF017},  // Clock
      {S, 0xF002},  // EMailSearch
      {S, 0xF0C3},  // PaperFlag
      {S, 0xF11B},  // Memory
      {S, 0xF1F8},  // TrashBin
      {R, 0xF249},  // Note
      {S, 0xF05E},  // Expired
      {R, 0xF059},  // Info
      {S, 0xF1B2},  // Package
      {R, 0xF07B},  // Folder
      {R, 0xF07C},  // FolderOpen
      {S, 0xF1C0},  // FolderPackage
      {S, 0xF13E},  // LockOpen
      {S, 0xF023},  // PaperLocked
      {S, 0xF00C},  // Checked
      {S, 0xF303},  // Pen
      {S, 0xF3E0},  // Thumbnail
      {S, 0xF02D},  // Book
      {R, 0xF022},  // List
      {S, 0xF21B},  // UserKey
      {S, 0xF2E7},  // Tool
      {S, 0xF015},  // Home
      {R, 0xF005},  // Star
      {B, 0xF17C},  // Tux
      {S, 0xF276},  // Feather
      {B, 0xF179},  // Apple
      {B, 0xF266},  // Wiki
      {S, 0xF155},  // Money
      {R, 0xF133},  // Certificate
      {S, 0xF10B},  // BlackBerry
  }};
  return table;
}

IconGlyph PredefinedIcons::iconFor(kdbx::KdbxIcon icon) { return all()[static_cast<std::size_t>(kdbx::KdbxIcons::index(icon))]; }

std::optional<IconGlyph> PredefinedIcons::iconForIndex(int index) {
  if (index < 0 || index >= kCount) return std::nullopt;
  return all()[static_cast<std::size_t>(index)];
}

}  // namespace zentrel
