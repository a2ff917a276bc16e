/*
 * Pins what the theme code returns: exact colours, the font and page transition chosen for each
 * operating system, spacing derived from density, icon colours and the reading of system
 * brightness. Tests that depend on the platform install a ZentrelPlatform::Override filled by the
 * helper at the top, and keep it in an inner scope or loop body so that it ends before the next
 * one starts. Log lines are read from a LogCapture, which has to exist before the call that writes
 * them. The typography test also works on state shared by the whole process, so it resets that
 * state first.
 */
#include <gtest/gtest.h>

#include <QHBoxLayout>
#include <QLabel>
#include <QWidget>

#include "app/theme.h"
#include "base/zentrel_platform.h"
#include "frame_test_support.h"

using namespace zentrel;

namespace {
// Starts from what info() reports, so the fields other than the two replaced here keep real
// values.
PlatformInfo platform(const QString& os, const QString& version) {
  PlatformInfo p = ZentrelPlatform::info();
  p.operatingSystem = os;
  p.operatingSystemVersion = version;
  return p;
}
}  // namespace

TEST(ThemeTest, DarkPaletteAndSchemeColours) {
  // rgba() packs a colour as 0xAARRGGBB, so the leading FF in each value also pins full opacity.
  const ZentrelTheme& dark = zentrelDarkTheme();
  EXPECT_TRUE(dark.isDarkTheme());
  EXPECT_EQ(dark.palette.color(QPalette::Window).rgba(), 0xFF121212u);
  EXPECT_EQ(dark.palette.color(QPalette::Base).rgba(), 0xFF121212u);
  EXPECT_EQ(dark.palette.color(QPalette::Highlight).rgba(), 0xFF626BC6u);
  EXPECT_EQ(dark.colorScheme.primaryVariant.rgba(), 0xFF3700B3u);
  EXPECT_EQ(dark.colorScheme.secondary.rgba(), 0xFF9197D7u);
  EXPECT_EQ(dark.colorScheme.secondaryVariant.rgba(), 0xFF626BC6u);
  EXPECT_EQ(dark.colorScheme.error.rgba(), 0xFFCF6679u);
  EXPECT_EQ(dark.colorScheme.onSecondary.rgba(), 0xFF000000u);
  EXPECT_EQ(dark.colorScheme.onError.rgba(), 0xFF000000u);
  EXPECT_EQ(dark.selectedRowColor.rgba(), 0xFF121212u);
  EXPECT_EQ(dark.textSelectionHandleColor.rgba(), 0xFF464EB1u);
  EXPECT_EQ(dark.toggleableActiveColor.rgba(), 0xFF626BC6u);
  EXPECT_EQ(dark.palette.color(QPalette::WindowText).rgba(), 0xFFFFFFFFu);

  const ZentrelTheme& light = zentrelLightTheme();
  EXPECT_FALSE(light.isDarkTheme());
  EXPECT_EQ(light.palette.color(QPalette::Highlight).rgba(), 0xFF626BC6u);
  // Lightness runs from 0 to 255, so this asks for a bright window colour without fixing which
  // one.
  EXPECT_GT(light.palette.color(QPalette::Window).lightness(), 128);
}

TEST(ThemeTest, SwatchShades) {
  // Some shades recur in the dark theme test: 300 is its secondary colour, 500 its highlight and
  // 800 its text selection handle. A change to one of these has to agree with both tests.
  const std::pair<int, QRgb> table[] = {{50, 0xFFECEDF8}, {100, 0xFFD0D3EE}, {200, 0xFFB1B5E3}, {300, 0xFF9197D7},
                                        {400, 0xFF7A81CF}, {500, 0xFF626BC6}, {600, 0xFF5A63C0}, {700, 0xFF5058B9},
                                        {800, 0xFF464EB1}, {900, 0xFF343CA4}};
  for (const auto& [shade, rgba] : table) EXPECT_EQ(PrimarySwatch::shade(shade).rgba(), rgba) << shade;
}

TEST(ThemeTest, IsDarwinVersionTable) {
  frame_test::LogCapture log;
  struct Case {
    const char* version;
    bool expected;
  };
  // Major version 19 is the first that counts. 18.7.0 lies just below it, and 9.8 catches a
  // comparison made as text, where "9" sorts after "19". The last entry has no Darwin number and
  // has to end as false with a logged error.
  const Case cases[] = {
      {"Darwin 18.7.0 Darwin Kernel Version 18.7.0", false},
      {"Darwin 19.0.0", true},
      {"Darwin 19.6.0", true},
      {"Darwin 20.1.0", true},
      {"Darwin 9.8", false},
      {"Version 10.14.6 (Build 18G103)", false},
  };
  for (const Case& c : cases) {
    ZentrelPlatform::Override o(platform(QStringLiteral("macos"), QString::fromLatin1(c.version)));
    EXPECT_EQ(theme_detail::isDarwinVersion(), c.expected) << c.version;
  }
  // The log was opened before the loop, so it holds the lines of all cases. Only major and minor
  // are kept: 18.7.0 is logged as 18.7.
  EXPECT_TRUE(log.text().contains(QStringLiteral("INFO theme - Parsed Darwin 18.7.0 Darwin Kernel Version 18.7.0 as 18.7")));
  EXPECT_TRUE(log.text().contains(QStringLiteral("SEVERE theme - Unable to parse mac os version Version 10.14.6")));
}

TEST(ThemeTest, TypographyInterOnOldMacOnlyAndLicenceOnce) {
  // Both resets come first because an earlier test in the same process may have left state behind,
  // and the licence count below has to start from zero.
  theme_detail::resetForTesting();
  LicenseRegistry::clearForTesting();
  {
    ZentrelPlatform::Override o(platform(QStringLiteral("macos"), QStringLiteral("Darwin 18.7.0")));
    EXPECT_EQ(theme_detail::getTypography().fontFamily, QStringLiteral("Inter"));
    // The repeated call must not register the licence again, which the count after it shows.
    EXPECT_EQ(theme_detail::getTypography().fontFamily, QStringLiteral("Inter"));
    ASSERT_EQ(LicenseRegistry::licenses().size(), 1u);
    EXPECT_EQ(LicenseRegistry::licenses()[0].packages, QStringList{QStringLiteral("fonts_inter")});
  }
  {
    ZentrelPlatform::Override o(platform(QStringLiteral("macos"), QStringLiteral("no kernel here")));
    // A macOS version that cannot be parsed is treated like an old one and gets Inter as well.
    EXPECT_EQ(theme_detail::getTypography().fontFamily, QStringLiteral("Inter"));
  }
  {
    frame_test::LogCapture log;
    ZentrelPlatform::Override o(platform(QStringLiteral("macos"), QStringLiteral("Darwin 20.1.0")));
    EXPECT_TRUE(theme_detail::getTypography().fontFamily.isEmpty());
    EXPECT_EQ(log.count(QStringLiteral("INFO theme - using default theme macos -- Darwin 20.1.0")), 1);
  }
  {
    ZentrelPlatform::Override o(platform(QStringLiteral("linux"), QStringLiteral("Debian 12")));
    EXPECT_TRUE(theme_detail::getTypography().fontFamily.isEmpty());
  }
  // Three calls returned Inter across two overrides, and still there is one licence.
  EXPECT_EQ(LicenseRegistry::licenses().size(), 1u);
}

TEST(ThemeTest, PageTransitionsPerPlatform) {
  const std::pair<const char*, PageTransition> table[] = {{"android", PageTransition::fadeUpwards},
                                                          {"ios", PageTransition::slideFromEnd},
                                                          {"macos", PageTransition::fadeUpwards},
                                                          {"linux", PageTransition::platformDefault},
                                                          {"windows", PageTransition::platformDefault}};
  for (const auto& [os, transition] : table) {
    // The version is a filler, as the cases differ in the system name alone.
    ZentrelPlatform::Override o(platform(QString::fromLatin1(os), QStringLiteral("x")));
    EXPECT_EQ(theme_detail::pageTransitionForPlatform(), transition) << os;
  }
}

TEST(ThemeTest, DensityChangesSpacing) {
  frame_test::LogCapture log;
  // The first optional is the density and the second the font size factor; without a density the
  // result is 0.
  const ZentrelTheme standard = customizeTheme(zentrelLightTheme(), std::nullopt, std::nullopt);
  const ZentrelTheme compact = customizeTheme(zentrelLightTheme(), -2.0, 1.5);
  const ZentrelTheme compactDark = customizeTheme(zentrelDarkTheme(), -2.0, std::nullopt);
  EXPECT_EQ(standard.metrics.density, (VisualDensity{0, 0}));
  EXPECT_EQ(compact.metrics.density, (VisualDensity{-2, -2}));
  EXPECT_EQ(compactDark.metrics.density, (VisualDensity{-2, -2}));
  EXPECT_TRUE(log.text().contains(QStringLiteral("FINE main - appData.themeFontSizeFactor: 1.5")));
  EXPECT_LT(compact.metrics.layoutSpacing(), standard.metrics.layoutSpacing());
  EXPECT_LT(compact.metrics.controlMinHeight(), standard.metrics.controlMinHeight());
  // Out of range and NaN densities stay within the scale.
  EXPECT_EQ(customizeTheme(zentrelLightTheme(), -20.0, std::nullopt).metrics.density, (VisualDensity{-4, -4}));
  // NaN compares false with every number, so a clamp built on comparisons can let it through. It
  // has to come out as the standard density 0.
  EXPECT_EQ(customizeTheme(zentrelLightTheme(), std::nan(""), std::nullopt).metrics.density, (VisualDensity{0, 0}));

  // The style hands the metrics to layouts.
  ZentrelStyle standardStyle(standard.metrics);
  ZentrelStyle compactStyle(compact.metrics);
  // Declared after both styles so that it is destroyed before them: setStyle() does not take
  // ownership.
  QWidget w;
  // No spacing is set on the layout, so spacing() asks the style of the parent widget. Each value
  // therefore has to be read before the next style is set.
  auto* layout = new QHBoxLayout(&w);
  layout->addWidget(new QLabel(QStringLiteral("a")));
  layout->addWidget(new QLabel(QStringLiteral("b")));
  w.setStyle(&standardStyle);
  const int standardSpacing = layout->spacing();
  w.setStyle(&compactStyle);
  const int compactSpacing = layout->spacing();
  EXPECT_EQ(standardSpacing, 8);
  EXPECT_EQ(compactSpacing, 4);
  // Puts the widget back on the application's style, so it no longer refers to the local ones.
  w.setStyle(nullptr);
}

TEST(ThemeTest, IconColours) {
  const QColor red(Qt::red);
  EXPECT_EQ(ThemeUtil::iconColor(zentrelDarkTheme(), red), red);
  EXPECT_EQ(ThemeUtil::iconColor(zentrelLightTheme(), red), red);
  // Without a colour of its own an icon is white at alpha 138 (about 54 percent) on dark, and
  // black at alpha 115 (about 45 percent) on light.
  EXPECT_EQ(ThemeUtil::iconColor(zentrelDarkTheme(), std::nullopt), QColor(255, 255, 255, 138));
  EXPECT_EQ(ThemeUtil::iconColor(zentrelLightTheme(), std::nullopt), QColor(0, 0, 0, 115));
}

TEST(ThemeTest, SystemBrightnessFromPortalValueAndPalette) {
  EXPECT_EQ(SystemBrightnessWatcher::darkFromColorScheme(1), std::optional<bool>(true));
  EXPECT_EQ(SystemBrightnessWatcher::darkFromColorScheme(2), std::optional<bool>(false));
  // No preference (0) and unknown values (7) give nullopt, which a caller can tell apart from a
  // definite false for light.
  EXPECT_EQ(SystemBrightnessWatcher::darkFromColorScheme(0), std::nullopt);
  EXPECT_EQ(SystemBrightnessWatcher::darkFromColorScheme(7), std::nullopt);
  EXPECT_TRUE(SystemBrightnessWatcher::darkFromPalette(zentrelDarkTheme().palette));
  EXPECT_FALSE(SystemBrightnessWatcher::darkFromPalette(zentrelLightTheme().palette));
}
