#pragma once

// How a dialog answers the keyboard. Every dialog has one default button,
// drawn as the default: the button the dialog marks (where the answer
// deletes or discards, that is its Cancel), else the accepting button of its
// button box, else the button that closes it. Return presses it (Escape is
// Cancel, as for any QDialog). The dialog opens active, with the keyboard on
// its first field where it asks for text, else on its default button, with
// the focus ring shown (also when it shows before the window was ever
// active: it takes the activation, so Return and Escape reach it); a dialog
// raised by work in the background while the user is in another program
// does not take the keyboard from that program (a dialog route waits to
// open until the user is back, its window asking for attention); a dialog of options or a sheet of actions without a
// default button has the keyboard on its chosen (else first) option or its
// first action, and Return chooses the one that has it. A focused other
// button answers Return itself. Shown again (after a page it stepped aside
// for), the dialog has the keyboard back where it was.

#include <QPushButton>

class QDialog;

namespace zentrel {

class DialogKeys {
 public:
  // Called once, before the dialog shows.
  static void prepare(QDialog* dialog);

  // The dialog's default button; none for a dialog of options.
  static QPushButton* defaultButton(const QDialog* dialog);

  // Follows which window of the application had the keyboard last (made
  // once; later calls do nothing). Called at start, before any window shows.
  static void watchApplication();
  // The user went to another program and is there: none of the
  // application's windows has had the keyboard for a moment, while the one
  // that had it last is still shown. (Not at start, before any window had
  // it, nor in the moment the keyboard goes from one window of ours to
  // another.)
  static bool userIsElsewhere();
  // One of the application's windows has the keyboard.
  static bool applicationHasKeyboard();
};

}  // namespace zentrel
