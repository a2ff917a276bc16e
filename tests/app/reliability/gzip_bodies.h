#pragma once

// Compressed bodies for the servers of the tests: whole gzip and deflate
// streams of given bytes, and the pieces of a gzip bomb, a stream of zeros
// that never ends, made on the fly from one compressed block sent again and
// again (a few KiB on the wire for every MiB it expands to).

#include <zlib.h>

#include <QByteArray>

namespace zentrel::gziptest {

// windowBits of zlib: 15 + 16 gzip, 15 zlib-wrapped deflate, -15 raw deflate.
inline QByteArray compress(const QByteArray& bytes, int windowBits) {
  z_stream z{};
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, windowBits, 9, Z_DEFAULT_STRATEGY);
  QByteArray out(qsizetype(deflateBound(&z, uLong(bytes.size()))) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.constData()));
  z.avail_in = uInt(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = uInt(out.size());
  deflate(&z, Z_FINISH);
  out.resize(out.size() - qsizetype(z.avail_out));
  deflateEnd(&z);
  return out;
}

inline QByteArray gzip(const QByteArray& bytes) { return compress(bytes, 15 + 16); }

// A gzip header; with a name, the header's file-name field holds that many
// bytes, which decode to nothing.
inline QByteArray gzipHeader(qsizetype nameBytes = 0) {
  QByteArray header("\x1f\x8b\x08", 3);
  header.append(char(nameBytes > 0 ? 0x08 : 0x00));
  header.append(QByteArray(4, '\0'));  // no time
  header.append('\0');
  header.append('\x03');  // Unix
  if (nameBytes > 0) {
    header.append(QByteArray(nameBytes, 'n'));
    header.append('\0');
  }
  return header;
}

// Raw deflate data of `mebibytes` MiB of zeros that does not end the stream:
// sent again and again after a gzip header, each copy expands to that much.
inline QByteArray zerosBlock(int mebibytes) {
  z_stream z{};
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
  const QByteArray zeros(qsizetype(1) << 20, '\0');
  QByteArray out;
  char buffer[1 << 16];
  for (int i = 0; i < mebibytes; ++i) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.constData()));
    z.avail_in = uInt(zeros.size());
    do {
      z.next_out = reinterpret_cast<Bytef*>(buffer);
      z.avail_out = sizeof buffer;
      deflate(&z, i + 1 == mebibytes ? Z_SYNC_FLUSH : Z_NO_FLUSH);
      out.append(buffer, qsizetype(sizeof buffer - z.avail_out));
    } while (z.avail_in > 0 || z.avail_out == 0);
  }
  deflateEnd(&z);
  return out;
}

}  // namespace zentrel::gziptest
