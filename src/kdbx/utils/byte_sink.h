#pragma once

// A destination for bytes produced piece by piece (the XML document of a save,
// the stages of the envelope it passes through). finish() is called once, after
// the last write.

#include <algorithm>

#include <QByteArray>
#include <QByteArrayView>

namespace kdbx {

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual void write(QByteArrayView data) = 0;
  virtual void finish() {}
};

// Appends to a byte array that may grow large. When the array must grow, its
// buffer is enlarged where it lies (half as much again; the system moves the
// pages of a large one without copying them) rather than copied into a new
// one, which for a large array would hold both at once.
inline void appendGrowing(QByteArray& out, QByteArrayView data) {
  const qsizetype needed = out.size() + data.size();
  if (needed > out.capacity()) out.reserve(std::max(needed, out.capacity() + out.capacity() / 2));
  out.append(data);
}

// Appends everything to a byte array.
class ByteArraySink final : public ByteSink {
 public:
  explicit ByteArraySink(QByteArray& out) : _out(out) {}
  void write(QByteArrayView data) override { appendGrowing(_out, data); }

 private:
  QByteArray& _out;
};

}  // namespace kdbx
