#pragma once

// How a dialog stands over its window: a raised card (the theme's card
// colour, a 1 px outline, rounded corners) centred over the window and
// sized to its content up to the window less a margin, above a scrim that
// dims the window and takes its mouse input while the dialog is open.
//
// Dialogs stay windows of their own, modal to the window they belong to, so
// Escape, Enter, modality and the ways tests find them are those of any
// QDialog. The card paints its rounded corners itself, with the dimmed
// window behind them: nothing relies on a compositor for see-through
// windows (without one, a translucent window paints black). A dialog that
// opens over another dims that one too.

#include <QWidget>

class QDialog;

namespace zentrel {

class DialogFrame {
 public:
  // Space left between a dialog and the edges of its window.
  static constexpr int kMargin = 24;
  // The radius of the card's corners.
  static constexpr int kRadius = 8;

  // Presents the dialog as a card over the window it belongs to; called
  // once, before it is shown. A dialog that is frameless already (a sheet
  // anchored to the window's edge) keeps the place it gives itself; one that
  // paints a see-through backdrop of its own is left as it is. A dialog
  // without a parent window has nothing to stand over and is left too.
  // Every dialog gets its default button and its keys (DialogKeys).
  static void present(QDialog* dialog);

  // The scrim over the window (or dialog) while a dialog is open over it;
  // none otherwise.
  static QWidget* scrimOver(QWidget* window);
};

// The dimming over a window (or a dialog under the top one): black at two
// thirds, so that what shows through it reads below 3:1 whatever its
// colours, while the card above stands out. It takes the mouse input that
// would reach what it covers.
class DialogScrim : public QWidget {
 public:
  DialogScrim(QWidget* over, bool rounded);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;

 private:
  bool _rounded;
};

}  // namespace zentrel
