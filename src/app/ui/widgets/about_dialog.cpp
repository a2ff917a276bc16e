/*
 * Builds the about dialog and runs the work that fills it in later. The constructor lays out the
 * widgets, then starts two detached tasks, one for the version and one for the contributors text;
 * both reach the dialog through a QPointer and test it after waiting, because the dialog deletes
 * itself on closing. Links from the blocks and from the fetched text pass through openLinkIfSafe.
 * The logo's event filter arms a timer that leads to the user-type prompt, which stores the value
 * before reporting it.
 */
#include "app/ui/widgets/about_dialog.h"

#include <algorithm>

#include <QDialogButtonBox>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QMouseEvent>
#include <QPointer>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPainter>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTextDocument>
#include <QTimer>
#include <QVBoxLayout>

#include "app/bloc/analytics.h"
#include "app/bloc/analytics_events.h"
#include "app/bloc/app_data.h"
#include "app/bloc/deps.h"
#include "app/env/env.h"
#include "app/gen_l10n/app_localizations.h"
#include "app/utils/bidi_text.h"
#include "app/theme.h"
#include "app/ui/navigation/navigator.h"
#include "app/ui/widgets/dialog_frame.h"
#include "app/ui/widgets/progress_overlay.h"
#include "app/ui/dialogs/dialog_utils.h"
#include "app/utils/logging_utils.h"
#include "app/ui/widgets/retranslate.h"
#include "base/async.h"
#include "http/http_limits.h"
#include "http/redirect_rule.h"

// Q_INIT_RESOURCE cannot be used inside a namespace, so this helper stands outside zentrel.
static void initAboutImageResources() { Q_INIT_RESOURCE(zentrel_images); }

namespace zentrel {

namespace {

// The application's logo image as it is (its own colours on every theme).
QPixmap logoPixmap(int size) {
  // The comma expression runs the registration once, on the first call, before the image is looked
  // up by its resource path.
  static const bool registered = (initAboutImageResources(), true);
  (void)registered;
  QPixmap source(QStringLiteral(":/zentrel/images/logo_icon.png"));
  if (source.isNull()) return {};
  // The longer side becomes `size`: an image of 200 by 100 asked for at 64 comes out as 64 by 32.
  return source.scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
}

// The libraries and fonts this build uses, with their licences.
QString licensesText() {
  struct Item {
    const char* name;
    const char* license;
  };
  // Kept by hand: a library or font added to the build needs its own line here unless it is in the
  // LicenseRegistry, whose entries follow below.
  static const Item items[] = {
      {"Qt 6", "GNU LGPL 3.0"},
      {"QCoro", "MIT"},
      {"Botan 2", "BSD 2-Clause"},
      {"libargon2 (Argon2 reference implementation)", "CC0 1.0 / Apache 2.0"},
      {"zlib", "zlib License"},
      {"pugixml", "MIT"},
      {"nlohmann/json", "MIT"},
      {"GMime 3", "GNU LGPL 2.1"},
      {"libqrencode", "GNU LGPL 2.1"},
      {"zxcvbn-c", "MIT"},
      {"ICU", "Unicode License"},
      {"libsecret", "GNU LGPL 2.1"},
      {"Font Awesome Free 5.15.4 (icons)", "CC BY 4.0"},
      {"Font Awesome Free 5.15.4 (fonts)", "SIL OFL 1.1"},
      {"JetBrains Mono (font)", "SIL OFL 1.1"},
  };
  QString text;
  for (const Item& item : items) {
    text += QString::fromUtf8(item.name) + QStringLiteral(": ") + QString::fromUtf8(item.license) + u'\n';
  }
  // A registry entry is a blank line, its package names joined by commas, then its text. The text
  // comes from a function that is called only here; if that function is empty, the names stand
  // alone.
  for (const LicenseEntry& entry : LicenseRegistry::licenses()) {
    text += u'\n' + entry.packages.join(QStringLiteral(", ")) + u'\n' + (entry.text ? entry.text() : QString()) + u'\n';
  }
  return text;
}

}  // namespace

// A relative link such as "docs/a.md" has an empty scheme and is refused, as are "file:" and other
// schemes not named here.
bool isOpenableLink(const QUrl& url) {
  const QString scheme = url.scheme().toLower();
  return url.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https") ||
                           scheme == QLatin1String("mailto"));
}

// The URL is taken by value because the coroutine may outlive the caller's argument, such as the
// reference that anchorClicked passes.
QCoro::Task<bool> openLinkIfSafe(QUrl url) {
  if (!isOpenableLink(url)) co_return false;
  auto opening = DialogUtils::openUrl(url.toString());
  const bool ok = co_await opening;
  co_return ok;
}

// --- UrlLink ----------------------------------------------------------------------------

void UrlLink::setLabel(const QString& label) {
  setAccessibleName(label);
  // The caption is found by its object name among the direct children, so the name here and the
  // one given in the constructor must stay the same. The URL label has another name and is left
  // alone.
  if (auto* caption = findChild<QLabel*>(QStringLiteral("urlLinkLabel"), Qt::FindDirectChildrenOnly)) caption->setText(label);
}

UrlLink::UrlLink(const QString& label, const QString& url, QWidget* parent) : QPushButton(parent), _url(url) {
  setFlat(true);
  setCursor(Qt::PointingHandCursor);
  // The button has no text of its own, only child labels, so assistive tools need the name set
  // explicitly.
  setAccessibleName(label);
  setToolTip(url);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(8, 8, 8, 8);
  column->setSpacing(4);
  auto* caption = new QLabel(label, this);
  caption->setObjectName(QStringLiteral("urlLinkLabel"));
  QFont cf = caption->font();
  // With a font of 10 points the caption gets 8.5 and the URL below it 9.5.
  cf.setPointSizeF(cf.pointSizeF() * 0.85);
  caption->setFont(cf);
  // Mouse events go straight to the button, so a press on the caption counts as a press on the
  // whole block.
  caption->setAttribute(Qt::WA_TransparentForMouseEvents);
  column->addWidget(caption);
  auto* link = new QLabel(url, this);
  link->setObjectName(QStringLiteral("urlLinkUrl"));
  link->setAlignment(Qt::AlignHCenter);
  link->setWordWrap(true);
  QFont lf = link->font();
  lf.setPointSizeF(lf.pointSizeF() * 0.95);
  lf.setBold(true);
  link->setFont(lf);
  // Inside a button a label draws in the button's text role: bind both.
  setThemeColor(link, ThemeColor::primary, {QPalette::WindowText, QPalette::ButtonText, QPalette::Text});
  link->setAttribute(Qt::WA_TransparentForMouseEvents);
  column->addWidget(link);
  auto* line = new QFrame(this);
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Sunken);
  column->addWidget(line);
  // The outcome is dropped: a link that is refused simply does nothing when clicked.
  connect(this, &QPushButton::clicked, this, [this]() { fireAndForget(openLinkIfSafe(QUrl(_url))); });
}

// The hint of QPushButton is worked out from its own text and icon, which are empty here; the
// layout knows the real size of the labels.
QSize UrlLink::sizeHint() const { return layout()->sizeHint(); }

// --- ContributorsView -------------------------------------------------------------------

ContributorsView::ContributorsView(QWidget* parent) : QTextBrowser(parent) {
  setObjectName(QStringLiteral("contributorsText"));
  // With both switched off the browser neither navigates nor opens anything itself, but it still
  // emits anchorClicked, which leaves the decision to openLinkIfSafe.
  setOpenLinks(false);
  setOpenExternalLinks(false);
  setFrameShape(QFrame::NoFrame);
  // No bar of its own: sizeHint asks for the height of the whole document, and the dialog's scroll
  // area does the scrolling.
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  connect(this, &QTextBrowser::anchorClicked, this, [](const QUrl& url) {
    if (url.isEmpty()) return;
    fireAndForget(openLinkIfSafe(url));
  });
}

void ContributorsView::setMarkdownText(const QString& markdown) {
  document()->setMarkdown(markdown, QTextDocument::MarkdownFeatures(QTextDocument::MarkdownDialectGitHub |
                                                                    QTextDocument::MarkdownNoHTML));
  // The size hint depends on the text, so the layout has to be told to ask for it again.
  updateGeometry();
}

// The base class would look for the named resource among local files; this override never calls
// it. An image becomes one transparent pixel, and other kinds, such as style sheets, get an
// invalid variant.
QVariant ContributorsView::loadResource(int type, const QUrl& name) {
  (void)name;
  if (type == QTextDocument::ImageResource) {
    QImage empty(1, 1, QImage::Format_ARGB32);
    empty.fill(Qt::transparent);
    return empty;
  }
  return {};
}

QSize ContributorsView::sizeHint() const {
  QTextDocument* doc = document();
  // The height follows from the width the text is wrapped to, so the width is set first. Before
  // layout the viewport can be very narrow; 200 is the floor, so 120 counts as 200 while 500 stays
  // 500. A document 300.6 high then gives a hint of 308.
  doc->setTextWidth(std::max(200, viewport()->width()));
  return {400, static_cast<int>(doc->size().height()) + 8};
}

// --- ZentrelAboutDialog -----------------------------------------------------------------

ZentrelAboutDialog::ZentrelAboutDialog(QWidget* context, QWidget* parent)
    : QDialog(parent),
      _context(context),
      _network(std::make_shared<QNetworkAccessManager>()),
      _pressTimer(new QTimer(this)) {
  setObjectName(QStringLiteral("aboutDialog"));
  // Closing deletes the dialog, so a task that waits must not rely on `this` afterwards.
  setAttribute(Qt::WA_DeleteOnClose);
  Navigator* nav = Navigator::maybeOf(context);
  // The navigator's scope comes first, then the global Env. If neither has an environment, _env
  // stays null: the links use the constants of Env and the version label remains hidden.
  if (nav) _env = nav->scope().tryGet<EnvAppBase>();
  if (!_env) _env = std::dynamic_pointer_cast<EnvAppBase>(Env::value());

  auto* outer = new QVBoxLayout(this);
  auto* header = new QHBoxLayout();
  _logo = new QLabel(this);
  _logo->setObjectName(QStringLiteral("aboutLogo"));
  _logo->setPixmap(logoPixmap(64));
  _logo->setFixedSize(64, 64);
  _logo->installEventFilter(this);
  header->addWidget(_logo, 0, Qt::AlignTop);
  auto* titles = new QVBoxLayout();
  auto* name = new QLabel(this);
  name->setObjectName(QStringLiteral("aboutAppName"));
  QFont nf = name->font();
  nf.setPointSizeF(nf.pointSizeF() * 1.5);
  name->setFont(nf);
  titles->addWidget(name);
  _version = new QLabel(this);
  _version->setObjectName(QStringLiteral("aboutVersion"));
  _version->hide();
  titles->addWidget(_version);
  auto* legal = new QLabel(QStringLiteral("\u00A9 The Zentrel developers. Free software under its open source licence."),
                           this);
  legal->setObjectName(QStringLiteral("aboutLegalese"));
  legal->setWordWrap(true);
  QFont lf = legal->font();
  lf.setPointSizeF(lf.pointSizeF() * 0.85);
  legal->setFont(lf);
  titles->addWidget(legal);
  header->addLayout(titles, 1);
  outer->addLayout(header);

  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* body = new QWidget(scroll);
  scroll->setWidget(body);
  auto* column = new QVBoxLayout(body);
  column->addSpacing(32);
  // The links are made with empty captions; followLanguage below fills them in.
  auto* feedback = new UrlLink(QString(),
                               QStringLiteral("mailto:") + QString::fromLatin1(DialogUtils::kSupportMailAddress), body);
  feedback->setObjectName(QStringLiteral("aboutLinkFeedback"));
  column->addWidget(feedback);
  auto* website = new UrlLink(QString(),
                              _env ? _env->websiteUrl() : QString::fromLatin1(Env::kWebsiteUrl), body);
  website->setObjectName(QStringLiteral("aboutLinkVisitWebsite"));
  column->addWidget(website);
  auto* repository = new UrlLink(QString(),
                                 _env ? _env->repositoryUrl() : QString::fromLatin1(Env::kRepositoryUrl), body);
  repository->setObjectName(QStringLiteral("aboutLinkGitHub"));
  column->addWidget(repository);
  column->addSpacing(32);

  _contributors = new QStackedWidget(body);
  _contributors->setObjectName(QStringLiteral("aboutContributors"));
  // The order of adding fixes the page numbers that fetchContributors and loadContributors use: 0
  // is the busy indicator, 1 the link, 2 the text. A page inserted in between would shift them.
  auto* loading = new BusyIndicator(_contributors);
  loading->setObjectName(QStringLiteral("contributorsLoading"));
  _contributors->addWidget(loading);
  const QString contributorsUrl = _env ? _env->contributorsUrl() : QString::fromLatin1(Env::kContributorsUrl);
  auto* contributorsLink = new UrlLink(QString(), contributorsUrl, _contributors);
  contributorsLink->setObjectName(QStringLiteral("aboutLinkContributors"));
  _contributors->addWidget(contributorsLink);
  _contributorsView = new ContributorsView(_contributors);
  _contributors->addWidget(_contributorsView);
  column->addWidget(_contributors);
  column->addSpacing(32);

  const QStringList logFiles = LoggingUtils::instance().rotatingFileLoggerFiles();
  auto* logLine = new QLabel(body);
  logLine->setObjectName(QStringLiteral("aboutLogFile"));
  logLine->setWordWrap(true);
  logLine->setTextInteractionFlags(Qt::TextSelectableByMouse);
  QFont logFont = logLine->font();
  logFont.setPointSizeF(logFont.pointSizeF() * 0.85);
  logLine->setFont(logFont);
  column->addWidget(logLine);
  column->addStretch(1);
  const QString logPath = logFiles.isEmpty() ? QString() : QFileInfo(logFiles.first()).absoluteFilePath();
  // The translated texts are set together here. The captured widgets are children of the dialog
  // and live as long as it does; the log path is worked out once beforehand, since it does not
  // depend on the language.
  followLanguage(this, [this, name, feedback, website, repository, contributorsLink, logLine, logPath]() {
    const AppLocalizations& l10n = AppLocalizations::of(this);
    setWindowTitle(l10n.menuItemAbout());
    name->setText(l10n.aboutAppName());
    feedback->setLabel(l10n.aboutLinkFeedback());
    website->setLabel(l10n.aboutLinkVisitWebsite());
    repository->setLabel(l10n.aboutLinkGitHub());
    contributorsLink->setLabel(l10n.aboutLinkContributors());
    // The path reads left to right inside the text of either direction.
    logLine->setText(logPath.isEmpty() ? QStringLiteral("No Log File?!") : l10n.aboutLogFile(leftToRightText(logPath)));
  });
  outer->addWidget(scroll, 1);

  auto* buttons = new QDialogButtonBox(this);
  QPushButton* licenses = buttons->addButton(QStringLiteral("Licenses"), QDialogButtonBox::ActionRole);
  licenses->setObjectName(QStringLiteral("aboutLicenses"));
  QPushButton* close = buttons->addButton(QDialogButtonBox::Close);
  close->setObjectName(QStringLiteral("aboutClose"));
  connect(licenses, &QPushButton::clicked, this, [this]() { showLicenses(); });
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  outer->addWidget(buttons);
  resize(480, 600);

  // Fires once per press, and only if eventFilter has not stopped it within the interval.
  _pressTimer->setSingleShot(true);
  _pressTimer->setInterval(kLongPressMs);
  connect(_pressTimer, &QTimer::timeout, this, [this]() { fireAndForget(promptUserType()); });

  if (_env) {
    QPointer<ZentrelAboutDialog> self(this);
    std::shared_ptr<EnvAppBase> env = _env;
    // The lambda captures nothing and takes its values as parameters, which are copied into the
    // coroutine. Captures would live in the temporary closure, which is gone at the end of this
    // statement while the task still waits.
    fireAndForget([](auto self, auto env) -> QCoro::Task<void> {
      auto getting = env->getAppInfo();
      const AppInfo info = co_await getting;
      if (!self) co_return;
      self->_version->setText(info.versionLabel());
      self->_version->show();
    }(self, env));
  }
  // Comes last because it switches the page of the stack built above.
  fetchContributors();
}

void ZentrelAboutDialog::fetchContributors() {
  // Back to the busy indicator until loadContributors picks page 1 or 2.
  _contributors->setCurrentIndex(0);
  const QString address = _env ? _env->contributorsUrl() : QString::fromLatin1(Env::kContributorsUrl);
  fireAndForget(loadContributors(QPointer<ZentrelAboutDialog>(this), _network, QUrl(address)));
}

QCoro::Task<void> ZentrelAboutDialog::loadContributors(QPointer<ZentrelAboutDialog> self,
                                                       std::shared_ptr<QNetworkAccessManager> network, QUrl url) {
  // The redirect rule and the limits have to be on the request before get() sends it.
  QNetworkRequest request(url);
  setRedirectRule(request, RedirectRule::sameOrigin);
  prepareRequestWithinLimits(request);
  // The manager outlives a dialog closed meanwhile: the request then ends by
  // itself, within its limits, and its answer goes nowhere.
  std::unique_ptr<QNetworkReply> reply(network->get(request));
  HttpLimits limits = HttpLimits::current();
  // Taking the minimum can only tighten the shared limits: a general ceiling of 8 MiB drops to 1
  // MiB (1 << 20 is 1048576 bytes), while one of 512 KiB stays as it is. The stall time is capped
  // at 10 seconds in the same way.
  limits.answerMaxBytes = std::min(limits.answerMaxBytes, kContributorsMaxBytes);
  limits.stallTimeout = std::min(limits.stallTimeout, std::chrono::milliseconds(kContributorsTimeoutMs));
  // Empty means failure. A 200 answer without a body still sets it, to an empty string, and shows
  // the text page; a 404, or a reply with no status (read as 0), leaves it empty and shows the
  // link.
  std::optional<QString> text;
  try {
    const QByteArray body = co_await readReplyWithin(reply.get(), HttpBodyKind::answer, nullptr, limits);
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (reply->error() == QNetworkReply::NoError && status >= 200 && status < 300) text = QString::fromUtf8(body);
  } catch (const std::exception&) {
    // Past a limit, cut short or redirected elsewhere: as any failure, the
    // link to the file.
  }
  // The dialog may have been closed during the request, so nothing of it is touched before this
  // test.
  if (!self) co_return;
  if (!text) {
    self->_contributors->setCurrentIndex(1);
    co_return;
  }
  self->_contributorsView->setMarkdownText(*text);
  self->_contributors->setCurrentIndex(2);
}

void ZentrelAboutDialog::showLicenses() {
  auto* dialog = new QDialog(this);
  dialog->setObjectName(QStringLiteral("licensesDialog"));
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowTitle(QStringLiteral("Licenses"));
  auto* column = new QVBoxLayout(dialog);
  auto* text = new QTextBrowser(dialog);
  text->setObjectName(QStringLiteral("licensesText"));
  // Plain text, so that characters such as "<" in a licence are not read as markup.
  text->setPlainText(licensesText());
  column->addWidget(text);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, dialog);
  connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
  column->addWidget(buttons);
  dialog->resize(460, 480);
  DialogFrame::present(dialog);
  // open() makes the dialog window modal and returns at once; the dialog deletes itself on
  // closing, or goes with its parent.
  dialog->open();
}

// A left press starts the timer; a release of whichever button, or the pointer leaving the logo,
// stops it. A release after 300 ms therefore opens nothing, while a press held for 500 ms opens
// the prompt. The events are only observed and go on to the base class.
bool ZentrelAboutDialog::eventFilter(QObject* watched, QEvent* event) {
  if (watched == _logo) {
    if (event->type() == QEvent::MouseButtonPress) {
      if (static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) _pressTimer->start();
    } else if (event->type() == QEvent::MouseButtonRelease || event->type() == QEvent::Leave) {
      _pressTimer->stop();
    }
  }
  return QDialog::eventFilter(watched, event);
}

QCoro::Task<void> ZentrelAboutDialog::promptUserType() {
  // Copied into the coroutine because the about dialog may be closed while this waits: after the
  // first co_await only locals are used, no members.
  QPointer<QWidget> context = _context;
  Navigator* nav = Navigator::maybeOf(context);
  if (!nav) co_return;
  std::shared_ptr<Deps> deps = nav->scope().tryGet<Deps>();
  if (!deps) throw std::logic_error("No services to store the user type with.");
  std::shared_ptr<AppDataBloc> appDataBloc = deps->appDataBloc();
  std::shared_ptr<Analytics> analytics = deps->analytics();
  auto loading = appDataBloc->store().load();
  const AppData current = co_await loading;
  SimplePromptDialog prompt;
  prompt.labelText = QStringLiteral("debug usertype");
  prompt.initialValue = current.manualUserType().value_or(QString());
  // The context widget may have gone while the data loaded, so it is tested again before it
  // carries the prompt.
  if (!context) co_return;
  auto asking = prompt.show(context);
  const std::optional<QString> entered = co_await asking;
  // Only a missing answer ends here without a change; an empty string would be stored as given.
  if (!entered) co_return;
  const QString userType = *entered;
  auto storing = appDataBloc->update([userType](AppDataBuilder& b, const AppData&) { b.manualUserType() = userType; });
  // Awaited before reporting, so a user type whose storing threw is not sent to analytics.
  co_await storing;
  analytics->events().trackUserType(userType);
}

AppBarMenuEntry ZentrelAboutDialog::createAboutMenuItem(QWidget* context) {
  // The menu entry can outlive the widget, so its action tests the pointer and does nothing once
  // the widget is gone. The label is translated once, when the entry is made.
  QPointer<QWidget> ctx(context);
  QIcon icon(logoPixmap(24));
  return AppBarMenuEntry::action(QStringLiteral("about"), AppLocalizations::of(context).menuItemAbout(), icon, [ctx]() {
    if (!ctx) return;
    if (Navigator* nav = Navigator::maybeOf(ctx)) {
      std::shared_ptr<Analytics> analytics = nav->scope().tryGet<Analytics>();
      // Analytics registered in the scope itself wins over the one held by Deps. With neither, the
      // press goes unreported and the dialog still opens.
      if (!analytics) {
        if (auto deps = nav->scope().tryGet<Deps>()) analytics = deps->analytics();
      }
      if (analytics) analytics->events().trackActionPressed(QStringLiteral("about"));
    }
    openDialog(ctx);
  });
}

ZentrelAboutDialog* ZentrelAboutDialog::openDialog(QWidget* context) {
  if (Navigator* nav = Navigator::maybeOf(context)) {
    std::shared_ptr<Analytics> analytics = nav->scope().tryGet<Analytics>();
    if (!analytics) {
      if (auto deps = nav->scope().tryGet<Deps>()) analytics = deps->analytics();
    }
    if (analytics) analytics->trackScreen(QStringLiteral("/about"));
  }
  // The parent is the top-level window of the context, or none for a null context. The returned
  // pointer is valid only until the dialog closes, so a caller that keeps it should use a
  // QPointer.
  auto* dialog = new ZentrelAboutDialog(context, context ? context->window() : nullptr);
  // Set before show(), since Qt does not apply a change of modality to a window already visible.
  dialog->setWindowModality(Qt::WindowModal);
  DialogFrame::present(dialog);
  dialog->show();
  return dialog;
}

}  // namespace zentrel
