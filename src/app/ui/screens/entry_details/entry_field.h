#pragma once

// One row of the entry screen per string field: an editor for the value (a
// masked placeholder for a protected value until it is revealed), a menu of
// field actions, a drag sideways that copies the value with a short
// highlight, and on the Password and URL rows a generate and an open button.
//
// Typed text reaches the entry when the screen saves its form (every shown
// plain editor writes through the EntryFieldForm), when a protected row
// loses the focus, or through the row's actions.

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QFrame>
#include <QPlainTextEdit>
#include <QPointer>
#include <QString>
#include <qcoro/qcorotask.h>

#include "app/ui/screens/common_fields.h"
#include "kdbx/kdbx_entry.h"

class QLabel;
class QMenu;
class QMimeData;
class QPushButton;
class QToolButton;
class QVBoxLayout;
class QHBoxLayout;

namespace zentrel {

class CopiedFlash;
class ElidedLabel;
class PartBar;
class Scope;
class ScreenTaskRunner;
class Logger;

enum class FieldType { string, otp };

enum class EntryAction { copy, copyRawData, rename, passwordGenerator, protect, delete_, show, generateEmail };
// "copy", "copyRawData", ..., "delete", "show", "generateEmail" (the menu
// actions are named so).
QString enumName(EntryAction action);

// The logger of the entry screen and its rows ("entry_details").
const Logger& entryDetailsLogger();

// The form around the rows: each plain editor registers the writer that
// stores its text and reports its edits here.
class EntryFieldForm : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  // The writer lives as long as its owner; `differs` tells whether the
  // editor shows something else than the entry holds (what the writer
  // would change).
  void registerEditor(QObject* owner, std::function<void()> writer, std::function<bool()> differs);
  // Every live writer stores its text.
  void save();
  // Whether saving the form would change the entry.
  bool holdsChanges() const;
  // A row puts the text typed into it into the entry before the form is
  // saved (a protected row that loses the keyboard): through the page's
  // keeper, which can take it back, else at once.
  void applyTyped(const std::function<void()>& write);
  void setTypedKeeper(std::function<void(const std::function<void()>&)> keeper) { _typedKeeper = std::move(keeper); }
  // Called by the editors on every edit the user makes.
  void notifyChanged() { emit changed(); }

 signals:
  void changed();

 private:
  struct Editor {
    QPointer<QObject> owner;
    std::function<void()> write;
    std::function<bool()> differs;
  };
  std::vector<Editor> _writers;
  std::function<void(const std::function<void()>&)> _typedKeeper;
};

// The plain editor: its height follows its text; Tab moves the focus on.
//
// It holds a value, not a text: the value it was given with each of the
// user's edits applied to it, character for character. Its document cannot
// tell the kinds of line break apart and its plain text maps no-break spaces
// and line separators, so the value is never read back from either: every
// character the user did not touch stays as it was given, and what the user
// types or pastes is taken as it came.
class PlainFieldEditor : public QPlainTextEdit {
  Q_OBJECT
 public:
  explicit PlainFieldEditor(QWidget* parent = nullptr);
  QSize sizeHint() const override;
  // As high as its text, and as narrow as the pane needs (the text wraps).
  QSize minimumSizeHint() const override;
  // At most this many lines high, the rest scrolled (0: as high as the text).
  void setLineLimit(int lines);
  int lineLimit() const { return _lineLimit; }
  // Readies what a copy of the selection puts on the clipboard (Ctrl+C,
  // Cut, the context menu), as the row's own copies are readied.
  std::function<void(QMimeData*)> prepareCopy;

  // Shows `value` (the edits start from it; undo cannot go past it).
  void setValue(const QString& value);
  // The value as edited.
  const QString& value() const { return _value; }
  // The characters of the value that the selection covers.
  QString selectedValue() const;

 signals:
  void focusLost(Qt::FocusReason reason);

 protected:
  void focusOutEvent(QFocusEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void inputMethodEvent(QInputMethodEvent* event) override;
  void insertFromMimeData(const QMimeData* source) override;
  // Copy and drag give the value's characters.
  QMimeData* createMimeDataFromSelection() const override;

 private:
  void updateHeight();
  // Applies the document's change to the value.
  void documentChanged(int position, int removed, int added);
  // A removed piece that the document alone cannot give back (a CR LF, a
  // line separator, ...), for when an undo puts it back.
  void rememberRemoved(const QString& piece);
  int _lineLimit = 0;
  QString _value;
  // The value as given, and its document form.
  QString _given;
  QString _givenForm;
  // The text that the event being handled inserts, as the user sent it.
  std::optional<QString> _incoming;
  std::vector<QString> _removed;
  bool _loading = false;
};

class EntryField : public QFrame {
  Q_OBJECT
 public:
  // A value longer than this is edited in parts of at most this many
  // characters: the editor holds one part (laying out a megabyte on every
  // key and every resize would freeze the window), a bar below it tells
  // which part and moves to the one before or after; what is typed into a
  // part stays when the bar moves on. Copy, present, protect and save use
  // the whole value.
  static constexpr qsizetype kPartChars = 16 * 1024;
  // A row of the kind `type` (`EntryTotpField` for otp).
  static EntryField* create(const Scope& scope, FieldType type, std::shared_ptr<kdbx::KdbxEntry> entry,
                            kdbx::KdbxKey fieldKey, std::optional<CommonField> commonField,
                            std::function<void()> onChangedKey, EntryFieldForm* form, QWidget* parent = nullptr);
  ~EntryField() override;

  const kdbx::KdbxKey& fieldKey() const { return _fieldKey; }
  const std::optional<CommonField>& commonField() const { return _commonField; }
  bool isObscured() const { return _obscured; }
  // Whether the row shows the masked placeholder instead of the plain editor.
  bool showsObscuredEditor() const;
  PlainFieldEditor* editor() const { return _editor; }
  QToolButton* menuButton() const { return _menuButton; }
  QMenu* menu() const { return _menu; }
  // Whether the editor holds one part of a long value, and where that part
  // lies in the value as edited.
  bool showsPart() const { return _parted; }
  qsizetype partStart() const { return _partStart; }
  qsizetype partLength() const { return _partLength; }
  // The bar under a long value's editor (hidden otherwise).
  QWidget* partBar() const;
  // Moves the editor to the part after (before) the one it holds.
  void showNextPart();
  void showPreviousPart();

  // Copies the row's value (highlight, clipboard); true once it is there.
  virtual QCoro::Task<bool> copyValue();
  // Opens the value as a web address.
  QCoro::Task<void> openUrl();
  // Fills the row with a password made from the stored generator settings.
  QCoro::Task<void> generatePassword();
  // The value shown or being edited; none when there is none.
  virtual std::optional<QString> valueCurrent() const;
  // Shows the entry's value again (after a reload merged another copy into
  // the entry), as when the row was made.
  void showStoredValue();
  // Runs one menu action.
  virtual QCoro::Task<void> handleMenuEntrySelected(EntryAction action);

  struct MenuEntry {
    MenuEntry(EntryAction a, QString t, std::optional<QString> s = std::nullopt, bool separator = false)
        : action(a), text(std::move(t)), subtitle(std::move(s)), separatorBefore(separator) {}
    EntryAction action;
    QString text;
    std::optional<QString> subtitle;
    bool separatorBefore = false;
  };
  virtual std::vector<MenuEntry> buildMenuEntries() const;

  // Plays the copy highlight once.
  void triggerHighlight();
  bool isHighlighting() const;

 protected:
  EntryField(const Scope& scope, std::shared_ptr<kdbx::KdbxEntry> entry, kdbx::KdbxKey fieldKey,
             std::optional<CommonField> commonField, std::function<void()> onChangedKey, EntryFieldForm* form,
             QWidget* parent);
  // Builds the row's widgets (after construction: it calls virtuals).
  virtual void init();
  // The widget in place of the editors (one-time-password rows); none for
  // string rows.
  virtual QWidget* buildCustomDisplay() { return nullptr; }
  void updateView();

  bool eventFilter(QObject* watched, QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

  kdbx::StringValuePtr fieldValue() const { return _entry->getString(_fieldKey); }
  void setFieldValue(kdbx::StringValuePtr value);
  bool isProtected() const;
  void initController();
  // `secret`: marked so that clipboard histories do not keep it.
  QCoro::Task<void> putOnClipboard(QString text, bool secret);
  QString labelText() const;
  // The catalog's texts of the row (its field's name too); again at every
  // change of language.
  void retranslate();

  const Scope& _scope;
  std::shared_ptr<kdbx::KdbxEntry> _entry;
  kdbx::KdbxKey _fieldKey;
  std::optional<CommonField> _commonField;
  std::function<void()> _onChangedKey;
  QPointer<EntryFieldForm> _form;
  ScreenTaskRunner* _tasks = nullptr;
  bool _obscured = false;
  bool _settingText = false;

  QVBoxLayout* _column = nullptr;
  QHBoxLayout* _row = nullptr;
  ElidedLabel* _label = nullptr;
  PlainFieldEditor* _editor = nullptr;
  QWidget* _obscuredView = nullptr;
  QWidget* _customDisplay = nullptr;
  QToolButton* _generateButton = nullptr;
  QToolButton* _openUrlButton = nullptr;
  QToolButton* _menuButton = nullptr;
  QLabel* _busy = nullptr;
  QMenu* _menu = nullptr;
  CopiedFlash* _highlight = nullptr;
  QLabel* _swipeHint = nullptr;
  PartBar* _partBar = nullptr;
  // A long value as edited: the part in the editor replaces
  // [_partStart, _partStart + _partLength) of it.
  QString _whole;
  qsizetype _partStart = 0;
  qsizetype _partLength = 0;
  bool _parted = false;
  std::optional<QPoint> _dragStart;
  bool _dragging = false;

 private:
  // The value as the editor holds it (a long value: the part put back into
  // the rest), whether that is empty, and putting a value into the editor
  // (a long one in parts, from its first).
  QString editorValue() const;
  bool editorIsEmpty() const;
  void setEditorValue(const QString& text);
  // Whether the editor shows something else than `stored` holds.
  bool editorDiffers(const kdbx::StringValuePtr& stored) const;
  void showPart(qsizetype start, qsizetype end);
  // The part's edits into the whole value.
  void keepPartEdits();
  qsizetype partEndAfter(qsizetype start) const;
  qsizetype partStartBefore(qsizetype end) const;
  void updatePartBar();
  void buildMenu();
  void reveal();
  void editorFocusLost(Qt::FocusReason reason);
  void generatedPassword(const QString& password);
  QCoro::Task<void> rename();
  QCoro::Task<void> launchPasswordGenerator();
  QCoro::Task<void> generateEmail();
  void presentValue();
  bool cloudMailboxOffered() const;
};

}  // namespace zentrel
