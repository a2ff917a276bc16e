#pragma once

// Attachments of an entry: adding a file (a question first above 10240
// bytes) and the sheet of actions on one attachment. On the desktop the
// sheet offers "Open" (a private temporary copy opened with the system's
// application) and "Remove" (after a question). A dialog route
// "/dialog/attachment" anchored at the bottom of the window.

#include <memory>

#include <QDialog>
#include <QString>
#include <qcoro/qcorotask.h>

#include "kdbx/kdbx_entry.h"

class QPushButton;

namespace zentrel {

class Scope;

class AttachmentBottomSheet : public QDialog {
  Q_OBJECT
 public:
  static constexpr const char* kRouteName = "/dialog/attachment";
  static constexpr qint64 kSizeWarningBytes = 10240;
  static constexpr qsizetype kMostFileNameBytes = 200;

  AttachmentBottomSheet(std::shared_ptr<kdbx::KdbxEntry> entry, kdbx::KdbxKey attachment, QWidget* parent = nullptr);

  // Shows the sheet and runs the chosen action; completes when it is done.
  static QCoro::Task<void> show(QWidget* context, std::shared_ptr<kdbx::KdbxEntry> entry,
                                kdbx::KdbxKey attachment);

  // The file name used for the temporary copy: the part after the last "/"
  // or "\"; "", "." and ".." become "attachment"; a name of more than 200
  // bytes is cut to that, its extension kept.
  static QString fileNameFor(const QString& attachmentName);

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  std::shared_ptr<kdbx::KdbxEntry> _entry;
  kdbx::KdbxKey _attachment;
};

// Attaches the bytes under the name (made unique within the entry); above
// 10240 bytes the user confirms first. True when attached.
QCoro::Task<bool> attachFileContent(QWidget* context, std::shared_ptr<kdbx::KdbxEntry> entry, QString name,
                                    QByteArray bytes);
// Picks a file with the scope's file dialogs and attaches it.
QCoro::Task<void> attachFile(QWidget* context, std::shared_ptr<kdbx::KdbxEntry> entry);

}  // namespace zentrel
