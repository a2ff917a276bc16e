#pragma once

// Copies between Qt and ICU strings (both UTF-16). Include only in .cpp
// files: it brings in the ICU string header.

#include <unicode/unistr.h>

#include <QString>

namespace zentrel {

inline icu::UnicodeString toIcu(const QString& text) {
  return icu::UnicodeString(reinterpret_cast<const char16_t*>(text.utf16()), static_cast<int32_t>(text.size()));
}

inline QString fromIcu(const icu::UnicodeString& text) {
  return QString(reinterpret_cast<const QChar*>(text.getBuffer()), text.length());
}

}  // namespace zentrel
