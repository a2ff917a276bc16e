#include "app/ui/screens/entry_details/full_screen_hud.h"

#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QVBoxLayout>

#include <qrencode.h>

#include "app/ui/navigation/navigator.h"
#include "app/ui/widgets/icon_font.h"
#include "base/async.h"

namespace zentrel {

namespace {
constexpr int kQuietZone = 4;
}

QImage FullScreenHud::qrCode(const QString& text) {
  const QByteArray utf8 = text.toUtf8();
  QRcode* code = QRcode_encodeData(static_cast<int>(utf8.size()), reinterpret_cast<const unsigned char*>(utf8.constData()),
                                   0, QR_ECLEVEL_M);
  if (!code) return {};
  const int n = code->width;
  QImage image(n + 2 * kQuietZone, n + 2 * kQuietZone, QImage::Format_RGB32);
  image.fill(Qt::white);
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      if (code->data[y * n + x] & 1) image.setPixel(x + kQuietZone, y + kQuietZone, qRgb(0, 0, 0));
    }
  }
  QRcode_free(code);
  return image;
}

FullScreenHud::FullScreenHud(QString value, QWidget* parent) : QDialog(parent), _value(std::move(value)) {
  setObjectName(QStringLiteral("fullScreenHud"));
  setWindowFlag(Qt::FramelessWindowHint);
  setAttribute(Qt::WA_TranslucentBackground);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(32, 32, 32, 32);
  layout->setSpacing(32);
  auto* text = new QLabel(_value, this);
  text->setObjectName(QStringLiteral("hudValue"));
  text->setWordWrap(true);
  text->setAlignment(Qt::AlignCenter);
  text->setTextFormat(Qt::PlainText);
  QFont f = AppFonts::monospace();
  f.setPixelSize(24);
  f.setWeight(QFont::Bold);
  text->setFont(f);
  QPalette p = text->palette();
  p.setColor(QPalette::WindowText, Qt::white);
  text->setPalette(p);
  layout->addWidget(text);
  _qr = qrCode(_value);
  auto* qr = new QLabel(this);
  qr->setObjectName(QStringLiteral("hudQrCode"));
  qr->setAlignment(Qt::AlignCenter);
  if (!_qr.isNull()) {
    const int scale = std::max(1, kMaxQrSize / _qr.width());
    _qr = _qr.scaled(_qr.width() * scale, _qr.height() * scale, Qt::KeepAspectRatio, Qt::FastTransformation);
    qr->setPixmap(QPixmap::fromImage(_qr));
  }
  layout->addWidget(qr, 0, Qt::AlignHCenter);
}

void FullScreenHud::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QPainterPath path;
  path.addRoundedRect(rect(), 16, 16);
  // The theme's shadow (black in both themes) at 45 %.
  QColor scrim = palette().color(QPalette::Shadow);
  scrim.setAlpha(115);
  painter.fillPath(path, scrim);
}

void FullScreenHud::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) {
    accept();
    return;
  }
  QDialog::mouseReleaseEvent(event);
}

QCoro::Task<void> FullScreenHud::showAndWait(QWidget* context, QString value) {
  Navigator& nav = Navigator::of(context);
  auto route = Route::dialog(QString::fromLatin1(kRouteName), [value](const Scope&, QWidget* parent) {
    return new FullScreenHud(value, parent);
  });
  auto waiting = nav.pushAndWait(route);
  co_await waiting;
}

void FullScreenHud::show(QWidget* context, QString value) { fireAndForget(showAndWait(context, std::move(value))); }

}  // namespace zentrel
