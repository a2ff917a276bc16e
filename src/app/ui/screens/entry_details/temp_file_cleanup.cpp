/*
 * Removes the temporary files when the number of open databases falls from some to none, and once
 * more on destruction.
 */
#include "app/ui/screens/entry_details/temp_file_cleanup.h"

#include "app/bloc/kdbx_bloc.h"
#include "app/utils/path_utils.h"

namespace zentrel {

TempFileCleanup::TempFileCleanup(KdbxBloc& bloc, QObject* parent) : QObject(parent) {
  _subscription = bloc.openedFilesChanged().listen([this](const OpenedKdbxFiles& files) {
    if (files.length() > 0) {
      _hadOpenFiles = true;
    } else if (_hadOpenFiles) {
      // Cleared so that further empty updates remove nothing until a database has opened again.
      _hadOpenFiles = false;
      PathUtils::instance().removeTempFiles();
    }
  });
}

TempFileCleanup::~TempFileCleanup() {
  _subscription.cancel();
  PathUtils::instance().removeTempFiles();
}

}  // namespace zentrel
