/*
 * Sends real key events through a small window and checks what a KeyboardHandler makes of them.
 * The handler sits on a scaffold widget, sees key presses that arrive inside it, and publishes
 * matching ones as KeyboardShortcut events, which the Scaffold helper collects in a vector. Other
 * presses act directly and publish nothing: the theme shortcut changes the stored app data, while
 * Tab and paste act on the fields. Focus and stored data settle through the event loop, so the
 * tests wait for them before going on.
 */
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFrame>
#include <QKeyEvent>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>
#include <gtest/gtest.h>

#include "app/bloc/app_data.h"
#include "app/env/env.h"
#include "app/ui/widgets/keyboard_handler.h"
#include "base/zentrel_platform.h"
#include "log_capture.h"
#include "task_wait.h"

namespace zentrel {
namespace {

using test::waitUntil;

// A scaffold with fields nested in frames, a handler and the events it published.
struct Scaffold {
  // Holds the settings of the app data, so each Scaffold starts without a stored theme; the
  // directory is removed with the object.
  QTemporaryDir dir;
  std::shared_ptr<AppDataBloc> appData;
  // Owns the widgets below through Qt parents; the raw pointers are valid as long as this window
  // lives.
  std::unique_ptr<QWidget> window = std::make_unique<QWidget>();
  QWidget* scaffold;
  QLineEdit* first;
  QLineEdit* nested;
  QLineEdit* last;
  QLineEdit* outside;  // in the window, not in the scaffold
  KeyboardHandler* handler;
  std::vector<KeyboardShortcut> events;

  Scaffold() {
    const QString settings = dir.path() + "/settings";
    // The directory has to exist beforehand, as the function given to the app data just returns
    // its path.
    QDir().mkpath(settings);
    appData = std::make_shared<AppDataBloc>(std::make_shared<Production>(),
                                            [settings]() -> QCoro::Task<QString> { co_return settings; });
    // Fields are created in the order Tab should visit them, with nested two frames deep so that
    // its key presses have to pass through several parents.
    auto* layout = new QVBoxLayout(window.get());
    scaffold = new QWidget(window.get());
    layout->addWidget(scaffold);
    outside = new QLineEdit(window.get());
    outside->setObjectName(QStringLiteral("outside"));
    layout->addWidget(outside);
    auto* inner = new QVBoxLayout(scaffold);
    first = new QLineEdit(scaffold);
    first->setObjectName(QStringLiteral("first"));
    inner->addWidget(first);
    auto* frame = new QFrame(scaffold);
    auto* frameLayout = new QVBoxLayout(frame);
    auto* deeper = new QFrame(frame);
    frameLayout->addWidget(deeper);
    auto* deeperLayout = new QVBoxLayout(deeper);
    nested = new QLineEdit(deeper);
    nested->setObjectName(QStringLiteral("nested"));
    deeperLayout->addWidget(nested);
    inner->addWidget(frame);
    last = new QLineEdit(scaffold);
    last->setObjectName(QStringLiteral("last"));
    inner->addWidget(last);
    handler = new KeyboardHandler(scaffold, appData);
    // The connection keeps a pointer to this object, so a Scaffold must stay where it was
    // constructed.
    QObject::connect(handler->events(), &KeyboardShortcutEvents::shortcut,
                     [this](KeyboardShortcut e) { events.push_back(e); });
    window->show();
    // A widget has keyboard focus only in an active window, so activation is awaited before the
    // focus is set and awaited in turn.
    QApplication::setActiveWindow(window.get());
    EXPECT_TRUE(QTest::qWaitForWindowActive(window.get()));
    nested->setFocus();
    EXPECT_TRUE(waitUntil([&]() { return nested->hasFocus(); }));
  }
};

// One key press and the event it should give; no expected type means the press publishes nothing.
// nativeModifiers carries lock keys, for which Qt's own modifier flags have no value.
struct KeyCase {
  const char* name;
  int key;
  Qt::KeyboardModifiers modifiers;
  quint32 nativeModifiers;
  std::optional<KeyboardShortcutType> expected;
};

class KeyboardHandlerKeyTest : public ::testing::TestWithParam<KeyCase> {};

TEST_P(KeyboardHandlerKeyTest, OnePressGivesOneEventOrNone) {
  // Declared before the Scaffold, so the handler is both created and destroyed while the platform
  // counts as Linux.
  ZentrelPlatform::Override linux(ZentrelPlatform::withOperatingSystem(QStringLiteral("linux")));
  Scaffold s;
  const KeyCase& c = GetParam();
  // A press the field ignores travels up through the frames to the window.
  QKeyEvent press(QEvent::KeyPress, c.key, c.modifiers, 0, 0, c.nativeModifiers);
  QApplication::sendEvent(s.nested, &press);
  QKeyEvent release(QEvent::KeyRelease, c.key, c.modifiers, 0, 0, c.nativeModifiers);
  QApplication::sendEvent(s.nested, &release);
  // Checked after the release, so a size of one also shows that the release added no second event.
  if (c.expected) {
    ASSERT_EQ(s.events.size(), 1u) << c.name;
    EXPECT_EQ(s.events[0].type, *c.expected) << c.name;
  } else {
    // The message after the check is evaluated only on failure, when the vector has an element;
    // otherwise index 0 would be out of range.
    EXPECT_TRUE(s.events.empty()) << c.name << ": " << s.events[0].toString().toStdString();
  }
}

constexpr auto Ctrl = Qt::ControlModifier;
constexpr auto Meta = Qt::MetaModifier;
constexpr auto Shift = Qt::ShiftModifier;
constexpr auto Alt = Qt::AltModifier;
constexpr auto NoMod = Qt::NoModifier;
using T = KeyboardShortcutType;

// Ctrl and Meta are interchangeable but cancel out when held together. Shift turns a letter
// shortcut off, except for O, which needs it and tolerates Alt as well. Arrow keys count with no
// modifier held. Caps Lock blocks a shortcut while Num Lock does not. The last argument names each
// test after its row, so row names have to be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Table, KeyboardHandlerKeyTest,
    ::testing::Values(
        KeyCase{"ctrlF", Qt::Key_F, Ctrl, 0, T::search}, KeyCase{"metaF", Qt::Key_F, Meta, 0, T::search},
        KeyCase{"ctrlB", Qt::Key_B, Ctrl, 0, T::copyUsername}, KeyCase{"ctrlC", Qt::Key_C, Ctrl, 0, T::copyPassword},
        KeyCase{"ctrlP", Qt::Key_P, Ctrl, 0, T::moveUp}, KeyCase{"ctrlN", Qt::Key_N, Meta, 0, T::moveDown},
        KeyCase{"ctrlG", Qt::Key_G, Ctrl, 0, T::generatePassword}, KeyCase{"ctrlU", Qt::Key_U, Ctrl, 0, T::copyUrl},
        KeyCase{"ctrlX", Qt::Key_X, Ctrl, 0, std::nullopt},
        KeyCase{"ctrlShiftF", Qt::Key_F, Ctrl | Shift, 0, std::nullopt},
        KeyCase{"ctrlShiftO", Qt::Key_O, Ctrl | Shift, 0, T::openUrl},
        KeyCase{"metaShiftO", Qt::Key_O, Meta | Shift, 0, T::openUrl},
        KeyCase{"ctrlAltShiftO", Qt::Key_O, Ctrl | Alt | Shift, 0, T::openUrl},
        KeyCase{"ctrlCapsLockF", Qt::Key_F, Ctrl, 0x2, std::nullopt},
        KeyCase{"ctrlNumLockF", Qt::Key_F, Ctrl, 0x10, T::search},
        KeyCase{"ctrlMetaF", Qt::Key_F, Ctrl | Meta, 0, std::nullopt},
        KeyCase{"altF", Qt::Key_F, Alt, 0, std::nullopt}, KeyCase{"shiftF", Qt::Key_F, Shift, 0, std::nullopt},
        KeyCase{"up", Qt::Key_Up, NoMod, 0, T::moveUp}, KeyCase{"down", Qt::Key_Down, NoMod, 0, T::moveDown},
        KeyCase{"privateUp", 0xF700, NoMod, 0, T::moveUp}, KeyCase{"privateDown", 0xF701, NoMod, 0, T::moveDown},
        KeyCase{"shiftDown", Qt::Key_Down, Shift, 0, std::nullopt},
        KeyCase{"ctrlUp", Qt::Key_Up, Ctrl, 0, std::nullopt}, KeyCase{"capsLockUp", Qt::Key_Up, NoMod, 0x2, std::nullopt},
        KeyCase{"escape", Qt::Key_Escape, NoMod, 0, T::escape}, KeyCase{"plainF", Qt::Key_F, NoMod, 0, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(KeyboardHandlerTest, OnlyPressesInsideTheScaffoldAndNeverKeyUps) {
  Scaffold s;
  // The click goes to the given widget whether it is focused or not; the second click repeats it
  // with focus, so neither way may reach the handler.
  QTest::keyClick(s.outside, Qt::Key_F, Qt::ControlModifier);  // not focused: delivered all the same
  s.outside->setFocus();
  ASSERT_TRUE(waitUntil([&]() { return s.outside->hasFocus(); }));
  QTest::keyClick(s.outside, Qt::Key_F, Qt::ControlModifier);
  EXPECT_TRUE(s.events.empty());
  s.first->setFocus();
  ASSERT_TRUE(waitUntil([&]() { return s.first->hasFocus(); }));
  // A release without a press, to show that escape is not published when the key comes up.
  QTest::keyRelease(s.first, Qt::Key_Escape);
  EXPECT_TRUE(s.events.empty());
  QTest::keyClick(s.first, Qt::Key_Escape);
  ASSERT_EQ(s.events.size(), 1u);
  EXPECT_EQ(s.events[0].toString(), QStringLiteral("KeyboardShortcut{type: KeyboardShortcutType.escape}"));
  // The lookup starts at any widget and finds the handler of the scaffold around it: from two
  // frames deep it succeeds, from outside it gives null.
  EXPECT_EQ(KeyboardHandler::of(s.nested), s.handler);
  EXPECT_EQ(KeyboardHandler::of(s.outside), nullptr);
  // Gone with its scaffold: no more events.
  delete s.handler;
  QTest::keyClick(s.first, Qt::Key_Escape);
  EXPECT_EQ(s.events.size(), 1u);
}

TEST(KeyboardHandlerTest, DownLogsBeforePublishing) {
  Scaffold s;
  test::ScopedLogCapture logs;
  QTest::keyClick(s.nested, Qt::Key_Down);
  const QStringList lines = logs.capture().messagesOf(QStringLiteral("keyboard_handler"));
  // indexOf gives -1 for a missing line. The first line is therefore checked to exist, and being
  // greater than it then proves that the second exists too.
  const auto moving = lines.indexOf(QStringLiteral("moving down."));
  const auto got = lines.indexOf(QStringLiteral("Got keyboard event KeyboardShortcut{type: KeyboardShortcutType.moveDown}"));
  ASSERT_GE(moving, 0);
  EXPECT_GT(got, moving);
}

TEST(KeyboardHandlerTest, ThemeWalksBackToUnsetInThreePresses) {
  Scaffold s;
  // Loaded first because lastKnown() is dereferenced below and needs a known value.
  test::wait(s.appData->store().load());
  const std::vector<std::optional<AppDataTheme>> walk{AppDataTheme::light, AppDataTheme::dark, std::nullopt};
  std::vector<std::optional<AppDataTheme>> seen;
  for (const auto& expected : walk) {
    QTest::keyClick(s.nested, Qt::Key_BracketRight, Qt::ControlModifier);
    // The change is stored asynchronously. Waiting after each press lets the next one start from
    // the new theme: unset, light, dark and back to unset.
    EXPECT_TRUE(waitUntil([&]() { return s.appData->store().lastKnown()->theme() == expected; }));
    seen.push_back(s.appData->store().lastKnown()->theme());
  }
  EXPECT_EQ(seen, walk);
  EXPECT_TRUE(s.events.empty());
}

TEST(KeyboardHandlerTest, TabMovesOneWidgetAndPasteHappensOnce) {
  ZentrelPlatform::Override linux(ZentrelPlatform::withOperatingSystem(QStringLiteral("linux")));
  Scaffold s;
  s.first->setFocus();
  ASSERT_TRUE(waitUntil([&]() { return s.first->hasFocus(); }));
  QTest::keyClick(s.first, Qt::Key_Tab);
  EXPECT_TRUE(waitUntil([&]() { return s.nested->hasFocus(); }));
  // Gives a second focus move that might still be queued the chance to happen; without it a double
  // Tab could go unseen.
  QCoreApplication::processEvents();
  EXPECT_TRUE(s.nested->hasFocus()) << "focus on " << QApplication::focusWidget()->objectName().toStdString();

  QApplication::clipboard()->setText(QStringLiteral("X"));
  s.nested->setText(QStringLiteral("abc"));
  // With the cursor after "a", one paste gives "aXbc" and cursor 2; a paste handled twice would
  // give "aXXbc".
  s.nested->setCursorPosition(1);
  QTest::keyClick(s.nested, Qt::Key_V, Qt::ControlModifier);
  QCoreApplication::processEvents();
  EXPECT_EQ(s.nested->text(), QStringLiteral("aXbc"));
  EXPECT_EQ(s.nested->cursorPosition(), 2);
  s.nested->setText(QStringLiteral("abc"));
  // Selects "bc", which the paste replaces instead of inserting beside it.
  s.nested->setSelection(1, 2);
  QTest::keyClick(s.nested, Qt::Key_V, Qt::ControlModifier);
  QCoreApplication::processEvents();
  EXPECT_EQ(s.nested->text(), QStringLiteral("aX"));
  EXPECT_TRUE(s.events.empty());
}

TEST(KeyboardHandlerTest, TypedPasswordsNeverReachTheLog) {
  Scaffold s;
  s.nested->setEchoMode(QLineEdit::Password);
  test::ScopedLogCapture logs;
  QTest::keyClicks(s.nested, QStringLiteral("hunter2"));
  EXPECT_EQ(s.nested->text(), QStringLiteral("hunter2"));
  // Goes through the records of the whole capture, not just the handler's, and also looks for key
  // names, which would give the password away letter by letter.
  for (const auto& r : logs.capture().records()) {
    EXPECT_FALSE(r.message.contains(QLatin1String("hunter"))) << r.message.toStdString();
    EXPECT_FALSE(r.message.contains(QLatin1String("Key_"))) << r.message.toStdString();
  }
  // The handler's own lines have to be this one fixed text, which says nothing about the key
  // pressed.
  for (const QString& line : logs.capture().messagesOf(QStringLiteral("keyboard_handler"))) {
    EXPECT_EQ(line, QStringLiteral("modifiers is empty.. now check which key it is."));
  }
}

}  // namespace
}  // namespace zentrel
