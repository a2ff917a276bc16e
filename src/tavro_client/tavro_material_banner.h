#pragma once

// The banner of the in-app message chosen for a label: the message text and
// one button per action (a single "Dismiss" when the message has none). A
// press hands the action to the bloc; while it runs the buttons are off, so
// one press gives one action and one dismissal. The banner takes no space
// while there is no message.
//
//   auto* banner = new TavroMaterialBanner(bloc, "banner", parent);
//   connect(banner, &TavroMaterialBanner::contentChanged, ...);  // relayout

#include <exception>
#include <memory>
#include <optional>

#include <QFrame>
#include <QList>
#include <QPointer>
#include <QString>
#include <qcoro/qcorotask.h>

#include "base/value_stream.h"
#include "tavro_client/tavro_bloc.h"

class QHBoxLayout;
class QLabel;
class QPushButton;

namespace tavro {

class TavroMaterialBanner : public QFrame {
  Q_OBJECT
 public:
  TavroMaterialBanner(std::shared_ptr<TavroBloc> bloc, QString label, QWidget* parent = nullptr);
  ~TavroMaterialBanner() override;

  const QString& label() const { return _label; }
  // The message shown, none while hidden.
  const std::optional<TavroMessageDisplay>& display() const { return _display; }
  QLabel* bodyLabel() const { return _body; }
  QList<QPushButton*> buttons() const { return _buttons; }

  // Key "a", label "Dismiss", no target.
  static TavroMessageAction defaultAction();

 signals:
  // A message appeared, was replaced or went away: the height changed.
  void contentChanged();

 private:
  void onValue(const std::optional<TavroMessageDisplay>& display);
  void onError(std::exception_ptr error);
  void showMessage(const TavroMessageDisplay& display);
  void hideMessage();
  void press(const TavroMessageAction& action);
  void setButtonsEnabled(bool enabled);
  static QCoro::Task<void> runPress(QPointer<TavroMaterialBanner> self, std::shared_ptr<TavroBloc> bloc,
                                    TavroMessageAction action, TavroMessageDisplay display);

  std::shared_ptr<TavroBloc> _bloc;
  QString _label;
  std::optional<TavroMessageDisplay> _display;
  QLabel* _body = nullptr;
  QHBoxLayout* _buttonRow = nullptr;
  QList<QPushButton*> _buttons;
  // A press whose action has not finished, or finished and waits for the
  // next selection.
  bool _pressing = false;
  zentrel::Subscription _subscription;
};

}  // namespace tavro
