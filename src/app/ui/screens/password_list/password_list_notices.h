#pragma once

// The notices the password list shows above its entries and its view
// without entries: the warning for a database kept only on this computer
// (with the save-as button), the active group filter, the autofill prompt,
// the card for changes that the database's source cannot take back, and the
// empty database view with its create button.

#include <functional>
#include <memory>

#include <QFrame>
#include <QPointer>
#include <QString>
#include <QWidget>

#include "app/storage/file_source.h"

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace kdbx {
class KdbxFile;
}

namespace zentrel::password_list {

// The entries of the database outside the recycle bin group itself, each
// once: entries held directly by the bin do not count, those of its
// sub-groups do. Counting stops at `limit` (0: counts all).
int backupEntryCount(kdbx::KdbxFile& file, int limit = 0);

class BackupBanner : public QFrame {
  Q_OBJECT
 public:
  // Takes the save button as its child.
  BackupBanner(const QString& text, const QString& dismissLabel, QWidget* saveButton, std::function<void()> onDismiss,
               QWidget* parent = nullptr);
  QLabel* textLabel() const { return _text; }
  QPushButton* dismissButton() const { return _dismiss; }

 private:
  QLabel* _text;
  QPushButton* _dismiss;
};

// A banner naming the filter, with "Clear": light green at 20 % over the
// list behind it.
class GroupFilterBanner : public QFrame {
  Q_OBJECT
 public:
  GroupFilterBanner(const QString& name, std::function<void()> onClear, QWidget* parent = nullptr);
  QLabel* textLabel() const { return _text; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QLabel* _text;
};

// The centred prompt on a light-green card (rich text).
class AutofillPrompt : public QFrame {
  Q_OBJECT
 public:
  AutofillPrompt(const QString& html, QWidget* parent = nullptr);
};

class UnsupportedWrite : public QFrame {
  Q_OBJECT
 public:
  // onSaveLocally runs "Save locally" (its task is not awaited here).
  UnsupportedWrite(FileSourcePtr fileSource, std::function<void()> onSaveLocally, QWidget* parent = nullptr);
  const FileSourcePtr& fileSource() const { return _fileSource; }
  QLabel* textLabel() const { return _text; }
  QLabel* pathLabel() const { return _path; }

 private:
  FileSourcePtr _fileSource;
  QLabel* _text;
  QLabel* _path;
};

class NoPasswordsEmptyView : public QWidget {
  Q_OBJECT
 public:
  NoPasswordsEmptyView(std::function<void()> onCreate, QWidget* parent = nullptr);
  // Replaces the rows shown at the top (takes them as children; the caller
  // keeps them alive, and the rows replaced are hidden).
  void setPrefixRows(QWidget* rows);
  QWidget* prefixRows() const { return _prefix; }

 protected:
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void place();
  QVBoxLayout* _top;
  QPointer<QWidget> _prefix;
  QWidget* _column;
};

}  // namespace zentrel::password_list
