#pragma once

// The full-screen presentation of a value: the text in a large monospaced
// bold font and, below it, a QR code of the same text (error correction
// level M, at most 320 pixels wide), or a line that says why there is none.
// A click anywhere closes it. A dialog route "/dialog/hud".

#include <QDialog>
#include <QImage>
#include <QString>
#include <qcoro/qcorotask.h>

class QLabel;

namespace zentrel {

class FullScreenHud : public QDialog {
  Q_OBJECT
 public:
  static constexpr const char* kRouteName = "/dialog/hud";
  static constexpr int kMaxQrSize = 320;
  // The most lines of the value shown (a longer one ends in "…").
  static constexpr int kMaxLines = 8;
  // The most characters of a value it is given: more than its lines can
  // show (a longer value is given as its start).
  static constexpr qsizetype kMostChars = 16 * 1024;
  // The most bytes a QR code holds at level M (version 40, byte mode).
  static constexpr qsizetype kMaxQrBytes = 2331;

  // `whole`: the value is all of it (else its start, and no QR code).
  explicit FullScreenHud(QString value, QWidget* parent = nullptr, bool whole = true);
  // Shows the presentation over the context's navigator (not waited for).
  static void show(QWidget* context, QString value, bool whole = true);
  // The same, completing when it has closed.
  static QCoro::Task<void> showAndWait(QWidget* context, QString value, bool whole = true);

  const QString& value() const { return _value; }
  // The QR code as drawn (black modules on white, with a quiet zone).
  const QImage& qrImage() const { return _qr; }
  // Why there is no QR code ("" when there is one, or nothing to encode).
  QString qrNote() const;
  // The QR code of a text: one pixel per module, 4 modules of quiet zone
  // (a null image when the text cannot be encoded).
  static QImage qrCode(const QString& text);

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  QString _value;
  QImage _qr;
  QLabel* _qrNote = nullptr;
};

}  // namespace zentrel
