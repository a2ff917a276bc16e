/*
 * Builds the text forms of the events. A dismissal puts its action before the base text, while an
 * event without an override, such as the custom trigger, prints the base text alone.
 */
#include "tavro_client/tavro_event.h"

namespace tavro {

QString TavroEventTypeToString::toStringFull(TavroEventType type) {
  return QStringLiteral("TavroEventType.") + toStringBare(type);
}

QString TavroEventTypeToString::toStringBare(TavroEventType type) {
  switch (type) {
    case TavroEventType::shown: return QStringLiteral("shown");
    case TavroEventType::dismissed: return QStringLiteral("dismissed");
  }
  // Reached only by a value outside the enumeration, which gives an empty name.
  return QString();
}

QString TavroEvent::baseString() const {
  return QStringLiteral("TavroEvent{type: ") + TavroEventTypeToString::toStringFull(_type) +
         QStringLiteral(", message: ") + _message.toString() + QLatin1Char('}');
}

QString TavroEvent::toString() const { return baseString(); }

QString TavroEventDismissed::toString() const {
  return QStringLiteral("TavroEventDismissed{action: ") + _action.toString() + QStringLiteral(", ") + baseString() +
         QLatin1Char('}');
}

}  // namespace tavro
