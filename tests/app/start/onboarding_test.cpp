/*
 * Checks the onboarding screen in a real navigator window: where its two buttons lead, which event
 * each one reports, and how headline, header image and labels scale with the screen's size. The
 * fixture listens to analytics and stores each onboarding event together with the route stack of
 * that moment, so order as well as content can be tested. A last test, without the fixture, checks
 * that the bundled images decode.
 */
#include <gtest/gtest.h>

#include <QImageReader>
#include <QLabel>
#include <QTest>

#include "../frame/frame_test_support.h"
#include "app/bloc/analytics.h"
#include "app/ui/screens/onboarding/onboarding.h"
#include "log_capture.h"
#include "qt_printers.h"

namespace zentrel {
namespace {

using frame_test::processEvents;

class OnboardingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    window = std::make_unique<frame_test::NavigatorWindow>(
        [this](Scope& s) { s.provide<Analytics>(deps.deps->analytics()); }, false);
    window->navigator->push(OnboardingScreen::route());
    processEvents();
    screen = qobject_cast<OnboardingScreen*>(window->navigator->currentRoute()->widget());
    ASSERT_NE(screen, nullptr);
    // Only the screen's own events: the client's start-up events may arrive
    // at any time on a loaded machine.
    deps.deps->analytics()->events().registerTracker([this](const QString& name, const AnalyticsParams&) {
      // Takes the route names while the event is being delivered. A stack that already shows the
      // target proves that the navigation came before the report.
      if (name.startsWith(QLatin1String("onboarding"))) events.push_back({name, window->navigator->routeNames()});
    });
  }
  // Sizes the window so that the screen gets exactly this size.
  void sizeScreen(QSize size) {
    // The window may be larger than the screen inside it, so the missing difference is added to
    // the window's size. One resize can shift the layout again, hence up to three tries.
    for (int i = 0; i < 3 && screen->size() != size; ++i) {
      window->window->resize(window->window->size() + size - screen->size());
      processEvents();
    }
    ASSERT_EQ(screen->size(), size);
  }
  void press(const char* name) {
    QTest::mouseClick(screen->findChild<QWidget*>(QString::fromLatin1(name)), Qt::LeftButton);
    processEvents();
  }

  frame_test::DepsHarness deps;
  std::unique_ptr<frame_test::NavigatorWindow> window;
  OnboardingScreen* screen = nullptr;
  std::vector<std::pair<QString, QStringList>> events;
};

// The selection replaces onboarding, so there is no way back, whereas creating a new database is
// pushed on top of it.
TEST_F(OnboardingTest, ExistingUsersGetTheFileSelectionAlone) {
  press("onboardingExisting");
  EXPECT_EQ(window->navigator->routeNames(), QStringList{"/selectFile"});
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, QStringLiteral("onboardingExisting"));
  EXPECT_EQ(events[0].second, QStringList{"/selectFile"});
}

TEST_F(OnboardingTest, NewUsersCreateADatabaseAndCanComeBack) {
  press("onboardingNew");
  EXPECT_EQ(window->navigator->routeNames(), (QStringList{"/onboarding", "/createFile"}));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, QStringLiteral("onboardingNew"));
  EXPECT_EQ(events[0].second, (QStringList{"/onboarding", "/createFile"}));
  window->navigator->maybePop();
  EXPECT_EQ(window->navigator->routeNames(), QStringList{"/onboarding"});
}

TEST_F(OnboardingTest, ShortPortraitScreensHalveTheHeadlineAndTheHeader) {
  struct Case {
    QSize size;
    double factor;
    int headerWidth;
  };
  sizeScreen({500, 700});
  const double fullSize = screen->headline()->font().pointSizeF();
  // The sizes sit on the limits: 450x599 is portrait and below 600 high, so it is halved; 450x600
  // is not, and 700x500 is low but landscape. The header's width follows, 96 becoming 48.
  for (const Case& c : {Case{{450, 599}, 0.5, 48}, Case{{450, 600}, 1.0, 96}, Case{{700, 500}, 1.0, 96}}) {
    sizeScreen(c.size);
    EXPECT_EQ(screen->factor(), c.factor) << c.size.width() << "x" << c.size.height();
    EXPECT_NEAR(screen->headline()->font().pointSizeF(), fullSize * c.factor, 0.01);
    ASSERT_FALSE(screen->headerImage()->pixmap().isNull());
    EXPECT_EQ(screen->headerImage()->pixmap().width(), c.headerWidth);
    EXPECT_LE(screen->headerImage()->pixmap().height(), 64);
  }
}

TEST_F(OnboardingTest, NarrowScreensShrinkTheButtonLabels) {
  sizeScreen({500, 700});
  auto* label = screen->findChild<OnboardingButton*>(QStringLiteral("onboardingNew"))->label();
  const double wide = label->font().pointSizeF();
  sizeScreen({399, 700});
  EXPECT_NEAR(label->font().pointSizeF(), wide * 0.8, 0.01);
  // One pixel decides: 399 wide gives 0.8 of the size, 400 the full size. Going back up must
  // restore the first value, so the factor may not pile up over resizes.
  sizeScreen({400, 700});
  EXPECT_NEAR(label->font().pointSizeF(), wide, 0.01);
}

TEST(OnboardingImagesTest, TheWebpAssetsDecodeAndAMissingOneStillShowsTheButton) {
  frame_test::installLocalizations();
  EXPECT_TRUE(QImageReader::supportedImageFormats().contains("webp")) << "install qt6-image-formats-plugins";
  OnboardingButton probe(QStringLiteral(":/zentrel/images/safe-filled-v2.webp"), QStringLiteral("x"));
  for (const char* name : {"onboarding-header.webp", "safe-filled-v2.webp", "safe-empty-v2.webp", "logo_icon.png"}) {
    EXPECT_FALSE(QImage(QStringLiteral(":/zentrel/images/") + QLatin1String(name)).isNull()) << name;
  }
  EXPECT_FALSE(probe.image()->pixmap().isNull());
  // An image that cannot be loaded leaves an empty pixmap, and the button still shows its text.
  OnboardingButton missing(QStringLiteral(":/zentrel/images/no-such-image.webp"), QStringLiteral("Yes, open my passwords"));
  EXPECT_TRUE(missing.image()->pixmap().isNull());
  EXPECT_EQ(missing.label()->text(), QStringLiteral("Yes, open my passwords"));
}

}  // namespace
}  // namespace zentrel
