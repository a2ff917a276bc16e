/*
 * Turns icon font glyphs into icons, pixmaps and text. An icon call registers the font faces and
 * wraps the glyph in an icon engine, which draws it as a character when Qt asks for it. Size is
 * therefore settled at drawing time, and so is the colour unless a fixed one was given. Each
 * engine keeps a small pixmap cache of its own. Code that draws a glyph itself takes the font and
 * the text from here and must load the fonts first, since the font lookup does not.
 */
#include "app/ui/widgets/icon_font.h"

#include <map>
#include <tuple>

#include <QApplication>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QIconEngine>
#include <QPainter>
#include <QPalette>

#include "base/logging.h"

// Q_INIT_RESOURCE cannot be used inside a namespace, so this wrapper stands outside zentrel.
static void initFontResources() { Q_INIT_RESOURCE(zentrel_fonts); }

namespace zentrel {

namespace {

const Logger& logger() {
  static const Logger l("icon_font");
  return l;
}

class GlyphIconEngine : public QIconEngine {
 public:
  GlyphIconEngine(IconGlyph glyph, std::optional<QColor> color, std::optional<ThemeColor> themed = std::nullopt)
      : _glyph(glyph), _color(std::move(color)), _themed(themed) {}

  void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State) override {
    painter->save();
    painter->setRenderHint(QPainter::TextAntialiasing);
    painter->setPen(colorFor(mode));
    // The glyph takes 7/8 of the height, so a 16 pixel rect gives a 14 pixel font. A height of 1
    // would round down to 0, which is no valid pixel size, hence the lower bound.
    painter->setFont(IconFont::font(_glyph.style, std::max(1, rect.height() * 7 / 8)));
    painter->drawText(rect, Qt::AlignCenter, IconFont::text(_glyph));
    painter->restore();
  }

  QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
    return scaledPixmap(size, mode, state, 1.0);
  }

  QPixmap scaledPixmap(const QSize& size, QIcon::Mode mode, QIcon::State, qreal scale) override {
    const QColor color = colorFor(mode);
    // The resolved colour is part of the key, not the mode. After a theme or palette change the
    // lookup misses and the glyph is drawn anew.
    const auto key = std::make_tuple(size.width(), size.height(), color.rgba(), scale);
    if (auto it = _cache.find(key); it != _cache.end()) return it->second;
    // The pixmap is allocated in device pixels but painted in logical ones: 24 by 24 at scale 2
    // makes 48 by 48 pixels, while the font size and the rect below still count from 24.
    QPixmap pm(size * scale);
    pm.setDevicePixelRatio(scale);
    pm.fill(Qt::transparent);
    {
      // The inner scope ends the painter before the pixmap is copied into the cache and returned.
      QPainter p(&pm);
      p.setRenderHint(QPainter::TextAntialiasing);
      p.setPen(color);
      p.setFont(IconFont::font(_glyph.style, std::max(1, size.height() * 7 / 8)));
      p.drawText(QRect(QPoint(0, 0), size), Qt::AlignCenter, IconFont::text(_glyph));
    }
    // Checked before the insert, so the cache holds at most 17 pixmaps and then starts again from
    // empty.
    if (_cache.size() > 16) _cache.clear();
    _cache.emplace(key, pm);
    return pm;
  }

  QSize actualSize(const QSize& size, QIcon::Mode, QIcon::State) override { return size; }
  QIconEngine* clone() const override { return new GlyphIconEngine(_glyph, _color, _themed); }
  QString key() const override { return QStringLiteral("zentrel.glyph"); }

 private:
  // Disabled wins over both kinds of colour and takes the palette's disabled text colour.
  // Otherwise a fixed colour comes before a theme colour, and the palette is the last resort.
  QColor colorFor(QIcon::Mode mode) const {
    if (_color && mode != QIcon::Disabled) return *_color;
    if (_themed && mode != QIcon::Disabled) return themeColor(*_themed);
    const QPalette palette = QGuiApplication::palette();
    if (mode == QIcon::Disabled) return palette.color(QPalette::Disabled, QPalette::WindowText);
    return palette.color(QPalette::Active, QPalette::WindowText);
  }

  IconGlyph _glyph;
  std::optional<QColor> _color;
  std::optional<ThemeColor> _themed;
  std::map<std::tuple<int, int, QRgb, qreal>, QPixmap> _cache;
};

}  // namespace

bool IconFont::loadFonts() {
  // The static's initializer runs once, also with several threads calling. A face that fails is
  // logged and the remaining ones are still tried.
  static const bool loaded = []() {
    initFontResources();
    bool ok = true;
    for (const char* name : {"fa-solid-900.ttf", "fa-regular-400.ttf", "fa-brands-400.ttf"}) {
      const QString path = QStringLiteral(":/zentrel/fonts/fontawesome/") + QLatin1String(name);
      if (QFontDatabase::addApplicationFont(path) < 0) {
        logger().severe(QStringLiteral("Unable to load icon font ") + path);
        ok = false;
      }
    }
    return ok;
  }();
  return loaded;
}

QFont IconFont::font(IconGlyph::Style style, int pixelSize) {
  QFont f(QString::fromLatin1(style == IconGlyph::Style::brands ? kBrandsFamily : kFreeFamily));
  // Solid and regular share one family, so the weight alone tells them apart.
  f.setWeight(style == IconGlyph::Style::solid ? QFont::Black : QFont::Normal);
  // Without merging, a glyph the face lacks is not borrowed from another font.
  f.setStyleStrategy(QFont::NoFontMerging);
  f.setPixelSize(pixelSize);
  return f;
}

IconGlyph IconFont::glyph(AppIcon icon) {
  using S = IconGlyph::Style;
  switch (icon) {
    case AppIcon::back: return {S::solid, 0xF060};
    case AppIcon::close: return {S::solid, 0xF00D};
    case AppIcon::overflowMenu: return {S::solid, 0xF142};
    case AppIcon::eye: return {S::regular, 0xF06E};
    case AppIcon::eyeSlash: return {S::regular, 0xF070};
    case AppIcon::copy: return {S::regular, 0xF0C5};
    case AppIcon::checkCircle: return {S::regular, 0xF058};
    case AppIcon::cloudDownload: return {S::solid, 0xF381};
    case AppIcon::folderOpen: return {S::regular, 0xF07C};
    case AppIcon::plus: return {S::solid, 0xF067};
    case AppIcon::key: return {S::solid, 0xF084};
    case AppIcon::lock: return {S::solid, 0xF023};
    case AppIcon::file: return {S::regular, 0xF15B};
    case AppIcon::info: return {S::solid, 0xF05A};
    case AppIcon::settings: return {S::solid, 0xF013};
    case AppIcon::help: return {S::regular, 0xF059};
    case AppIcon::forum: return {S::regular, 0xF086};
    case AppIcon::mail: return {S::regular, 0xF0E0};
    case AppIcon::generate: return {S::solid, 0xF522};
    case AppIcon::refresh: return {S::solid, 0xF2F1};
  }
  // Reached only by a value that is none of the enumerators, as the switch handles each of them.
  return {S::solid, 0xF128};
}

QString IconFont::text(IconGlyph glyph) {
  const char32_t cp[] = {glyph.codePoint};
  return QString::fromUcs4(cp, 1);
}

QIcon IconFont::icon(IconGlyph glyph, ThemeColor color) {
  loadFonts();
  // The QIcon takes ownership of the engine.
  return QIcon(new GlyphIconEngine(glyph, std::nullopt, color));
}

QIcon IconFont::icon(IconGlyph glyph, std::optional<QColor> color) {
  loadFonts();
  return QIcon(new GlyphIconEngine(glyph, std::move(color)));
}

QPixmap IconFont::pixmap(IconGlyph glyph, int size, const QColor& color, qreal devicePixelRatio) {
  return icon(glyph, color).pixmap(QSize(size, size), devicePixelRatio);
}

QFont AppFonts::monospace(int pointSize) {
  QFont f(QString::fromLatin1(kMonospaceFamily));
  f.setStyleHint(QFont::Monospace);
  // The default of -1 leaves the font at its default size.
  if (pointSize > 0) f.setPointSize(pointSize);
  return f;
}

}  // namespace zentrel
