#pragma once

// The entry screen "/entry": reads and edits one entry of an open database.
// App bar with the entry's label, a save action while anything is unsaved
// and "Delete" (with Undo); a header (icon, database, group path that moves
// the entry, last change); one row per field; "Add Field"; the attachments
// with their sheet; "Add Attachment" and "Save". Leaving with unsaved
// changes asks "Unsaved Changes" first (the route's leave guard).

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <QHash>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QWidget>
#include <qcoro/qcorotask.h>

#include "app/ui/navigation/navigator.h"
#include "app/ui/screens/common_fields.h"
#include "base/value_stream.h"
#include "kdbx/kdbx_entry.h"

class QAction;
class QLabel;
class QMenu;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace kdbx {
class KdbxFile;
class KdbxGroup;
}  // namespace kdbx

namespace zentrel {

class AddFieldButton;
class AppBar;
class EntryField;
class EntryFieldForm;
class EntryMetaInfo;
class KdbxBloc;
class KdbxFilePages;
class PrimaryButton;
class SavableObjectState;
class ScreenTaskRunner;
struct KeyboardShortcut;

// Chooses the group an entry moves into (the group list in single-select
// mode, with the root group and the entry's group preselected); null: no
// move. The scope may provide one; without it the group list screen asks.
using EntryGroupPicker = std::function<QCoro::Task<std::shared_ptr<kdbx::KdbxGroup>>(
    QWidget* context, std::shared_ptr<kdbx::KdbxGroup> root, std::shared_ptr<kdbx::KdbxGroup> current)>;

class EntryDetailsScreen : public QWidget {
  Q_OBJECT
 public:
  static constexpr const char* kRouteName = "/entry";
  // An entry may hold any number of fields and attachments: the page shows
  // the first ones of them, and "Show more" shows the next as many again
  // (with a field or attachment added or renamed here, wherever it lies).
  static constexpr int kFieldsPage = 30;
  static constexpr int kAttachmentsPage = 50;

  EntryDetailsScreen(const Scope& scope, std::shared_ptr<kdbx::KdbxEntry> entry, QWidget* parent = nullptr);
  ~EntryDetailsScreen() override;
  // The page route of the entry; leaving it asks first while changes are unsaved.
  static RoutePtr route(std::shared_ptr<kdbx::KdbxEntry> entry);

  const std::shared_ptr<kdbx::KdbxEntry>& entry() const { return _entry; }
  // Unsaved changes: typed text, or the entry changed since its last save.
  bool hasUnsavedChanges() const;
  // Asks "Unsaved Changes" when there are any; true when the page may go.
  // With a name (its database closes), the question names that database.
  QCoro::Task<bool> confirmLeave(QString databaseName = QString());
  // Writes the typed text into the entry (in memory; nothing is saved), for
  // when the page goes away without asking or its database is saved from
  // elsewhere; until a save writes it, "Discard Changes" takes it back.
  void commitForm();
  // Text typed here that is not in the entry yet (closing the database
  // would lose it; the entry's own changes are the database's).
  bool holdsTypedChanges() const;
  // A save of the entry's database wrote it (from elsewhere than this page):
  // when the page shows nothing else than what was written, it holds
  // nothing unsaved any more.
  void databaseSaved();

  AppBar* appBar() const { return _appBar; }
  QAction* saveAction() const { return _saveAction; }
  PrimaryButton* saveButton() const { return _saveButton; }
  QMenu* overflowMenu() const { return _overflow; }
  // The shown rows, in order.
  std::vector<EntryField*> rows() const;
  // The row of the key (exact text), or null.
  EntryField* rowFor(const QString& key) const;
  AddFieldButton* addFieldButton() const { return _addField; }
  // "Show more fields" / "Show more attachments" (hidden while every one
  // shows).
  QPushButton* moreFieldsButton() const { return _moreFields; }
  QPushButton* moreAttachmentsButton() const { return _moreAttachments; }
  // Shows the next page of fields / attachments.
  void showMoreFields();
  void showMoreAttachments();
  EntryMetaInfo* groupInfo() const { return _groupInfo; }
  SavableObjectState* savable() const { return _savable; }
  ScreenTaskRunner* tasks() const { return _tasks; }
  // The owner of the pages of the entry's database: the page goes when the
  // database closes, shows a save of it that runs long, and follows a reload.
  const std::shared_ptr<KdbxFilePages>& filePages() const { return _pages; }
  // The bar that shows a save of the database under way.
  QWidget* saveUnderWay() const { return _saveUnderWay; }

  // The add-field action: an empty value, or for OTPAuth the new secret; a
  // field the entry holds keeps its value.
  QCoro::Task<void> addField(kdbx::KdbxKey key);
  // Copies a standard field through its row, or tells whether it is empty
  // (the field is held by value: the caller's copy may go while it waits).
  QCoro::Task<void> copyField(CommonField field);

 protected:
  void showEvent(QShowEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void buildBody();
  // The catalog's texts of the page; again at every change of language.
  void retranslate();
  void initFields();
  void refresh();
  void refreshAttachments();
  // A control of the page with the keyboard that a change of the layout
  // moved out of sight (a row added above it) is scrolled back into view.
  void keepFocusInView();
  void fillOverflowMenu();
  void onShortcut(const KeyboardShortcut& event);
  void copyPasswordShortcut();
  void deleteEntry();
  QCoro::Task<void> moveEntry();
  QCoro::Task<void> addAttachment();
  QCoro::Task<void> openAttachmentSheet(kdbx::KdbxKey key);
  void save();
  // A reload merged another copy into the database: the rows the user did
  // not edit show the merged values, the edited ones keep the user's text,
  // and the page's next save puts the merged entry into the history before
  // the text replaces it.
  void followReload();
  // The entry's values as the page shows them now (what its rows started
  // from): a row whose text still equals its value was not edited.
  void captureBase();
  // The form's writer: every row stores its text (after a reload, the
  // merged entry goes into the history first).
  void writeForm();
  CommonFields commonFields() const;
  QString groupPath() const;
  // The database's name, or its file's name when it has none.
  QString fileDisplayName() const;

  const Scope& _scope;
  std::shared_ptr<kdbx::KdbxEntry> _entry;
  std::shared_ptr<kdbx::KdbxFile> _file;
  std::shared_ptr<KdbxFilePages> _pages;
  ScreenTaskRunner* _tasks;
  SavableObjectState* _savable = nullptr;
  EntryFieldForm* _form;

  AppBar* _appBar = nullptr;
  QAction* _saveAction = nullptr;
  QMenu* _overflow = nullptr;
  QScrollArea* _scroll = nullptr;
  QWidget* _iconField = nullptr;
  EntryMetaInfo* _fileInfo = nullptr;
  EntryMetaInfo* _groupInfo = nullptr;
  EntryMetaInfo* _modifiedInfo = nullptr;
  QVBoxLayout* _rowsLayout = nullptr;
  QVBoxLayout* _attachmentsLayout = nullptr;
  AddFieldButton* _addField = nullptr;
  PrimaryButton* _saveButton = nullptr;
  QPushButton* _attachButton = nullptr;
  QPushButton* _moreFields = nullptr;
  QPushButton* _moreAttachments = nullptr;
  std::vector<std::pair<QString, QPointer<EntryField>>> _fields;
  // How many of the fields that are not standard fields, and how many of
  // the attachments, show in order; those that came while the page was
  // open show wherever they lie.
  int _fieldsShown = kFieldsPage;
  int _attachmentsShown = kAttachmentsPage;
  QSet<QString> _pinnedFields;
  QSet<QString> _pinnedAttachments;
  // The names of the entry's other fields at the last listing (none before
  // the first).
  std::optional<QSet<QString>> _listedFields;
  bool _attachmentSheetOpen = false;
  QWidget* _saveUnderWay = nullptr;
  QLabel* _saveUnderWayLabel = nullptr;
  // The entry's values when the page last showed or wrote them.
  QHash<QString, kdbx::StringValuePtr> _base;
  // A reload changed the entry since the page's last save.
  bool _rebased = false;
  Subscription _entryChanges;
  Subscription _filesChanges;
  QMetaObject::Connection _shortcuts;
};

}  // namespace zentrel
