/*
 * Builds the app's message, confirmation and prompt dialogs as navigator routes and turns how they
 * closed into awaitable results. A show function pushes a route whose builder creates the widget;
 * the widget's buttons pop that route with a QVariant through closeView, and the waiting coroutine
 * converts the variant into a bool, an optional text or nothing. Error dialogs share one
 * process-wide flag, so a second request is logged instead of stacked. The reporting half gathers
 * device, build and log file details for a forum link or a support mail, using replaceable
 * functions for opening links and composing mail.
 */
#include "app/ui/dialogs/dialog_utils.h"

#include <QApplication>
#include <QClipboard>
#include <QDateTime>
#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QTimer>
#include <QToolButton>
#include <QUrlQuery>
#include <QVBoxLayout>

#include "app/bloc/analytics.h"
#include "app/env/env.h"
#include "app/gen_l10n/app_localizations.h"
#include "app/ui/navigation/navigator.h"
#include "app/ui/widgets/icon_font.h"
#include "app/ui/widgets/parted_line_edit.h"
#include "app/ui/widgets/retranslate.h"
#include "app/utils/bidi_text.h"
#include "app/utils/logging_utils.h"
#include "base/async.h"
#include "base/logging.h"
#include "base/zentrel_platform.h"
#include "plugins/document_picker/document_picker_state.h"
#include "plugins/method_channel.h"

namespace zentrel {

namespace {

const Logger& logger() {
  static const Logger l("zentrel.dialog_utils");
  return l;
}

// Returns a reference, so callers both test and set the one flag shared by error and failure
// dialogs, whichever window they belong to.
bool& errorDialogShown() {
  static bool shown = false;
  return shown;
}

// Empty until setUrlOpener is called; openUrl tests it and uses the desktop's handler while it is
// empty.
DialogUtils::UrlOpener& urlOpener() {
  static DialogUtils::UrlOpener opener;
  return opener;
}

DialogUtils::MailComposer& mailComposer() {
  static DialogUtils::MailComposer composer;
  return composer;
}

// Writes an absent text as the word null, so a report shows the difference between no title and an
// empty one.
QString orNull(const std::optional<QString>& text) { return text ? *text : QStringLiteral("null"); }


// A button of our dialogs that is not the default one: Return presses it
// only while it has the focus (the dialog's default is marked on its own).
QPushButton* plainButton(const QString& text, QWidget* parent) {
  auto* b = new QPushButton(text, parent);
  // A push button inside a QDialog is auto-default unless told otherwise, and would take over the
  // default mark when it gets the focus. With it off, the mark stays where the dialog put it.
  b->setAutoDefault(false);
  b->setDefault(false);
  return b;
}

// Looks in the scope of the widget's navigator first and falls back to the global environment, so
// a scope can override it. Throws when neither has one, so callers may use the result without a
// null check.
std::shared_ptr<Env> envOf(QWidget* context) {
  Navigator* nav = Navigator::maybeOf(context);
  std::shared_ptr<Env> env = nav ? nav->scope().tryGet<Env>() : nullptr;
  if (!env) env = Env::value();
  if (!env) throw std::logic_error("No environment for this screen.");
  return env;
}

// Build information comes only from an EnvAppBase, so another kind of environment ends in an
// exception here, which reaches whoever awaits the report. The shared pointer is taken by value to
// keep the environment alive while the coroutine is suspended.
QCoro::Task<AppInfo> appInfoOf(std::shared_ptr<Env> env) {
  auto appEnv = std::dynamic_pointer_cast<EnvAppBase>(env);
  if (!appEnv) throw std::logic_error("The environment knows no build information.");
  AppInfo info = co_await appEnv->getAppInfo();
  co_return info;
}

// Describes one log file for the support mail. The mode is spelled out as owner, group and other
// triples: a file its owner may read and write and everybody else may read gives "rw-r--r--".
QString fileStatusText(const QFileInfo& fi) {
  const auto time = [](const QDateTime& t) { return t.toString(Qt::ISODateWithMs); };
  const auto perms = fi.permissions();
  QString mode;
  mode += perms & QFile::ReadOwner ? u'r' : u'-';
  mode += perms & QFile::WriteOwner ? u'w' : u'-';
  mode += perms & QFile::ExeOwner ? u'x' : u'-';
  mode += perms & QFile::ReadGroup ? u'r' : u'-';
  mode += perms & QFile::WriteGroup ? u'w' : u'-';
  mode += perms & QFile::ExeGroup ? u'x' : u'-';
  mode += perms & QFile::ReadOther ? u'r' : u'-';
  mode += perms & QFile::WriteOther ? u'w' : u'-';
  mode += perms & QFile::ExeOther ? u'x' : u'-';
  // The first arg call fills %1 to %5 in a single pass; the size then goes to the lowest marker
  // left, which is %6. Keep the two calls in this order.
  return QStringLiteral("FileStat: type %1\n changed %2\n modified %3\n accessed %4\n mode %5\n size %6")
      .arg(fi.isDir() ? QStringLiteral("directory") : QStringLiteral("file"), time(fi.metadataChangeTime()),
           time(fi.lastModified()), time(fi.lastRead()), mode)
      .arg(fi.size());
}

// Names a state for the log lines of lifecycleChanged. A value outside the four cases falls
// through to "null".
QString stateName(Qt::ApplicationState state) {
  switch (state) {
    case Qt::ApplicationActive: return QStringLiteral("AppLifecycleState.resumed");
    case Qt::ApplicationInactive: return QStringLiteral("AppLifecycleState.inactive");
    case Qt::ApplicationHidden: return QStringLiteral("AppLifecycleState.hidden");
    case Qt::ApplicationSuspended: return QStringLiteral("AppLifecycleState.paused");
  }
  return QStringLiteral("null");
}

// Gives none when there is no clipboard or its text is a null string. An empty string that is not
// null still counts as a text.
std::optional<QString> clipboardText() {
  const QClipboard* cb = QGuiApplication::clipboard();
  if (!cb) return std::nullopt;
  const QString text = cb->text(QClipboard::Clipboard);
  if (text.isNull()) return std::nullopt;
  return text;
}

// Closes a dialog by popping its route, which is what hands the result to the coroutine waiting in
// pushAndWait. When there is no navigator, or it did not pop the route, a QDialog is rejected
// instead and the result is dropped.
void closeView(QWidget* view, QVariant result) {
  if (Navigator* nav = Navigator::maybeOf(view)) {
    if (nav->popRouteOf(view, std::move(result))) return;
  }
  if (auto* d = qobject_cast<QDialog*>(view)) d->reject();
}

}  // namespace

// The label's object name matters: ConfirmDialog looks it up as "title" to change the text at a
// change of language. Without a title no label is made, so that lookup then finds nothing.
void DialogUtils::addTitle(QDialog* dialog, QVBoxLayout* layout, const std::optional<QString>& title) {
  if (!title) return;
  dialog->setWindowTitle(*title);
  auto* label = new QLabel(*title, dialog);
  label->setObjectName(QStringLiteral("title"));
  QFont f = label->font();
  f.setBold(true);
  // Scales from the current font rather than a fixed size: 10 points become 12.
  f.setPointSizeF(f.pointSizeF() * 1.2);
  label->setFont(f);
  label->setWordWrap(true);
  layout->addWidget(label);
}

// --- snack bar ---------------------------------------------------------------

SnackBarController::SnackBarController(QWidget* host, const SnackBar::Text& text, int durationMs,
                                       std::optional<SnackBarAction> action)
    : QObject(host) {
  SnackBar* bar = SnackBar::show(host, text, std::move(action), durationMs);
  _bar = bar;
  // Found by object name, so the name has to match the one SnackBar gives its text label;
  // otherwise label() returns null.
  _label = bar->findChild<QLabel*>(QStringLiteral("snackBarText"));
  _actionButton = bar->actionButton();
  connect(bar, &SnackBar::dismissed, this, [this]() {
    // Makes closed() fire at most once, even if the bar reports its dismissal again.
    if (_closed) return;
    _closed = true;
    emit closed();
  });
}

void SnackBarController::close() {
  // The QPointer turns null when the bar is deleted, so closing a note that is already gone does
  // nothing.
  if (_bar) _bar->dismiss();
}

// --- dialogs -----------------------------------------------------------------

SimpleAlertDialog::SimpleAlertDialog(const std::optional<QString>& title, const QString& content,
                                     const std::vector<DialogAction>& moreActions, QWidget* parent)
    : QDialog(parent) {
  auto* layout = new QVBoxLayout(this);
  DialogUtils::addTitle(this, layout, title);
  auto* text = new QLabel(content, this);
  text->setObjectName(QStringLiteral("content"));
  // The words as they are written: a file's name in them (from a server, a
  // file made elsewhere) is never read as markup.
  text->setTextFormat(Qt::PlainText);
  text->setWordWrap(true);
  text->setTextInteractionFlags(Qt::TextSelectableByMouse);
  layout->addWidget(text);
  auto* buttons = new QDialogButtonBox(this);
  for (const DialogAction& action : moreActions) {
    QPushButton* b = plainButton(action.label, this);
    // Copied out because the action is a reference into the caller's list, while the button can be
    // clicked long after this constructor has returned.
    auto onPressed = action.onPressed;
    connect(b, &QPushButton::clicked, this, [onPressed]() {
      if (onPressed) onPressed();
    });
    // The action role makes the button box emit neither accepted nor rejected, and the click
    // handler does not close anything, so the alert stays open behind whatever the action starts.
    buttons->addButton(b, QDialogButtonBox::ActionRole);
  }
  QPushButton* ok = buttons->addButton(QDialogButtonBox::Ok);
  ok->setObjectName(QStringLiteral("ok"));
  // Goes through closeView rather than accept(), so that the route is popped and the waiting
  // showSimpleAlertDialog resumes.
  connect(ok, &QPushButton::clicked, this, [this]() { closeView(this, QVariant()); });
  layout->addWidget(buttons);
}

ConfirmDialog::ConfirmDialog(const ConfirmDialogParams& params, QWidget* parent) : QDialog(parent) {
  auto* layout = new QVBoxLayout(this);
  DialogUtils::addTitle(this, layout, params.title);
  auto* text = new QLabel(params.content, this);
  text->setObjectName(QStringLiteral("content"));
  // Shows the content literally: a text such as "<b>x</b>" appears with its angle brackets instead
  // of turning bold.
  text->setTextFormat(Qt::PlainText);
  text->setWordWrap(true);
  layout->addWidget(text);
  auto* row = new QHBoxLayout();
  row->addStretch();
  QPushButton* negative = plainButton(params.negativeButtonText, this);
  negative->setObjectName(QStringLiteral("negative"));
  QPushButton* positive = plainButton(params.positiveButtonText, this);
  positive->setObjectName(QStringLiteral("positive"));
  row->addWidget(negative);
  row->addWidget(positive);
  layout->addLayout(row);
  (params.destructive ? negative : positive)->setDefault(true);
  // Both buttons answer with a real bool. Closing the dialog some other way gives no such value,
  // and showConfirmDialog reads that as a no.
  connect(negative, &QPushButton::clicked, this, [this]() { closeView(this, false); });
  connect(positive, &QPushButton::clicked, this, [this]() { closeView(this, true); });
  if (params.localize) {
    // The lambda owns its copy of the parameters, since the constructor's reference may be gone
    // when the language changes, and is mutable because localize writes the new texts into that
    // copy. The function is stored in the very object it is handed, so a localize callback must
    // not assign to the localize field while it runs.
    followLanguage(this, [this, texts = ConfirmDialogParams(params), text, negative, positive]() mutable {
      texts.localize(texts);
      // A title that was absent when the dialog was built has no label; if localize supplies one
      // later, it shows up in the window title alone.
      if (texts.title) {
        setWindowTitle(*texts.title);
        if (auto* title = findChild<QLabel*>(QStringLiteral("title"))) title->setText(*texts.title);
      }
      text->setText(texts.content);
      negative->setText(texts.negativeButtonText);
      positive->setText(texts.positiveButtonText);
    });
  }
}

PromptDialogView::PromptDialogView(const std::optional<QString>& title, const QString& labelText,
                                   const std::optional<QString>& hintText, const QString& initialValue,
                                   QWidget* parent)
    : QDialog(parent), _lastState(QGuiApplication::applicationState()) {
  auto* layout = new QVBoxLayout(this);
  DialogUtils::addTitle(this, layout, title);
  auto* row = new QHBoxLayout();
  _paste = new QToolButton(this);
  _paste->setObjectName(QStringLiteral("paste"));
  // The paste glyph (a clipboard), in the text colour of the theme in force.
  _paste->setIcon(IconFont::icon(IconGlyph{IconGlyph::Style::solid, 0xF0EA}));
  _paste->setToolTip(QStringLiteral("Paste from clipboard"));
  auto* fieldColumn = new QVBoxLayout();
  auto* label = new QLabel(labelText, this);
  label->setObjectName(QStringLiteral("label"));
  // A long text (a name from a file) is edited in parts.
  _text = new PartedLineEdit(initialValue, this);
  // The line edit belongs to the PartedLineEdit. Read and write the whole text through _text;
  // _field serves for focus and selection.
  _field = _text->field();
  label->setBuddy(_field);
  auto* hint = new QLabel(hintText ? *hintText : QString::fromUtf8(SimplePromptDialog::kDefaultHint), this);
  hint->setObjectName(QStringLiteral("hint"));
  hint->setWordWrap(true);
  // With a line spacing of 16 pixels the limit is 2 * 16 + 4 = 36; a longer hint is cut off
  // instead of stretching the dialog.
  hint->setMaximumHeight(hint->fontMetrics().lineSpacing() * 2 + 4);  // at most two lines
  fieldColumn->addWidget(label);
  fieldColumn->addWidget(_text);
  fieldColumn->addWidget(hint);
  row->addWidget(_paste, 0, Qt::AlignTop);
  row->addLayout(fieldColumn, 1);
  auto* rowHolder = new QWidget(this);
  rowHolder->setLayout(row);
  rowHolder->setMinimumWidth(400);
  layout->addWidget(rowHolder);
  auto* buttons = new QHBoxLayout();
  buttons->addStretch();
  QPushButton* cancel = plainButton(QStringLiteral("Cancel"), this);
  cancel->setObjectName(QStringLiteral("cancel"));
  QPushButton* ok = plainButton(QStringLiteral("Ok"), this);
  ok->setObjectName(QStringLiteral("ok"));
  ok->setDefault(true);
  buttons->addWidget(cancel);
  buttons->addWidget(ok);
  layout->addLayout(buttons);

  // The button replaces the whole text instead of inserting at the cursor, and a clipboard without
  // text clears the field.
  connect(_paste, &QToolButton::clicked, this, [this]() {
    const auto text = clipboardText();
    _text->setValue(text ? *text : QString());
  });
  // Return in the field reaches the dialog, which presses "Ok".
  connect(ok, &QPushButton::clicked, this, [this]() { submit(_text->value()); });
  // An invalid variant means cancelled; resultText turns it into none.
  connect(cancel, &QPushButton::clicked, this, [this]() { closeView(this, QVariant()); });
  // The dialog is the context object, so Qt drops this connection when the dialog is destroyed and
  // the application object cannot call into a dead view.
  connect(qApp, &QGuiApplication::applicationStateChanged, this,
          [this](Qt::ApplicationState state) { lifecycleChanged(state); });
  // Records what the clipboard holds at the start without touching the field. Without this, the
  // first return to the app would overwrite the initial value with a text copied before the prompt
  // opened.
  readClipboard(false);
  setFocusProxy(_field);
  _field->setFocus();
}

void PromptDialogView::submit(const QString& text) { closeView(this, text); }

// Suppose the clipboard held "abc" when the prompt opened, and the user copies "123456" in another
// app. On return the texts differ, so the field gets "123456", selected so that typing replaces
// it. Coming back again with the same clipboard changes nothing, which keeps any edits made since.
// A clipboard without text leaves the field alone but is remembered, so copying "abc" after that
// counts as new.
void PromptDialogView::readClipboard(bool setIfChanged) {
  const auto text = clipboardText();
  if (setIfChanged && text && text != _lastClipboardText) {
    _text->setValue(*text);
    _field->selectAll();
  }
  _lastClipboardText = text;
}

void PromptDialogView::submitCodesFromIncomingLinks(const std::shared_ptr<DocumentPickerState>& picker) {
  if (!picker) return;
  // The picker holds the handler and may call it after the prompt is gone; the weak pointer turns
  // such a call into a no-op.
  QPointer<PromptDialogView> weak = this;
  UriFunction handler([weak](QUrl uri) {
    // The link can carry an authentication code, so it goes through redactedLink before it is
    // logged.
    logger().fine(QStringLiteral("Handling uri: ") + redactedLink(uri.toString()));
    // Full decoding gives the code as it was meant: "code=ab%2Fcd" yields "ab/cd". A link without
    // the item yields an empty string, which is not submitted.
    const QString code = QUrlQuery(uri).queryItemValue(QStringLiteral("code"), QUrl::FullyDecoded);
    if (weak && !code.isEmpty()) weak->submit(code);
    return true;
  });
  picker->registerUriHandler(handler);
  // Held weakly so that an open prompt does not prolong the picker's life; if the picker goes
  // first, there is nothing left to unregister.
  std::weak_ptr<DocumentPickerState> weakPicker = picker;
  // Ties the handler's registration to the life of the dialog, however it closes. The lambda uses
  // just its captures, because the view is already being destroyed when it runs.
  QObject::connect(this, &QObject::destroyed, [weakPicker, handler]() {
    if (auto p = weakPicker.lock()) p->removeUriHandler(handler);
  });
}

void PromptDialogView::lifecycleChanged(Qt::ApplicationState state) {
  logger().fine(QStringLiteral("lifecycle state changed to ") + stateName(state) + QStringLiteral(" (was: ") +
                stateName(_lastState) + QStringLiteral(")"));
  // Set after the log line, which still needs the previous state.
  _lastState = state;
  if (state == Qt::ApplicationActive) readClipboard(true);
}

namespace {
// Keeps cancelled and empty apart: an invalid variant gives none, while a valid but empty string
// gives an empty text. Callers have to expect both.
std::optional<QString> resultText(const QVariant& v) {
  if (!v.isValid() || v.isNull()) return std::nullopt;
  return v.toString();
}
}  // namespace

QCoro::Task<std::optional<QString>> SimplePromptDialog::show(QWidget* context) const {
  Navigator& nav = Navigator::of(context);
  // The route builder captures a copy of the texts, so it does not depend on this object, which is
  // often a temporary, when it creates the view.
  const SimplePromptDialog copy = *this;
  auto route = Route::dialog(QStringLiteral("/dialog/prompt/simple"), [copy](const Scope&, QWidget* parent) {
    return new PromptDialogView(copy.title, copy.labelText, copy.hintText, copy.initialValue, parent);
  });
  const QVariant result = co_await nav.pushAndWait(route);
  co_return resultText(result);
}

// Uses the same view as the simple prompt. What differs is the picker found in the route's scope:
// an incoming link can then submit the code and close the prompt without the user typing it.
QCoro::Task<std::optional<QString>> SimpleAuthCodePromptDialog::show(QWidget* context) const {
  Navigator& nav = Navigator::of(context);
  const SimpleAuthCodePromptDialog copy = *this;
  auto route = Route::dialog(QStringLiteral("/dialog/authCode"), [copy](const Scope& scope, QWidget* parent) {
    auto* view = new PromptDialogView(copy.title, copy.labelText, copy.hintText, copy.initialValue, parent);
    auto picker = scope.tryGet<DocumentPickerState>();
    // A missing picker is not an error; the prompt still opens and works by hand.
    if (!picker) {
      logger().warning(QStringLiteral("No url handler declared. User will have to manually enter code."));
      return view;
    }
    view->submitCodesFromIncomingLinks(picker);
    return view;
  });
  const QVariant result = co_await nav.pushAndWait(route);
  co_return resultText(result);
}

// --- operations --------------------------------------------------------------

bool DialogUtils::isErrorDialogShown() { return errorDialogShown(); }

bool DialogUtils::sendLogsSupported() { return ZentrelPlatform::isIOS() || ZentrelPlatform::isAndroid(); }

// Passing an empty function brings back the default handling, since openUrl tests the stored
// function on each call.
void DialogUtils::setUrlOpener(UrlOpener opener) { urlOpener() = std::move(opener); }
void DialogUtils::setMailComposer(MailComposer composer) { mailComposer() = std::move(composer); }

QCoro::Task<void> DialogUtils::showErrorDialog(QWidget* context, std::optional<QString> title, QString message,
                                               std::optional<QString> routeAppend) {
  return showErrorOrFailure(context, std::move(title), std::move(message), std::move(routeAppend), true);
}

QCoro::Task<void> DialogUtils::showFailureDialog(QWidget* context, std::optional<QString> title, QString message,
                                                 std::optional<QString> routeAppend) {
  return showErrorOrFailure(context, std::move(title), std::move(message), std::move(routeAppend), false);
}

// The common path of both dialogs; reportable decides just whether the report buttons are offered.
// The flag is tested and set before the first suspension, so a request arriving while the dialog
// is open sees it. Such a request completes at once, and its text goes to the log alone.
QCoro::Task<void> DialogUtils::showErrorOrFailure(QWidget* context, std::optional<QString> title, QString message,
                                                  std::optional<QString> routeAppend, bool reportable) {
  if (errorDialogShown()) {
    logger().warning(QStringLiteral("We already show an error dialog. do NOT show another one right away.\n") +
                     QStringLiteral("title ") + orNull(title) + QStringLiteral("\ncontent:") + message);
    co_return;
  }
  const AppLocalizations& loc = AppLocalizations::of(context);
  // Set after the localizations are fetched: an exception from that lookup lies outside the try
  // block and would otherwise leave the flag on.
  errorDialogShown() = true;
  try {
    // The report buttons may be pressed after the widget that raised the error has gone, so they
    // check this pointer first.
    QPointer<QWidget> ctx = context;
    std::vector<DialogAction> actions;
    if (reportable && sendLogsSupported()) {
      const QString description =
          QStringLiteral("title: ") + orNull(title) + QStringLiteral("\ncontent: ") + message;
      actions.push_back({loc.dialogSendErrorReport(), [ctx, description]() {
                           if (ctx) fireAndForget(sendLogs(ctx, description));
                         }});
    }
    if (reportable) {
      actions.push_back({loc.dialogReportErrorForum(), [ctx, title, message]() {
                           if (ctx) fireAndForget(reportErrorToForum(ctx, title, message));
                         }});
    }
    // The suffix tells errors apart by route: "upload" gives "/dialog/alert/error/upload", and no
    // suffix gives "/dialog/alert/error".
    const QString routeName = routeAppend ? QStringLiteral("error/") + *routeAppend : QStringLiteral("error");
    auto showing = showSimpleAlertDialog(context, title, message, routeName, std::move(actions));
    co_await std::move(showing);
  } catch (...) {
    // The flag must be cleared on failure too. Left on, it would reduce all later error dialogs to
    // log lines.
    errorDialogShown() = false;
    throw;
  }
  errorDialogShown() = false;
}

QCoro::Task<void> DialogUtils::showSimpleAlertDialog(QWidget* context, std::optional<QString> title,
                                                     QString content, QString routeName,
                                                     std::vector<DialogAction> moreActions) {
  Navigator& nav = Navigator::of(context);
  auto route = Route::dialog(QStringLiteral("/dialog/alert/") + routeName,
                             [title, content, moreActions](const Scope&, QWidget* parent) {
                               return new SimpleAlertDialog(title, content, moreActions, parent);
                             });
  co_await nav.pushAndWait(route);
}

QCoro::Task<bool> DialogUtils::showConfirmDialog(QWidget* context, ConfirmDialogParams params) {
  Navigator& nav = Navigator::of(context);
  auto route = Route::dialog(QStringLiteral("/dialog/confirm"), [params](const Scope&, QWidget* parent) {
    return new ConfirmDialog(params, parent);
  });
  const QVariant result = co_await nav.pushAndWait(route);
  // The type check comes before the conversion because toBool() also accepts other types, such as
  // a non-empty string. With it, nothing but the bool true from the positive button counts as a
  // yes.
  co_return result.isValid() && result.typeId() == QMetaType::Bool && result.toBool();
}

QCoro::Task<bool> DialogUtils::openUrl(QString url) {
  if (const auto& opener = urlOpener()) {
    const QUrl link(url);
    auto opening = opener(link);
    const bool ok = co_await std::move(opening);
    co_return ok;
  }
  co_return QDesktopServices::openUrl(QUrl(url));
}

QCoro::Task<QString> DialogUtils::forumUrlForError(std::shared_ptr<Env> env, std::optional<QString> title,
                                                   QString message) {
  // Without a title the message itself serves as the topic's title, so the topic still says what
  // went wrong.
  const QString topicTitle = QStringLiteral("Error Dialog: ") + (title ? *title : message);
  const QString os = ZentrelPlatform::operatingSystem();
  const QString osVersion = ZentrelPlatform::operatingSystemVersion();
  const AppInfo info = co_await appInfoOf(env);
  const DeviceInfo device = co_await LoggingUtils::instance().getDebugDeviceInfo();
  const QString body = QStringLiteral("\n\n\ntitle:") + orNull(title) + QStringLiteral("\ncontent: ") + message +
                       QStringLiteral("\nOS: ") + os + QStringLiteral(" ") + osVersion +
                       QStringLiteral("\nApp Info: ") + info.longString() + QStringLiteral("\nDevice: ") +
                       device.toString();
  co_return env->forumUrlNewTopic(body, {QStringLiteral("fromapp")}, 11, topicTitle);
}

QCoro::Task<void> DialogUtils::reportErrorToForum(QWidget* context, std::optional<QString> title, QString message) {
  // Tracking is optional: without a navigator or an Analytics in its scope, the report goes ahead
  // untracked.
  Navigator* nav = Navigator::maybeOf(context);
  if (nav) {
    if (auto analytics = nav->scope().tryGet<Analytics>()) {
      analytics->events().trackActionPressed(QStringLiteral("reportToForum"));
    }
  }
  // The widget is used for the last time here, before the first co_await. Keep it so: it may be
  // destroyed while the report is being gathered.
  auto env = envOf(context);
  const QString url = co_await forumUrlForError(env, title, message);
  logger().finer(QStringLiteral("Opening forum url (%1) ").arg(url.length()) + url);
  co_await openUrl(url);
}

QCoro::Task<SupportMail> DialogUtils::supportMail(std::shared_ptr<Env> env, QString errorDescription) {
  const QStringList files = LoggingUtils::instance().rotatingFileLoggerFiles();
  // Checked before anything else, because the attachment below takes the first entry of the list.
  if (files.isEmpty()) throw std::runtime_error("There is no log file to send.");
  QStringList entries;
  for (const QString& f : files) {
    const QFileInfo fi(f);
    entries << fi.absoluteFilePath() + QStringLiteral(": ") + fileStatusText(fi);
  }
  const QString fileList = entries.join(QStringLiteral("\n\n"));
  // With no description the separator line is left out as well.
  const QString errorPart =
      errorDescription.isEmpty() ? QString() : QStringLiteral("===================\n") + errorDescription;
  const AppInfo info = co_await appInfoOf(env);
  SupportMail mail;
  mail.subject = QStringLiteral("Log file for ") + info.toString() + QStringLiteral(" (") +
                 ZentrelPlatform::operatingSystem() + QStringLiteral(")");
  mail.recipients = {QString::fromLatin1(kSupportMailAddress)};
  mail.body = QStringLiteral("\n\n\n\n") + errorPart + QStringLiteral("\n====================Available Log Files:\n") +
              fileList;
  // One file is attached, the first the logger lists; the others appear in the body by path and
  // status.
  mail.attachmentPaths = {QFileInfo(files.constFirst()).absoluteFilePath()};
  co_return mail;
}

// Like reportErrorToForum, it touches the widget just before its first suspension. An exception
// from supportMail, for instance for lack of a log file, passes on to the awaiting caller.
QCoro::Task<void> DialogUtils::sendLogs(QWidget* context, QString errorDescription) {
  auto env = envOf(context);
  const SupportMail mail = co_await supportMail(env, errorDescription);
  if (const auto& composer = mailComposer()) {
    co_await composer(mail);
    co_return;
  }
  // Without a native composer: the desktop's mail handler (no attachment).
  QUrl url(QStringLiteral("mailto:") + mail.recipients.join(u','));
  QUrlQuery q;
  // QUrlQuery takes percent sequences in a value as already encoded, so the text is encoded first.
  // Otherwise a "%20" typed in a message would turn into a space, and an "&" could end the value
  // early.
  q.addQueryItem(QStringLiteral("subject"), QString::fromUtf8(QUrl::toPercentEncoding(mail.subject)));
  q.addQueryItem(QStringLiteral("body"), QString::fromUtf8(QUrl::toPercentEncoding(mail.body)));
  url.setQuery(q);
  // Fully encoded, so that the line breaks and separators in the body survive when openUrl parses
  // the string into a QUrl again.
  auto opening = openUrl(url.toString(QUrl::FullyEncoded));
  co_await std::move(opening);
}

SnackBarController* DialogUtils::showSnackBar(QWidget* context, const SnackBar::Text& text, int durationMs) {
  return showSnackBar(context, text, std::nullopt, durationMs);
}

void DialogUtils::showSavedFiles(QWidget* context, const QStringList& names) {
  QStringList shown;
  // Isolated one by one before joining, so a name that turns the reading direction cannot affect
  // its neighbours or the commas.
  for (const QString& name : names) shown << isolatedName(name);
  // The text is a function of the localizations rather than a finished string; it captures the
  // names by value because it can run after this call has returned.
  showSnackBar(context, [shown](const AppLocalizations& l) {
    return l.savedFiles(shown.size(), shown.join(QStringLiteral(", ")));
  });
}

SnackBarController* DialogUtils::showSnackBar(QWidget* context, const SnackBar::Text& text,
                                              std::optional<SnackBarAction> action, int durationMs) {
  // The note goes to the top-level window around the widget, so a note started deep in a screen
  // still spans the window. A null context has no window and throws.
  QWidget* host = context ? context->window() : nullptr;
  if (!host) throw std::logic_error("No window to show the snack bar in.");
  return new SnackBarController(host, text, durationMs, std::move(action));
}

// Just builds the label: unlike addTitle, it neither sets the window title nor adds to a layout,
// so the caller has to place it. The size is relative, 12 points becoming 15.
QLabel* DialogUtils::createDialogTitle(const QString& text, QWidget* parent) {
  auto* title = new QLabel(text, parent);
  title->setObjectName(QStringLiteral("dialogTitle"));
  QFont tf = title->font();
  tf.setPointSizeF(tf.pointSizeF() * 1.25);
  tf.setWeight(QFont::DemiBold);
  title->setFont(tf);
  return title;
}

}  // namespace zentrel
