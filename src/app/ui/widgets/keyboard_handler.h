#pragma once

// Application shortcuts inside the main scaffold. While the handler lives it
// watches every key press delivered to the focus widget of the scaffold's
// window (when that widget lies in the scaffold, or to the window while
// nothing has the focus) and publishes the shortcut it stands for on its
// KeyboardShortcutEvents. Plain keys (arrows, Escape) go on to the focused
// widget as well; the Control shortcuts below are the handler's alone, taken
// before any widget or window shortcut sees them (a text field binds Ctrl+U,
// Ctrl+B, ... itself), except a clipboard key in a field with selected text,
// which the field keeps. Tab moves the focus and Ctrl+V pastes through Qt's
// own handling, so the handler does not repeat them.
//
//   Ctrl/Meta + F B C P N G U   search, copyUsername, copyPassword, moveUp,
//                               moveDown, generatePassword, copyUrl
//   Ctrl/Meta + ]               next theme (unset -> light -> dark -> unset)
//   Ctrl/Meta + Shift + O       openUrl (further modifiers allowed)
//   Up, Down, Escape            moveUp, moveDown, escape (no modifier at all)
//
// Caps Lock counts as a modifier (Num Lock does not). Key texts never reach
// the log; only the published shortcuts do.

#include <memory>

#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

class QKeyEvent;

namespace zentrel {

class AppDataBloc;

enum class KeyboardShortcutType {
  search,
  copyUsername,
  copyPassword,
  moveUp,
  moveDown,
  generatePassword,
  copyUrl,
  openUrl,
  escape,
};

QString enumName(KeyboardShortcutType type);

struct KeyboardShortcut {
  KeyboardShortcutType type;
  // "KeyboardShortcut{type: KeyboardShortcutType.search}"
  QString toString() const;
  friend bool operator==(const KeyboardShortcut&, const KeyboardShortcut&) = default;
};

// The stream of shortcuts the handler publishes to the screens below it.
class KeyboardShortcutEvents : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  // Publishes (logged at FINER "Got keyboard event " + the event).
  void add(const KeyboardShortcut& event);

 signals:
  void shortcut(KeyboardShortcut event);
};

class KeyboardHandler : public QObject {
  Q_OBJECT
 public:
  // Watches the keys of `scaffold` for as long as both live.
  KeyboardHandler(QWidget* scaffold, std::shared_ptr<AppDataBloc> appData);
  ~KeyboardHandler() override;

  KeyboardShortcutEvents* events() const { return _events; }
  // The handler of the nearest scaffold above the widget, or null.
  static KeyboardHandler* of(const QWidget* widget);

  // What a key press stands for (none, a shortcut, or the theme switch).
  enum class Action { none, shortcut, nextTheme };
  struct Result {
    Action action = Action::none;
    KeyboardShortcutType type = KeyboardShortcutType::search;
  };
  static Result interpret(const QKeyEvent& event);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void handle(const Result& r);

  QPointer<QWidget> _scaffold;
  std::shared_ptr<AppDataBloc> _appData;
  KeyboardShortcutEvents* _events;
};

}  // namespace zentrel
