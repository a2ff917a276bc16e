#pragma once

// The application's two themes (light and dark) as palettes plus spacing
// metrics, the style that applies the metrics, the user's customisation of a
// theme (visual density) and the system's light/dark preference.

#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>

#include <vector>

#include <QColor>
#include <QDBusVariant>
#include <QObject>
#include <QPalette>
#include <QProxyStyle>
#include <QString>
#include <QStringList>

class QApplication;
class QPainter;
class QStyleOptionViewItem;
class QWidget;

namespace zentrel {

// The primary colour in ten shades (ARGB).
struct PrimarySwatch {
  static constexpr QRgb kPrimary = 0xFF626BC6;
  // shade: 50, 100, 200, ..., 900. Other values give the primary colour.
  static QColor shade(int shade);
  static QColor primary() { return QColor::fromRgba(kPrimary); }
};

// How a route enters the screen: the toolkit's default, fading in while it
// rises a little, or sliding in from the end edge (the right in left-to-right
// reading) over the page it covers.
enum class PageTransition { platformDefault, fadeUpwards, slideFromEnd };

// The dark theme's colour scheme.
struct ColorScheme {
  QColor primary;
  QColor primaryVariant;
  QColor secondary;
  QColor secondaryVariant;
  QColor surface;
  QColor background;
  QColor error;
  QColor onPrimary;
  QColor onSecondary;
  QColor onSurface;
  QColor onBackground;
  QColor onError;
  bool dark = false;
};

// Visual density in both directions, -4 (compact) to +4 (spacious), 0 the
// standard.
struct VisualDensity {
  double horizontal = 0;
  double vertical = 0;
  friend bool operator==(const VisualDensity&, const VisualDensity&) = default;
};

// Spacing derived from the density; every step of density adds or removes 4
// pixels of control height and 2 pixels of spacing.
struct ThemeMetrics {
  VisualDensity density;
  int layoutSpacing() const;     // between widgets of a layout (horizontal)
  int layoutSpacingVertical() const;
  int layoutMargin() const;      // around a layout's content
  int controlMinHeight() const;  // buttons, fields, list rows
};

struct Typography {
  QString fontFamily;  // empty: the platform's default font
  bool cupertinoBase = false;
};

struct ZentrelTheme {
  QString name;  // "light" or "dark"
  QPalette palette;
  ColorScheme colorScheme;
  QColor toggleableActiveColor;
  QColor selectedRowColor;
  QColor textSelectionHandleColor;
  Typography typography;
  PageTransition pageTransition = PageTransition::platformDefault;
  ThemeMetrics metrics;

  bool isDarkTheme() const { return colorScheme.dark; }
  // White at 54% on a dark theme, black at 45% on a light theme.
  QColor iconColor() const;
};

// Built once per process (on first use).
const ZentrelTheme& zentrelLightTheme();
const ZentrelTheme& zentrelDarkTheme();
// The theme that fits the widget's palette (dark or light); light without a widget.
const ZentrelTheme& themeOf(const QWidget* widget);

// The colours that screens use by meaning. Each is readable (WCAG 4.5:1 as
// text) on the theme's window and card backgrounds.
enum class ThemeColor {
  error,      // validation and error messages
  primary,    // accents drawn as text or glyph: links, selected marks, logos
  onPrimary,  // text and glyphs on a primary-coloured fill
  caption,    // secondary text: subtitles, captions, hints
  icon,       // the theme's default icon colour, strengthened to stay visible
  card,       // the background of cards, panes and bars
  onCard,     // text on cards, panes and bars
  banner,     // the light-green background of notices (20 % opacity over the card)
  // Not text colours:
  bannerTint,     // the light green at 20 % opacity that a notice paints over the page behind it
  outline,        // the boundary of fields, buttons and check boxes: 3:1 on the window and the card
  dialogOutline,  // the edge of a dialog's card: 3:1 on the scrim where the card alone is not
  scrim,          // what dims a window behind an open dialog (translucent black)
};

// The theme in force in the application (the one `applyTheme` applied last;
// light before that).
const ZentrelTheme& currentTheme();
// The text scale in force (the settings' font size factor; 1 without one),
// for texts drawn at a fixed pixel size.
double currentTextScale();
// The colour of that meaning in the theme in force.
QColor themeColor(ThemeColor color);
QColor themeColor(const ZentrelTheme& theme, ThemeColor color);
// `top` (translucent) painted over the opaque `below`: the opaque result.
QColor colorOver(const QColor& top, const QColor& below);
// Draws the given palette roles of the widget in the theme's colour of that
// meaning, now and after every theme change.
void setThemeColor(QWidget* widget, ThemeColor color,
                   std::initializer_list<QPalette::ColorRole> roles = {QPalette::WindowText, QPalette::Text});

// Runs `apply` now and again whenever the widget's palette or style changes
// (a theme switch), for what cannot be bound to a palette role: style
// sheets, pixmaps, colours of child objects.
void followTheme(QWidget* widget, std::function<void()> apply);

struct ThemeUtil {
  // The given colour; without one the theme's icon colour.
  static QColor iconColor(const ZentrelTheme& theme, const std::optional<QColor>& color);
};

// The settings applied to a theme (the root view passes the settings
// record's themeVisualDensity and themeFontSizeFactor): the visual density
// in both directions when set; logs the font size factor, which the root
// view applies as the text scale.
ZentrelTheme customizeTheme(const ZentrelTheme& theme, std::optional<double> themeVisualDensity,
                            std::optional<double> themeFontSizeFactor);

namespace theme_detail {
// The page transition of the running platform.
PageTransition pageTransitionForPlatform();
// True when the Darwin kernel version in the operating-system version text
// is at least 19.0.
bool isDarwinVersion();
// The typography of the running platform (Inter on macOS before Darwin 19).
Typography getTypography();
// Tests: forget that the Inter licence was registered.
void resetForTesting();
}  // namespace theme_detail

// The licences the about page lists.
struct LicenseEntry {
  QStringList packages;
  std::function<QString()> text;  // read when the registry is read
};
class LicenseRegistry {
 public:
  static void addLicense(LicenseEntry entry);
  static const std::vector<LicenseEntry>& licenses();
  static void clearForTesting();
};

// Fusion with the theme's spacing metrics, and controls that can be seen:
// fields, buttons and check boxes drawn with the theme's outline (3:1 on
// the window and the card); dialog buttons without the desktop's icons.
//
// The keyboard focus, one mark in the theme's primary colour (3:1 on the
// window, the card and the dialog in both themes): a 2 px ring around the
// control (fields, buttons, tool buttons, check boxes, sliders, tabs, cards
// and tiles that paint themselves), drawn by one focus frame that follows
// the focus, and around the current row of an item view. A field shows it
// (and its outline in the primary colour) whenever it has the focus; other
// controls and rows once the keyboard moved the focus in their window (as
// the desktop does: a click alone leaves no ring).
//
// Scroll areas take no Tab stop: the focus moving through their content
// scrolls it.
class ZentrelStyle : public QProxyStyle {
 public:
  explicit ZentrelStyle(ThemeMetrics metrics);
  ~ZentrelStyle() override;
  int pixelMetric(PixelMetric metric, const QStyleOption* option = nullptr,
                  const QWidget* widget = nullptr) const override;
  int styleHint(StyleHint hint, const QStyleOption* option = nullptr, const QWidget* widget = nullptr,
                QStyleHintReturn* returnData = nullptr) const override;
  QSize sizeFromContents(ContentsType type, const QStyleOption* option, const QSize& size,
                         const QWidget* widget) const override;
  // Check boxes and radio buttons with an outline that stands out from the
  // background in both themes; the frames of fields and the panels of
  // buttons in the theme's outline.
  void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget = nullptr) const override;
  // The focus frame's ring.
  void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                   const QWidget* widget = nullptr) const override;
  void polish(QWidget* widget) override;
  using QProxyStyle::polish;
  const ThemeMetrics& metrics() const { return _metrics; }
  // Each text of a control (button, check box, menu item, tab) in the
  // direction of its own letters, at the place its control gives it.
  void drawItemText(QPainter* painter, const QRect& rect, int flags, const QPalette& palette, bool enabled,
                    const QString& text, QPalette::ColorRole textRole = QPalette::NoRole) const override;

 private:
  ThemeMetrics _metrics;
};

// The focus mark of a row that a delegate paints itself (called after the
// row is painted): the theme's ring around `option.rect` while the row is
// the current one of a view with the keyboard focus.
void drawRowFocus(QPainter* painter, const QStyleOptionViewItem& option);

// Applies palette, style and font of the theme to the application.
void applyTheme(QApplication& app, const ZentrelTheme& theme, std::optional<double> fontSizeFactor = {});

// The operating system's light or dark preference. On Linux it asks the
// desktop portal (org.freedesktop.appearance color-scheme) and follows its
// changes; without an answer it judges from the palette's lightness.
class SystemBrightnessWatcher : public QObject {
  Q_OBJECT
 public:
  explicit SystemBrightnessWatcher(QObject* parent = nullptr);
  bool prefersDark() const { return _prefersDark; }
  // The portal value: 1 prefers dark, 2 prefers light, anything else none.
  static std::optional<bool> darkFromColorScheme(uint value);
  // Judging from a palette: a dark window colour means a dark preference.
  static bool darkFromPalette(const QPalette& palette);

 signals:
  void changed(bool prefersDark);

 private slots:
  void onSettingChanged(const QString& ns, const QString& key, const QDBusVariant& value);

 private:
  void set(bool dark);
  bool _prefersDark = false;
};

}  // namespace zentrel
