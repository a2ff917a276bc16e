#pragma once

// JSON from outside the process (a server's answer, a file on disk) is taken
// only when its nesting stays within kMaxJsonDepth levels. The parser itself
// keeps its own stack, but what is done with a parsed value afterwards
// (copying it, writing it back, comparing it, turning it into text) recurses
// once per level, and a few kilobytes of brackets are enough to run the
// stack out. The records read here are a handful of levels deep.
//
// A server's value quoted in a message is a short piece of it, cut with "…":
// an answer may be megabytes of text.

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string_view>

#include <QByteArray>
#include <QString>

namespace zentrel {

inline constexpr int kMaxJsonDepth = 64;

// The offset of the first bracket that opens a level deeper than `maxDepth`,
// outside of strings; none when the text stays within. One pass over the
// text that knows of strings and brackets only: the parser judges the rest.
std::optional<std::size_t> jsonTooDeepAt(std::string_view text, int maxDepth = kMaxJsonDepth);
inline std::optional<std::size_t> jsonTooDeepAt(const QByteArray& text, int maxDepth = kMaxJsonDepth) {
  return jsonTooDeepAt(std::string_view(text.constData(), std::size_t(text.size())), maxDepth);
}

// JSON text nested deeper than a reader takes.
class JsonDepthException : public std::runtime_error {
 public:
  JsonDepthException(std::size_t offset, int maxDepth);
  std::size_t offset() const { return _offset; }
  int maxDepth() const { return _maxDepth; }
  // "The JSON text is nested deeper than 64 levels (at byte 1234)."
  QString message() const { return QString::fromUtf8(what()); }

 private:
  std::size_t _offset;
  int _maxDepth;
};

// Throws JsonDepthException when the text is nested deeper than `maxDepth`.
void requireJsonDepthWithin(std::string_view text, int maxDepth = kMaxJsonDepth);
inline void requireJsonDepthWithin(const QByteArray& text, int maxDepth = kMaxJsonDepth) {
  requireJsonDepthWithin(std::string_view(text.constData(), std::size_t(text.size())), maxDepth);
}

// The longest piece of a server's value that a message quotes.
inline constexpr qsizetype kMaxQuotedChars = 200;

// `text` when it has at most `maxChars` characters, else its first
// characters and "…", `maxChars` in all (a character beyond the plane of
// the first 65,536 is never split).
QString cutForMessage(const QString& text, qsizetype maxChars = kMaxQuotedChars);

}  // namespace zentrel
