#pragma once

// The group edit screen: the group's icon, its place in the tree ("Group:",
// a tap moves it) and its name. Every change goes into the group at once;
// the save button (shown while the database has unsaved changes of the
// group) writes the database.

#include <memory>

#include <QWidget>

#include "app/ui/navigation/navigator.h"

class QAction;
class QLineEdit;

namespace kdbx {
class KdbxGroup;
}

namespace zentrel {
class AppBar;
class EntryMetaInfo;
class IconSelectorFormField;
class PartedLineEdit;
class SavableObjectState;
class ScreenTaskRunner;
}  // namespace zentrel

namespace zentrel::group_edit {

class GroupEditScreen : public QWidget {
  Q_OBJECT
 public:
  static constexpr const char* kRouteName = "/group_edit/";

  GroupEditScreen(const Scope& scope, std::shared_ptr<kdbx::KdbxGroup> group, QWidget* parent = nullptr);
  ~GroupEditScreen() override;

  static RoutePtr route(std::shared_ptr<kdbx::KdbxGroup> group);

  const std::shared_ptr<kdbx::KdbxGroup>& group() const { return _group; }
  AppBar* appBar() const { return _appBar; }
  QAction* saveAction() const { return _save; }
  // The field of the name (of a long name, of the part being edited).
  QLineEdit* nameField() const { return _name; }
  EntryMetaInfo* groupRow() const { return _groupRow; }
  IconSelectorFormField* iconField() const { return _icon; }
  SavableObjectState* savable() const { return _savable; }

  // The names of the root group down to this group joined by " » ".
  static QString breadcrumbText(kdbx::KdbxGroup& group);
  // What a tap on the "Group:" row does (nothing for a root group).
  QCoro::Task<void> move();

 private:
  void buildGroupRow();
  void updateSaveAction();

  std::shared_ptr<kdbx::KdbxGroup> _group;
  ScreenTaskRunner* _tasks;
  SavableObjectState* _savable;
  AppBar* _appBar;
  QAction* _save;
  QWidget* _saveButton;
  QWidget* _body;
  IconSelectorFormField* _icon;
  EntryMetaInfo* _groupRow = nullptr;
  PartedLineEdit* _nameParts;
  QLineEdit* _name;
  bool _moving = false;
};

}  // namespace zentrel::group_edit
