#include "app/utils/uuid_util.h"

#include <QUuid>

namespace zentrel {

// QUuid draws a random (version 4, RFC 4122 variant) UUID from
// QRandomGenerator::system().
QString UuidUtil::createUuid() { return QUuid::createUuid().toString(QUuid::WithoutBraces); }

}  // namespace zentrel
