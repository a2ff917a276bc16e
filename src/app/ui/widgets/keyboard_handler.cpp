/*
 * Turns key events of the scaffold's window into shortcuts through an event filter on the whole
 * application. eventFilter picks the one delivery that counts, interpret maps the key and its
 * modifiers to a Result without touching any state, and handle publishes the shortcut or starts
 * the theme change. A Control or Meta shortcut passes through the filter twice, first as
 * ShortcutOverride, where it is only claimed, then as KeyPress, where it is acted on. The scaffold
 * carries a property pointing to its handler, which is how of() finds it from a widget below.
 */
#include "app/ui/widgets/keyboard_handler.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTextEdit>
#include <QVariant>

#include "app/bloc/app_data.h"
#include "base/async.h"
#include "base/logging.h"
#include "base/zentrel_platform.h"

namespace zentrel {

namespace {
const Logger& logger() {
  static const Logger l("keyboard_handler");
  return l;
}
constexpr const char* kHandlerProperty = "zentrelKeyboardHandler";
// X11/xkb modifier bits of the native event (Linux): Lock and Mod2 (Num Lock).
constexpr quint32 kNativeLockMask = 0x2;

struct Modifiers {
  bool control = false, shift = false, alt = false, meta = false, capsLock = false;
  // Each set flag adds one: Ctrl+Shift gives 2, a bare key 0.
  int count() const { return control + shift + alt + meta + capsLock; }
};

Modifiers modifiersOf(const QKeyEvent& event) {
  Modifiers m;
  const Qt::KeyboardModifiers mods = event.modifiers();
  m.control = mods.testFlag(Qt::ControlModifier);
  m.shift = mods.testFlag(Qt::ShiftModifier);
  m.alt = mods.testFlag(Qt::AltModifier);
  m.meta = mods.testFlag(Qt::MetaModifier);
  // Qt::KeyboardModifiers has no Caps Lock flag, so the native bits are read. On other platforms
  // capsLock stays false and does not affect the count.
  if (ZentrelPlatform::isLinux()) m.capsLock = (event.nativeModifiers() & kNativeLockMask) != 0;
  return m;
}

// A text field with selected text: its clipboard keys stay its own.
bool hasSelectedText(const QWidget* w) {
  if (auto* e = qobject_cast<const QLineEdit*>(w)) return e->hasSelectedText();
  if (auto* e = qobject_cast<const QPlainTextEdit*>(w)) return e->textCursor().hasSelection();
  if (auto* e = qobject_cast<const QTextEdit*>(w)) return e->textCursor().hasSelection();
  return false;
}

bool isClipboardKey(const QKeyEvent& event) {
  return event.matches(QKeySequence::Copy) || event.matches(QKeySequence::Cut) || event.matches(QKeySequence::Paste);
}

// Accepts the Qt key code, or the given private use character arriving either as the key code or
// as the event's only text character.
bool isKey(const QKeyEvent& event, int key, char16_t privateUse) {
  if (event.key() == key || event.key() == privateUse) return true;
  const QString text = event.text();
  return text.size() == 1 && text[0].unicode() == privateUse;
}
}  // namespace

QString enumName(KeyboardShortcutType type) {
  switch (type) {
    case KeyboardShortcutType::search: return QStringLiteral("search");
    case KeyboardShortcutType::copyUsername: return QStringLiteral("copyUsername");
    case KeyboardShortcutType::copyPassword: return QStringLiteral("copyPassword");
    case KeyboardShortcutType::moveUp: return QStringLiteral("moveUp");
    case KeyboardShortcutType::moveDown: return QStringLiteral("moveDown");
    case KeyboardShortcutType::generatePassword: return QStringLiteral("generatePassword");
    case KeyboardShortcutType::copyUrl: return QStringLiteral("copyUrl");
    case KeyboardShortcutType::openUrl: return QStringLiteral("openUrl");
    case KeyboardShortcutType::escape: return QStringLiteral("escape");
  }
  // Reached only by a value outside the enumerators.
  return QString();
}

QString KeyboardShortcut::toString() const {
  return QStringLiteral("KeyboardShortcut{type: KeyboardShortcutType.") + enumName(type) + QStringLiteral("}");
}

void KeyboardShortcutEvents::add(const KeyboardShortcut& event) {
  logger().finer(QStringLiteral("Got keyboard event ") + event.toString());
  emit shortcut(event);
}

KeyboardHandler::KeyboardHandler(QWidget* scaffold, std::shared_ptr<AppDataBloc> appData)
    : QObject(scaffold), _scaffold(scaffold), _appData(std::move(appData)), _events(new KeyboardShortcutEvents(this)) {
  // Stored as QObject* because of() reads that type back and then casts it down.
  scaffold->setProperty(kHandlerProperty, QVariant::fromValue(static_cast<QObject*>(this)));
  qApp->installEventFilter(this);
  logger().info(QStringLiteral("didChange"));
}

KeyboardHandler::~KeyboardHandler() {
  qApp->removeEventFilter(this);
  // The QPointer is null once the scaffold has been destroyed; there is then no property to clear.
  if (_scaffold) _scaffold->setProperty(kHandlerProperty, QVariant());
}

// Starts at the widget itself and climbs its parents. A property that holds no KeyboardHandler
// does not end the search.
KeyboardHandler* KeyboardHandler::of(const QWidget* widget) {
  for (const QWidget* w = widget; w; w = w->parentWidget()) {
    const QVariant v = w->property(kHandlerProperty);
    if (v.isValid()) {
      if (auto* h = qobject_cast<KeyboardHandler*>(v.value<QObject*>())) return h;
    }
  }
  return nullptr;
}

KeyboardHandler::Result KeyboardHandler::interpret(const QKeyEvent& event) {
  const Modifiers m = modifiersOf(event);
  const bool controlOrMeta = m.control || m.meta;
  auto shortcut = [](KeyboardShortcutType t) { return Result{Action::shortcut, t}; };
  // Exactly one modifier: Ctrl+F is a search, but Ctrl+Alt+F counts 2 and gives nothing, as does
  // Ctrl+F on Linux while Caps Lock is on.
  if (m.count() == 1 && controlOrMeta) {
    switch (event.key()) {
      case Qt::Key_F: return shortcut(KeyboardShortcutType::search);
      case Qt::Key_B: return shortcut(KeyboardShortcutType::copyUsername);
      case Qt::Key_C: return shortcut(KeyboardShortcutType::copyPassword);
      case Qt::Key_P: return shortcut(KeyboardShortcutType::moveUp);
      case Qt::Key_N: return shortcut(KeyboardShortcutType::moveDown);
      case Qt::Key_G: return shortcut(KeyboardShortcutType::generatePassword);
      case Qt::Key_U: return shortcut(KeyboardShortcutType::copyUrl);
      // The type is only a filler here; handle does not read it for nextTheme.
      case Qt::Key_BracketRight: return Result{Action::nextTheme, KeyboardShortcutType::search};
      default: return {};
    }
  }
  // Any count is accepted, so Ctrl+Shift+Alt+O, which counts 3, still opens the URL.
  if (controlOrMeta && m.shift) {
    if (event.key() == Qt::Key_O) return shortcut(KeyboardShortcutType::openUrl);
    return {};
  }
  // The keypad flag is not among the counted modifiers, so arrows on the keypad match too.
  if (m.count() == 0) {
    logger().finer(QStringLiteral("modifiers is empty.. now check which key it is."));
    if (isKey(event, Qt::Key_Up, 0xF700)) return shortcut(KeyboardShortcutType::moveUp);
    if (isKey(event, Qt::Key_Down, 0xF701)) {
      logger().info(QStringLiteral("moving down."));
      return shortcut(KeyboardShortcutType::moveDown);
    }
    if (event.key() == Qt::Key_Escape) return shortcut(KeyboardShortcutType::escape);
  }
  return {};
}

bool KeyboardHandler::eventFilter(QObject* watched, QEvent* event) {
  const QEvent::Type type = event->type();
  // Qt sends ShortcutOverride before it looks for a matching QShortcut. Both event types are
  // needed: the first to claim the key, the second to act on it.
  if ((type != QEvent::KeyPress && type != QEvent::ShortcutOverride) || !_scaffold) return false;
  auto* widget = qobject_cast<QWidget*>(watched);
  // An application filter sees the events of all objects, including ones that are no widgets.
  // Dialogs with a window of their own are left out as well.
  if (!widget || widget->window() != _scaffold->window()) return false;
  QWidget* focus = widget->window()->focusWidget();
  if (focus) {
    // A press the receiver ignores travels up to its parents; act only on
    // its first delivery, to the focus widget itself.
    if (widget != focus) return false;
    if (widget != _scaffold && !_scaffold->isAncestorOf(widget)) return false;
  } else if (widget != widget->window() || !_scaffold->isVisible()) {
    // Nothing has the focus: the window itself gets the keys.
    return false;
  }
  auto* key = static_cast<QKeyEvent*>(event);
  const bool controlOrMeta = key->modifiers() & (Qt::ControlModifier | Qt::MetaModifier);
  // Plain keys are not claimed in advance; arrows and Escape are dealt with at their KeyPress.
  if (type == QEvent::ShortcutOverride && !controlOrMeta) return false;
  const Result r = interpret(*key);
  // Control (or Meta) shortcuts are the handler's before any widget or
  // window shortcut sees them: a text field binds several of them itself
  // (Ctrl+U, Ctrl+B, ...). A selection keeps the field's clipboard keys.
  const bool taken = r.action != Action::none && controlOrMeta && !(isClipboardKey(*key) && hasSelectedText(widget));
  // Only claims the key and publishes nothing, otherwise one press of Ctrl+U would be published
  // twice. Accepting makes Qt deliver the key as a normal KeyPress, and returning true keeps the
  // widget from seeing the override.
  if (type == QEvent::ShortcutOverride) {
    if (!taken) return false;
    key->accept();  // no other shortcut; the press follows
    return true;
  }
  handle(r);
  // False for plain keys, so an arrow or Escape reaches the focused widget after it was published.
  return taken;
}

void KeyboardHandler::handle(const Result& r) {
  switch (r.action) {
    case Action::none:
      return;
    case Action::shortcut:
      _events->add(KeyboardShortcut{r.type});
      return;
    case Action::nextTheme:
      // Without app data nothing changes, yet eventFilter still takes the key.
      if (!_appData) return;
      // The lambda captures its own shared_ptr and not this, so the theme change does not rely on
      // the handler staying alive.
      fireAndForgetCall([appData = _appData]() -> QCoro::Task<void> {
        auto updating = appData->updateNextTheme();
        const auto theme = co_await std::move(updating);
        logger().fine(QStringLiteral("Switching theme to ") +
                      (theme ? toString(*theme) : QStringLiteral("null")));
      });
      return;
  }
}

}  // namespace zentrel
