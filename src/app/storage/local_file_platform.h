#pragma once

// What a local file source needs of the platform's file access: the mobile
// document picker (files reachable only through the picker's identifier) and
// macOS security-scoped bookmarks. The application installs adapters over the
// platform clients; without one, the operations fail with an unsupported-
// operation error (Linux and Windows reach files by their path alone).

#include <functional>
#include <memory>
#include <optional>

#include <QString>

#include <qcoro/qcorotask.h>

namespace zentrel {

// The picker's record of a picked document, as a local file source stores it
// (JSON text) in `filePickerIdentifier`.
struct PickerFileInfo {
  QString identifier;
  bool persistable = false;  // stored as the text "true" or "false"
  std::optional<QString> uri;
  std::optional<QString> fileName;

  // Reads the JSON object text; a text that is not such an object, or lacks a
  // text "identifier", raises kdbx::FormatException.
  static PickerFileInfo fromJsonString(const QString& json);
  // {"identifier":…,"persistable":"true"|"false","uri":…,"fileName":…}
  QString toJsonString() const;
  // The record's text for log lines.
  QString toString() const;

  friend bool operator==(const PickerFileInfo&, const PickerFileInfo&) = default;
};

class DocumentPickerAccess {
 public:
  virtual ~DocumentPickerAccess() = default;
  using Reader = std::function<QCoro::Task<void>(PickerFileInfo info, QString tempFile)>;
  // Copies the document to a temporary file, hands the reader the current record
  // and the copy, and removes the copy when the reader is done (also when it
  // fails).
  virtual QCoro::Task<void> readFile(QString identifier, Reader reader) = 0;
  // Writes the file's bytes back to the document; the document's new record.
  virtual QCoro::Task<PickerFileInfo> writeFileWithIdentifier(QString identifier, QString file) = 0;
};

class ScopedBookmarksAccess {
 public:
  virtual ~ScopedBookmarksAccess() = default;
  virtual QCoro::Task<QString> resolveBookmark(QString bookmark) = 0;
  virtual QCoro::Task<bool> startAccessingSecurityScopedResource(QString file) = 0;
  virtual QCoro::Task<void> stopAccessingSecurityScopedResource(QString file) = 0;
};

struct LocalFilePlatform {
  // The installed adapters (never null: a default that fails with
  // "Document picker is not available on this platform." / "Security-scoped
  // bookmarks are not available on this platform.").
  static std::shared_ptr<DocumentPickerAccess> documentPicker();
  static std::shared_ptr<ScopedBookmarksAccess> scopedBookmarks();
  // Installs an adapter (null restores the default).
  static void setDocumentPicker(std::shared_ptr<DocumentPickerAccess> picker);
  static void setScopedBookmarks(std::shared_ptr<ScopedBookmarksAccess> bookmarks);
};

}  // namespace zentrel
