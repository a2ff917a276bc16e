/*
 * Measures JSON nesting without parsing, and shortens text for messages. One byte scan tracks
 * depth and string state; the offset it finds ends up in the exception.
 */
#include "base/bounded_json.h"

#include <algorithm>
#include <string>

namespace zentrel {

std::optional<std::size_t> jsonTooDeepAt(std::string_view text, int maxDepth) {
  int depth = 0;
  bool inString = false;
  const std::size_t size = text.size();
  const char* data = text.data();
  for (std::size_t i = 0; i < size; ++i) {
    const char c = data[i];
    if (inString) {
      if (c == '\\') {
        // Otherwise the quote in `\"` would end the string early; a trailing backslash just ends
        // the loop.
        ++i;  // the escaped character, whatever it is
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        break;
      case '[':
      case '{':
        // With maxDepth 2, `[[[` returns offset 2.
        if (++depth > maxDepth) return i;
        break;
      case ']':
      case '}':
        // Stray closers can't push the depth below zero and so make room for deeper nesting.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return std::nullopt;
}

JsonDepthException::JsonDepthException(std::size_t offset, int maxDepth)
    : std::runtime_error("The JSON text is nested deeper than " + std::to_string(maxDepth) + " levels (at byte " +
                         std::to_string(offset) + ")."),
      _offset(offset),
      _maxDepth(maxDepth) {}

void requireJsonDepthWithin(std::string_view text, int maxDepth) {
  if (const auto at = jsonTooDeepAt(text, maxDepth)) throw JsonDepthException(*at, maxDepth);
}

QString cutForMessage(const QString& text, qsizetype maxChars) {
  if (text.size() <= maxChars) return text;
  // The ellipsis takes one place: maxChars 5 keeps 4 units, or 3 if the fourth is a high
  // surrogate.
  qsizetype keep = std::max<qsizetype>(0, maxChars - 1);
  if (keep > 0 && text.at(keep - 1).isHighSurrogate()) --keep;
  return text.left(keep) + QChar(0x2026);
}

}  // namespace zentrel
