/*
 * Builds a form over a live group: edits of the icon and the name go straight into the group and
 * mark the form dirty, and the save action appears while the form or the group has unsaved
 * changes. Saving runs through the callback that the savable state hands out, which is also where
 * the form's own write-back is registered. A tap on the path row starts a move that waits for a
 * group picker; the page may be destroyed during that wait, so the code after it checks a guarded
 * pointer first.
 */
#include "app/ui/screens/group_edit/group_edit_screen.h"

#include <QAction>
#include <QToolButton>
#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include "app/bloc/kdbx_bloc.h"
#include "app/gen_l10n/app_localizations.h"
#include "app/ui/flows/file_pages.h"
#include "app/ui/screens/group_list/group_list_flat.h"
#include "app/ui/widgets/app_bar.h"
#include "app/ui/widgets/bounded_text.h"
#include "app/ui/flows/app_bar_menu.h"
#include "app/ui/widgets/entry_meta_info.h"
#include "app/ui/widgets/icons/icon_selector.h"
#include "app/ui/widgets/parted_line_edit.h"
#include "app/ui/widgets/savable_object_state.h"
#include "app/ui/widgets/screen_task.h"
#include "app/ui/dialogs/dialog_utils.h"
#include "app/ui/widgets/retranslate.h"
#include "base/async.h"
#include "kdbx/kdbx.h"

namespace zentrel::group_edit {

GroupEditScreen::GroupEditScreen(const Scope& scope, std::shared_ptr<kdbx::KdbxGroup> group, QWidget* parent)
    : QWidget(parent), _group(std::move(group)) {
  setObjectName(QStringLiteral("groupEditScreen"));
  const auto file = _group->file();
  auto bloc = scope.get<KdbxBloc>();
  _tasks = new ScreenTaskRunner(this, ScreenTaskRunner::Mode::exclusive);
  _savable = new SavableObjectState(this, _tasks, bloc.get(), file, _group);
  // The page goes with its database.
  if (file) FilePages::bind(this, bloc.get(), *file);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  _appBar = new AppBar(QStringLiteral("Edit Group"), this);
  layout->addWidget(_appBar);
  _save = new QAction(IconFont::icon(IconGlyph{IconGlyph::Style::solid, 0xF0C7}), QString(), this);
  _save->setObjectName(QStringLiteral("save"));
  connect(_save, &QAction::triggered, this, [this]() {
    // The callback is optional; when there is none, the trigger does nothing.
    if (auto save = _savable->saveCallback()) (*save)();
  });
  _saveButton = _appBar->addAction(_save);
  AppBarMenu::createOverflowMenuButton(_appBar, this);

  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  _body = new QWidget(scroll);
  auto* column = new QVBoxLayout(_body);
  column->setContentsMargins(16, 16, 16, 16);
  column->setSpacing(8);

  // Both callbacks write the icon into the group, but only the second marks the form dirty and so
  // brings up the save action.
  _icon = new IconSelectorFormField(
      selectedIconFromObject(*_group), file,
      [this](const SelectedIcon& icon) { applySelectedIcon(*_group, icon); },
      [this](const SelectedIcon& icon) {
        applySelectedIcon(*_group, icon);
        _savable->setFormDirty(true);
      },
      _body);
  column->addWidget(_icon, 0, Qt::AlignHCenter);

  // The row is built with an empty label and has to exist before the language callback below,
  // which dereferences it to set the label.
  buildGroupRow();
  followLanguage(this, [this]() {
    const auto& l10n = AppLocalizations::of(this);
    _save->setText(l10n.saveButtonLabel());
    _save->setToolTip(l10n.saveButtonLabel());
    _groupRow->setLabel(l10n.entryInfoGroup());
  });
  column->addWidget(_groupRow);

  auto* nameLabel = new QLabel(QStringLiteral("Group Name"), _body);
  nameLabel->setObjectName(QStringLiteral("groupNameLabel"));
  column->addWidget(nameLabel);
  // A long name (megabytes from a file) is edited in parts.
  _nameParts = new PartedLineEdit(QString(), _body);
  _name = _nameParts->field();
  _name->setObjectName(QStringLiteral("groupName"));
  _name->addAction(IconFont::icon(IconGlyph{IconGlyph::Style::solid, 0xF02B}), QLineEdit::LeadingPosition);
  nameLabel->setBuddy(_name);
  std::optional<QString> name;
  // Reading the name can throw; the optional then stays empty, just as for a group without a name.
  try {
    name = _group->name().get();
  } catch (const std::exception&) {
  }
  // The field is filled before textEdited is connected, so opening the page does not count as an
  // edit.
  _nameParts->setValue(name.value_or(QString()));  // a group without Name starts empty
  _name->selectAll();
  // The name goes into the group at every key, and the "Group:" row shows
  // it; the page holds unsaved changes from the first key on (a new group,
  // changed since its creation, announces no change of its own).
  connect(_name, &QLineEdit::textEdited, this, [this]() {
    // Takes the value from the parted editor and not from the field, because for a long name the
    // field holds only the part being edited.
    _group->name().set(_nameParts->value());
    _groupRow->valueWidget()->setText(breadcrumbText(*_group));
    _savable->setFormDirty(true);
  });
  // Return submits the form, as in every other form: it saves while there
  // is something to save.
  connect(_name, &QLineEdit::returnPressed, this, [this]() {
    // updateSaveAction() hides the action while nothing is unsaved and disables it while a task
    // runs, so Return does nothing in either state.
    if (_save->isVisible() && _save->isEnabled()) _save->trigger();
  });
  column->addWidget(_nameParts);
  column->addStretch(1);
  scroll->setWidget(_body);
  layout->addWidget(scroll, 1);

  // The first function sets no condition, so an empty name does not hold up a save here. The
  // second writes the icon and the whole name into the group once more.
  _savable->setForm({[]() { return true; },
                     [this]() {
                       _icon->save();
                       _group->name().set(_nameParts->value());
                     }});
  connect(_savable, &SavableObjectState::changed, this, &GroupEditScreen::updateSaveAction);
  // The signal reports later changes only; this first call sets the state for a group that is
  // already dirty when the page opens.
  updateSaveAction();
  Navigator::setInitialFocus(_name);
  // Runs once control is back in the event loop. With the field as context object, the call is
  // dropped if the field is gone by then.
  QTimer::singleShot(0, _name, [n = _name]() { n->setFocus(); });
}

GroupEditScreen::~GroupEditScreen() = default;

// A name that cannot be read becomes an empty part instead of ending the path: "Root", an
// unreadable group and "Work" give "Root »  » Work".
QString GroupEditScreen::breadcrumbText(kdbx::KdbxGroup& group) {
  QStringList names;
  for (const auto& g : group.breadcrumbs()) {
    std::optional<QString> name;
    try {
      name = g->name().get();
    } catch (const std::exception&) {
    }
    // The row shows two lines: of a long name, its start.
    names << bounded_text::prefix(name.value_or(QString()));
  }
  return names.join(QStringLiteral(" » "));
}

void GroupEditScreen::buildGroupRow() {
  std::function<void()> onTap;
  // Without a parent the handler stays empty, so the row of a root group has nothing to run.
  // move() checks the parent again, as it can also be called directly.
  if (_group->parent()) onTap = [this]() { fireAndForget(move()); };
  _groupRow = new EntryMetaInfo(QString(), breadcrumbText(*_group), onTap, _body);
  _groupRow->setObjectName(QStringLiteral("groupPath"));
}

void GroupEditScreen::updateSaveAction() {
  const bool unsaved = _savable->isObjectDirty() || _savable->isFormDirty();
  _save->setVisible(unsaved);
  _saveButton->setVisible(unsaved);
  // A running task only disables the action; whether it is visible depends on unsaved changes
  // alone.
  _save->setEnabled(!_tasks->isBusy());
}

// Lets the user pick a new parent and moves the group there. `_moving` turns away a second call
// while the picker is open, and the locals keep the group and its old parent alive independently
// of the page.
QCoro::Task<void> GroupEditScreen::move() {
  if (_moving || !_group->parent()) co_return;
  _moving = true;
  QPointer<GroupEditScreen> self(this);
  const auto group = _group;
  const auto previous = group->parent();
  group_list::GroupPtr target;
  try {
    // The group itself is passed as the excluded subtree, so the picker does not offer a target
    // inside the group being moved.
    auto picking = group_list::GroupListFlat::pickGroup(this, previous, group);
    target = co_await std::move(picking);
  } catch (...) {
    // Without this reset, a failed pick would make every later call return at the guard above.
    if (self) self->_moving = false;
    throw;
  }
  if (!self) co_return;
  _moving = false;
  // No target means that the picker was closed without a choice; nothing has been changed up to
  // here.
  if (!target) co_return;
  const auto file = group->file();
  if (!file) co_return;
  file->move(group, target);
  _groupRow->valueWidget()->setText(breadcrumbText(*group));
  _savable->setFormDirty(true);
  std::optional<QString> targetName;
  try {
    targetName = target->name().get();
  } catch (const std::exception&) {
  }
  // The undo action can outlive both page and database, so it holds the file weakly and does
  // nothing once the file is gone or disposed.
  std::weak_ptr<kdbx::KdbxFile> weakFile = file;
  const auto undo = [self, weakFile, group, previous]() {
    auto f = weakFile.lock();
    if (!f || f->isDisposed()) return;
    f->move(group, previous);
    // The group moves back even when the page has closed; only the row's text needs the page.
    if (self) self->_groupRow->valueWidget()->setText(breadcrumbText(*group));
  };
  DialogUtils::showSnackBar(
      this, [name = targetName.value_or(QString())](const AppLocalizations& l) { return l.movedEntryToGroup(name); },
      SnackBarAction{[](const AppLocalizations& l) { return l.undoButtonLabel(); }, undo});
}

RoutePtr GroupEditScreen::route(std::shared_ptr<kdbx::KdbxGroup> group) {
  // The lambda shares ownership of the group, which keeps it alive until the page is built.
  return Route::page(QString::fromLatin1(kRouteName), [group](const Scope& scope, QWidget* parent) {
    return new GroupEditScreen(scope, group, parent);
  });
}

}  // namespace zentrel::group_edit
