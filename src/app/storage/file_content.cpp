#include "app/storage/file_content.h"

namespace zentrel {

QString fileContentSourceText(FileContentSource source) {
  switch (source) {
    case FileContentSource::origin:
      return QStringLiteral("FileContentSource.origin");
    case FileContentSource::cache:
      return QStringLiteral("FileContentSource.cache");
    case FileContentSource::memoryCache:
      return QStringLiteral("FileContentSource.memoryCache");
  }
  return QStringLiteral("FileContentSource.origin");
}

}  // namespace zentrel
