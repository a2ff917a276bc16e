#pragma once

// Large files for benchmarks: their bytes come from a fast generator, so
// that nothing in them compresses or repeats.

#include <algorithm>
#include <cstdint>
#include <vector>

#include <QFile>
#include <QString>

namespace bench_files {

inline bool writeNoiseFile(const QString& path, qint64 size) {
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly)) return false;
  std::vector<uint64_t> block((4 << 20) / sizeof(uint64_t));
  uint64_t state = 0x9E3779B97F4A7C15ull;
  for (qint64 written = 0; written < size;) {
    for (uint64_t& word : block) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      word = state;
    }
    const qint64 n = std::min<qint64>(size - written, qint64(block.size() * sizeof(uint64_t)));
    if (file.write(reinterpret_cast<const char*>(block.data()), n) != n) return false;
    written += n;
  }
  return file.flush();
}

}  // namespace bench_files
