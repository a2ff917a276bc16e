#pragma once

// A small PNG of one colour, as a web site's icon answers with.

#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QImage>

namespace zentrel::test {

inline QByteArray solidPng(const QColor& colour, int side = 16) {
  QImage image(side, side, QImage::Format_ARGB32);
  image.fill(colour);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes;
}

}  // namespace zentrel::test
