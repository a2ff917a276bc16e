#pragma once

// The platform clients a screen talks to: the ones its scope provides (for
// example a client over a fake channel), else the process-wide ones.

#include <memory>

#include "app/ui/navigation/scope.h"
#include "plugins/document_picker/document_picker.h"
#include "plugins/scoped_bookmarks/scoped_bookmarks.h"

namespace zentrel {

inline std::shared_ptr<DocumentPicker> documentPickerFrom(const Scope& scope) {
  if (auto picker = scope.tryGet<DocumentPicker>()) return picker;
  return std::shared_ptr<DocumentPicker>(&DocumentPicker::instance(), [](DocumentPicker*) {});
}

inline std::shared_ptr<ScopedBookmarks> scopedBookmarksFrom(const Scope& scope) {
  if (auto bookmarks = scope.tryGet<ScopedBookmarks>()) return bookmarks;
  return std::shared_ptr<ScopedBookmarks>(&ScopedBookmarks::instance(), [](ScopedBookmarks*) {});
}

}  // namespace zentrel
