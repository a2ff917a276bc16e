#pragma once

// What the in-app message service publishes: a message was shown, or one of
// its buttons was pressed (dismissed). A press on a button whose target is a
// custom action of the application also produces the event handed to that
// action's handler.

#include <memory>

#include <QString>
#include <QUrl>

#include "tavro_client/dto/tavro_dto.h"

namespace tavro {

enum class TavroEventType { shown, dismissed };

struct TavroEventTypeToString {
  // "TavroEventType.shown"
  static QString toStringFull(TavroEventType type);
  // The name after the first ".": "shown", "dismissed".
  static QString toStringBare(TavroEventType type);
};

class TavroEvent {
 public:
  TavroEvent(TavroEventType type, TavroMessage message) : _type(type), _message(std::move(message)) {}
  virtual ~TavroEvent() = default;

  TavroEventType type() const { return _type; }
  const TavroMessage& message() const { return _message; }

  // "TavroEvent{type: TavroEventType.shown, message: TavroMessage(...)}"
  virtual QString toString() const;

 protected:
  QString baseString() const;

 private:
  TavroEventType _type;
  TavroMessage _message;
};

// The events that carry the pressed button.
class TavroEventWithAction {
 public:
  virtual ~TavroEventWithAction() = default;
  virtual const TavroMessageAction& action() const = 0;
};

// A button was pressed; publishing it records the dismissal.
class TavroEventDismissed : public TavroEvent, public TavroEventWithAction {
 public:
  TavroEventDismissed(TavroMessage message, TavroMessageAction action)
      : TavroEvent(TavroEventType::dismissed, std::move(message)), _action(std::move(action)) {}
  const TavroMessageAction& action() const override { return _action; }
  // "TavroEventDismissed{action: ..., TavroEvent{...}}"
  QString toString() const override;

 private:
  TavroMessageAction _action;
};

// A button whose target has the "tavro" scheme: handed to the named custom
// action, then published. It records nothing itself.
class TavroEventTriggerCustom : public TavroEvent, public TavroEventWithAction {
 public:
  TavroEventTriggerCustom(TavroMessage message, TavroMessageAction action, QUrl uri)
      : TavroEvent(TavroEventType::dismissed, std::move(message)), _action(std::move(action)), _uri(std::move(uri)) {}
  const TavroMessageAction& action() const override { return _action; }
  const QUrl& uri() const { return _uri; }

 private:
  TavroMessageAction _action;
  QUrl _uri;
};

using TavroEventPtr = std::shared_ptr<const TavroEvent>;

}  // namespace tavro
