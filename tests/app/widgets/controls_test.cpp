/*
 * Builds each of the small shared widgets in a shown window, drives it with QTest mouse and key
 * events and reads back what it shows. The plain widgets go into a `Window`, while the back action
 * and app bar tests push routes on the navigator of a `NavigatorWindow`. Within a test the widget
 * is put in the layout before the window is shown, and sizes and visibility are read only after
 * that. processEvents() lets queued layout, signal and deletion work happen before a check, and
 * waitUntil() stands where an animation or a timer has to run out.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <QVariantAnimation>
#include <QVBoxLayout>

#include "../frame/frame_test_support.h"
#include "app/ui/widgets/animation.h"
#include "app/ui/widgets/app_bar.h"
#include "app/ui/widgets/async/retry_future_builder.h"
#include "app/ui/widgets/password_input_field.h"
#include "app/ui/widgets/primary_button.h"
#include "app/ui/widgets/simple_grid_widget.h"
#include "app/ui/widgets/slide_hide_widget.h"
#include "app/ui/widgets/snack_bar.h"
#include "app/ui/widgets/utils/back_button_navigator_delegate.h"
#include "log_capture.h"

namespace zentrel {
namespace {

using frame_test::NavigatorWindow;
using frame_test::processEvents;
using test::waitUntil;

// A shown window with a vertical layout.
struct Window {
  // Declared before `layout`, since members are initialised in this order and the layout is
  // constructed on this widget. It also becomes the parent of what is added to the layout, so the
  // tests create children with plain new and do not delete them.
  QWidget widget;
  QVBoxLayout* layout = new QVBoxLayout(&widget);
  Window() {
    // Done before the test builds its widgets, so one that reads its texts in its constructor
    // already finds them.
    frame_test::installLocalizations();
    widget.resize(400, 600);
  }
  // Call it once the widgets are in the layout: the events it runs apply the geometry that the
  // size checks read.
  void show() {
    widget.show();
    processEvents();
  }
};

QLabel* label(const QString& text, QWidget* parent = nullptr) {
  auto* l = new QLabel(text, parent);
  // The fixed lower bound gives size checks a known number to compare with, whatever the font.
  l->setMinimumHeight(30);
  return l;
}

// --- SimpleGridWidget -----------------------------------------------------------

TEST(SimpleGridWidgetTest, FiveChildrenMakeThreeRowsWithOneEmptyCell) {
  Window w;
  QList<QWidget*> children;
  for (int i = 0; i < 5; ++i) children << label(QStringLiteral("child %1").arg(i));
  auto* grid = new SimpleGridWidget(2, children);
  w.layout->addWidget(grid);
  w.layout->addStretch();
  w.show();
  // Five children in two columns need three rows, which is six cells. The children fill them row
  // by row, so children[4] lands in (2, 0) and a filler takes (2, 1).
  ASSERT_EQ(grid->rowCount(), 3);
  EXPECT_EQ(grid->cell(2, 0), children[4]);
  QWidget* empty = grid->cell(2, 1);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->objectName(), QStringLiteral("emptyCell"));
  // Every cell takes an equal share of the width, the empty one too.
  EXPECT_EQ(empty->width(), children[4]->width());
  EXPECT_EQ(children[0]->width(), children[1]->width());
  // Two equal cells should nearly fill the grid's width; the tolerance of 20 pixels leaves room
  // for spacing and margins.
  EXPECT_NEAR(children[0]->width() * 2, grid->width(), 20);
  EXPECT_LT(children[4]->geometry().left(), empty->geometry().left());
}

TEST(SimpleGridWidgetTest, NoChildrenShowNothing) {
  Window w;
  auto* grid = new SimpleGridWidget(2, {});
  w.layout->addWidget(grid);
  // The stretch takes the spare height of the 600 pixel window, which the layout could otherwise
  // give to the empty grid.
  w.layout->addStretch();
  w.show();
  EXPECT_EQ(grid->rowCount(), 0);
  EXPECT_EQ(grid->height(), 0);
}

// --- SlideHideWidget ------------------------------------------------------------------

TEST(SlideHideWidgetTest, CollapsesToZeroOver300MsAndBack) {
  const double factor = Animations::durationFactor();
  // The factor is static and outlives the test. At 1.0 the animation has its unscaled length, the
  // 300 ms checked below.
  Animations::setDurationFactor(1.0);
  Window w;
  auto* content = label(QStringLiteral("content"));
  content->setMinimumHeight(100);
  auto* slide = new SlideHideWidget(content, false);
  w.layout->addWidget(slide);
  w.layout->addStretch();
  w.show();
  // Measured while the content is open; it is the reference for the half-way height and for the
  // height after opening again.
  const int full = slide->height();
  ASSERT_GE(full, 100);

  slide->setContentHidden(true);
  QVariantAnimation* a = slide->animation();
  ASSERT_EQ(a->state(), QAbstractAnimation::Running);
  EXPECT_EQ(a->duration(), 300);
  // Pausing takes the animation off the clock, so the test can place it at an exact time. At 150
  // of 300 ms the height must lie strictly between 0 and `full`, however slow the machine is.
  a->pause();
  a->setCurrentTime(150);
  processEvents();
  EXPECT_GT(slide->height(), 0);
  EXPECT_LT(slide->height(), full);
  // Reaching the total duration ends the animation even though it was paused, so the collapsed end
  // state can be checked without waiting.
  a->setCurrentTime(300);
  processEvents();
  EXPECT_EQ(slide->height(), 0);
  // The content has to be really hidden, not just squeezed to no height, or its controls could
  // still take the keyboard focus.
  EXPECT_FALSE(content->isVisible());

  slide->setContentHidden(false);
  // The way back runs on the same animation object, so `a` is still the one to watch. This time it
  // runs by the clock until it stops by itself.
  ASSERT_EQ(a->state(), QAbstractAnimation::Running);
  EXPECT_TRUE(waitUntil([&]() { return a->state() == QAbstractAnimation::Stopped; }));
  processEvents();
  EXPECT_EQ(slide->height(), full);
  EXPECT_TRUE(content->isVisible());
  Animations::setDurationFactor(factor);
}

// Sets no duration factor of its own and does not wait: the opened height must be there after a
// single round of events. The 30 is the minimum height that label() gives.
TEST(SlideHideWidgetTest, WithoutAnimationsTheChangeIsImmediate) {
  Window w;
  auto* content = label(QStringLiteral("content"));
  auto* slide = new SlideHideWidget(content, true);
  w.layout->addWidget(slide);
  w.layout->addStretch();
  w.show();
  EXPECT_EQ(slide->height(), 0);
  slide->setContentHidden(false);
  processEvents();
  EXPECT_GE(slide->height(), 30);
}

// --- PrimaryButton --------------------------------------------------------------------

TEST(PrimaryButtonTest, LargeHasSixteenPixelPaddingAndLargerText) {
  Window w;
  auto* normal = new PrimaryButton(QStringLiteral("Unlock"));
  auto* large = new PrimaryButton(QStringLiteral("Unlock"), nullptr, std::nullopt, true);
  w.layout->addWidget(normal);
  w.layout->addWidget(large);
  w.show();
  const QFont app = QApplication::font();
  EXPECT_DOUBLE_EQ(normal->font().pointSizeF(), app.pointSizeF());
  // The size follows the application font: at 10 points the large button would have 14. The
  // tolerance absorbs rounding in the font size.
  EXPECT_NEAR(large->font().pointSizeF(), app.pointSizeF() * 1.4, 0.01);
  EXPECT_EQ(large->padding(), QMargins(16, 16, 16, 16));
  EXPECT_NE(normal->padding(), QMargins(16, 16, 16, 16));
  const QFontMetrics fm(large->font());
  // The padding adds 16 on both sides, so 32 to the height and to the width. The width has another
  // 16 on top of the text's advance.
  EXPECT_EQ(large->sizeHint().height(), fm.height() + 32);
  EXPECT_EQ(large->sizeHint().width(), fm.horizontalAdvance(QStringLiteral("Unlock")) + 16 + 32);
  EXPECT_LT(normal->sizeHint().height(), large->sizeHint().height());
}

TEST(PrimaryButtonTest, PressRunsTheActionOnlyWhileEnabled) {
  Window w;
  auto* button = new PrimaryButton(QStringLiteral("Go"), nullptr, IconFont::glyph(AppIcon::checkCircle));
  w.layout->addWidget(button);
  w.show();
  int pressed = 0;
  QObject::connect(button, &QPushButton::clicked, [&]() { ++pressed; });
  QTest::mouseClick(button, Qt::LeftButton);
  button->setEnabled(false);
  // Qt gives a disabled button no click, so the count stays at the 1 of the first press.
  QTest::mouseClick(button, Qt::LeftButton);
  EXPECT_EQ(pressed, 1);
}

// --- RetryStreamBuilder ----------------------------------------------------------------

using Builder = RetryStreamBuilder<QString>;

// The object name marks the view of a value, which lets shownItem() tell it from the label of an
// error.
QWidget* itemView(QWidget* parent, const QString& value) {
  auto* l = new QLabel(value, parent);
  l->setObjectName(QStringLiteral("item"));
  return l;
}

// Gives a null string when something other than a value is shown, or nothing at all, so a wrong
// state fails the comparison instead of crashing.
QString shownItem(const Builder& b) {
  auto* l = qobject_cast<QLabel*>(b.shownView());
  return l && l->objectName() == QLatin1String("item") ? l->text() : QString();
}

TEST(RetryStreamBuilderTest, AReplayingStreamShowsItsValueWithoutSpinner) {
  Window w;
  auto stream = std::make_shared<ValueStream<QString>>(QStringLiteral("latest"));
  // The lambda holds its own reference to the stream, and every call would return this same one.
  auto* b = new Builder([stream](QWidget*) { return stream; }, itemView);
  w.layout->addWidget(b);
  w.show();
  EXPECT_EQ(shownItem(*b), QStringLiteral("latest"));
  // findChild() finds hidden children too, so a null result means there is no spinner at all, not
  // just none in sight.
  EXPECT_EQ(b->findChild<QProgressBar*>(QStringLiteral("progressIndicator")), nullptr);
}

TEST(RetryStreamBuilderTest, WithoutValueItSpinsUntilOneArrives) {
  Window w;
  auto stream = std::make_shared<EventStream<QString>>();
  auto* b = new Builder([stream](QWidget*) { return stream; }, itemView);
  w.layout->addWidget(b);
  w.show();
  EXPECT_NE(b->findChild<QProgressBar*>(QStringLiteral("progressIndicator")), nullptr);
  // The builder is already listening by now, so the value reaches it although it was not there
  // when the window was shown.
  stream->add(QStringLiteral("first"));
  processEvents();
  EXPECT_EQ(shownItem(*b), QStringLiteral("first"));
  EXPECT_EQ(b->findChild<QProgressBar*>(QStringLiteral("progressIndicator")), nullptr);
}

TEST(RetryStreamBuilderTest, AnInitialValueShowsForAStreamThatDoesNotReplay) {
  Window w;
  auto stream = std::make_shared<EventStream<QString>>();
  Builder::Options options;
  // Nothing is ever added to the stream in this test, so the shown text can only come from this
  // option.
  options.initialValue = QStringLiteral("initial");
  auto* b = new Builder([stream](QWidget*) { return stream; }, itemView, options);
  w.layout->addWidget(b);
  w.show();
  EXPECT_EQ(shownItem(*b), QStringLiteral("initial"));
}

TEST(RetryStreamBuilderTest, AnErrorShowsTheTextAndRetryRunsTheActionOnTheSameStream) {
  // Created before the builder, so the message logged when the error arrives is captured.
  test::ScopedLogCapture logs;
  Window w;
  auto stream = std::make_shared<ValueStream<QString>>();
  // The two counters separate the two kinds of retry: with an action set, `retries` goes up to 1
  // while the factory stays at its first call.
  int factoryCalls = 0;
  int retries = 0;
  Builder::Options options;
  options.retry = [&]() { ++retries; };
  auto* b = new Builder(
      [&, stream](QWidget*) {
        ++factoryCalls;
        return stream;
      },
      itemView, options);
  w.layout->addWidget(b);
  w.show();
  stream->addError(std::make_exception_ptr(std::runtime_error("Service unavailable")));
  processEvents();
  auto* text = b->findChild<QLabel*>(QStringLiteral("retryErrorText"));
  ASSERT_NE(text, nullptr);
  // The text is a fixed prefix followed by the what() of the exception.
  EXPECT_EQ(text->text(), QStringLiteral("Error during api call. Service unavailable"));
  auto* retry = b->findChild<QPushButton*>(QStringLiteral("retryButton"));
  ASSERT_NE(retry, nullptr);
  EXPECT_EQ(retry->text(), QStringLiteral("Retry"));
  EXPECT_TRUE(logs.capture().messagesOf(QStringLiteral("retry_future_builder")).contains(QStringLiteral("Error while creating future.")));

  QTest::mouseClick(retry, Qt::LeftButton);
  processEvents();
  EXPECT_EQ(retries, 1);
  EXPECT_EQ(factoryCalls, 1);
  // Added to the original stream: the error view gives way only if the builder kept listening to
  // it after the error and the retry.
  stream->add(QStringLiteral("recovered"));
  processEvents();
  EXPECT_EQ(shownItem(*b), QStringLiteral("recovered"));
}

TEST(RetryStreamBuilderTest, RetryWithoutActionListensToANewStream) {
  Window w;
  std::vector<std::shared_ptr<ValueStream<QString>>> made;
  auto* b = new Builder(
      [&](QWidget*) {
        auto s = std::make_shared<ValueStream<QString>>();
        // The first stream fails and later ones have a value, so the outcome shows which stream is
        // in use. The error is put in before the builder gets the stream, so the retry button is
        // there right after show().
        if (made.empty()) {
          s->addError(std::make_exception_ptr(std::runtime_error("offline")));
        } else {
          s->add(QStringLiteral("fresh"));
        }
        made.push_back(s);
        return s;
      },
      itemView);
  w.layout->addWidget(b);
  w.show();
  auto* retry = b->findChild<QPushButton*>(QStringLiteral("retryButton"));
  ASSERT_NE(retry, nullptr);
  QTest::mouseClick(retry, Qt::LeftButton);
  processEvents();
  // Must hold before made[1] is read: one stream from the first build and one from the retry.
  ASSERT_EQ(made.size(), 2u);
  EXPECT_EQ(b->stream(), made[1]);
  EXPECT_EQ(shownItem(*b), QStringLiteral("fresh"));
}

// --- PasswordInputField -----------------------------------------------------------------

QToolButton* revealButton(PasswordInputField* field) {
  // An action is no widget and cannot be clicked. The line edit shows it through a tool button of
  // its own, recognised by its default action, as the field may have other buttons.
  for (auto* b : field->findChildren<QToolButton*>()) {
    if (b->defaultAction() == field->revealAction()) return b;
  }
  return nullptr;
}

TEST(PasswordInputFieldTest, StartsObscuredAndTheToggleRevealsAndHidesAgain) {
  Window w;
  auto* field = new PasswordInputField(QStringLiteral("Password"));
  w.layout->addWidget(field);
  w.show();
  QTest::keyClicks(field, "s3cret");
  EXPECT_EQ(field->echoMode(), QLineEdit::Password);
  EXPECT_EQ(field->revealAction()->toolTip(), QStringLiteral("Reveal password"));
  QToolButton* toggle = revealButton(field);
  ASSERT_NE(toggle, nullptr);
  QTest::mouseClick(toggle, Qt::LeftButton);
  EXPECT_EQ(field->echoMode(), QLineEdit::Normal);
  EXPECT_FALSE(field->isObscured());
  QTest::mouseClick(toggle, Qt::LeftButton);
  EXPECT_EQ(field->echoMode(), QLineEdit::Password);
  // Toggling changes only how the text is displayed; after two switches the typed text must be
  // intact.
  EXPECT_EQ(field->text(), QStringLiteral("s3cret"));
}

// --- back action, app bar, nested navigators ------------------------------------------------

QWidget* pageWith(QWidget* parent, const QString& name, std::function<void(QVBoxLayout*, QWidget*)> fill = nullptr) {
  // `fill` is optional and gets the layout and the page, so a test can add widgets and keep
  // pointers to them.
  auto* page = new QWidget(parent);
  page->setObjectName(name);
  auto* layout = new QVBoxLayout(page);
  if (fill) fill(layout, page);
  return page;
}

RoutePtr pageRoute(const QString& name, std::function<void(QVBoxLayout*, QWidget*)> fill = nullptr) {
  // Copies `name` and `fill`, as the builder must not depend on the arguments of this call. What
  // `fill` itself captures by reference has to live until the page is built.
  return Route::page(name, [name, fill](const Scope&, QWidget* parent) { return pageWith(parent, name, fill); });
}

void systemBack(QWidget* window) {
  // Window shortcuts reach the active window only.
  window->activateWindow();
  // Activation is answered by the window system some time later, so the key must wait for it.
  EXPECT_TRUE(QTest::qWaitForWindowActive(window));
  QTest::keyClick(window, Qt::Key_Left, Qt::AltModifier);
  processEvents();
}

TEST(BackActionTest, NestedNavigatorAnswersFirstThenTheOuterOne) {
  NavigatorWindow w(nullptr, false);
  w.navigator->push(pageRoute(QStringLiteral("/outer1")));
  BackButtonNavigatorDelegate* delegate = nullptr;
  auto scope = w.scope;
  w.navigator->push(pageRoute(QStringLiteral("/outer2"), [&](QVBoxLayout* layout, QWidget* page) {
    delegate = new BackButtonNavigatorDelegate(
        scope, []() { return std::vector<RoutePtr>{pageRoute(QStringLiteral("/inner1")), pageRoute(QStringLiteral("/inner2"))}; },
        {}, page);
    layout->addWidget(delegate);
  }));
  processEvents();
  // `delegate` is set only when the page of /outer2 is built, so this also proves that its fill
  // function ran.
  ASSERT_NE(delegate, nullptr);
  ASSERT_EQ(delegate->navigator()->routeNames(), (QStringList{"/inner1", "/inner2"}));

  // The inner navigator has two routes and gives up /inner2; the outer one must not move.
  systemBack(w.window.get());
  EXPECT_EQ(delegate->navigator()->routeNames(), (QStringList{"/inner1"}));
  EXPECT_EQ(w.navigator->routeNames(), (QStringList{"/outer1", "/outer2"}));

  // Only /inner1 is left inside, so the back action passes to the outer navigator. It pops
  // /outer2, the page that holds the nested navigator, and `delegate` is not used after this.
  systemBack(w.window.get());
  EXPECT_EQ(w.navigator->routeNames(), (QStringList{"/outer1"}));
}

TEST(BackActionTest, TheMouseBackButtonIsTheBackAction) {
  NavigatorWindow w(nullptr, false);
  w.navigator->push(pageRoute(QStringLiteral("/a")));
  w.navigator->push(pageRoute(QStringLiteral("/b")));
  processEvents();
  QWidget* page = w.navigator->currentRoute()->widget();
  // Sent to the page itself rather than to the window, as a real click lands on the widget under
  // the pointer.
  QTest::mouseClick(page, Qt::BackButton);
  processEvents();
  EXPECT_EQ(w.navigator->routeNames(), (QStringList{"/a"}));
}

TEST(AppBarTest, TheBackArrowShowsWhileThereIsARouteToPopAndPopsIt) {
  NavigatorWindow w(nullptr, false);
  AppBar* first = nullptr;
  AppBar* second = nullptr;
  w.navigator->push(pageRoute(QStringLiteral("/a"), [&](QVBoxLayout* l, QWidget* p) {
    first = new AppBar(QStringLiteral("First"), p);
    l->addWidget(first);
  }));
  processEvents();
  ASSERT_NE(first, nullptr);
  // /a is the only route, so there is nothing to go back to.
  EXPECT_FALSE(first->backButton()->isVisible());
  EXPECT_EQ(first->title(), QStringLiteral("First"));
  w.navigator->push(pageRoute(QStringLiteral("/b"), [&](QVBoxLayout* l, QWidget* p) {
    second = new AppBar(QStringLiteral("Second"), p);
    l->addWidget(second);
  }));
  processEvents();
  ASSERT_TRUE(second->backButton()->isVisible());
  QTest::mouseClick(second->backButton(), Qt::LeftButton);
  processEvents();
  EXPECT_EQ(w.navigator->routeNames(), (QStringList{"/a"}));
  // /a is the bottom route again and its arrow must not have appeared through the push and pop
  // above it. `second` belonged to the popped page and is not touched here.
  EXPECT_FALSE(first->backButton()->isVisible());
}

// --- SnackBar ----------------------------------------------------------------------------

TEST(SnackBarTest, ANewOneReplacesTheShownOneAndItsActionRuns) {
  Window w;
  // The bar is requested from a nested widget, yet it is counted under the whole window below.
  auto* child = new QWidget();
  w.layout->addWidget(child);
  w.show();
  SnackBar* first = SnackBar::show(child, QStringLiteral("Saved."));
  EXPECT_EQ(SnackBar::current(child), first);
  int undone = 0;
  SnackBar* second = SnackBar::show(child, QStringLiteral("Deleted."), SnackBar::Action{QStringLiteral("Undo"), [&]() { ++undone; }});
  // Read before events run: the replaced bar may be deleted once they do, so `first` is not used
  // after this.
  EXPECT_TRUE(first->isDismissed());
  EXPECT_EQ(SnackBar::current(child), second);
  processEvents();
  EXPECT_EQ(w.widget.findChildren<SnackBar*>().size(), 1);
  ASSERT_NE(second->actionButton(), nullptr);
  EXPECT_TRUE(second->isVisible());
  EXPECT_LE(second->geometry().bottom(), w.widget.height());
  QTest::mouseClick(second->actionButton(), Qt::LeftButton);
  EXPECT_EQ(undone, 1);
  // Pressing the action also dismisses the bar, and at once: no events are processed in between.
  EXPECT_EQ(SnackBar::current(child), nullptr);
}

TEST(SnackBarTest, ItHidesAfterItsDuration) {
  Window w;
  w.show();
  // No action, and a duration of 20 so that the wait is short.
  SnackBar::show(&w.widget, QStringLiteral("Copied to clipboard."), std::nullopt, 20);
  EXPECT_TRUE(waitUntil([&]() { return SnackBar::current(&w.widget) == nullptr; }));
}

}  // namespace
}  // namespace zentrel
