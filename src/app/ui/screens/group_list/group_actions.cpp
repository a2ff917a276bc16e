/*
 * Offers the actions that fit a group and carries out the chosen one. The dialog runs nothing
 * itself: it closes its route with the action's name, showGroupActions() waits for that name and
 * hands it to runGroupAction(). The names "create", "edit" and "delete" are therefore the contract
 * between the list of actions, the buttons and the code that runs them. These steps wait on other
 * routes, so widgets used after a wait are held by guarded pointers.
 */
#include "app/ui/screens/group_list/group_actions.h"

#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/bloc/analytics.h"
#include "app/gen_l10n/app_localizations.h"
#include "app/ui/navigation/navigator.h"
#include "app/ui/screens/group_edit/group_edit_screen.h"
#include "app/ui/dialogs/dialog_utils.h"
#include "app/ui/widgets/bounded_text.h"
#include "app/ui/widgets/elided_label.h"
#include "app/ui/widgets/retranslate.h"
#include "base/logging.h"
#include "kdbx/kdbx_exceptions.h"
#include "kdbx/kdbx.h"

namespace zentrel::group_list {
namespace {

const Logger& logger() {
  static const Logger l(QStringLiteral("zentrel.group_list"));
  return l;
}

// Gives null when the widget has no navigator or the scope has no analytics, so callers test the
// result before tracking.
AnalyticsEvents* eventsOf(QWidget* context) {
  Navigator* nav = Navigator::maybeOf(context);
  auto analytics = nav ? nav->scope().tryGet<Analytics>() : nullptr;
  return analytics ? &analytics->events() : nullptr;
}

// Has one button for each action name it is given, in that order; the name pressed becomes the
// result of the route.
class GroupActionsDialog : public QDialog {
 public:
  GroupActionsDialog(const QString& title, const QStringList& actions, QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("groupActionsDialog"));
    setWindowTitle(bounded_text::prefix(title, 200));
    auto* layout = new QVBoxLayout(this);
    // The group's name, cut to the dialog (it never widens it).
    auto* heading = new ElidedLabel(title, this);
    heading->setObjectName(QStringLiteral("title"));
    QFont f = heading->font();
    f.setBold(true);
    heading->setFont(f);
    layout->addWidget(heading);
    for (const QString& action : actions) {
      IconGlyph glyph{IconGlyph::Style::solid, 0xF65E};  // folder with a plus
      if (action == QLatin1String("edit")) {
        glyph = {IconGlyph::Style::solid, 0xF044};
      } else if (action != QLatin1String("create")) {
        // Any name other than "create" and "edit" gets the delete icon here and the delete label
        // below, so a new action needs a branch in both places.
        glyph = {IconGlyph::Style::solid, 0xF2ED};
      }
      auto* button = new QPushButton(IconFont::icon(glyph), QString(), this);
      followLanguage(button, [button, action]() {
        const auto& l10n = AppLocalizations::of(button);
        button->setText(action == QLatin1String("create") ? l10n.createSubgroup()
                        : action == QLatin1String("edit") ? l10n.editAction()
                                                          : l10n.deleteAction());
      });
      button->setObjectName(QStringLiteral("groupAction_") + action);
      button->setFlat(true);
      button->setStyleSheet(QStringLiteral("text-align: left; padding: 8px 16px;"));
      connect(button, &QPushButton::clicked, this, [this, action]() {
        Navigator* nav = Navigator::maybeOf(this);
        // When no route of this dialog can be popped, it is closed directly and the action's name
        // reaches nobody.
        if (!nav || !nav->popRouteOf(this, action)) accept();
      });
      layout->addWidget(button);
    }
  }
};

}  // namespace

// An ordinary group gives create, edit, delete; a root group gives create, edit; a group in a
// recycle bin gives edit alone.
QStringList groupActionNames(const GroupViewModel& vm) {
  QStringList out;
  if (!vm.inRecycleBin()) out << QStringLiteral("create");
  out << QStringLiteral("edit");
  if (!vm.isRoot() && !vm.inRecycleBin()) out << QStringLiteral("delete");
  return out;
}

QCoro::Task<void> showGroupActions(QWidget* context, GroupViewModelPtr vm) {
  // Names and title are copied before the route is made, so the dialog does not need the view
  // model.
  const QStringList actions = groupActionNames(*vm);
  const QString title = vm->name();
  auto route = Route::dialog(QString::fromLatin1(kGroupActionsRoute), [title, actions](const Scope&, QWidget* parent) {
    return new GroupActionsDialog(title, actions, parent);
  });
  QPointer<QWidget> ctx(context);
  auto waiting = Navigator::of(context).pushAndWait(route);
  const QVariant result = co_await std::move(waiting);
  // An invalid result means that the menu was closed without a choice. The widget may also have
  // gone while the menu was open.
  if (!ctx || !result.isValid()) co_return;
  auto running = runGroupAction(ctx, vm, result.toString());
  co_await std::move(running);
}

// The view model is taken by value, so the coroutine keeps it, and with it `group`, alive across
// the waits.
QCoro::Task<void> runGroupAction(QWidget* context, GroupViewModelPtr vm, QString action) {
  QPointer<QWidget> ctx(context);
  const auto& group = vm->group();
  const auto& l10n = AppLocalizations::of(context);
  if (action == QLatin1String("create")) {
    logger().fine(QStringLiteral("Creating folder."));
    const auto file = group->file();
    if (!file) co_return;
    // The group is in the file before its editor opens, and leaving the editor without saving does
    // not take it out again.
    auto created = file->createGroup(group, l10n.initialNewGroupName());
    auto editing = Navigator::of(context).pushAndWait(group_edit::GroupEditScreen::route(created));
    co_await std::move(editing);
    if (ctx) {
      if (auto* events = eventsOf(ctx)) events->trackGroupCreate();
    }
    co_return;
  }
  if (action == QLatin1String("edit")) {
    auto editing = Navigator::of(context).pushAndWait(group_edit::GroupEditScreen::route(group));
    co_await std::move(editing);
    co_return;
  }
  if (action == QLatin1String("delete")) {
    logger().fine(QStringLiteral("We should delete ") + vm->name());
    AnalyticsEvents* events = eventsOf(context);
    if (group->groupCount() > 0 || group->entryCount() > 0) {
      // Subgroups take precedence over entries: with 2 subgroups and 5 entries, both the event and
      // the alert speak of subgroups.
      const bool groups = group->groupCount() > 0;
      if (events) events->trackGroupDelete(groups ? GroupDeleteResult::hasSubgroups : GroupDeleteResult::hasEntries);
      auto alert = DialogUtils::showSimpleAlertDialog(
          context, l10n.deleteGroupErrorTitle(),
          groups ? l10n.deleteGroupErrorBodyContainsGroup() : l10n.deleteGroupErrorBodyContainsEntries(),
          QStringLiteral("deleteGroupError"));
      co_await std::move(alert);
      co_return;
    }
    const auto file = group->file();
    // Read before the deletion, because deleting moves the group and undo needs the place it came
    // from.
    const auto parent = group->parent();
    if (!file || !parent) co_return;
    // Reached only by a group with no subgroups and no entries, so undo has just this one group to
    // put back.
    file->deleteGroup(group);
    if (events) events->trackGroupDelete(GroupDeleteResult::deleted);
    std::weak_ptr<kdbx::KdbxFile> weakFile = file;
    // Holds the file weakly, so a pending undo does not keep a closed database alive, but owns the
    // group and its old parent. The widget is needed only for the event.
    const auto undo = [weakFile, group, parent, ctx]() {
      auto f = weakFile.lock();
      if (!f || f->isDisposed()) return;
      f->move(group, parent);
      if (ctx) {
        if (auto* ev = eventsOf(ctx)) ev->trackGroupDelete(GroupDeleteResult::undo);
      }
    };
    DialogUtils::showSnackBar(context, [](const AppLocalizations& l) { return l.successfullyDeletedGroup(); },
                              SnackBarAction{[](const AppLocalizations& l) { return l.undoButtonLabel(); }, undo});
    co_return;
  }
  // Thrown inside a coroutine, so it surfaces where the returned task is awaited.
  throw kdbx::StateError(QStringLiteral("Invalid action ") + action);
}

}  // namespace zentrel::group_list
