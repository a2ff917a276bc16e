// The application's custom actions of in-app messages, its condition
// context, the analytics listener and the root view's wiring of the message
// service, against the fake message service on 127.0.0.1.

#include <gtest/gtest.h>

#include <functional>

#include <QImage>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>

#include "../frame/frame_test_support.h"
#include "app/bloc/app_data.h"
#include "app/bloc/deps.h"
#include "app/ui/tavro_actions.h"
#include "app/ui/widgets/snack_bar.h"
#include "app/zentrel_app.h"
#include "base/async.h"
#include "fake_tavro_service.h"
#include "tavro_bloc_fixture.h"
#include "tavro_client/tavro_material_banner.h"
#include "task_wait.h"

namespace zentrel {
namespace {

using frame_test::NavigatorWindow;
using frame_test::processEvents;
using frame_test::RecordingSender;
using tavro::expression::Map;
using tavro::expression::Value;
using test::FakeTavroService;
using test::TavroBlocFixture;
using test::wait;
using test::waitUntil;

// The production environment with the message service of the test.
class ServiceEnv : public Production {
 public:
  explicit ServiceEnv(QString endpoint) : _endpoint(std::move(endpoint)) {}
  QString tavroEndpointUrl() const override { return _endpoint; }

 private:
  QString _endpoint;
};

// The generic events ("t=event") the analytics client sent: category,
// action, label.
QStringList events(const RecordingSender& sender) {
  QStringList out;
  for (const auto& p : sender.hitsOfType(QStringLiteral("event"))) {
    out << p.value("ec") + "/" + p.value("ea") + "/" + p.value("el");
  }
  return out;
}

QCoro::Task<void> keepResult(QCoro::Task<bool> task, std::optional<bool>* result) {
  const bool value = co_await std::move(task);
  *result = value;
}

struct Services {
  QTemporaryDir dir;
  FakeTavroService service;
  std::shared_ptr<RecordingSender> sender = std::make_shared<RecordingSender>();
  std::shared_ptr<EnvAppBase> env;
  std::shared_ptr<Deps> deps;

  Services() {
    frame_test::installLocalizations();
    service.listen();
    env = std::make_shared<ServiceEnv>(service.endpointUrl());
    DepsOptions options;
    const QString path = dir.path();
    options.analytics = frame_test::recordingAnalytics(sender, path);
    options.appDataDirectory = [path]() -> QCoro::Task<QString> { co_return path; };
    deps = std::make_shared<Deps>(env, std::move(options));
    wait(deps->appDataBloc()->store().load());
    waitUntil([this]() { return deps->analytics()->isReady(); });
  }
  void serve(QList<tavro::TavroMessage> messages) {
    tavro::TavroConfig config{kdbx::IsoDateTime::parse(u"2025-03-01T00:00:00.000Z"), std::move(messages)};
    service.answerConfig(QByteArray::fromStdString(config.toJson().dump()));
  }
};

TEST(TavroCustomActionsTest, ReviewActionsReportAndGiveFalseOnThisPlatform) {
  Services s;
  EXPECT_FALSE(wait(launchReview(s.deps->analytics())));
  EXPECT_FALSE(wait(requestReview(s.deps->analytics())));
  ASSERT_TRUE(waitUntil([&]() { return events(*s.sender).size() >= 2; }));
  const QStringList sent = events(*s.sender);
  EXPECT_TRUE(sent.contains("review/reviewLaunch/")) << sent.join(", ").toStdString();
  EXPECT_TRUE(sent.contains("review/reviewRequest/")) << sent.join(", ").toStdString();
}

// How many pixels of the bar's text are clearly coloured (not grey): a
// colour emoji draws some, plain text on the bar's dark fill none.
int colouredPixels(QWidget* label) {
  const QImage image = label->grab().toImage();
  int n = 0;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      const QColor c = image.pixelColor(x, y);
      if (c.hsvSaturation() > 120 && c.value() > 120) ++n;
    }
  }
  return n;
}

TEST(TavroCustomActionsTest, OptInShowsTheSuccessBarAndStoresTheChoice) {
  Services s;
  NavigatorWindow w;
  w.window->resize(800, 600);
  EXPECT_TRUE(wait(tavroOptIn(w.navigator, s.deps->appDataBloc())));
  SnackBar* bar = SnackBar::current(w.window.get());
  ASSERT_NE(bar, nullptr);
  EXPECT_EQ(bar->text(), QString::fromUtf8("Thanks! \U0001F389\uFE0F"));
  EXPECT_EQ(bar->property(TavroActionTexts::kKindProperty).toInt(), static_cast<int>(TavroNotificationKind::success));
  ASSERT_NE(bar->findChild<QLabel*>("snackBarIcon"), nullptr);
  EXPECT_TRUE(bar->findChild<QLabel*>("snackBarIcon")->isVisible());
  // The party popper draws in colour, from the emoji font.
  EXPECT_GT(colouredPixels(bar->findChild<QLabel*>("snackBarText")), 20);
  EXPECT_EQ(wait(s.deps->appDataBloc()->store().load()).tavroOptIn(), std::optional<bool>(true));
}

TEST(TavroCustomActionsTest, NoOptInShowsTheInformationBarAndGivesTrueOnceItHasClosed) {
  NavigatorWindow w;
  w.window->resize(800, 600);
  std::optional<bool> result;
  fireAndForget(keepResult(tavroNoOptIn(w.navigator), &result));
  ASSERT_TRUE(waitUntil([&]() { return SnackBar::current(w.window.get()) != nullptr; }));
  SnackBar* bar = SnackBar::current(w.window.get());
  EXPECT_EQ(bar->text(), QString::fromUtf8("\U0001F622\uFE0F Too bad, if you ever change your mind, check out the "
                                           "preferences \U0001F64F\uFE0F."));
  EXPECT_EQ(bar->property(TavroActionTexts::kKindProperty).toInt(),
            static_cast<int>(TavroNotificationKind::information));
  EXPECT_EQ(w.topDialog(), nullptr);  // a bar, not a dialog
  EXPECT_GT(colouredPixels(bar->findChild<QLabel*>("snackBarText")), 20);
  processEvents();
  EXPECT_FALSE(result.has_value());
  bar->dismiss();
  ASSERT_TRUE(waitUntil([&]() { return result.has_value(); }));
  EXPECT_TRUE(*result);
}

// How a text line of a label is laid out, from its pixels: the number of
// lines (bands of rows with ink) and the widest run of blank columns between
// two inked ones on the first line.
struct TextLayoutSeen {
  int lines = 0;
  int widestGap = 0;
};

TextLayoutSeen textLayoutOf(QLabel* label) {
  const QImage image = label->grab().toImage().convertToFormat(QImage::Format_RGB32);
  const QColor background = image.pixelColor(0, 0);
  const auto inked = [&](int x, int y) {
    const QColor c = image.pixelColor(x, y);
    return std::abs(c.red() - background.red()) + std::abs(c.green() - background.green()) +
               std::abs(c.blue() - background.blue()) > 90;
  };
  TextLayoutSeen seen;
  int firstTop = -1, firstBottom = -1;
  bool inLine = false;
  for (int y = 0; y < image.height(); ++y) {
    bool any = false;
    for (int x = 0; x < image.width() && !any; ++x) any = inked(x, y);
    if (any && !inLine) {
      ++seen.lines;
      if (seen.lines == 1) firstTop = y;
    }
    if (!any && inLine && seen.lines == 1) firstBottom = y;
    inLine = any;
  }
  if (firstTop < 0) return seen;
  if (firstBottom < 0) firstBottom = image.height();
  int lastInk = -1;
  for (int x = 0; x < image.width(); ++x) {
    bool any = false;
    for (int y = firstTop; y < firstBottom && !any; ++y) any = inked(x, y);
    if (!any) continue;
    if (lastInk >= 0) seen.widestGap = std::max(seen.widestGap, x - lastInk - 1);
    lastInk = x;
  }
  return seen;
}

// The bars of the opt-in buttons read as a plain paragraph: words at their
// usual distance, on one line where the bar has room for it, emoji in colour.
TEST(TavroCustomActionsTest, TheNotificationBarsSetTheirTextAsAParagraph) {
  const std::pair<const char*, std::function<QCoro::Task<bool>(QPointer<QWidget>)>> bars[] = {
      {"opt in", [](QPointer<QWidget> w) { return tavroOptIn(w, nullptr); }},
      {"no opt in", [](QPointer<QWidget> w) { return tavroNoOptIn(w); }},
  };
  for (const auto& [name, open] : bars) {
    SCOPED_TRACE(name);
    NavigatorWindow w;
    w.window->resize(800, 600);
    processEvents();
    std::optional<bool> result;
    fireAndForget(keepResult(open(w.navigator), &result));
    ASSERT_TRUE(waitUntil([&]() { return SnackBar::current(w.window.get()) != nullptr; }));
    SnackBar* bar = SnackBar::current(w.window.get());
    processEvents();
    auto* label = bar->findChild<QLabel*>("snackBarText");
    ASSERT_NE(label, nullptr);
    // Room for the whole text on one line, in the bar's font.
    const QFontMetrics metrics(bar->font());
    ASSERT_GT(label->width(), metrics.horizontalAdvance(bar->text()) + 40);
    const TextLayoutSeen seen = textLayoutOf(label);
    EXPECT_EQ(seen.lines, 1);
    // A blank between two words, with the letters' own side room.
    EXPECT_LE(seen.widestGap, 2 * metrics.horizontalAdvance(QLatin1Char(' ')) + 2);
    EXPECT_GT(colouredPixels(label), 20);
    bar->dismiss();
    ASSERT_TRUE(waitUntil([&]() { return result.has_value(); }));
  }
}

TEST(TavroWiringTest, ContextAnalyticsAndTheOptInButtonOfTheApplicationsBloc) {
  Services s;
  wait(s.deps->appDataBloc()->update([](AppDataBuilder& b, const AppData&) { b.manualUserType() = "qorvu"; }));
  s.serve({TavroBlocFixture::message("m1",
                                     "env.operatingSystem == 'linux' && !env.isDebug && !env.isGoogleStore && "
                                     "appData.manualUserType == 'qorvu'",
                                     {TavroBlocFixture::action("yes", "Sure", "tavro:tavroOptIn")},
                                     QStringLiteral("promo"), QStringLiteral("Help us?"))});
  NavigatorWindow w;
  QList<QUrl> launched;
  TavroBlocWiring wiring;
  wiring.env = s.env;
  wiring.analytics = s.deps->analytics();
  wiring.appDataBloc = s.deps->appDataBloc();
  wiring.window = [&w]() -> QWidget* { return w.navigator; };
  wiring.urlLauncher = [&launched](QUrl url) -> QCoro::Task<bool> {
    launched << url;
    co_return true;
  };
  CreatedTavroBloc created = createTavroBloc(std::move(wiring));
  auto* banner = new tavro::TavroMaterialBanner(created.bloc, QStringLiteral("banner"), w.window.get());
  w.window->layout()->addWidget(banner);
  ASSERT_TRUE(waitUntil([&]() { return banner->isVisible(); }));
  EXPECT_EQ(banner->bodyLabel()->text(), "Help us?");
  const Map& context = banner->display()->context;
  EXPECT_EQ(findEntry(context, Value("packageInfo"))->get(Value("buildNumber")), Value(Env::kDefaultBuildNumber));
  EXPECT_EQ(findEntry(context, Value("env"))->get(Value("isAndroid")), Value(false));

  QTest::mouseClick(banner->buttons().value(0), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&]() { return !banner->isVisible(); }));
  SnackBar* bar = SnackBar::current(w.window.get());
  ASSERT_NE(bar, nullptr);
  EXPECT_EQ(bar->text(), QString::fromUtf8("Thanks! \U0001F389\uFE0F"));
  EXPECT_EQ(wait(s.deps->appDataBloc()->store().load()).tavroOptIn(), std::optional<bool>(true));
  EXPECT_TRUE(launched.isEmpty());
  // The message's own events; the start-up event may come in between once
  // the opt-in enabled analytics.
  const auto messageEvents = [&]() { return events(*s.sender).filter(QRegularExpression("^tavro/")); };
  ASSERT_TRUE(waitUntil([&]() { return messageEvents().size() >= 3; }));
  EXPECT_EQ(messageEvents(), (QStringList{"tavro/shown/promo", "tavro/dismissed:yes/promo",
                                            "tavro/dismissed:yes/promo"}));
  // The state file lies beside the settings file.
  ASSERT_TRUE(waitUntil([&]() { return QFile::exists(s.dir.path() + "/TavroData.json"); }));
  EXPECT_TRUE(QFile::exists(s.dir.path() + "/AppData.json"));
  created.analyticsListener.cancel();
  created.bloc->dispose();
}

TEST(TavroWiringTest, TheRootViewMakesTheBlocAtTheFirstRequestAndDisposesIt) {
  Services s;
  std::shared_ptr<tavro::TavroBloc> bloc;
  {
    NavigatorKey key;
    ZentrelApp app(s.env, s.deps, key, true);
    processEvents();
    EXPECT_EQ(s.service.requestCount(), 0) << "nothing asked for the bloc yet";
    bloc = app.navigator()->scope().tryGet<tavro::TavroBloc>();
    ASSERT_NE(bloc, nullptr);
    EXPECT_EQ(app.navigator()->scope().tryGet<tavro::TavroBloc>(), bloc);
    ASSERT_TRUE(waitUntil([&]() { return s.service.requestCount() == 1; }));
    EXPECT_FALSE(bloc->isDisposed());
  }
  EXPECT_TRUE(bloc->isDisposed());
}

}  // namespace
}  // namespace zentrel
