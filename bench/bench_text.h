#pragma once

// Pieces of KeePass XML documents that benchmarks build by hand.

#include <QByteArray>

namespace bench_text {

// Text of lines, as notes are, of exactly `bytes` bytes.
inline QByteArray lines(qsizetype bytes) {
  QByteArray out;
  out.reserve(bytes + 128);
  for (int n = 0; out.size() < bytes; ++n) {
    out += "Line " + QByteArray::number(n) + " of the notes, with some words in it to fill a line of text.\n";
  }
  out.truncate(bytes);
  return out;
}

// An entry's string field.
inline QByteArray field(const QByteArray& key, const QByteArray& value) {
  return "<String><Key>" + key + "</Key><Value>" + value + "</Value></String>";
}

}  // namespace bench_text
