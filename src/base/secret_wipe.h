#pragma once

// Overwriting secrets held in Qt and standard strings before they are let go,
// so that a password no longer needed leaves no copy in the process's memory
// (freed memory keeps its bytes until it is reused; a core file, a debugger
// or a swap file would find them).
//
// Qt's strings share their buffer between copies. A holder may wipe the
// buffer only when it is its last holder (wipeText, wipeBytes): a shared
// buffer is still in use, and its last holder wipes it. The other way round,
// a holder that must wipe whatever else shares the buffer (its own private
// copy, shared only with the network stack's copies of a request) makes that
// copy with ownCopy and wipes it with wipeOwnBytes / wipeOwnText once nothing
// that shares it is in use.
//
//   QString typed = field->text();
//   WipeOnExit wipe(typed);  // wiped on every way out of the scope

#include <cstring>

#include <QByteArray>
#include <QString>

namespace zentrel {

// Zeroes memory in a way the compiler does not drop as a dead store.
inline void secureZero(void* data, std::size_t size) {
  if (!data || size == 0) return;
  std::memset(data, 0, size);
  __asm__ __volatile__("" : : "r"(data) : "memory");
}

// Zeroes the characters when this is the buffer's last holder (a literal or a
// shared buffer is left as it is), then empties the text.
inline void wipeText(QString& text) {
  if (text.isDetached() && text.capacity() > 0) {
    secureZero(text.data(), std::size_t(text.capacity()) * sizeof(QChar));
  }
  text = QString();
}

inline void wipeBytes(QByteArray& bytes) {
  if (bytes.isDetached() && bytes.capacity() > 0) secureZero(bytes.data(), std::size_t(bytes.capacity()));
  bytes = QByteArray();
}

// A copy in a buffer of its own (shared with nothing yet).
inline QString ownCopy(const QString& text) { return QString(text.constData(), text.size()); }
inline QByteArray ownCopy(const QByteArray& bytes) { return QByteArray(bytes.constData(), bytes.size()); }

// Zeroes the buffer whoever shares it, then empties the value. Only for a
// buffer made with ownCopy (or built by its holder) and shared by nothing
// that is still in use.
inline void wipeOwnBytes(QByteArray& bytes) {
  if (!bytes.isEmpty() && bytes.data_ptr()->isMutable()) {
    secureZero(const_cast<char*>(bytes.constData()), std::size_t(bytes.size()));
  }
  bytes = QByteArray();
}
inline void wipeOwnText(QString& text) {
  if (!text.isEmpty() && text.data_ptr()->isMutable()) {
    secureZero(const_cast<QChar*>(text.constData()), std::size_t(text.size()) * sizeof(QChar));
  }
  text = QString();
}

// Wipes the text or bytes it watches when the scope ends (wipeText /
// wipeBytes).
class WipeOnExit {
 public:
  explicit WipeOnExit(QString& text) : _text(&text) {}
  explicit WipeOnExit(QByteArray& bytes) : _bytes(&bytes) {}
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;
  ~WipeOnExit() {
    if (_text) wipeText(*_text);
    if (_bytes) wipeBytes(*_bytes);
  }

 private:
  QString* _text = nullptr;
  QByteArray* _bytes = nullptr;
};

}  // namespace zentrel
