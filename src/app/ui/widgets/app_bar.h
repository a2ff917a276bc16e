#pragma once

// The bar at the top of a screen: a back arrow, the title, the screen's
// actions and an optional overflow menu. The arrow shows exactly while the
// navigator that holds the bar's page can leave that page (a page below it
// on the same navigator: the pane's, the dialog's or the root's), and
// leaves it through that navigator (after the page's leave guard).

#include <QPointer>
#include <QString>
#include <QWidget>

#include "app/ui/widgets/elided_label.h"

class QAction;
class QHBoxLayout;
class QLabel;
class QMenu;
class QToolButton;

namespace zentrel {

class Navigator;

class AppBar : public QWidget {
  Q_OBJECT
 public:
  explicit AppBar(const QString& title, QWidget* parent = nullptr);

  void setTitle(const QString& title);
  QString title() const;
  QLabel* titleLabel() const { return _title; }
  QToolButton* backButton() const { return _back; }

  // An action as a tool button (icon, or text without one), named after the
  // action's objectName.
  QToolButton* addAction(QAction* action);
  // The overflow button "appBarOverflowMenu" showing the menu.
  QToolButton* setOverflowMenu(QMenu* menu);
  QToolButton* overflowButton() const { return _overflow; }

  // A leading button for the action in place of the back arrow (a close
  // button of a full-screen page), named after the action's objectName.
  QToolButton* setLeadingAction(QAction* action);
  // The button of the leading action, when one is set.
  QToolButton* leadingButton() const { return _leading; }

  // Re-reads whether the back arrow is offered.
  void updateBackButton();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void watchNavigators();

  QHBoxLayout* _layout;
  QToolButton* _back;
  ElidedLabel* _title;
  QWidget* _actions;
  QToolButton* _overflow = nullptr;
  QToolButton* _leading = nullptr;
  std::vector<QPointer<Navigator>> _watched;
};

}  // namespace zentrel
