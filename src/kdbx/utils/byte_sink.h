#pragma once

// A destination for bytes produced piece by piece (the XML document of a save,
// the stages of the envelope it passes through). finish() is called once, after
// the last write.

#include <QByteArray>
#include <QByteArrayView>

namespace kdbx {

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual void write(QByteArrayView data) = 0;
  virtual void finish() {}
};

// Appends everything to a byte array.
class ByteArraySink final : public ByteSink {
 public:
  explicit ByteArraySink(QByteArray& out) : _out(out) {}
  void write(QByteArrayView data) override { _out.append(data); }

 private:
  QByteArray& _out;
};

}  // namespace kdbx
