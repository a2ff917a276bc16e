/*
 * Builds the light and dark themes, applies one to the application and keeps widgets in step with
 * it. applyTheme first stores the text scale and a copy of the theme, then installs a new
 * ZentrelStyle, the palette and the font; painting and bound colours read the stored copy through
 * currentTheme and themeColor. Colours bound with setThemeColor are kept in a dynamic property of
 * the widget and written again at each apply. The style draws over Fusion and owns the object that
 * moves the focus frame. SystemBrightnessWatcher separately reports whether the desktop prefers
 * dark.
 */
#include "app/theme.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include <QApplication>
#include <QEvent>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QFile>
#include <QAbstractItemView>
#include <QAbstractScrollArea>
#include <QAbstractSpinBox>
#include <QComboBox>
#include <QFocusFrame>
#include <QFont>
#include <QFrame>
#include <QLineEdit>
#include <QKeyEvent>
#include <QTimer>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPointer>
#include <QRegularExpression>
#include <QScrollArea>
#include <QStyleFactory>
#include <QStyleOptionButton>
#include <QStyleOptionMenuItem>
#include <QStyleOptionViewItem>
#include <QTextEdit>
#include <QVariant>
#include <QWidget>

#include "app/utils/bidi_text.h"
#include "base/logging.h"
#include "base/zentrel_platform.h"

namespace zentrel {

namespace {

const Logger& themeLogger() {
  static const Logger l("theme");
  return l;
}
const Logger& mainLogger() {
  static const Logger l("main");
  return l;
}

// fromRgba keeps the alpha byte, which the QColor(QRgb) constructor would ignore.
QColor argb(QRgb v) { return QColor::fromRgba(v); }

// The light and the dark builder both ask for the typography; this flag keeps the second call from
// registering the font licence again.
bool& addedInterLicense() {
  static bool added = false;
  return added;
}

std::vector<LicenseEntry>& licenseList() {
  static std::vector<LicenseEntry> list;
  return list;
}

QPalette fusionPalette() {
  // The created style belongs to the caller and is dropped here; the palette is returned by value.
  // Without a Fusion style the default palette stands in.
  std::unique_ptr<QStyle> fusion(QStyleFactory::create(QStringLiteral("Fusion")));
  return fusion ? fusion->standardPalette() : QPalette();
}

ZentrelTheme customizePlatform(ZentrelTheme theme) {
  theme.pageTransition = theme_detail::pageTransitionForPlatform();
  return theme;
}

ZentrelTheme buildLightTheme() {
  ZentrelTheme t;
  t.name = QStringLiteral("light");
  t.palette = fusionPalette();
  const QColor primary = PrimarySwatch::primary();
  t.palette.setColor(QPalette::Highlight, primary);
  t.palette.setColor(QPalette::HighlightedText, Qt::white);
  t.palette.setColor(QPalette::Link, primary);
  t.palette.setColor(QPalette::LinkVisited, PrimarySwatch::shade(700));
  // An alpha of 153 is 60 % of 255.
  t.palette.setColor(QPalette::PlaceholderText, QColor(0, 0, 0, 153));
  // Filled by position, so the order must match the struct's members. Two swapped colours would
  // still compile.
  t.colorScheme = ColorScheme{primary,
                              PrimarySwatch::shade(700),
                              PrimarySwatch::shade(500),
                              PrimarySwatch::shade(700),
                              Qt::white,
                              Qt::white,
                              argb(0xFFB00020),
                              Qt::white,
                              Qt::white,
                              Qt::black,
                              Qt::black,
                              Qt::white,
                              false};
  t.toggleableActiveColor = PrimarySwatch::shade(600);
  t.selectedRowColor = argb(0xFFF5F5F5);
  t.textSelectionHandleColor = PrimarySwatch::shade(300);
  t.typography = theme_detail::getTypography();
  return customizePlatform(t);
}

ZentrelTheme buildDarkTheme() {
  ZentrelTheme t;
  t.name = QStringLiteral("dark");
  // The first colour equals PrimarySwatch::shade(500).
  t.colorScheme = ColorScheme{argb(0xFF626BC6),
                              argb(0xFF3700B3),
                              PrimarySwatch::shade(300),
                              PrimarySwatch::shade(500),
                              argb(0xFF121212),
                              argb(0xFF121212),
                              argb(0xFFCF6679),
                              Qt::white,
                              Qt::black,
                              Qt::white,
                              Qt::white,
                              Qt::black,
                              true};
  t.toggleableActiveColor = argb(0xFF626BC6);
  t.selectedRowColor = argb(0xFF121212);
  t.textSelectionHandleColor = PrimarySwatch::shade(800);

  // The palette below is derived from the scheme, so the scheme must be filled in before this
  // point.
  const ColorScheme& cs = t.colorScheme;
  QPalette p;
  const QColor raised = argb(0xFF1E1E1E);
  const QColor disabledText = QColor(255, 255, 255, 97);  // 38 %
  p.setColor(QPalette::Window, cs.background);
  p.setColor(QPalette::WindowText, cs.onBackground);
  p.setColor(QPalette::Base, cs.surface);
  p.setColor(QPalette::AlternateBase, raised);
  p.setColor(QPalette::ToolTipBase, raised);
  p.setColor(QPalette::ToolTipText, cs.onSurface);
  p.setColor(QPalette::PlaceholderText, QColor(255, 255, 255, 153));
  p.setColor(QPalette::Text, cs.onSurface);
  p.setColor(QPalette::Button, raised);
  p.setColor(QPalette::ButtonText, cs.onSurface);
  p.setColor(QPalette::BrightText, cs.error);
  p.setColor(QPalette::Light, argb(0xFF2C2C2C));
  p.setColor(QPalette::Midlight, argb(0xFF242424));
  p.setColor(QPalette::Mid, argb(0xFF1A1A1A));
  p.setColor(QPalette::Dark, argb(0xFF0A0A0A));
  p.setColor(QPalette::Shadow, Qt::black);
  p.setColor(QPalette::Highlight, cs.primary);
  p.setColor(QPalette::HighlightedText, cs.onPrimary);
  p.setColor(QPalette::Link, cs.secondary);
  p.setColor(QPalette::LinkVisited, cs.secondaryVariant);
  // setColor without a group writes all groups, so the disabled colours have to come after the
  // general ones or they would be overwritten.
  p.setColor(QPalette::Disabled, QPalette::Text, disabledText);
  p.setColor(QPalette::Disabled, QPalette::WindowText, disabledText);
  p.setColor(QPalette::Disabled, QPalette::ButtonText, disabledText);
  p.setColor(QPalette::Disabled, QPalette::Highlight, argb(0xFF3A3F75));
  t.palette = p;
  t.typography = theme_detail::getTypography();
  return customizePlatform(t);
}

int roundedAtLeast(double v, int min) { return std::max(min, static_cast<int>(std::lround(v))); }

double clampDensity(double d) {
  // NaN compares false with both limits and would pass through std::clamp into the rounding of the
  // metrics, where it has no usable result.
  if (std::isnan(d)) return 0;
  return std::clamp(d, -4.0, 4.0);
}

}  // namespace

// Only the listed steps exist. A number in between, such as 550, gives the primary colour and no
// blend.
QColor PrimarySwatch::shade(int shade) {
  switch (shade) {
    case 50: return argb(0xFFECEDF8);
    case 100: return argb(0xFFD0D3EE);
    case 200: return argb(0xFFB1B5E3);
    case 300: return argb(0xFF9197D7);
    case 400: return argb(0xFF7A81CF);
    case 500: return argb(0xFF626BC6);
    case 600: return argb(0xFF5A63C0);
    case 700: return argb(0xFF5058B9);
    case 800: return argb(0xFF464EB1);
    case 900: return argb(0xFF343CA4);
    default: return primary();
  }
}

// Density 0 gives 8 px, 4 gives 16 and -4 gives 0.
int ThemeMetrics::layoutSpacing() const { return roundedAtLeast(8 + 2 * density.horizontal, 0); }
int ThemeMetrics::layoutSpacingVertical() const { return roundedAtLeast(8 + 2 * density.vertical, 0); }
int ThemeMetrics::layoutMargin() const { return roundedAtLeast(12 + 2 * density.horizontal, 0); }
// Density 0 gives 36 px and -4 gives 20. The floor of 16 takes effect only below -5, which
// customizeTheme's clamp does not let through.
int ThemeMetrics::controlMinHeight() const { return roundedAtLeast(36 + 4 * density.vertical, 16); }

QColor ZentrelTheme::iconColor() const {
  // Both colours are translucent, about 54 % white or 45 % black, and so depend on what lies
  // below. themeColor(ThemeColor::icon) gives the opaque counterpart.
  return isDarkTheme() ? QColor(255, 255, 255, 138) : QColor(0, 0, 0, 115);
}

QColor ThemeUtil::iconColor(const ZentrelTheme& theme, const std::optional<QColor>& color) {
  return color ? *color : theme.iconColor();
}

const ZentrelTheme& zentrelLightTheme() {
  // Built on the first call and kept for the life of the process, so the reference may be stored.
  // The platform's typography is read at that moment and not again.
  static const ZentrelTheme theme = buildLightTheme();
  return theme;
}

const ZentrelTheme& zentrelDarkTheme() {
  static const ZentrelTheme theme = buildDarkTheme();
  return theme;
}

namespace {
// Null until applyTheme has run, then the address of appliedThemeCopy. Pointing at the copy lets a
// caller pass a temporary theme to applyTheme.
const ZentrelTheme*& appliedTheme() {
  static const ZentrelTheme* theme = nullptr;
  return theme;
}
ZentrelTheme& appliedThemeCopy() {
  static ZentrelTheme theme;
  return theme;
}
// The dynamic property that holds a widget's colour bindings: a list of pairs, each a palette role
// and a ThemeColor, both stored as integers.
const char* kThemeColorsProperty = "zentrelThemeColors";
double& appliedTextScale() {
  static double scale = 1.0;
  return scale;
}

// Writes the bound colours into the widget's palette for the active and inactive groups. The
// disabled group is left alone, so a disabled widget keeps the palette's disabled colours.
void applyThemeColors(QWidget* widget, const QVariantList& bindings) {
  QPalette p = widget->palette();
  bool changed = false;
  for (const QVariant& v : bindings) {
    const QVariantList pair = v.toList();
    if (pair.size() != 2) continue;
    const auto role = static_cast<QPalette::ColorRole>(pair[0].toInt());
    const QColor c = themeColor(static_cast<ThemeColor>(pair[1].toInt()));
    for (auto group : {QPalette::Active, QPalette::Inactive}) {
      // The resolve mask has one bit for each role in each group and marks the colours set on this
      // palette itself. A colour that matches but is merely inherited is set as well, so that it
      // stays when the inherited palette changes.
      const int bit = static_cast<int>(role) + static_cast<int>(group) * static_cast<int>(QPalette::NColorRoles);
      if (p.color(group, role) != c || !(p.resolveMask() & (quint64(1) << bit))) {
        p.setColor(group, role, c);
        changed = true;
      }
    }
  }
  // Setting a palette sends a PaletteChange event, which would wake the widget's followers for
  // nothing if no colour differs.
  if (changed) widget->setPalette(p);
}
}  // namespace

const ZentrelTheme& currentTheme() {
  const ZentrelTheme* t = appliedTheme();
  // Before the first applyTheme the light theme answers.
  return t ? *t : zentrelLightTheme();
}

QColor themeColor(ThemeColor color) { return themeColor(currentTheme(), color); }

double currentTextScale() { return appliedTextScale(); }

// Blends each channel by the alpha of the upper colour and returns an opaque result; the lower
// colour counts as opaque. Black at alpha 115 over white has a share of 0.45, so each channel
// becomes 0.55 of 255, about 140.
QColor colorOver(const QColor& top, const QColor& below) {
  const double a = top.alphaF();
  return QColor::fromRgbF(top.redF() * a + below.redF() * (1 - a), top.greenF() * a + below.greenF() * (1 - a),
                          top.blueF() * a + below.blueF() * (1 - a));
}

QColor themeColor(const ZentrelTheme& theme, ThemeColor color) {
  const bool dark = theme.isDarkTheme();
  switch (color) {
    case ThemeColor::error: return theme.colorScheme.error;
    case ThemeColor::primary: return dark ? theme.colorScheme.secondary : PrimarySwatch::shade(700);
    case ThemeColor::onPrimary: return theme.colorScheme.onPrimary;
    case ThemeColor::caption: return dark ? QColor(0xB3, 0xB3, 0xB3) : QColor(0x59, 0x59, 0x59);
    case ThemeColor::icon: {
      // The icon colour over the window, made opaque.
      return colorOver(theme.iconColor(), theme.palette.color(QPalette::Window));
    }
    case ThemeColor::card: return dark ? argb(0xFF1E1E1E) : QColor(Qt::white);
    case ThemeColor::onCard: return dark ? QColor(Qt::white) : QColor(0x21, 0x21, 0x21);
    case ThemeColor::outline: return dark ? QColor(0x8A, 0x8A, 0x8A) : QColor(0x76, 0x76, 0x76);
    case ThemeColor::dialogOutline: return dark ? QColor(0x8A, 0x8A, 0x8A) : QColor(0xBD, 0xBD, 0xBD);
    // Two thirds: whatever shows through reads below 3:1, black on white
    // included, so the page behind never competes with the dialog.
    case ThemeColor::scrim: return QColor(0, 0, 0, 170);
    case ThemeColor::banner:
      // Flattens the tint over the card. In the light theme the red channel is 0.2 * 139 + 0.8 *
      // 255, about 232.
      return colorOver(themeColor(theme, ThemeColor::bannerTint), themeColor(theme, ThemeColor::card));
    case ThemeColor::bannerTint: {
      QColor green = argb(0xFF8BC34A);
      green.setAlphaF(0.2);
      return green;
    }
  }
  // Reached by a value that matches no case, which a number stored in a binding and cast back can
  // be.
  return theme.palette.color(QPalette::WindowText);
}

void setThemeColor(QWidget* widget, ThemeColor color, std::initializer_list<QPalette::ColorRole> roles) {
  if (!widget) return;
  // Earlier bindings are kept and a role bound again is replaced, so repeated calls do not
  // lengthen the list.
  QVariantList bindings = widget->property(kThemeColorsProperty).toList();
  for (QPalette::ColorRole role : roles) {
    bool replaced = false;
    for (QVariant& v : bindings) {
      QVariantList pair = v.toList();
      if (pair.size() == 2 && pair[0].toInt() == role) {
        pair[1] = static_cast<int>(color);
        // pair is a copy taken out of the variant; without this assignment the new colour would be
        // lost.
        v = pair;
        replaced = true;
      }
    }
    if (!replaced) bindings.push_back(QVariantList{static_cast<int>(role), static_cast<int>(color)});
  }
  widget->setProperty(kThemeColorsProperty, bindings);
  applyThemeColors(widget, bindings);
}

namespace {
// Runs a callback when the palette or style of its parent widget changes. As a child of that
// widget it goes away with it, so the callback may use the widget without a check.
class ThemeFollower : public QObject {
 public:
  ThemeFollower(QWidget* widget, std::function<void()> apply) : QObject(widget), _apply(std::move(apply)) {
    widget->installEventFilter(this);
  }
  bool eventFilter(QObject* watched, QEvent* event) override {
    // The callback will often set a palette or style sheet itself, which sends these same events
    // while it still runs. The flag stops that from recursing without end.
    if (watched == parent() && !_busy &&
        (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange)) {
      _busy = true;
      _apply();
      _busy = false;
    }
    // The event is only observed; the widget still has to handle it.
    return false;
  }

 private:
  std::function<void()> _apply;
  bool _busy = false;
};
}  // namespace

// Applies once at once, before the filter is installed, so the first run does not trigger itself.
// Each call adds a further follower, so a widget needs just one call for each callback.
void followTheme(QWidget* widget, std::function<void()> apply) {
  if (!widget || !apply) return;
  apply();
  new ThemeFollower(widget, std::move(apply));
}

// Answers with one of the two shared themes, so the density of a customised theme is not in the
// result; currentTheme has it. Before any theme is applied, the widget's own window colour
// decides.
const ZentrelTheme& themeOf(const QWidget* widget) {
  // Once a theme is applied it is the theme of every widget, whatever
  // colours a widget set on itself.
  if (appliedTheme()) return currentTheme().isDarkTheme() ? zentrelDarkTheme() : zentrelLightTheme();
  const QPalette p = widget ? widget->palette() : QPalette();
  return SystemBrightnessWatcher::darkFromPalette(p) ? zentrelDarkTheme() : zentrelLightTheme();
}

// Returns a changed copy and leaves the shared theme as it is. A density of 6 is stored as 4, and
// an absent one keeps the theme's own. The font factor is only logged here; it takes effect as an
// argument of applyTheme.
ZentrelTheme customizeTheme(const ZentrelTheme& theme, std::optional<double> themeVisualDensity,
                            std::optional<double> themeFontSizeFactor) {
  ZentrelTheme out = theme;
  if (themeVisualDensity) {
    const double d = clampDensity(*themeVisualDensity);
    out.metrics.density = VisualDensity{d, d};
  }
  mainLogger().fine(QStringLiteral("appData.themeFontSizeFactor: ") +
                    (themeFontSizeFactor ? QString::number(*themeFontSizeFactor) : QStringLiteral("null")));
  return out;
}


namespace theme_detail {

PageTransition pageTransitionForPlatform() {
  if (ZentrelPlatform::isAndroid() || ZentrelPlatform::isMacOS()) return PageTransition::fadeUpwards;
  if (ZentrelPlatform::isIOS()) return PageTransition::slideFromEnd;
  if (ZentrelPlatform::operatingSystem() == QLatin1String("fuchsia")) return PageTransition::fadeUpwards;
  return PageTransition::platformDefault;
}

// Tells whether the version text names Darwin 19 or later, not just whether it names Darwin.
// "Darwin 18.7.0" is read as 18 and 7 and gives false. Text without the pattern also gives false,
// which on macOS makes getTypography choose Inter.
bool isDarwinVersion() {
  static const QRegularExpression pattern(QStringLiteral("Darwin (\\d+)\\.(\\d+)"));
  const QString text = ZentrelPlatform::operatingSystemVersion();
  const auto match = pattern.match(text);
  if (!match.hasMatch()) {
    themeLogger().severe(QStringLiteral("Unable to parse mac os version ") + text);
    return false;
  }
  const int major = match.captured(1).toInt();
  const int minor = match.captured(2).toInt();
  const QString line = QStringLiteral("Parsed %1 as %2.%3").arg(text).arg(major).arg(minor);
  themeLogger().info(line);
  themeLogger().finest(line);
  return major >= 19;
}

Typography getTypography() {
  if (ZentrelPlatform::isMacOS() && !isDarwinVersion()) {
    if (!addedInterLicense()) {
      addedInterLicense() = true;
      // The callback opens the resource only when the text is asked for; a missing resource gives
      // an empty text.
      LicenseRegistry::addLicense(LicenseEntry{{QStringLiteral("fonts_inter")}, []() {
                                                 QFile f(QStringLiteral(":/assets/fonts/Inter-LICENSE.txt"));
                                                 if (!f.open(QIODevice::ReadOnly)) return QString();
                                                 return QString::fromUtf8(f.readAll());
                                               }});
    }
    return Typography{QStringLiteral("Inter"), true};
  }
  themeLogger().info(QStringLiteral("using default theme ") + ZentrelPlatform::operatingSystem() +
                     QStringLiteral(" -- ") + ZentrelPlatform::operatingSystemVersion());
  return Typography{};
}

// Clears the flag but not the registry. Unless LicenseRegistry::clearForTesting runs too, the next
// registration adds a second entry.
void resetForTesting() { addedInterLicense() = false; }

}  // namespace theme_detail

void LicenseRegistry::addLicense(LicenseEntry entry) { licenseList().push_back(std::move(entry)); }
// This is the live list: a later addLicense may move its entries, so references to them should not
// be kept.
const std::vector<LicenseEntry>& LicenseRegistry::licenses() { return licenseList(); }
void LicenseRegistry::clearForTesting() { licenseList().clear(); }

namespace {

// A text editor the user types into (its frame is a field's).
bool isEditableText(const QWidget* widget) {
  // The two editor classes are not related, so each needs its own cast. A null widget fails both
  // casts and counts as not editable.
  if (auto* plain = qobject_cast<const QPlainTextEdit*>(widget)) return !plain->isReadOnly();
  if (auto* rich = qobject_cast<const QTextEdit*>(widget)) return !rich->isReadOnly();
  return false;
}

// The focus ring: 2 px in `color` just inside `rect`.
void paintFocusRing(QPainter* painter, const QRect& rect, const QColor& color, double radius) {
  painter->save();
  painter->setRenderHint(QPainter::Antialiasing);
  painter->setBrush(Qt::NoBrush);
  painter->setPen(QPen(color, 2));
  // The inset of 1 is half the pen's width, so the 2 px stroke ends exactly at the edge of rect
  // and is not cut.
  painter->drawRoundedRect(QRectF(rect).adjusted(1, 1, -1, -1), radius, radius);
  painter->restore();
}

// Where the focus frame draws its ring: around the control, and where the
// control meets the edge of the window or scroll area, along the control's
// own edge.
QRect focusRingRect(const QWidget* frame) {
  QRect ring = frame->rect();
  if (const QWidget* parent = frame->parentWidget()) {
    // The parent's area is moved into the frame's coordinates and intersected. If the frame starts
    // 3 px left of its parent, the parent's origin maps to x = 3 and the ring begins there.
    ring &= QRect(frame->mapFrom(parent, QPoint(0, 0)), parent->size());
  }
  return ring;
}

// Puts the one focus frame of the application around the control with the
// keyboard focus (the box around a spin or combo box's editor); item views
// mark their current row instead.
class FocusFollower : public QObject {
 public:
  explicit FocusFollower(QObject* parent) : QObject(parent) {
    if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance())) {
      connect(app, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) { follow(now); });
      // A style installed while the application runs gets no signal for the focus already set, so
      // it is picked up here.
      follow(QApplication::focusWidget());
    }
  }
  // The frame is a child of a window, not of this object. If the window has already deleted it,
  // the pointer is null and the delete does nothing.
  ~FocusFollower() override { delete _frame.data(); }

 private:
  // Chooses the widget to ring, or null for none: a window gets no ring, an editor inside a spin
  // or combo box stands for its box, and an item view is left out.
  static QWidget* ringed(QWidget* w) {
    if (!w || w->isWindow()) return nullptr;
    if (QWidget* box = w->parentWidget();
        box && (qobject_cast<QAbstractSpinBox*>(box) || qobject_cast<QComboBox*>(box))) {
      w = box;
    }
    if (qobject_cast<QAbstractItemView*>(w)) return nullptr;
    return w;
  }
  void follow(QWidget* now) {
    // Filters from the last target come off first; otherwise former parents would go on reporting
    // their moves.
    for (const QPointer<QWidget>& up : _moving) {
      if (up) up->removeEventFilter(this);
    }
    _moving.clear();
    // The frame is there only once the keyboard moved the focus in the
    // window (as the desktop does: a click alone leaves no ring; a focused
    // field shows its own outline); Tab on the only stop of a window makes
    // it appear.
    QWidget* target = ringed(now);
    if (target && !target->window()->testAttribute(Qt::WA_KeyboardFocusChange)) {
      // Watching the control itself lets eventFilter see the Tab press that should bring the ring
      // up. The target is then cleared so that the code below takes the frame away.
      target->installEventFilter(this);
      _moving.push_back(target);
      target = nullptr;
    }
    _target = target;
    if (!target) {
      if (_frame) _frame->setWidget(nullptr);
      return;
    }
    // QFocusFrame moves itself to the window of the widget it is given, so one frame serves
    // several windows. It is made anew only when its last window took it along.
    if (!_frame) _frame = new QFocusFrame(target->window());
    _frame->setWidget(target);
    // The frame follows the control itself; a scroll area moving its
    // content moves the control's parents instead.
    for (QWidget* up = target->parentWidget(); up && !up->isWindow(); up = up->parentWidget()) {
      up->installEventFilter(this);
      _moving.push_back(up);
    }
  }
  bool eventFilter(QObject* watched, QEvent* event) override {
    // Keys matter only while no ring is shown; with a target set, the focusChanged signal does the
    // work.
    if (event->type() == QEvent::KeyPress && !_target) {
      const int key = static_cast<QKeyEvent*>(event)->key();
      if (key == Qt::Key_Tab || key == Qt::Key_Backtab) {
        // The filter sees the key before the window does. Waiting for the next turn of the event
        // loop lets the focus and the window's keyboard attribute settle first. With this object
        // as context, the call is dropped if the style is replaced meanwhile.
        QTimer::singleShot(0, this, [this]() { follow(QApplication::focusWidget()); });
      }
    } else if (event->type() == QEvent::Move && _frame && _target) {
      // QFocusFrame ignores a widget it already has, so it is detached first to make it work out
      // its position again.
      _frame->setWidget(nullptr);
      _frame->setWidget(_target);
    }
    return QObject::eventFilter(watched, event);
  }
  QPointer<QFocusFrame> _frame;
  // Null while no ring is shown, also while a clicked control waits for Tab.
  QPointer<QWidget> _target;
  // The widgets that carry this object's event filter: the waiting control, or the parents of the
  // ringed one.
  std::vector<QPointer<QWidget>> _moving;
};

}  // namespace

// The proxy takes ownership of the Fusion style it is given.
ZentrelStyle::ZentrelStyle(ThemeMetrics metrics)
    : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))), _metrics(metrics) {
  // Owned by the style: a new theme's style brings its own.
  new FocusFollower(this);
}

ZentrelStyle::~ZentrelStyle() = default;

void ZentrelStyle::polish(QWidget* widget) {
  QProxyStyle::polish(widget);
  // Nothing to do for the keyboard in the frame around a page's content.
  if (qobject_cast<QScrollArea*>(widget)) widget->setFocusPolicy(Qt::NoFocus);
}

void ZentrelStyle::drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                               const QWidget* widget) const {
  if (element == CE_FocusFrame) {
    // The ring lies around the control, in the frame's margin.
    const auto* frame = qobject_cast<const QFocusFrame*>(widget);
    if (frame && frame->widget()) {
      // Where the control meets the edge of the window or scroll area, the
      // ring runs along the control's own edge.
      paintFocusRing(painter, focusRingRect(frame), themeColor(ThemeColor::primary), 4);
    }
    return;
  }
  QProxyStyle::drawControl(element, option, painter, widget);
}

void drawRowFocus(QPainter* painter, const QStyleOptionViewItem& option) {
  // Both flags are needed: a row that got the focus by a click has the first but not the second,
  // and shows no ring.
  if ((option.state & QStyle::State_HasFocus) && (option.state & QStyle::State_KeyboardFocusChange)) {
    paintFocusRing(painter, option.rect, themeColor(ThemeColor::primary), 3);
  }
}

int ZentrelStyle::pixelMetric(PixelMetric metric, const QStyleOption* option, const QWidget* widget) const {
  switch (metric) {
    case PM_LayoutHorizontalSpacing: return _metrics.layoutSpacing();
    case PM_LayoutVerticalSpacing: return _metrics.layoutSpacingVertical();
    case PM_LayoutLeftMargin:
    case PM_LayoutRightMargin: return _metrics.layoutMargin();
    case PM_LayoutTopMargin:
    // Top and bottom follow the vertical density, left and right the horizontal one: 12 px at
    // density 0, 20 at 4 and 4 at -4.
    case PM_LayoutBottomMargin: return roundedAtLeast(12 + 2 * _metrics.density.vertical, 0);
    default: return QProxyStyle::pixelMetric(metric, option, widget);
  }
}

QSize ZentrelStyle::sizeFromContents(ContentsType type, const QStyleOption* option, const QSize& size,
                                     const QWidget* widget) const {
  // Fusion's size comes first and the heights below are only raised, so large text is not cut.
  // Menu separators are the exception: they get their fixed height.
  QSize s = QProxyStyle::sizeFromContents(type, option, size, widget);
  switch (type) {
    case CT_PushButton:
    case CT_LineEdit:
    case CT_ComboBox:
    case CT_ToolButton: s.setHeight(std::max(s.height(), _metrics.controlMinHeight())); break;
    case CT_MenuItem:
      // Menu rows are 48 high, dividers 16.
      if (const auto* item = qstyleoption_cast<const QStyleOptionMenuItem*>(option)) {
        s.setHeight(item->menuItemType == QStyleOptionMenuItem::Separator ? 16 : std::max(s.height(), 48));
      }
      break;
    default: break;
  }
  return s;
}

int ZentrelStyle::styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                            QStyleHintReturn* returnData) const {
  // The desktop's icons (a green tick on "OK") are no part of our dialogs.
  if (hint == SH_DialogButtonBox_ButtonsHaveIcons) return 0;
  // The focus frame lies over the controls around, so that no container
  // cuts its ring, and paints nothing but the ring.
  if (hint == SH_FocusFrame_AboveWidget) return 1;
  if (hint == SH_FocusFrame_Mask) {
    // The frame covers its ring alone: the control inside stays the one
    // that is seen and hit.
    auto* mask = qstyleoption_cast<QStyleHintReturnMask*>(returnData);
    // Returning 0 tells the caller that no mask was filled in.
    if (!mask || !widget) return 0;
    const QRect ring = focusRingRect(widget);
    // Leaves a band of 2 px, the pen width of paintFocusRing; the two must change together. A ring
    // of 100 by 40 gets a hole of 96 by 36.
    mask->region = QRegion(ring) - QRegion(ring.adjusted(2, 2, -2, -2));
    return 1;
  }
  return QProxyStyle::styleHint(hint, option, widget, returnData);
}

namespace {

// The boundary of a field or button: 1 px in the theme's outline, or 2 px in
// the primary colour while a field has the keyboard focus (the focus frame
// rings it too) and around a dialog's default button.
void drawControlOutline(QPainter* painter, const QRect& rect, bool focused, double radius) {
  painter->save();
  painter->setRenderHint(QPainter::Antialiasing);
  painter->setBrush(Qt::NoBrush);
  const int width = focused ? 2 : 1;
  painter->setPen(QPen(themeColor(focused ? ThemeColor::primary : ThemeColor::outline), width));
  // A pen paints half its width to each side of the path, so an inset of 0.5 or 1 keeps the whole
  // outline inside the control.
  const double inset = width / 2.0;
  painter->drawRoundedRect(QRectF(rect).adjusted(inset, inset, -inset, -inset), radius, radius);
  painter->restore();
}

}  // namespace

void ZentrelStyle::drawItemText(QPainter* painter, const QRect& rect, int flags, const QPalette& palette,
                                bool enabled, const QString& text, QPalette::ColorRole textRole) const {
  // The painter supplies the layout direction that the flags are adjusted against; without one
  // they pass through unchanged.
  const int own = painter ? ownDirectionTextFlags(flags, painter->layoutDirection(), text) : flags;
  QProxyStyle::drawItemText(painter, rect, own, palette, enabled, text, textRole);
}

void ZentrelStyle::drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                                 const QWidget* widget) const {
  // PE_Frame is drawn for many kinds of widgets, so the editor check keeps the field outline to
  // real fields. A read-only text view gets Fusion's frame.
  if (option && (element == PE_FrameLineEdit || (element == PE_Frame && isEditableText(widget)))) {
    const bool focused = (option->state & State_HasFocus) && (option->state & State_Enabled);
    drawControlOutline(painter, option->rect, focused, 2);
    return;
  }
  if (option && element == PE_PanelButtonCommand) {
    // Fusion's panel is a faint gradient with an outline from the window
    // colour; ours keeps the fill and takes the theme's outline.
    const bool down = option->state & (State_Sunken | State_On);
    const bool hover = (option->state & State_MouseOver) && (option->state & State_Enabled);
    QColor fill = option->palette.color(QPalette::Button);
    // Pressed or checked wins over hover. QColor's factors are percentages: lighter(125) raises
    // the brightness by a quarter, and darker(112) divides it by 1.12. The dark theme lightens in
    // both states, as darkening its already dark fill would hardly show.
    if (down) {
      fill = currentTheme().isDarkTheme() ? fill.lighter(150) : fill.darker(112);
    } else if (hover) {
      fill = currentTheme().isDarkTheme() ? fill.lighter(125) : fill.lighter(104);
    }
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setPen(Qt::NoPen);
    painter->setBrush(fill);
    // The inset puts the edge of the fill in the middle of the 1 px outline drawn next, so no fill
    // shows outside it.
    painter->drawRoundedRect(QRectF(option->rect).adjusted(0.5, 0.5, -0.5, -0.5), 3, 3);
    painter->restore();
    // The focus frame rings a focused button. A dialog's default button
    // (the one Return presses) has the primary colour for its outline.
    const auto* button = qstyleoption_cast<const QStyleOptionButton*>(option);
    const bool isDefault = button && (button->features & QStyleOptionButton::DefaultButton) && (option->state & State_Enabled);
    drawControlOutline(painter, option->rect, isDefault, 3);
    return;
  }
  if (element == PE_FrameFocusRect) {
    // Fusion's faint dotted frames give way to the focus frame; a row of a
    // view that paints it with the standard delegate gets the row's ring.
    if (option && qobject_cast<const QAbstractItemView*>(widget) && (option->state & State_KeyboardFocusChange)) {
      paintFocusRing(painter, option->rect, themeColor(ThemeColor::primary), 3);
    }
    // Returns without asking Fusion, which is what keeps its dotted frame away from other widgets.
    return;
  }
  // Disabled boxes skip this branch and keep Fusion's own faded look.
  if ((element == PE_IndicatorCheckBox || element == PE_IndicatorRadioButton) && option &&
      (option->state & State_Enabled)) {
    // Fusion draws the outline in the window colour darkened by 40 %: give
    // it the theme's icon colour as window colour (in the dark theme the
    // fields' outline made lighter first, so that the darkened outline is
    // that outline, well past 3:1 on a page and on a dialog's card).
    const QColor outline = currentTheme().isDarkTheme() ? themeColor(ThemeColor::outline).lighter(140)
                                                        : themeColor(ThemeColor::icon);
    if (element == PE_IndicatorCheckBox) {
      QStyleOptionButton copy;
      if (const auto* button = qstyleoption_cast<const QStyleOptionButton*>(option)) {
        copy = *button;
      } else {
        // The option need not be a button option, so then only the part common to all options is
        // copied and the rest keeps its defaults.
        copy.QStyleOption::operator=(*option);
      }
      copy.palette.setColor(QPalette::Window, outline);
      // The focus frame rings a focused box: Fusion's darkened highlight
      // would take the outline below 3:1 on the dark window.
      copy.state &= ~State_HasFocus;
      QProxyStyle::drawPrimitive(element, &copy, painter, widget);
      return;
    }
    QStyleOption copy(*option);
    copy.palette.setColor(QPalette::Window, outline);
    copy.state &= ~State_HasFocus;
    QProxyStyle::drawPrimitive(element, &copy, painter, widget);
    return;
  }
  QProxyStyle::drawPrimitive(element, option, painter, widget);
}

// Installs the theme for the whole application and may be called again at any time. A missing,
// non-finite or non-positive factor counts as no scaling. The stored scale is limited to 0.4 to
// 9.6, which for a 10 pt font matches the limits of 4 and 96 pt used below.
void applyTheme(QApplication& app, const ZentrelTheme& theme, std::optional<double> fontSizeFactor) {
  // What follows the theme (bound colours, followers, painting) reads the
  // new theme from here on, also while the style and palette change below.
  appliedTextScale() = fontSizeFactor && std::isfinite(*fontSizeFactor) && *fontSizeFactor > 0
                           ? std::clamp(*fontSizeFactor, 0.4, 9.6)
                           : 1.0;
  appliedThemeCopy() = theme;
  appliedTheme() = &appliedThemeCopy();
  // Taken on the first call, before any scaling, and then kept. Each factor thus applies to the
  // original size: 1.5 applied twice still gives 1.5 times and not 2.25.
  static const QFont baseFont = QApplication::font();
  // The application takes ownership and deletes the style it had, and with it that style's focus
  // follower and frame.
  app.setStyle(new ZentrelStyle(theme.metrics));
  app.setPalette(theme.palette);
  QFont font = baseFont;
  if (!theme.typography.fontFamily.isEmpty()) font.setFamily(theme.typography.fontFamily);
  if (fontSizeFactor && std::isfinite(*fontSizeFactor) && *fontSizeFactor > 0) {
    // A font sized in pixels reports a point size of -1; 10 pt is assumed for it.
    const double pt = baseFont.pointSizeF() > 0 ? baseFont.pointSizeF() : 10.0;
    font.setPointSizeF(std::clamp(pt * *fontSizeFactor, 4.0, 96.0));
  }
  // Fonts set on single widgets (a title 1.25 times the text, a caption
  // 0.85 times) keep their share of the new text size.
  const double oldSize = QApplication::font().pointSizeF();
  // The shares are measured before the application's font changes, as the old size is needed for
  // them. The guarded pointers cover widgets that go away while the new font is handed round.
  std::vector<std::pair<QPointer<QWidget>, double>> scaled;
  if (oldSize > 0 && font.pointSizeF() > 0 && std::abs(font.pointSizeF() - oldSize) > 1e-6) {
    for (QWidget* w : QApplication::allWidgets()) {
      // Widgets without a font of their own are skipped, since they take over the application's
      // font by themselves.
      if (!w->testAttribute(Qt::WA_SetFont) || w->font().pointSizeF() <= 0) continue;
      scaled.emplace_back(w, w->font().pointSizeF() / oldSize);
    }
  }
  app.setFont(font);
  for (const auto& [w, share] : scaled) {
    if (!w) continue;
    QFont f = w->font();
    // A title of 12.5 pt over 10 pt text has a share of 1.25; with text at 15 pt it becomes 18.75
    // pt.
    f.setPointSizeF(std::clamp(font.pointSizeF() * share, 4.0, 144.0));
    w->setFont(f);
  }
  // Colours bound to a meaning follow the new theme at once.
  for (QWidget* w : QApplication::allWidgets()) {
    const QVariant bindings = w->property(kThemeColorsProperty);
    // A widget that was never bound returns an invalid variant and is left alone.
    if (bindings.isValid()) applyThemeColors(w, bindings.toList());
  }
}

// --- system brightness ------------------------------------------------------

namespace {
const char* kPortalService = "org.freedesktop.portal.Desktop";
const char* kPortalPath = "/org/freedesktop/portal/desktop";
const char* kPortalInterface = "org.freedesktop.portal.Settings";

QVariant unwrapDBusVariant(QVariant v) {
  // A D-Bus value can arrive as a variant inside a variant. Up to four layers are taken off;
  // anything nested deeper stays wrapped and then fails the number conversion in the callers.
  for (int i = 0; i < 4 && v.canConvert<QDBusVariant>() && v.userType() == qMetaTypeId<QDBusVariant>(); ++i) {
    v = v.value<QDBusVariant>().variant();
  }
  return v;
}
}  // namespace

SystemBrightnessWatcher::SystemBrightnessWatcher(QObject* parent) : QObject(parent) {
  // Gives an answer at once from the palette. Where the portal can be asked, its reply arrives
  // later and may correct it through set.
  _prefersDark = darkFromPalette(QGuiApplication::palette());
  if (!ZentrelPlatform::isLinux()) return;
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return;
  // Subscribed before the current value is requested, so that a change between the two is not
  // missed.
  bus.connect(QString::fromLatin1(kPortalService), QString::fromLatin1(kPortalPath),
              QString::fromLatin1(kPortalInterface), QStringLiteral("SettingChanged"), this,
              SLOT(onSettingChanged(QString, QString, QDBusVariant)));
  QDBusMessage call = QDBusMessage::createMethodCall(QString::fromLatin1(kPortalService),
                                                     QString::fromLatin1(kPortalPath),
                                                     QString::fromLatin1(kPortalInterface), QStringLiteral("Read"));
  call << QStringLiteral("org.freedesktop.appearance") << QStringLiteral("color-scheme");
  // Asked without blocking and with a limit of 2000 ms. As a child of this object the call watcher
  // goes away with it, so the callback cannot run on a deleted object.
  auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 2000), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
    w->deleteLater();
    const QDBusMessage reply = w->reply();
    // An error, a timeout or an empty reply leaves the palette's answer in place.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return;
    const QVariant v = unwrapDBusVariant(reply.arguments().constFirst());
    bool ok = false;
    const uint value = v.toUInt(&ok);
    if (!ok) return;
    if (const auto dark = darkFromColorScheme(value)) set(*dark);
  });
}

// Any value other than 1 and 2 states no usable preference; the empty result makes the callers
// keep the present state.
std::optional<bool> SystemBrightnessWatcher::darkFromColorScheme(uint value) {
  if (value == 1) return true;
  if (value == 2) return false;
  return std::nullopt;
}

bool SystemBrightnessWatcher::darkFromPalette(const QPalette& palette) {
  // Lightness runs from 0 to 255, so the split is in the middle: the dark theme's window colour
  // 0x121212 has 18 and counts as dark.
  return palette.color(QPalette::Window).lightness() < 128;
}

void SystemBrightnessWatcher::onSettingChanged(const QString& ns, const QString& key, const QDBusVariant& value) {
  // The signal reports changes of every setting the portal knows, so the others are dropped here.
  if (ns != QLatin1String("org.freedesktop.appearance") || key != QLatin1String("color-scheme")) return;
  bool ok = false;
  const uint v = unwrapDBusVariant(value.variant()).toUInt(&ok);
  if (!ok) return;
  if (const auto dark = darkFromColorScheme(v)) set(*dark);
}

void SystemBrightnessWatcher::set(bool dark) {
  // The signal goes out only on a real change, so a repeated notification stays quiet. The new
  // state is stored before the signal, and a receiver that asks back sees it.
  if (dark == _prefersDark) return;
  _prefersDark = dark;
  emit changed(dark);
}

}  // namespace zentrel
