/*
 * Lays out the header and the check-box list, then keeps the list fed: each rebuild by
 * GroupListBuilder passes new view models to it, and its selection changes go out through the
 * drawer's own signal.
 */
#include "app/ui/screens/group_list/password_list_drawer.h"

#include <QLabel>
#include <QVBoxLayout>

#include "app/theme.h"
#include "app/bloc/analytics.h"
#include "app/ui/screens/group_list/group_actions.h"
#include "app/ui/screens/group_list/group_list_builder.h"
#include "app/ui/screens/group_list/group_list_view.h"
#include "base/async.h"

namespace zentrel::group_list {

// The scope is kept by reference and read again when the drawer is shown, so it must outlive the
// drawer.
PasswordListDrawer::PasswordListDrawer(const Scope& scope, GroupSet initialSelection, QWidget* parent)
    : QWidget(parent), _scope(scope) {
  setObjectName(QStringLiteral("passwordListDrawer"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  auto* header = new QLabel(QStringLiteral("Zentrel"), this);
  header->setObjectName(QStringLiteral("drawerHeader"));
  header->setAlignment(Qt::AlignLeft | Qt::AlignBottom);
  header->setMargin(16);
  header->setMinimumHeight(96);
  header->setAutoFillBackground(true);
  header->setBackgroundRole(QPalette::Highlight);
  header->setForegroundRole(QPalette::HighlightedText);
  QFont f = header->font();
  f.setPointSizeF(f.pointSizeF() * 1.8);
  header->setFont(f);
  layout->addWidget(header);
  _list = new GroupFilterFlatList(std::move(initialSelection), this);
  layout->addWidget(_list, 1);
  connect(_list, &GroupFilterFlatList::selectionChanged, this, &PasswordListDrawer::selectionChanged);
  // Capturing `this` bare works because the list that holds the callback is a child of the drawer.
  _list->onMoreActions = [this](const GroupViewModelPtr& vm) { fireAndForget(showGroupActions(this, vm)); };
  _builder = new GroupListBuilder(scope.get<KdbxBloc>().get(), nullptr, this);
  connect(_builder, &GroupListBuilder::rebuilt, this, [this]() { _list->setViewModels(_builder->viewModels()); });
  // The connection only catches rebuilds from here on, so what the builder already holds is passed
  // on by hand.
  _list->setViewModels(_builder->viewModels());
}

void PasswordListDrawer::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // A widget gets a show event each time it reappears; the flag keeps it to one report per drawer.
  // It is set before the lookup, so a scope without Analytics isn't asked again.
  if (_openReported) return;
  _openReported = true;
  if (auto analytics = _scope.tryGet<Analytics>()) analytics->events().trackDrawerOpen();
}

}  // namespace zentrel::group_list
