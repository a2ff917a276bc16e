/*
 * Rebuilds the view models whenever the set of open databases or the objects in one of them
 * change, then emits rebuilt(). Each change of the set also renews the per-file subscriptions.
 */
#include "app/ui/screens/group_list/group_list_builder.h"

#include "base/logging.h"
#include "kdbx/kdbx.h"

namespace zentrel::group_list {
namespace {
const Logger& logger() {
  static const Logger l(QStringLiteral("zentrel.group_list"));
  return l;
}
}  // namespace

GroupListBuilder::GroupListBuilder(KdbxBloc* bloc, GroupPtr rootGroup, QObject* parent)
    : QObject(parent), _bloc(bloc), _rootGroup(std::move(rootGroup)) {
  _openedFiles = _bloc->openedFilesChanged().listen([this](const OpenedKdbxFiles& files) {
    followFiles(files);
    rebuild();
  });
}

void GroupListBuilder::followFiles(const OpenedKdbxFiles& files) {
  // Starts over, since an update can both add and drop databases.
  _dirty.clear();
  for (const auto& record : files.values()) {
    const auto& file = record.kdbxFile();
    if (!file || file->isDisposed()) continue;
    _dirty.push_back(file->listenDirtyObjects([this](const kdbx::KdbxDirtySet&) { rebuild(); }));
  }
}

void GroupListBuilder::rebuild() {
  logger().info(QStringLiteral("Rebuilding flat group list."));
  std::optional<KdbxOpenedFile> file;
  if (_rootGroup) {
    if (auto kdbxFile = _rootGroup->file(); kdbxFile && !kdbxFile->isDisposed()) {
      try {
        // The lookup can throw; `file` then stays empty.
        file = _bloc->fileForKdbxFile(*kdbxFile);
      } catch (const std::exception&) {
      }
    }
    // A root group whose database is closed or not found gives an empty list, not the groups of
    // all databases.
    _viewModels = file ? createViewModels(*_bloc, file, _rootGroup) : std::vector<GroupViewModelPtr>{};
  } else {
    _viewModels = createViewModels(*_bloc, std::nullopt, nullptr);
  }
  emit rebuilt();
}

}  // namespace zentrel::group_list
