#pragma once

// Per-locale date formatting, shortening of long texts for logs, and the
// small extension operations shared across the application.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

#include <QDateTime>
#include <QMargins>
#include <QString>

namespace zentrel {

class FormatUtils {
 public:
  // localeName: the text form of the application's locale ("en_US", "de").
  explicit FormatUtils(const QString& localeName);
  ~FormatUtils();
  FormatUtils(const FormatUtils&) = delete;
  FormatUtils& operator=(const FormatUtils&) = delete;

  const QString& localeName() const { return _localeName; }

  // Local time, the locale's numeric date (skeleton "yMd"), a blank and the
  // 24-hour time with seconds (skeleton "Hms").
  QString formatDateFull(const QDateTime& dateTime) const;
  // The pattern formatDateFull uses.
  QString pattern() const;

  // At most 15 characters, else the first 15 and "…".
  static QString maxLength(const QString& text);
  // maxLength of a URL, for log lines.
  static QString anonymizeUrl(const QString& url);

 private:
  struct Impl;
  QString _localeName;
  std::unique_ptr<Impl> _impl;
};

// --- extension operations ---------------------------------------------------

template <typename T, typename F>
auto let(T&& value, F&& fn) {
  return std::forward<F>(fn)(std::forward<T>(value));
}

template <typename T, typename P>
std::optional<std::decay_t<T>> takeIf(T&& value, P&& predicate) {
  if (std::forward<P>(predicate)(value)) return std::forward<T>(value);
  return std::nullopt;
}

// None for none or the empty text, else the text (blanks are kept).
inline std::optional<QString> takeUnlessBlank(const std::optional<QString>& text) {
  if (!text || text->isEmpty()) return std::nullopt;
  return text;
}
inline std::optional<QString> takeUnlessBlank(const QString& text) {
  if (text.isEmpty()) return std::nullopt;
  return text;
}

template <typename C>
std::optional<C> takeIfNotEmpty(const C& collection) {
  if (collection.empty()) return std::nullopt;
  return collection;
}

template <typename T>
std::vector<T> whereNotNull(const std::vector<std::optional<T>>& values) {
  std::vector<T> out;
  for (const auto& v : values)
    if (v) out.push_back(*v);
  return out;
}

// An integer: optional sign, surrounding blanks allowed, "0x" selects
// hexadecimal. Fails with FormatError on anything else.
std::int64_t toInt(const QString& text);

// Same top, 0 elsewhere.
inline QMargins onlyTop(const QMargins& m) { return QMargins(0, m.top(), 0, 0); }

}  // namespace zentrel
