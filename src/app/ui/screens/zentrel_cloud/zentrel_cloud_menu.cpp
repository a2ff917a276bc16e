#include "app/ui/screens/zentrel_cloud/zentrel_cloud_menu.h"

#include <QPainter>
#include <QWidget>

#include "app/bloc/zentrel_cloud_bloc.h"
#include "app/theme.h"
#include "app/ui/navigation/navigator.h"
#include "app/ui/screens/zentrel_cloud/cloud_mailbox_tab_screen.h"
#include "app/ui/screens/zentrel_cloud/zentrel_cloud_auth_screen.h"
#include "app/ui/widgets/icon_font.h"
#include "base/logging.h"

namespace zentrel {

namespace {

const Logger& logger() {
  static const Logger l("zentrel_cloud_menu");
  return l;
}

constexpr IconGlyph kCloudGlyph{IconGlyph::Style::solid, 0xF0C2};

// The cloud with the count in a small disc at its top end.
QIcon cloudIcon(const QWidget* context, int unread) {
  const ZentrelTheme& theme = themeOf(context);
  const QColor fg = context ? context->palette().color(QPalette::Text) : theme.palette.color(QPalette::Text);
  if (unread <= 0) return IconFont::icon(kCloudGlyph, fg);
  const int size = 32;
  QPixmap pm(size, size);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  p.drawPixmap(QRect(0, 6, 26, 26), IconFont::pixmap(kCloudGlyph, 26, fg));
  const QString text = QString::number(unread);
  QFont f = p.font();
  f.setPixelSize(11);
  f.setBold(true);
  p.setFont(f);
  const QRect disc(size - 18, 0, 18, 16);
  p.setPen(Qt::NoPen);
  p.setBrush(theme.colorScheme.error);
  p.drawRoundedRect(disc, 8, 8);
  p.setPen(theme.colorScheme.onError);
  p.drawText(disc, Qt::AlignCenter, text);
  p.end();
  return QIcon(pm);
}

}  // namespace

ZentrelCloudMenu::ZentrelCloudMenu(const Scope& scope, QObject* parent) : QObject(parent) {
  if (auto stream = scope.tryStream<std::shared_ptr<ZentrelCloudBloc>>()) {
    _blocSubscription = stream->listen([this](const std::shared_ptr<ZentrelCloudBloc>& bloc) { setBloc(bloc); });
  }
}

bool ZentrelCloudMenu::serviceOn() const {
  return _bloc && !_bloc->isPlaceholder() && _bloc->featureFlags().zentrelCloud().value_or(false);
}

void ZentrelCloudMenu::setBloc(std::shared_ptr<ZentrelCloudBloc> bloc) {
  _statusSubscription.cancel();
  disconnect(_changed);
  _bloc = std::move(bloc);
  setUnread(0);
  if (!serviceOn()) return;
  // The status of a newly confirmed token arrives through the same stream.
  _statusSubscription = _bloc->cloudStatus().listen(
      [this](const std::optional<CloudStatus>& status) {
        setUnread(status ? static_cast<int>(status->messagesUnread) : 0);
      },
      [](std::exception_ptr error) { logger().fine(QStringLiteral("No cloud status."), error); });
}

void ZentrelCloudMenu::setUnread(int count) {
  if (count == _unread) return;
  _unread = count;
  emit unreadChanged(count);
}

std::vector<AppBarMenuEntry> ZentrelCloudMenu::buildMenuItems(QWidget* context) const {
  std::vector<AppBarMenuEntry> items;
  if (!serviceOn()) return items;
  const auto push = [context](RoutePtr route) {
    if (Navigator* nav = Navigator::rootOf(context)) nav->push(std::move(route));
  };
  if (_bloc->tokenStatus() == TokenStatus::confirmed) {
    items.push_back(AppBarMenuEntry::action(QStringLiteral("zentrelMailboxes"), QStringLiteral("Zentrel Mailboxes"),
                                            cloudIcon(context, _unread),
                                            [push]() { push(CloudMailboxTabScreen::route()); }));
  } else {
    items.push_back(AppBarMenuEntry::action(QStringLiteral("zentrelCloudAuth"),
                                            QStringLiteral("Authenticate with Zentrel Cloud"),
                                            cloudIcon(context, 0), [push]() { push(ZentrelCloudAuthScreen::route()); }));
  }
  return items;
}

}  // namespace zentrel
