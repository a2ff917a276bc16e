#include "app/ui/widgets/dialog_keys.h"

#include <QAbstractSpinBox>
#include <QApplication>
#include <QButtonGroup>
#include <QDialog>
#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QTextEdit>
#include <QWindow>

#include <utility>

namespace zentrel {

namespace {

constexpr const char* kPreparedProperty = "zentrelDialogKeys";
// How long no window of ours has the keyboard before that means the user
// is in another program (the keyboard going from one of our windows to
// another passes through a moment of none).
constexpr qint64 kElsewhereAfterMs = 500;

// Which window of the application had the keyboard last, and since when
// none has.
class KeyboardWhereabouts : public QObject {
 public:
  static KeyboardWhereabouts* instance() {
    static QPointer<KeyboardWhereabouts> made;
    if (!made && qApp) made = new KeyboardWhereabouts(qApp);
    return made;
  }

  bool userIsElsewhere() const {
    if (isOurs(QGuiApplication::focusWindow())) return false;
    return _last && _last->isVisible() && _none.isValid() && _none.elapsed() >= kElsewhereAfterMs;
  }

 private:
  explicit KeyboardWhereabouts(QObject* parent) : QObject(parent) {
    focusWindowChanged(QGuiApplication::focusWindow());
    connect(qApp, &QGuiApplication::focusWindowChanged, this, &KeyboardWhereabouts::focusWindowChanged);
  }
  // A window of the application's widgets (its windows, dialogs, menus):
  // the keyboard in any other one is in another program's hands.
 public:
  static bool isOurs(const QWindow* window) {
    if (!window) return false;
    for (const QWidget* top : QApplication::topLevelWidgets()) {
      if (top->windowHandle() == window) return true;
    }
    return false;
  }

 private:
  void focusWindowChanged(QWindow* window) {
    if (isOurs(window)) {
      _last = window;
      _none.invalidate();
    } else if (!_none.isValid()) {
      _none.start();
    }
  }

  QPointer<QWindow> _last;
  QElapsedTimer _none;
};

// The push buttons of the dialog itself (not those of a dialog inside it).
QList<QPushButton*> ownButtons(const QDialog* dialog) {
  QList<QPushButton*> out;
  for (QPushButton* b : dialog->findChildren<QPushButton*>()) {
    if (b->window() == dialog) out << b;
  }
  return out;
}

bool isTypingField(const QWidget* w) {
  if (auto* edit = qobject_cast<const QLineEdit*>(w)) return !edit->isReadOnly();
  if (auto* text = qobject_cast<const QPlainTextEdit*>(w)) return !text->isReadOnly();
  if (auto* rich = qobject_cast<const QTextEdit*>(w)) return !rich->isReadOnly();
  return qobject_cast<const QAbstractSpinBox*>(w) != nullptr;
}

bool takesTab(const QWidget* w) {
  return w->isVisible() && w->isEnabled() && (w->focusPolicy() & Qt::TabFocus) == Qt::TabFocus && !w->focusProxy();
}

// The first control of the dialog's Tab chain that the test accepts.
template <typename Test>
QWidget* firstInChain(QDialog* dialog, Test test) {
  for (QWidget* w = dialog->nextInFocusChain(); w && w != dialog; w = w->nextInFocusChain()) {
    if (dialog->isAncestorOf(w) && w->window() == dialog && takesTab(w) && test(w)) return w;
  }
  return nullptr;
}

class DialogKeyFilter : public QObject {
 public:
  explicit DialogKeyFilter(QDialog* dialog) : QObject(dialog), _dialog(dialog) { dialog->installEventFilter(this); }

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched != _dialog) return false;
    if (event->type() == QEvent::Show) {
      shown();
    } else if (event->type() == QEvent::KeyPress) {
      return returnOnOption(static_cast<QKeyEvent*>(event));
    }
    return false;
  }

 private:
  // Where the keyboard is when the dialog opens (QDialog keeps a focus set
  // here), with its ring, in a dialog that has the keyboard.
  void shown() {
    QWidget* focus = _dialog->focusWidget();
    const bool typing = focus && focus->isVisible() && isTypingField(focus);
    // Shown again (after a page it stepped aside for): the keyboard goes
    // back to the control it was on.
    const bool again = std::exchange(_shown, true) && focus && focus->isVisible() && focus->isEnabled();
    if (!typing && !again) {
      QWidget* target = firstInChain(_dialog, isTypingField);
      if (!target) {
        QPushButton* button = DialogKeys::defaultButton(_dialog);
        target = button && takesTab(button) ? button : firstInChain(_dialog, [](QWidget*) { return true; });
      }
      // Among options of which one is chosen, the chosen one.
      if (auto* option = qobject_cast<QAbstractButton*>(target); option && option->group() && option->group()->exclusive()) {
        if (QAbstractButton* checked = option->group()->checkedButton(); checked && takesTab(checked)) target = checked;
      }
      focus = target;
    }
    // Opened by a click or by a key alike, the dialog is used from the
    // keyboard right away: the focus shows.
    _dialog->setAttribute(Qt::WA_KeyboardFocusChange);
    if (focus) focus->setFocus(Qt::OtherFocusReason);
    // Also where no window manager hands the activation over, and before
    // the window was first active. But a user in another program keeps
    // the keyboard there: the dialog asks for attention, and gets the
    // keyboard once the user comes back to its window.
    if (_dialog->isActiveWindow()) return;
    if (DialogKeys::userIsElsewhere()) {
      QApplication::alert(_dialog);
      return;
    }
    _dialog->activateWindow();
  }

  // Return that no control took (a focused option of a dialog without a
  // default button: a radio button, a check box) chooses that option.
  bool returnOnOption(QKeyEvent* key) {
    if (key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter) return false;
    if ((key->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier || key->isAutoRepeat()) return false;
    if (QPushButton* button = DialogKeys::defaultButton(_dialog); button && button->isVisible()) return false;
    auto* option = qobject_cast<QAbstractButton*>(QApplication::focusWidget());
    if (!option || option->window() != _dialog || !option->isEnabled()) return false;
    option->click();
    key->accept();
    return true;
  }

  QDialog* _dialog;
  bool _shown = false;
};

}  // namespace

QPushButton* DialogKeys::defaultButton(const QDialog* dialog) {
  if (!dialog) return nullptr;
  const QList<QPushButton*> buttons = ownButtons(dialog);
  for (QPushButton* b : buttons) {
    if (b->isDefault()) return b;
  }
  const auto withRole = [dialog](std::initializer_list<QDialogButtonBox::ButtonRole> roles) -> QPushButton* {
    for (QDialogButtonBox* box : dialog->findChildren<QDialogButtonBox*>()) {
      if (box->window() != dialog) continue;
      for (QAbstractButton* b : box->buttons()) {
        auto* push = qobject_cast<QPushButton*>(b);
        if (!push || push->isHidden()) continue;
        for (QDialogButtonBox::ButtonRole role : roles) {
          if (box->buttonRole(b) == role) return push;
        }
      }
    }
    return nullptr;
  };
  if (QPushButton* accepting = withRole({QDialogButtonBox::AcceptRole, QDialogButtonBox::YesRole})) return accepting;
  return withRole({QDialogButtonBox::RejectRole, QDialogButtonBox::NoRole});
}

void DialogKeys::watchApplication() { KeyboardWhereabouts::instance(); }

bool DialogKeys::userIsElsewhere() {
  const KeyboardWhereabouts* where = KeyboardWhereabouts::instance();
  return where && where->userIsElsewhere();
}

bool DialogKeys::applicationHasKeyboard() { return KeyboardWhereabouts::isOurs(QGuiApplication::focusWindow()); }

void DialogKeys::prepare(QDialog* dialog) {
  watchApplication();
  if (!dialog || dialog->property(kPreparedProperty).toBool()) return;
  dialog->setProperty(kPreparedProperty, true);
  QPushButton* chosen = defaultButton(dialog);
  // The default stays where it is put: no button takes it over when it is
  // focused (a focused button answers Return by itself all the same).
  for (QPushButton* b : ownButtons(dialog)) b->setAutoDefault(false);
  if (chosen) chosen->setDefault(true);
  new DialogKeyFilter(dialog);
}

}  // namespace zentrel
