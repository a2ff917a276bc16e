/*
 * Shows the message selected for one label as a text with a row of buttons. The bloc's stream
 * drives it: a message is stored and, if newly started, announced as shown and laid out, while no
 * message or an error hides the banner. A press turns the buttons off and hands the action to the
 * bloc; they come back with the next selection or when the action fails.
 */
#include "tavro_client/tavro_material_banner.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "base/async.h"
#include "base/logging.h"

namespace tavro {

namespace {

const zentrel::Logger& logger() {
  static const zentrel::Logger instance("tavro.tavro_material_banner");
  return instance;
}

}  // namespace

// Stands in when a message brings no buttons, so that it can still be dismissed.
TavroMessageAction TavroMaterialBanner::defaultAction() {
  return TavroMessageAction{QStringLiteral("a"), QStringLiteral("Dismiss"), std::nullopt, std::nullopt};
}

TavroMaterialBanner::TavroMaterialBanner(std::shared_ptr<TavroBloc> bloc, QString label, QWidget* parent)
    : QFrame(parent), _bloc(std::move(bloc)), _label(std::move(label)) {
  setObjectName(QStringLiteral("tavroBanner"));
  setFrameShape(QFrame::StyledPanel);
  // A surface of its own above the list's rows, in the palette's colours.
  setAutoFillBackground(true);
  setBackgroundRole(QPalette::Window);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);

  auto* layout = new QVBoxLayout(this);
  _body = new QLabel(this);
  _body->setObjectName(QStringLiteral("tavroBannerText"));
  // Markup in a message body appears as typed instead of being interpreted.
  _body->setTextFormat(Qt::PlainText);
  _body->setWordWrap(true);
  _body->setForegroundRole(QPalette::WindowText);
  layout->addWidget(_body);
  _buttonRow = new QHBoxLayout();
  _buttonRow->addStretch(1);
  layout->addLayout(_buttonRow);
  setVisible(false);

  // Without a bloc there is no subscription, and the banner stays hidden.
  if (!_bloc) return;
  QPointer<TavroMaterialBanner> self(this);
  _subscription = _bloc->messageForLabel(_label).listen(
      [self](const std::optional<TavroMessageDisplay>& display) {
        if (self) self->onValue(display);
      },
      [self](std::exception_ptr error) {
        if (self) self->onError(error);
      });
}

TavroMaterialBanner::~TavroMaterialBanner() = default;

void TavroMaterialBanner::onValue(const std::optional<TavroMessageDisplay>& display) {
  logger().finer(QStringLiteral("snapshot ") + (display ? display->toString() : QStringLiteral("null")));
  _pressing = false;
  if (!display) {
    hideMessage();
    return;
  }
  // A message starts being shown when none was, or another one was.
  const bool starting = !_display || !(_display->message == display->message);
  // Replaced even for the same message, so that a press uses the newest context; the comparison
  // above needs the old value and must come first.
  _display = display;
  if (starting) {
    _bloc->publishEvent(std::make_shared<TavroEvent>(TavroEventType::shown, display->message));
    showMessage(*display);
  } else {
    setButtonsEnabled(true);
  }
}

void TavroMaterialBanner::onError(std::exception_ptr error) {
  logger().warning(QStringLiteral("error showing tavro message."), error);
  _pressing = false;
  hideMessage();
}

void TavroMaterialBanner::showMessage(const TavroMessageDisplay& display) {
  _body->setText(display.message.body);
  for (QPushButton* button : _buttons) {
    _buttonRow->removeWidget(button);
    button->deleteLater();
  }
  _buttons.clear();
  QList<TavroMessageAction> actions = display.message.actions;
  if (actions.isEmpty()) actions.push_back(defaultAction());
  for (const TavroMessageAction& action : actions) {
    auto* button = new QPushButton(action.label, this);
    button->setObjectName(QStringLiteral("tavroAction_") + action.key);
    // The action is captured by copy, since the list it comes from ends with this method.
    connect(button, &QPushButton::clicked, this, [this, action]() { press(action); });
    _buttonRow->addWidget(button);
    _buttons.push_back(button);
  }
  setVisible(true);
  emit contentChanged();
}

void TavroMaterialBanner::hideMessage() {
  // Listeners hear of a change only if a message was showing, not at each repeated empty value.
  const bool wasShown = _display.has_value();
  _display.reset();
  setVisible(false);
  if (wasShown) emit contentChanged();
}

void TavroMaterialBanner::setButtonsEnabled(bool enabled) {
  for (QPushButton* button : _buttons) button->setEnabled(enabled);
}

void TavroMaterialBanner::press(const TavroMessageAction& action) {
  // One press at a time: the flag holds until a new value, an error or a failed action clears it.
  if (_pressing || !_display || !_bloc) return;
  _pressing = true;
  setButtonsEnabled(false);
  // The run gets its own copies and a guarded pointer, so it can finish after the banner is gone
  // or shows another message.
  zentrel::fireAndForget(runPress(QPointer<TavroMaterialBanner>(this), _bloc, action, *_display));
}

QCoro::Task<void> TavroMaterialBanner::runPress(QPointer<TavroMaterialBanner> self, std::shared_ptr<TavroBloc> bloc,
                                                TavroMessageAction action, TavroMessageDisplay display) {
  try {
    auto running = bloc->triggerMessageAction(std::move(action), std::move(display));
    co_await running;
  } catch (...) {
    // After a failure no new selection need follow, so the buttons are turned on here for another
    // try.
    if (self) {
      self->_pressing = false;
      self->setButtonsEnabled(true);
    }
    throw;
  }
  // On success the buttons stay off until the bloc has selected again.
}

}  // namespace tavro
