#pragma once

// What the screens put on the clipboard. A value copied from an open
// database stays there only while the database is open: when it closes
// (Close/Lock, Lock Files, "Lock all open files", the window's close, the
// end of the program) and the clipboard still holds that very copy, the
// clipboard is emptied. Whatever was copied since, here or in another
// program, stays: only the last copy of a value of a database is followed.
// A secret (a password, a protected field, a one-time code and its seed,
// a generated password) is marked for clipboard managers with the target
// "x-kde-passwordManagerHint" holding "secret", so that their history does
// not keep it. Nothing is cleared after a time.
//
//   DatabaseClipboard::copy(text, DatabaseClipboard::Kind::secret, bloc->pagesOf(*entry->file()));

#include <memory>

#include <QString>

class QMimeData;

namespace kdbx {
class KdbxFile;
}

namespace zentrel {

class KdbxBloc;
class KdbxFilePages;

class DatabaseClipboard {
 public:
  enum class Kind { plain, secret };

  // The target that tells clipboard managers what not to keep, and its value.
  static constexpr const char* kPasswordManagerHint = "x-kde-passwordManagerHint";
  static constexpr const char* kSecret = "secret";

  // Puts the text on the clipboard. `from`: the owner of the pages of the
  // database the value comes from (none: a value of no database, which no
  // close takes back).
  static void copy(const QString& text, Kind kind, const std::shared_ptr<KdbxFilePages>& from);
  // The same with the owner that the registry keeps for `file` (none without
  // a registry or a file).
  static void copy(const QString& text, Kind kind, const KdbxBloc* bloc, const kdbx::KdbxFile* file);

  // A copy that a text editor makes of its selection (Ctrl+C, Cut, its
  // context menu): `data` is marked as `copy` marks it, and once it lands
  // on the clipboard it is followed as a copy from `from`.
  static void prepare(QMimeData* data, Kind kind, const std::shared_ptr<KdbxFilePages>& from);
  static void prepare(QMimeData* data, Kind kind, const KdbxBloc* bloc, const kdbx::KdbxFile* file);

  // Whether the clipboard still holds the last value copied from a
  // database (one that is open, or that closed while it was not there).
  static bool holdsDatabaseValue();
  // The window closes or the program ends: the clipboard is emptied when it
  // still holds a value copied from a database.
  static void clearDatabaseValue();
};

}  // namespace zentrel
