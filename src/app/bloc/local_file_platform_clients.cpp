/*
 * Connects the local file sources to the document picker and the bookmark client. Each method
 * passes its arguments to the plugin object held by its access class, awaits the answer and, where
 * that is a FileInfo, converts it to the PickerFileInfo the sources know.
 * installLocalFilePlatformClients has to run before the sources can reach these objects through
 * LocalFilePlatform.
 */
#include "app/bloc/local_file_platform_clients.h"

#include "plugins/document_picker/document_picker.h"
#include "plugins/scoped_bookmarks/scoped_bookmarks.h"

namespace zentrel {

PickerFileInfo toPickerFileInfo(const FileInfo& info) {
  PickerFileInfo out;
  out.identifier = info.identifier;
  out.persistable = info.persistable;
  out.uri = info.uri;
  out.fileName = info.fileName;
  return out;
}

QCoro::Task<void> DocumentPickerClientAccess::readFile(QString identifier, Reader reader) {
  // The picker is called here with a callback that yields a bool, while a Reader yields nothing.
  // The wrapper awaits the reader, so its exceptions still pass through, and returns a true that
  // nobody reads.
  std::function<QCoro::Task<bool>(FileInfo, QString)> read = [reader](FileInfo info,
                                                                     QString copy) -> QCoro::Task<bool> {
    auto reading = reader(toPickerFileInfo(info), std::move(copy));
    co_await reading;
    co_return true;
  };
  auto reading = _picker->readFile<bool>(std::move(identifier), read);
  co_await reading;
}

QCoro::Task<PickerFileInfo> DocumentPickerClientAccess::writeFileWithIdentifier(QString identifier, QString file) {
  auto writing = _picker->writeFileWithIdentifier(std::move(identifier), std::move(file));
  const FileInfo info = co_await writing;
  co_return toPickerFileInfo(info);
}

QCoro::Task<QString> ScopedBookmarksClientAccess::resolveBookmark(QString bookmark) {
  auto resolving = _bookmarks->resolveBookmark(std::move(bookmark));
  const QString file = co_await resolving;
  co_return file;
}

QCoro::Task<bool> ScopedBookmarksClientAccess::startAccessingSecurityScopedResource(QString file) {
  auto starting = _bookmarks->startAccessingSecurityScopedResource(std::move(file));
  const bool started = co_await starting;
  co_return started;
}

QCoro::Task<void> ScopedBookmarksClientAccess::stopAccessingSecurityScopedResource(QString file) {
  auto stopping = _bookmarks->stopAccessingSecurityScopedResource(std::move(file));
  co_await stopping;
}

void installLocalFilePlatformClients() {
  // instance() gives a reference to an object these pointers do not own. The empty deleter keeps
  // the last shared_ptr from deleting it.
  LocalFilePlatform::setDocumentPicker(std::make_shared<DocumentPickerClientAccess>(
      std::shared_ptr<DocumentPicker>(&DocumentPicker::instance(), [](DocumentPicker*) {})));
  LocalFilePlatform::setScopedBookmarks(std::make_shared<ScopedBookmarksClientAccess>(
      std::shared_ptr<ScopedBookmarks>(&ScopedBookmarks::instance(), [](ScopedBookmarks*) {})));
}

}  // namespace zentrel
