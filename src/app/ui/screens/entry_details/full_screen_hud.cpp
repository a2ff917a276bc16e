/*
 * Shows a value in large type on a dark see-through backdrop, with a QR code of it or a line
 * saying why there is none. The constructor does all the work once: it lays out the text, encodes
 * the value and scales the code, so painting only draws the backdrop. showAndWait() pushes the
 * dialog as a route and finishes when the navigator's wait does; show() starts the same without
 * waiting. Releasing the left mouse button accepts the dialog.
 */
#include "app/ui/screens/entry_details/full_screen_hud.h"

#include <cstdlib>

#include <QGuiApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QVBoxLayout>

#include <qrencode.h>

#if __has_include(<xcb/xcb.h>)
#include <xcb/xcb.h>
// Without the XCB headers the compositor check is left out of the build, and an X11 window then
// counts as not blending.
#define ZENTREL_HAS_XCB 1
#else
#define ZENTREL_HAS_XCB 0
#endif

#include "app/ui/navigation/navigator.h"
#include "app/ui/widgets/elided_label.h"
#include "app/ui/widgets/icon_font.h"
#include "base/async.h"

namespace zentrel {

namespace {
// Blank modules on each side, which scanners need to find the code. A code 21 modules wide gives
// an image of 29 before scaling.
constexpr int kQuietZone = 4;

// Whether the windowing system blends see-through window pixels with what
// lies below. Without a compositor they show black.
bool windowsBlend() {
  const QString platform = QGuiApplication::platformName();
  if (platform.startsWith(QLatin1String("wayland")) || platform == QLatin1String("windows") ||
      platform == QLatin1String("cocoa")) {
    return true;
  }
#if ZENTREL_HAS_XCB
  if (platform == QLatin1String("xcb")) {
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
    if (!connection) return false;
    // A compositing manager owns the selection "_NET_WM_CM_S<screen>".
    static constexpr char kName[] = "_NET_WM_CM_S0";
    // The 1 asks only for an atom that already exists. If nobody has created the name, the answer
    // is XCB_ATOM_NONE and no compositor can own it. The length leaves out the closing zero.
    xcb_intern_atom_reply_t* atom =
        xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 1, sizeof(kName) - 1, kName), nullptr);
    if (!atom) return false;
    const xcb_atom_t name = atom->atom;
    // XCB replies belong to the caller and are released with free(), so the atom is copied out
    // first.
    std::free(atom);
    if (name == XCB_ATOM_NONE) return false;
    xcb_get_selection_owner_reply_t* owner =
        xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, name), nullptr);
    if (!owner) return false;
    const bool composited = owner->owner != XCB_WINDOW_NONE;
    std::free(owner);
    return composited;
  }
#endif
  // offscreen, minimal, framebuffers, an X server without a compositor
  return false;
}
}  // namespace

QImage FullScreenHud::qrCode(const QString& text) {
  // No code of level M holds more than 2,331 bytes: a longer value shows
  // none (and is not encoded first to find that out).
  if (text.size() > kMaxQrBytes) return {};
  // Counted again in bytes, as the first check saw UTF-16 units: 1,200 letters "é" pass it but
  // take 2,400 bytes. The first check never turns away a value that would fit, since UTF-8 needs
  // at least one byte per unit. An empty value gives a null image too.
  const QByteArray utf8 = text.toUtf8();
  if (utf8.isEmpty() || utf8.size() > kMaxQrBytes) return {};
  // Version 0 lets the library pick the smallest code that holds the data. The length is passed
  // along, so the bytes need not end at a zero.
  QRcode* code = QRcode_encodeData(static_cast<int>(utf8.size()), reinterpret_cast<const unsigned char*>(utf8.constData()),
                                   0, QR_ECLEVEL_M);
  if (!code) return {};
  const int n = code->width;
  QImage image(n + 2 * kQuietZone, n + 2 * kQuietZone, QImage::Format_RGB32);
  image.fill(Qt::white);
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      // Only the lowest bit of a module's byte says whether it is dark; the other bits are the
      // library's own marks. One module is one pixel here.
      if (code->data[y * n + x] & 1) image.setPixel(x + kQuietZone, y + kQuietZone, qRgb(0, 0, 0));
    }
  }
  QRcode_free(code);
  return image;
}

FullScreenHud::FullScreenHud(QString value, QWidget* parent, bool whole) : QDialog(parent), _value(std::move(value)) {
  setObjectName(QStringLiteral("fullScreenHud"));
  setWindowFlag(Qt::FramelessWindowHint);
  // Lets the backdrop's alpha take effect; an opaque window background would hide what lies below.
  setAttribute(Qt::WA_TranslucentBackground);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(32, 32, 32, 32);
  layout->setSpacing(32);
  // A long value shows its start, in as many lines as fit the window.
  auto* text = new ElidedLinesLabel(kMaxLines, _value, this);
  text->setObjectName(QStringLiteral("hudValue"));
  text->setAlignment(Qt::AlignCenter);
  // A value that looks like HTML is shown as it is written.
  text->setTextFormat(Qt::PlainText);
  QFont f = AppFonts::monospace();
  f.setPixelSize(24);
  f.setWeight(QFont::Bold);
  text->setFont(f);
  QPalette p = text->palette();
  p.setColor(QPalette::WindowText, Qt::white);
  text->setPalette(p);
  layout->addWidget(text);
  // A value that is not whole gets no code, since scanning it would yield only a piece.
  if (whole) _qr = qrCode(_value);
  auto* qr = new QLabel(this);
  qr->setObjectName(QStringLiteral("hudQrCode"));
  qr->setAlignment(Qt::AlignCenter);
  if (!_qr.isNull()) {
    // A whole-number factor without smoothing keeps every module an equal, sharp square. Were the
    // limit 300, an image of 29 would grow tenfold to 290. An image wider than the limit keeps its
    // size instead of being scaled to nothing.
    const int scale = std::max(1, kMaxQrSize / _qr.width());
    _qr = _qr.scaled(_qr.width() * scale, _qr.height() * scale, Qt::KeepAspectRatio, Qt::FastTransformation);
    qr->setPixmap(QPixmap::fromImage(_qr));
  }
  layout->addWidget(qr, 0, Qt::AlignHCenter);
  // No code: the line says why.
  _qrNote = new QLabel(this);
  _qrNote->setObjectName(QStringLiteral("hudQrNote"));
  _qrNote->setAlignment(Qt::AlignCenter);
  _qrNote->setWordWrap(true);
  _qrNote->setPalette(p);
  if (_qr.isNull() && !_value.isEmpty()) {
    // The cheap length test comes first, so a huge value is not converted to UTF-8 just to choose
    // the text. An empty value gets neither code nor note.
    const bool tooLong = !whole || _value.size() > kMaxQrBytes || _value.toUtf8().size() > kMaxQrBytes;
    _qrNote->setText(tooLong ? QStringLiteral("No QR code: this value is longer than the 2,331 bytes a QR code holds.")
                             : QStringLiteral("No QR code: this value could not be encoded."));
  }
  _qrNote->setVisible(!_qrNote->text().isEmpty());
  qr->setVisible(!_qr.isNull());
  layout->addWidget(_qrNote);
}

QString FullScreenHud::qrNote() const { return _qrNote->text(); }

void FullScreenHud::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QPainterPath path;
  // Rounded corners only where the pixels outside them let the window below
  // through; elsewhere they would paint black.
  const bool rounded = !isWindow() || windowsBlend();
  // As a child widget the dialog is blended by Qt itself, so the platform is asked only for a real
  // window. It is asked at each paint, so a compositor started later counts from the next repaint.
  if (rounded) {
    path.addRoundedRect(rect(), 16, 16);
  } else {
    path.addRect(rect());
  }
  // The theme's shadow (black in both themes) at 45 %.
  QColor scrim = palette().color(QPalette::Shadow);
  // Alpha runs from 0 to 255, and 115 / 255 is about 0.45.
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

QCoro::Task<void> FullScreenHud::showAndWait(QWidget* context, QString value, bool whole) {
  Navigator& nav = Navigator::of(context);
  // The lambda holds its own copy of the value, so building the dialog does not depend on this
  // coroutine's variables. The context widget serves only to find the navigator; the dialog's
  // parent comes from the route.
  auto route = Route::dialog(QString::fromLatin1(kRouteName), [value, whole](const Scope&, QWidget* parent) {
    return new FullScreenHud(value, parent, whole);
  });
  auto waiting = nav.pushAndWait(route);
  co_await waiting;
}

void FullScreenHud::show(QWidget* context, QString value, bool whole) {
  // The value is moved into the coroutine, so the caller's string need not outlive this call.
  fireAndForget(showAndWait(context, std::move(value), whole));
}

}  // namespace zentrel
