#include "app/theme.h"

#include <algorithm>
#include <cmath>

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QFile>
#include <QFont>
#include <QRegularExpression>
#include <QStyleFactory>
#include <QWidget>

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

QColor argb(QRgb v) { return QColor::fromRgba(v); }

bool& addedInterLicense() {
  static bool added = false;
  return added;
}

std::vector<LicenseEntry>& licenseList() {
  static std::vector<LicenseEntry> list;
  return list;
}

QPalette fusionPalette() {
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
  if (std::isnan(d)) return 0;
  return std::clamp(d, -4.0, 4.0);
}

}  // namespace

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

int ThemeMetrics::layoutSpacing() const { return roundedAtLeast(8 + 2 * density.horizontal, 0); }
int ThemeMetrics::layoutSpacingVertical() const { return roundedAtLeast(8 + 2 * density.vertical, 0); }
int ThemeMetrics::layoutMargin() const { return roundedAtLeast(12 + 2 * density.horizontal, 0); }
int ThemeMetrics::controlMinHeight() const { return roundedAtLeast(36 + 4 * density.vertical, 16); }

QColor ZentrelTheme::iconColor() const {
  return isDarkTheme() ? QColor(255, 255, 255, 138) : QColor(0, 0, 0, 115);
}

QColor ThemeUtil::iconColor(const ZentrelTheme& theme, const std::optional<QColor>& color) {
  return color ? *color : theme.iconColor();
}

const ZentrelTheme& zentrelLightTheme() {
  static const ZentrelTheme theme = buildLightTheme();
  return theme;
}

const ZentrelTheme& zentrelDarkTheme() {
  static const ZentrelTheme theme = buildDarkTheme();
  return theme;
}

const ZentrelTheme& themeOf(const QWidget* widget) {
  const QPalette p = widget ? widget->palette() : QPalette();
  return SystemBrightnessWatcher::darkFromPalette(p) ? zentrelDarkTheme() : zentrelLightTheme();
}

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
  if (ZentrelPlatform::isIOS()) return PageTransition::cupertino;
  if (ZentrelPlatform::operatingSystem() == QLatin1String("fuchsia")) return PageTransition::fadeUpwards;
  return PageTransition::platformDefault;
}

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

void resetForTesting() { addedInterLicense() = false; }

}  // namespace theme_detail

void LicenseRegistry::addLicense(LicenseEntry entry) { licenseList().push_back(std::move(entry)); }
const std::vector<LicenseEntry>& LicenseRegistry::licenses() { return licenseList(); }
void LicenseRegistry::clearForTesting() { licenseList().clear(); }

ZentrelStyle::ZentrelStyle(ThemeMetrics metrics)
    : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))), _metrics(metrics) {}

int ZentrelStyle::pixelMetric(PixelMetric metric, const QStyleOption* option, const QWidget* widget) const {
  switch (metric) {
    case PM_LayoutHorizontalSpacing: return _metrics.layoutSpacing();
    case PM_LayoutVerticalSpacing: return _metrics.layoutSpacingVertical();
    case PM_LayoutLeftMargin:
    case PM_LayoutRightMargin: return _metrics.layoutMargin();
    case PM_LayoutTopMargin:
    case PM_LayoutBottomMargin: return roundedAtLeast(12 + 2 * _metrics.density.vertical, 0);
    default: return QProxyStyle::pixelMetric(metric, option, widget);
  }
}

QSize ZentrelStyle::sizeFromContents(ContentsType type, const QStyleOption* option, const QSize& size,
                                     const QWidget* widget) const {
  QSize s = QProxyStyle::sizeFromContents(type, option, size, widget);
  switch (type) {
    case CT_PushButton:
    case CT_LineEdit:
    case CT_ComboBox:
    case CT_ToolButton: s.setHeight(std::max(s.height(), _metrics.controlMinHeight())); break;
    default: break;
  }
  return s;
}

void applyTheme(QApplication& app, const ZentrelTheme& theme, std::optional<double> fontSizeFactor) {
  static const QFont baseFont = QApplication::font();
  app.setStyle(new ZentrelStyle(theme.metrics));
  app.setPalette(theme.palette);
  QFont font = baseFont;
  if (!theme.typography.fontFamily.isEmpty()) font.setFamily(theme.typography.fontFamily);
  if (fontSizeFactor && std::isfinite(*fontSizeFactor) && *fontSizeFactor > 0) {
    const double pt = baseFont.pointSizeF() > 0 ? baseFont.pointSizeF() : 10.0;
    font.setPointSizeF(std::clamp(pt * *fontSizeFactor, 4.0, 96.0));
  }
  app.setFont(font);
}

// --- system brightness ------------------------------------------------------

namespace {
const char* kPortalService = "org.freedesktop.portal.Desktop";
const char* kPortalPath = "/org/freedesktop/portal/desktop";
const char* kPortalInterface = "org.freedesktop.portal.Settings";

QVariant unwrapDBusVariant(QVariant v) {
  for (int i = 0; i < 4 && v.canConvert<QDBusVariant>() && v.userType() == qMetaTypeId<QDBusVariant>(); ++i) {
    v = v.value<QDBusVariant>().variant();
  }
  return v;
}
}  // namespace

SystemBrightnessWatcher::SystemBrightnessWatcher(QObject* parent) : QObject(parent) {
  _prefersDark = darkFromPalette(QGuiApplication::palette());
  if (!ZentrelPlatform::isLinux()) return;
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return;
  bus.connect(QString::fromLatin1(kPortalService), QString::fromLatin1(kPortalPath),
              QString::fromLatin1(kPortalInterface), QStringLiteral("SettingChanged"), this,
              SLOT(onSettingChanged(QString, QString, QDBusVariant)));
  QDBusMessage call = QDBusMessage::createMethodCall(QString::fromLatin1(kPortalService),
                                                     QString::fromLatin1(kPortalPath),
                                                     QString::fromLatin1(kPortalInterface), QStringLiteral("Read"));
  call << QStringLiteral("org.freedesktop.appearance") << QStringLiteral("color-scheme");
  auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 2000), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
    w->deleteLater();
    const QDBusMessage reply = w->reply();
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return;
    const QVariant v = unwrapDBusVariant(reply.arguments().constFirst());
    bool ok = false;
    const uint value = v.toUInt(&ok);
    if (!ok) return;
    if (const auto dark = darkFromColorScheme(value)) set(*dark);
  });
}

std::optional<bool> SystemBrightnessWatcher::darkFromColorScheme(uint value) {
  if (value == 1) return true;
  if (value == 2) return false;
  return std::nullopt;
}

bool SystemBrightnessWatcher::darkFromPalette(const QPalette& palette) {
  return palette.color(QPalette::Window).lightness() < 128;
}

void SystemBrightnessWatcher::onSettingChanged(const QString& ns, const QString& key, const QDBusVariant& value) {
  if (ns != QLatin1String("org.freedesktop.appearance") || key != QLatin1String("color-scheme")) return;
  bool ok = false;
  const uint v = unwrapDBusVariant(value.variant()).toUInt(&ok);
  if (!ok) return;
  if (const auto dark = darkFromColorScheme(v)) set(*dark);
}

void SystemBrightnessWatcher::set(bool dark) {
  if (dark == _prefersDark) return;
  _prefersDark = dark;
  emit changed(dark);
}

}  // namespace zentrel
