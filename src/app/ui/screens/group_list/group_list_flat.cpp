/*
 * Shows groups as a flat list, either to manage them or to choose one or several. The builder
 * supplies view models, rebuild() turns them into a new filter model that holds the selection, and
 * the list widget draws that model and reports taps, which onChanged() handles by mode. A choice
 * leaves the page as a set of groups in the route's result, which resultOf() unpacks and
 * pickGroup() reduces to one group. Saving is separate from this and covers all changed databases.
 */
#include "app/ui/screens/group_list/group_list_flat.h"

#include <QAction>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/storage/file_source.h"
#include "app/gen_l10n/app_localizations.h"
#include "app/ui/flows/file_pages.h"
#include "app/ui/screens/group_edit/group_edit_screen.h"
#include "app/ui/screens/group_list/group_actions.h"
#include "app/ui/screens/group_list/group_list_builder.h"
#include "app/ui/screens/group_list/group_list_view.h"
#include "app/ui/widgets/app_bar.h"
#include "app/ui/dialogs/dialog_utils.h"
#include "app/ui/widgets/retranslate.h"
#include "base/async.h"
#include "kdbx/kdbx.h"

namespace zentrel::group_list {

GroupListFlat::GroupListFlat(const Scope& scope, Args args, QWidget* parent)
    : QWidget(parent), _scope(scope), _args(std::move(args)), _bloc(scope.get<KdbxBloc>().get()) {
  setObjectName(QStringLiteral("groupListFlat"));
  // The groups of one database go with it (the list of all databases
  // follows the registry).
  if (_args.rootGroup && _args.rootGroup->file()) FilePages::bind(this, _bloc, *_args.rootGroup->file());
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  _appBar = new AppBar(QString(), this);
  layout->addWidget(_appBar);
  _close = new QAction(IconFont::icon(AppIcon::close), QString(), this);
  _close->setObjectName(QStringLiteral("close"));
  // Pops without a result, unlike popResult(), so a caller can tell closing from choosing nothing.
  connect(_close, &QAction::triggered, this, [this]() { Navigator::of(this).popRouteOf(this); });
  _appBar->setLeadingAction(_close);
  _save = new QAction(IconFont::icon(IconGlyph{IconGlyph::Style::solid, 0xF0C7}), QString(), this);
  _save->setObjectName(QStringLiteral("save"));
  connect(_save, &QAction::triggered, this, [this]() { fireAndForget(saveAll()); });
  _saveButton = _appBar->addAction(_save);
  if (_args.mode != GroupListMode::manage) {
    _confirm = new QAction(IconFont::icon(AppIcon::checkCircle), QString(), this);
    _confirm->setObjectName(QStringLiteral("selectItem"));
    connect(_confirm, &QAction::triggered, this, [this]() { popResult(); });
    _appBar->addAction(_confirm);
  }
  followLanguage(this, [this]() {
    const auto& l10n = AppLocalizations::of(this);
    _appBar->setTitle(_args.mode == GroupListMode::multiSelectForFilter ? l10n.groupListFilterAppbarTitle()
                                                                        : l10n.groupListAppBarTitle());
    const auto label = [](QAction* action, const QString& text) {
      // The confirm action is not created in manage mode, so a null action has to be accepted
      // here.
      if (!action) return;
      action->setText(text);
      action->setToolTip(text);
    };
    label(_close, l10n.close());
    label(_save, l10n.saveButtonLabel());
    label(_confirm, l10n.selectItem());
  });
  _list = new GroupListFlatList(_args.mode, this);
  layout->addWidget(_list, 1);
  connect(_list, &GroupListFlatList::changed, this, &GroupListFlat::onChanged);
  connect(_list, &GroupListFlatList::changedAll, this, [this](bool value) {
    if (!_filter) return;
    // Selecting all covers the view models in the filter, which leaves out an excluded subtree.
    value ? _filter->addAll(_filter->viewModels()) : _filter->clear();
    _list->refresh();
  });
  connect(_list, &GroupListFlatList::moreActions, this, [this](const GroupViewModelPtr& vm) {
    fireAndForget(showGroupActions(this, vm));
  });
  _builder = new GroupListBuilder(_bloc, _args.rootGroup, this);
  connect(_builder, &GroupListBuilder::rebuilt, this, &GroupListFlat::rebuild);
  // Takes over what the builder holds already; the connection above brings later rebuilds only.
  rebuild();
}

GroupListFlat::~GroupListFlat() = default;

// Makes a new filter from the builder's view models and carries the selection over from the old
// one.
void GroupListFlat::rebuild() {
  std::vector<GroupViewModelPtr> vms;
  const auto& all = _builder->viewModels();
  vms.reserve(all.size());
  for (const auto& vm : all) {
    // Leaves out the groups inside the excluded subtree, so that a group being moved cannot be put
    // below itself.
    if (_args.excludedSubtree && _args.excludedSubtree->containsGroup(*vm->group())) continue;
    vms.push_back(vm);
  }
  // A new model over the new view models: groups created meanwhile are
  // known to it, and the direct selection carries over.
  const GroupSet selected = _initialized && _filter ? _filter->selectedGroups() : _args.initialSelection;
  auto next = std::make_unique<GroupFilter>(GroupFilter::carriedOver(std::move(vms), selected));
  // The list is switched to the new filter before the next line destroys the old one; in the other
  // order it would hold a dangling pointer in between.
  _list->setFilter(next.get());
  _filter = std::move(next);
  // From here on the selection comes from the old filter, even when it is empty. If the page
  // starts with A and the user clears it, the next rebuild keeps nothing selected instead of
  // bringing A back.
  _initialized = true;
  updateSaveAction();
}

void GroupListFlat::updateSaveAction() {
  bool dirty = false;
  for (const auto& record : _bloc->openedFiles().values()) {
    // A changed database counts only if its source can be written; with read-only sources alone
    // the button stays hidden.
    if (record.kdbxFile() && record.kdbxFile()->isDirty() && record.fileSource()->supportsWrite()) dirty = true;
  }
  _save->setVisible(dirty);
  _saveButton->setVisible(dirty);
  _save->setEnabled(!_saving);
}

void GroupListFlat::onChanged(const GroupViewModelPtr& vm, bool value) {
  if (!_filter) return;
  switch (_args.mode) {
    case GroupListMode::multiSelectForFilter:
      value ? _filter->add(vm) : _filter->remove(vm);
      _list->refresh();
      break;
    case GroupListMode::singleSelect:
      // Clearing first leaves the tapped group as the only direct selection. `value` is not looked
      // at, so a change to false chooses the group as well.
      _filter->clear();
      _filter->add(vm);
      _list->refresh();
      popResult();
      break;
    case GroupListMode::manage:
      // In manage mode a tap selects nothing and opens the group's editor instead.
      fireAndForget(openEditor(QPointer<GroupListFlat>(this), vm->group()));
      break;
  }
}

// Works through a guarded pointer and its own reference to the group, since the page can be
// destroyed while the editor is open.
QCoro::Task<void> GroupListFlat::openEditor(QPointer<GroupListFlat> self, GroupPtr group) {
  if (!self) co_return;
  auto editing = Navigator::of(self).pushAndWait(group_edit::GroupEditScreen::route(group));
  co_await std::move(editing);
  // The editor writes into the group directly, so the rows are refreshed however it was left.
  if (self) self->_list->refresh();
}

void GroupListFlat::popResult() {
  // The set is copied out before the route is popped, so the result does not depend on the page or
  // its filter.
  const GroupSet result = _filter ? _filter->selectedGroups() : GroupSet{};
  Navigator::of(this).popRouteOf(this, QVariant::fromValue(result));
}

QCoro::Task<void> GroupListFlat::saveAll() {
  // A second trigger during a running save returns here, before `Reset` exists, and so cannot
  // clear the flag of the first.
  if (_saving) co_return;
  QPointer<GroupListFlat> self(this);
  KdbxBloc* bloc = _bloc;
  _saving = true;
  updateSaveAction();
  // Its destructor ends the saving state on each way out, including an exception from the save.
  // The guarded pointer makes it do nothing once the page is gone.
  struct Reset {
    QPointer<GroupListFlat> s;
    ~Reset() {
      if (s) {
        s->_saving = false;
        s->updateSaveAction();
      }
    }
  } reset{self};
  auto saving = bloc->saveChangedFiles();
  const QStringList names = co_await std::move(saving);  // a failure ends the loop and goes to the global handler the global handler
  if (!self) co_return;
  DialogUtils::showSavedFiles(self, names);
}

RoutePtr GroupListFlat::route(Args args) {
  // Copies the arguments into the route, so they outlive the caller that set them up.
  return Route::page(QString::fromLatin1(kRouteName), [args](const Scope& scope, QWidget* parent) {
    return new GroupListFlat(scope, args, parent);
  });
}

std::optional<GroupSet> GroupListFlat::resultOf(const QVariant& result) {
  // Keeps "no result" apart from an empty set: closing the page gives nullopt, while confirming
  // with nothing selected gives an empty set.
  if (!result.isValid() || !result.canConvert<GroupSet>()) return std::nullopt;
  return result.value<GroupSet>();
}

// Opens the list on the whole tree of the current group's database and gives the chosen group, or
// null when there is no current group, no file or no choice.
QCoro::Task<GroupPtr> GroupListFlat::pickGroup(QWidget* context, GroupPtr current, GroupPtr excludedSubtree) {
  if (!current) co_return GroupPtr{};
  const auto file = current->file();
  if (!file) co_return GroupPtr{};
  Args args;
  // With the current group preselected, the confirm action can return it without any tap, so the
  // result may equal `current`.
  args.initialSelection = {current};
  args.mode = GroupListMode::singleSelect;
  args.rootGroup = file->rootGroup();
  args.excludedSubtree = std::move(excludedSubtree);
  auto waiting = Navigator::of(context).pushAndWait(route(args));
  const QVariant result = co_await std::move(waiting);
  const auto groups = resultOf(result);
  if (!groups || groups->empty()) co_return GroupPtr{};
  // A tap in single-select mode clears the selection before adding its group, so the first element
  // is the one tapped.
  co_return groups->front();
}

}  // namespace zentrel::group_list
