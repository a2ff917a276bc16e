#pragma once

// Screens reached through their route names that do not exist yet: each
// shows a plain page with the route's name.

#include <QString>
#include <QWidget>

#include "app/storage/file_source.h"
#include "app/ui/navigation/navigator.h"
// The start and unlock screens, reached through this header before they had
// their own.
#include "app/ui/screens/cloud/cloud_storage_selector.h"
#include "app/ui/screens/credentials/credentials_screen.h"
#include "app/ui/screens/main_app_scaffold.h"
#include "app/ui/screens/manage_file/manage_file_screen.h"
#include "app/ui/screens/preferences/preferences_screen.h"
#include "app/ui/screens/select_file_screen/select_file_screen.h"

