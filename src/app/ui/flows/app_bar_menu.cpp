/*
 * Builds the overflow menu's entries and turns them into QActions anew each time the menu is about
 * to open. The aboutToShow handler gathers the screen's own entries, reads the open databases
 * through the context's scope, appends the shared entries and hands the joined list to fillMenu,
 * which drops the previous actions first. Services come from the scope of the context's Navigator,
 * with a fallback where the scope has none. A handler runs long after the code that made it, so
 * those here that need the context hold it as a QPointer and give up once it is gone.
 */
#include "app/ui/flows/app_bar_menu.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWidgetAction>

#include "app/bloc/analytics.h"
#include "app/bloc/analytics_events.h"
#include "app/bloc/deps.h"
#include "app/bloc/kdbx_bloc.h"
#include "app/env/env.h"
#include "app/gen_l10n/app_localizations.h"
#include "app/theme.h"
#include "app/ui/screens/password_generator.h"
#include "app/ui/screens/placeholder_screens.h"
#include "app/ui/widgets/about_dialog.h"
#include "app/ui/widgets/app_bar.h"
#include "app/ui/dialogs/dialog_utils.h"
#include "app/ui/widgets/popup_menu.h"
#include "app/utils/bidi_text.h"
#include "app/utils/bounded_text.h"
#include "app/utils/logging_utils.h"
#include "base/async.h"
#include "base/logging.h"
#include "base/zentrel_platform.h"
#include "plugins/updater/win_sparkle.h"

namespace zentrel {

namespace {

const Logger& logger() {
  static const Logger l("app_bar_menu");
  return l;
}

// Takes Analytics from the scope itself, else from the scope's Deps. Without a navigator, or with
// neither of them in scope, the action goes uncounted and the caller carries on. The action name
// is read as Latin-1.
void trackAction(QWidget* context, const char* action) {
  Navigator* nav = Navigator::maybeOf(context);
  std::shared_ptr<Analytics> analytics = nav ? nav->scope().tryGet<Analytics>() : nullptr;
  if (!analytics && nav) {
    if (auto deps = nav->scope().tryGet<Deps>()) analytics = deps->analytics();
  }
  if (analytics) analytics->events().trackActionPressed(QString::fromLatin1(action));
}

// The scope's Env goes before the process-wide one, so a screen can run with its own. Callers
// still test the result for null.
std::shared_ptr<Env> envOf(QWidget* context) {
  Navigator* nav = Navigator::maybeOf(context);
  std::shared_ptr<Env> env = nav ? nav->scope().tryGet<Env>() : nullptr;
  return env ? env : Env::value();
}

// A menu row with a title and a subtitle below it.
class TwoLineEntry : public MenuItemWidget {
 public:
  TwoLineEntry(const AppBarMenuEntry& entry, QWidgetAction* action, QWidget* parent)
      : MenuItemWidget(action, parent) {
    setMinimumHeight(48);
    setMouseTracking(true);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 4, 16, 4);
    row->setSpacing(12);
    // The icon label is added even when the entry has no icon: its fixed 20 by 20 square keeps the
    // titles of all two-line rows in one column.
    auto* icon = new QLabel(this);
    icon->setFixedSize(20, 20);
    if (!entry.icon.isNull()) icon->setPixmap(entry.icon.pixmap(20, 20));
    row->addWidget(icon);
    auto* texts = new QVBoxLayout();
    texts->setSpacing(0);
    // Titles and subtitles may be names (a database, its path): shown as
    // they are written, never read as markup.
    auto* title = new QLabel(entry.title, this);
    title->setObjectName(QStringLiteral("menuEntryTitle"));
    title->setTextFormat(Qt::PlainText);
    texts->addWidget(title);
    if (entry.subtitle) {
      auto* subtitle = new QLabel(*entry.subtitle, this);
      subtitle->setObjectName(QStringLiteral("menuEntrySubtitle"));
      subtitle->setTextFormat(Qt::PlainText);
      // Sized relative to the label's own font, so the subtitle follows the menu font: 10 pt gives
      // 8.5 pt.
      QFont f = subtitle->font();
      f.setPointSizeF(f.pointSizeF() * 0.85);
      subtitle->setFont(f);
      setThemeColor(subtitle, ThemeColor::caption);
      texts->addWidget(subtitle);
    }
    row->addLayout(texts, 1);
  }

 protected:
  // The menu's own background; the highlight only under the mouse.
  void enterEvent(QEnterEvent*) override {
    setBackgroundRole(QPalette::Highlight);
    setAutoFillBackground(true);
  }
  // Only the filling is switched off; the Highlight role stays set and has no effect until the
  // mouse enters again.
  void leaveEvent(QEvent*) override { setAutoFillBackground(false); }
};

}  // namespace

// Asks the scope's stream first, then a KdbxBloc in the scope, then the one in Deps. A stream that
// has no value yet counts as no answer, so the bloc is asked rather than an empty list returned.
// Without a navigator or a bloc the result is empty.
OpenedKdbxFiles AppBarMenu::currentOpenedFiles(QWidget* context) {
  Navigator* nav = Navigator::maybeOf(context);
  if (!nav) return {};
  if (auto stream = nav->scope().tryStream<OpenedKdbxFiles>(); stream && stream->hasValue()) return stream->value();
  std::shared_ptr<KdbxBloc> bloc = nav->scope().tryGet<KdbxBloc>();
  if (!bloc) {
    if (auto deps = nav->scope().tryGet<Deps>()) bloc = deps->kdbxBloc();
  }
  return bloc ? bloc->openedFiles() : OpenedKdbxFiles();
}

// The app bar owns the menu, while the context is a separate widget that may go first, hence the
// QPointer. The builders are copied into the handler and called at each opening, not here, so they
// must stay callable for as long as the menu lives. If the context is gone, the menu keeps the
// entries of its last opening.
QToolButton* AppBarMenu::createOverflowMenuButton(AppBar* appBar, QWidget* context, EntryBuilder builder,
                                                  EntryBuilder secondaryBuilder) {
  auto* menu = new QMenu(appBar);
  menu->setObjectName(QStringLiteral("appBarOverflowMenuPopup"));
  QPointer<QWidget> ctx(context);
  QObject::connect(menu, &QMenu::aboutToShow, menu, [menu, ctx, builder, secondaryBuilder]() {
    if (!ctx) return;
    std::vector<AppBarMenuEntry> entries;
    if (builder) entries = builder(ctx);
    std::vector<AppBarMenuEntry> shared = createDefaultPopupMenuItems(ctx, currentOpenedFiles(ctx), secondaryBuilder);
    entries.insert(entries.end(), shared.begin(), shared.end());
    fillMenu(menu, entries);
  });
  return appBar->setOverflowMenu(menu);
}

void AppBarMenu::fillMenu(QMenu* menu, const std::vector<AppBarMenuEntry>& entries) {
  // The loop runs over the list that actions() returned by value, so removing from the menu does
  // not disturb it. Each action leaves the menu at once but is deleted only from the event loop,
  // since one of them may still be delivering its triggered signal.
  for (QAction* a : menu->actions()) {
    menu->removeAction(a);
    a->deleteLater();
  }
  for (const AppBarMenuEntry& entry : entries) {
    if (entry.divider) {
      menu->addSeparator();
      continue;
    }
    QAction* action = nullptr;
    // A plain QAction has no second line of text, so an entry with a subtitle gets a widget of its
    // own. The QWidgetAction owns that widget: deleting the action on the next fill deletes the
    // row too.
    if (entry.subtitle) {
      auto* widgetAction = new QWidgetAction(menu);
      widgetAction->setDefaultWidget(new TwoLineEntry(entry, widgetAction, menu));
      action = widgetAction;
    } else {
      action = new QAction(menu);
    }
    action->setObjectName(entry.key);
    // Text and icon are set on widget actions as well, although their row draws its own labels, so
    // code that looks at the QAction finds the same title for either kind.
    action->setText(entry.title);
    action->setIcon(entry.icon);
    if (entry.subtitle) action->setToolTip(*entry.subtitle);
    // Copied out of the entry because the entries belong to the caller and are usually gone by the
    // time the user chooses one.
    std::function<void()> run = entry.onSelected;
    QObject::connect(action, &QAction::triggered, menu, [run]() {
      if (run) run();
    });
    // addAction takes no ownership; the menu owns the action through the parent given to its
    // constructor.
    menu->addAction(action);
  }
}

// Falls back to the built-in address when there is no Env. Trailing slashes are cut because the
// path appended below begins with one: a base ending in "//" still gives a single slash before
// "docs".
QString AppBarMenu::helpUrl(QWidget* context) {
  const std::shared_ptr<Env> env = envOf(context);
  QString base = env ? env->documentationBaseUrl() : QString::fromLatin1(Env::kDocumentationBaseUrl);
  while (base.endsWith(u'/')) base.chop(1);
  return base + QStringLiteral("/docs/?utm_source=app&utm_medium=app_help&utm_campaign=app_help#documentation");
}

// Unlike helpUrl this has no built-in fallback and throws without an Env. The body opens with
// three line breaks, which leaves room for the user's text above the lines for system, application
// and device.
QString AppBarMenu::forumUrl(QWidget* context, const QString& appLongString, const QString& deviceInfo) {
  const QString body = QStringLiteral("\n\n\nOS: ") + ZentrelPlatform::operatingSystem() + QStringLiteral(" ") +
                       ZentrelPlatform::operatingSystemVersion() + QStringLiteral("\nApp: ") + appLongString +
                       QStringLiteral("\n") + deviceInfo;
  const std::shared_ptr<Env> env = envOf(context);
  if (!env) throw std::logic_error("No environment to build the forum address with.");
  return env->forumUrlNewTopic(body, {QStringLiteral("fromapp")});
}

// Everything that depends on the moment (open databases, platform checks, the secondary entries)
// is evaluated during this call, so the list is a snapshot and has to be built again to follow
// changes.
std::vector<AppBarMenuEntry> AppBarMenu::createDefaultPopupMenuItems(QWidget* context, const OpenedKdbxFiles& files,
                                                                     EntryBuilder secondaryBuilder) {
  const AppLocalizations& l10n = AppLocalizations::of(context);
  QPointer<QWidget> ctx(context);
  std::vector<AppBarMenuEntry> entries;
  entries.push_back(AppBarMenuEntry::action(QStringLiteral("openPasswordGenerator"), l10n.menuItemGeneratePassword(),
                                            IconFont::icon(AppIcon::generate), [ctx]() {
                                              if (!ctx) return;
                                              trackAction(ctx, "generatePassword");
                                              if (Navigator* nav = Navigator::maybeOf(ctx))
                                                nav->push(PasswordGeneratorScreen::route(FinishButtonStyle::save));
                                            }));
  entries.push_back(AppBarMenuEntry::action(QStringLiteral("preferences"), l10n.menuItemPreferences(),
                                            IconFont::icon(AppIcon::settings), [ctx]() {
                                              if (!ctx) return;
                                              trackAction(ctx, "preferences");
                                              if (Navigator* nav = Navigator::maybeOf(ctx))
                                                nav->push(PreferencesScreen::route());
                                            }));
  // With no database open the divider is left out too, so it never stands directly before
  // "openAnotherFile" with nothing in between.
  if (!files.isEmpty()) {
    entries.push_back(AppBarMenuEntry::separator());
    const ZentrelTheme& theme = themeOf(context);
    for (const KdbxOpenedFile& file : files.values()) {
      // The handler gets its own copy of the source: the files may be a temporary of the caller,
      // as in createOverflowMenuButton, and are gone when the entry is chosen.
      const FileSourcePtr source = file.fileSource();
      // A file without an openedFile() has no colour here, and the icon colour is then chosen from
      // the theme with none given.
      const std::optional<QColor> color = file.openedFile() ? file.openedFile()->color() : std::nullopt;
      // A database by its name as the characters it is made of (marks that
      // turn the reading direction show as marks; of a long one, its start).
      entries.push_back(AppBarMenuEntry::action(
          QStringLiteral("manageFile"), bounded_text::name(source->displayName(), bounded_text::kMenuChars),
          IconFont::icon(FileSourceIconUi::iconData(source->displayIcon()), ThemeUtil::iconColor(theme, color)),
          [ctx, source]() {
            if (!ctx) return;
            trackAction(ctx, "manageFile");
            // Pushed on the navigator rootOf finds, as "openAnotherFile" does, while the generator
            // and the preferences go to the one maybeOf finds.
            Navigator* nav = Navigator::rootOf(ctx);
            if (nav) nav->push(ManageFileScreen::route(source));
          },
          bounded_text::path(source->displayPath(), bounded_text::kMenuChars)));
    }
  }
  entries.push_back(AppBarMenuEntry::action(QStringLiteral("openAnotherFile"), l10n.menuItemOpenAnotherFile(),
                                            IconFont::icon(AppIcon::folderOpen), [ctx]() {
                                              if (!ctx) return;
                                              trackAction(ctx, "openFile");
                                              if (Navigator* nav = Navigator::rootOf(ctx))
                                                nav->push(SelectFileScreen::route());
                                            }));
  if (secondaryBuilder) {
    std::vector<AppBarMenuEntry> more = secondaryBuilder(context);
    entries.insert(entries.end(), more.begin(), more.end());
  }
  entries.push_back(AppBarMenuEntry::separator());
  if (ZentrelPlatform::isWindowsWinAutoUpdate()) {
    // The one handler built here that uses no context and tracks no action.
    entries.push_back(AppBarMenuEntry::action(QStringLiteral("checkForUpdates"), l10n.menuItemCheckForUpdates(),
                                              IconFont::icon(AppIcon::refresh), []() { winSparkleCheckUpdate(); }));
  }
  if (DialogUtils::sendLogsSupported()) {
    entries.push_back(AppBarMenuEntry::action(
        QStringLiteral("sendLogs"), l10n.menuItemSupport(), IconFont::icon(AppIcon::mail),
        [ctx]() {
          if (!ctx) return;
          trackAction(ctx, "emailSupport");
          fireAndForget(DialogUtils::sendLogs(ctx));
        },
        l10n.menuItemSupportSubtitle()));
  }
  entries.push_back(AppBarMenuEntry::action(
      QStringLiteral("forum"), l10n.menuItemForum(), IconFont::icon(AppIcon::forum),
      [ctx]() {
        if (!ctx) return;
        trackAction(ctx, "forum");
        // The context is passed as a parameter instead of being captured. This inner lambda is a
        // temporary that dies when the statement ends, while the coroutine is still suspended;
        // parameters are copied into the coroutine's frame and live as long as it does.
        fireAndForget([](auto ctx) -> QCoro::Task<void> {
          const std::shared_ptr<Env> env = envOf(ctx);
          auto appEnv = std::dynamic_pointer_cast<EnvAppBase>(env);
          // Thrown inside the coroutine, so it ends up in the task given to fireAndForget and not
          // in the click handler.
          if (!appEnv) throw std::logic_error("The environment knows no build information.");
          auto gettingInfo = appEnv->getAppInfo();
          const AppInfo info = co_await gettingInfo;
          auto gettingDevice = LoggingUtils::instance().getDebugDeviceInfo();
          const DeviceInfo device = co_await gettingDevice;
          // The widget may have been destroyed during either wait above, and forumUrl needs it to
          // find the Env.
          if (!ctx) co_return;
          const QString url = forumUrl(ctx, info.longString(), device.toString());
          logger().finer(QStringLiteral("opening url (") + QString::number(url.size()) + QStringLiteral("): ") + url);
          auto opening = DialogUtils::openUrl(url);
          co_await opening;
        }(ctx));
      },
      l10n.menuItemForumSubtitle()));
  entries.push_back(AppBarMenuEntry::action(
      QStringLiteral("help"), l10n.menuItemHelp(), IconFont::icon(AppIcon::help),
      [ctx]() {
        if (!ctx) return;
        trackAction(ctx, "help");
        // The address is complete before openUrl is called, so the context is not needed once the
        // opening is under way.
        fireAndForget(DialogUtils::openUrl(helpUrl(ctx)));
      },
      l10n.menuItemHelpSubtitle()));
  entries.push_back(ZentrelAboutDialog::createAboutMenuItem(context));
  return entries;
}

}  // namespace zentrel
