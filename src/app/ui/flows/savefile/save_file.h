#pragma once

// One target row of the save-as sheet: a new local file or a new file of a
// cloud storage provider. A tap asks for the new place (the save dialog on
// the desktop, the document picker on mobile, the cloud browser in save
// mode) and hands the registry's pending save to the owner without waiting
// for it; a cancelled question ends the tap without a save.

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QPushButton>
#include <QString>
#include <qcoro/qcorotask.h>

#include "app/storage/file_source.h"
#include "app/bloc/kdbx_bloc.h"
#include "app/cloud_storage/cloud_storage_provider.h"
#include "app/ui/screens/cloud/cloud_storage_selector.h"
#include "app/ui/widgets/icon_font.h"

class QLabel;

namespace zentrel {

class SaveFileAs : public QPushButton {
  Q_OBJECT
 public:
  using OnSave = std::function<void(QCoro::Task<KdbxOpenedFile> pendingSave)>;

  // Without subtitle or icon: the provider's name and icon.
  SaveFileAs(KdbxOpenedFile file, QString title, std::optional<QString> subtitle, std::optional<IconGlyph> icon,
             std::shared_ptr<CloudStorageProvider> cloudStorageProvider, OnSave onSave, QWidget* parent = nullptr);

  const std::shared_ptr<CloudStorageProvider>& cloudStorageProvider() const { return _provider; }
  QString titleText() const;
  void setTitleText(const QString& title);
  QString subtitleText() const;

  // The name the new place is offered under: the last segment of the
  // current source's display path. A local database offers, in its own
  // folder, the first free name of its copies instead (copyFileName).
  static QString proposedFileName(const FileSource& source);
  // The name of the n-th copy of a file: "Vault.kdbx" gives "Vault
  // copy.kdbx" (n = 1), "Vault copy 2.kdbx" (n = 2) and so on.
  static QString copyFileName(const QString& fileName, int n);
  // How many copy names the local dialog's proposal looks at.
  static constexpr int kCopyNameTries = 100;
  // The provider's name and icon for a row without its own.
  static QString providerName(const CloudStorageProvider& provider);
  static FileSourceIcon providerIcon(const CloudStorageProvider& provider);

  // The tap.
  QCoro::Task<void> save();

  // The local files open here (this database's and others'), read on the
  // window's thread.
  struct OpenPlace {
    QString path;  // absolute
    bool own;      // the file of the database being saved
    QString name;  // the database's name
    // The device and inode it was last read or written as (0: unknown):
    // what tells a link to it, without asking its disk.
    quint64 device = 0;
    quint64 inode = 0;
  };
  static std::vector<OpenPlace> openPlaces(const KdbxBloc& bloc, const KdbxOpenedFile& file);
  // Why a new local file cannot go to `path`, in words, or none: the path
  // is the file of a database open here (`open`), something other than a
  // file, or in a folder that is missing or refuses writing. Asks the disk
  // of `path` alone (never that of an open database, which may not answer):
  // run it off the window's thread.
  static std::optional<QString> refusalAt(const std::vector<OpenPlace>& open, const QString& path);
  // The words for a save that could not create the new file `path`
  // (`error`: the system's error number).
  static QString newFileFailureWords(int error, const QString& path);

 private:
  QCoro::Task<std::optional<FileSourcePtr>> selectLocalFileSource();
  QCoro::Task<std::optional<CloudStorageSelectorSaveResult>> saveAsCloudStorage();

  KdbxOpenedFile _file;
  std::shared_ptr<CloudStorageProvider> _provider;
  OnSave _onSave;
  QLabel* _title;
  QLabel* _subtitle;
  std::shared_ptr<KdbxBloc> _bloc;
  bool _running = false;
  // Whether the file chosen last in the save dialog was there before.
  bool _targetExisted = false;
};

}  // namespace zentrel
