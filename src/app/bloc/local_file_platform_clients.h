#pragma once

// The local file sources' access to the document picker and to the macOS
// bookmarks, over the platform clients.

#include <memory>

#include "app/storage/local_file_platform.h"

namespace zentrel {

class DocumentPicker;
class ScopedBookmarks;
struct FileInfo;

PickerFileInfo toPickerFileInfo(const FileInfo& info);

class DocumentPickerClientAccess : public DocumentPickerAccess {
 public:
  explicit DocumentPickerClientAccess(std::shared_ptr<DocumentPicker> picker) : _picker(std::move(picker)) {}
  QCoro::Task<void> readFile(QString identifier, Reader reader) override;
  QCoro::Task<PickerFileInfo> writeFileWithIdentifier(QString identifier, QString file) override;

 private:
  std::shared_ptr<DocumentPicker> _picker;
};

class ScopedBookmarksClientAccess : public ScopedBookmarksAccess {
 public:
  explicit ScopedBookmarksClientAccess(std::shared_ptr<ScopedBookmarks> bookmarks)
      : _bookmarks(std::move(bookmarks)) {}
  QCoro::Task<QString> resolveBookmark(QString bookmark) override;
  QCoro::Task<bool> startAccessingSecurityScopedResource(QString file) override;
  QCoro::Task<void> stopAccessingSecurityScopedResource(QString file) override;

 private:
  std::shared_ptr<ScopedBookmarks> _bookmarks;
};

// Installs both over the process-wide clients (where those have a native side:
// iOS, Android, macOS).
void installLocalFilePlatformClients();

}  // namespace zentrel
