/*
 * Shows one mail: a header card, the body, and the actions to switch format, open attachments,
 * forward and delete. The view starts from the bare message, then load() and runLoad() send it
 * fuller EmailViewModel values: first with the mailbox and its database entry, then with the
 * parsed mail. Each model is drawn by a new EmailRead, while decorate() fits the app bar to the
 * same snapshot. Coroutines here may outlive the screen, so they hold shares or copies of what
 * they need and check a guarded pointer before touching the screen after a wait.
 */
#include "app/ui/screens/zentrel_cloud/email_read_screen.h"

#include <QAction>
#include <QApplication>
#include <QHBoxLayout>
#include <QTextDocument>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QTimer>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include "app/bloc/kdbx_bloc.h"
#include "app/theme.h"
#include "app/ui/screens/password_list/entry_view_model.h"
#include "app/ui/screens/zentrel_cloud/cloud_mail_actions.h"
#include "app/ui/screens/zentrel_cloud/mail_attachments.h"
#include "app/ui/screens/zentrel_cloud/mail_body_limits.h"
#include "app/ui/screens/zentrel_cloud/mail_browser.h"
#include "app/ui/widgets/app_bar.h"
#include "app/ui/widgets/bounded_text.h"
#include "app/ui/widgets/icon_font.h"
#include "app/ui/flows/entry_icon.h"
#include "app/ui/widgets/popup_menu.h"
#include "app/ui/widgets/progress_overlay.h"
#include "app/ui/dialogs/dialog_utils.h"
#include "app/utils/bidi_text.h"
#include "app/utils/format_utils.h"
#include "app/utils/path_utils.h"
#include "base/async.h"
#include "base/logging.h"
#include "kdbx/kdbx.h"

namespace zentrel {

namespace {

const Logger& logger() {
  static const Logger l("cloud_mail_read");
  return l;
}

constexpr IconGlyph kHtmlGlyph{IconGlyph::Style::brands, 0xF13B};          // HTML logo
constexpr IconGlyph kClearFormatGlyph{IconGlyph::Style::solid, 0xF87D};    // remove format
constexpr IconGlyph kPaperclipGlyph{IconGlyph::Style::solid, 0xF0C6};
constexpr IconGlyph kPdfGlyph{IconGlyph::Style::regular, 0xF1C1};
constexpr IconGlyph kForwardGlyph{IconGlyph::Style::solid, 0xF064};        // share
constexpr IconGlyph kTrashGlyph{IconGlyph::Style::solid, 0xF2ED};

// Uses the scope's formatter if there is one, otherwise one made for the application's default
// locale.
QString formatDate(const Scope& scope, const QDateTime& dt) {
  std::shared_ptr<FormatUtils> format = scope.tryGet<FormatUtils>();
  if (!format) format = std::make_shared<FormatUtils>(QLocale().name());
  return format->formatDateFull(dt);
}

struct HeaderLine {
  QString name;
  QString value;
};

// Anyone can send a mail: a header's value shows its start (a subject of
// 100,000 characters is no longer than a few lines), and a run of letters
// too long for a line gets places to break (the header never widens the
// page; an unbreakable run costs time in the square of its length).
constexpr qsizetype kHeaderValueChars = 300;
constexpr qsizetype kHeaderRunChars = 40;

// Cuts first and adds breaks afterwards, so the work is bounded by the cut and not by the length
// of the mail's header. A run of 100 letters gets a break before the 41st and the 81st, making
// pieces of 40, 40 and 20.
QString shownHeaderValue(const QString& value) {
  // Anyone's words: marks that turn the reading direction show as marks.
  const QString cut = withVisibleControls(bounded_text::prefix(value, kHeaderValueChars));
  QString out;
  // Leaves an eighth of spare room for the breaks. For 300 characters that is 337, while a single
  // run of that length needs just 7 breaks, so the string need not grow.
  out.reserve(cut.size() + cut.size() / 8);
  qsizetype run = 0;
  for (qsizetype i = 0; i < cut.size(); ++i) {
    const QChar c = cut[i];
    if (c.isSpace()) {
      // A line can already break at white space, so counting starts over.
      run = 0;
    } else if (++run > kHeaderRunChars && !c.isLowSurrogate()) {
      // A low surrogate is the second half of a character, and a break before it would tear the
      // pair apart. If the 41st unit is one, the break waits for the next unit.
      out += QChar(cloud_mail::kAddedBreak);
      // The character appended below is the first of the new piece, so the count starts at 1 and
      // not 0.
      run = 1;
    }
    out += c;
  }
  return out;
}

// Works before and after the mail is loaded. What the parsed mail says wins; the service's own
// subject, sender and creation time fill in where it is missing.
std::vector<HeaderLine> headerLines(const Scope& scope, const EmailViewModel& model) {
  std::vector<HeaderLine> lines;
  const auto& mail = model.emailMessage;
  const std::optional<MimeMessage>& mime = model.mimeMessage;
  QString subject = mime ? mime->subject() : QString();
  // A parsed mail without a subject also falls back to the service's subject.
  lines.push_back({QStringLiteral("Subject"), subject.isEmpty() ? mail.subject : subject});
  QString from = mail.sender;
  if (mime) {
    if (const auto address = mime->from()) {
      // With a display name Ann the value becomes "Ann" followed by the address in angle brackets;
      // without a name it is the address alone.
      from = address->name.isEmpty()
                 ? address->address
                 : QStringLiteral("\"") + address->name + QStringLiteral("\" <") + address->address + QStringLiteral(">");
    }
  }
  lines.push_back({QStringLiteral("From"), from});
  const std::optional<QDateTime> date = mime ? mime->date() : std::nullopt;
  lines.push_back({QStringLiteral("Date"), formatDate(scope, date ? *date : mail.createdAt.toQDateTime())});
  // The label of the database entry comes first, then a mailbox label that is not empty. With
  // neither, the line is left out.
  std::optional<QString> mailbox;
  if (model.kdbxEntry) mailbox = model.kdbxEntry->label();
  if (!mailbox && model.mailbox && !model.mailbox->label.isEmpty()) mailbox = model.mailbox->label;
  if (mailbox) lines.push_back({QStringLiteral("Mailbox"), *mailbox});
  return lines;
}

}  // namespace

// --- body ---------------------------------------------------------------------------------

EmailRead::EmailRead(const Scope& scope, const EmailViewModel& model, bool showPlainText, QWidget* parent)
    : QWidget(parent), _model(model) {
  // The model is copied into the widget, because setShowPlainText() reads the mail again each time
  // the format is switched.
  setObjectName(QStringLiteral("emailRead"));
  const ZentrelTheme& theme = themeOf(parent);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);

  // Header card.
  auto* card = new QFrame(this);
  card->setObjectName(QStringLiteral("emailHeaderCard"));
  card->setFrameShape(QFrame::StyledPanel);
  card->setAutoFillBackground(true);
  card->setBackgroundRole(QPalette::AlternateBase);
  auto* cardRow = new QHBoxLayout(card);
  QWidget* icon = nullptr;
  if (model.kdbxEntry) {
    std::shared_ptr<const password_list::EntryViewModel> vm;
    if (auto kdbx = scope.tryGet<KdbxBloc>()) {
      // Building the entry's view model with its database may throw. It is then built without one,
      // so the header still gets an icon and the mail can be read.
      try {
        vm = std::make_shared<password_list::EntryViewModel>(model.kdbxEntry, *kdbx);
      } catch (const std::exception&) {
      }
    }
    if (!vm) vm = std::make_shared<password_list::EntryViewModel>(model.kdbxEntry, std::nullopt);
    icon = new EntryIcon(
        vm, 56,
        [vm, &theme](QWidget* p) { return EntryIcon::defaultIcon(*vm, std::nullopt, theme, 56, p); },
        WebsiteIconServices::fromScope(scope), card);
  } else {
    auto* label = new QLabel(card);
    label->setPixmap(IconFont::pixmap(IconFont::glyph(AppIcon::mail), 56, theme.iconColor(), devicePixelRatioF()));
    icon = label;
  }
  icon->setObjectName(QStringLiteral("emailHeaderIcon"));
  icon->setFixedSize(56, 56);
  cardRow->addWidget(icon, 0, Qt::AlignTop);
  _header = new QLabel(card);
  _header->setObjectName(QStringLiteral("emailHeader"));
  _header->setTextFormat(Qt::RichText);
  _header->setWordWrap(true);
  // The header wraps in the width it is given; it never asks for more.
  {
    QSizePolicy policy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    // The wrapped text's height depends on the width it gets; this flag makes the layout ask for
    // the height at that width, so no lines are cut off.
    policy.setHeightForWidth(true);
    _header->setSizePolicy(policy);
  }
  _header->setTextInteractionFlags(Qt::TextSelectableByMouse);
  _header->setFont(AppFonts::monospace());
  QString html = QStringLiteral("<div style=\"line-height: 140%\">");
  bool first = true;
  for (const HeaderLine& line : headerLines(scope, model)) {
    if (!first) html += QStringLiteral("<br>");
    first = false;
    // The label renders rich text, so values are escaped: "<b>Hi" shows as typed. Escaping comes
    // after shortening, as a cut or an added break could otherwise land inside an entity such as
    // "&lt;" and its letters would count towards the run.
    html += line.name.toHtmlEscaped() + QStringLiteral(": <b>") + shownHeaderValue(line.value).toHtmlEscaped() +
            QStringLiteral("</b>");
  }
  html += QStringLiteral("</div>");
  _header->setText(html);
  cardRow->addWidget(_header, 1);
  layout->addWidget(card);

  // Until the parsed mail arrives there is only the header and a busy indicator. The browser and
  // the link line are not made, and a later model brings a new EmailRead that has them.
  if (!model.mimeMessage) {
    auto* busy = new BusyIndicator(this);
    busy->setObjectName(QStringLiteral("mailLoading"));
    layout->addWidget(busy, 1, Qt::AlignCenter);
    return;
  }
  _browser = new MailBrowser(this);
  // The callback owns a copy of the mail, so pictures named by content id can be looked up
  // whenever the browser asks.
  const MimeMessage mime = *model.mimeMessage;
  _browser->setInlineImages([mime](const QString& cid) { return mime.inlineImage(cid); });
  layout->addWidget(_browser, 1);
  _linkTarget = new QLabel(this);
  _linkTarget->setObjectName(QStringLiteral("mailLinkTarget"));
  _linkTarget->setTextFormat(Qt::PlainText);
  // A link target of any length is clipped to the width of the page; the tooltip carries the full
  // target.
  _linkTarget->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
  _linkTarget->hide();
  connect(_browser, &MailBrowser::linkTargetChanged, this, [this](const QString& target) {
    _linkTarget->setText(target);
    _linkTarget->setToolTip(target);
    _linkTarget->setVisible(!target.isEmpty());
  });
  layout->addWidget(_linkTarget);
  // Comes last, since the browser must exist and know where inline images come from before a body
  // is shown.
  setShowPlainText(showPlainText);
}

// Picks the body from what the mail offers. With both forms the flag decides. With HTML alone,
// HTML is shown even if plain text is asked for. With plain text alone, that is shown. With
// neither, the mail's general text is used, or "No data".
void EmailRead::setShowPlainText(bool showPlainText) {
  if (!_browser || !_model.mimeMessage) return;
  const MimeMessage& mime = *_model.mimeMessage;
  const std::optional<QString> html = mime.htmlText();
  const std::optional<QString> plain = mime.plainText();
  if (!html || (showPlainText && plain)) {
    QString text = plain ? *plain : mime.text().value_or(QStringLiteral("No data"));
    // Mail lines usually end in CR LF; dropping the CR leaves one line break for each.
    text.remove(QLatin1Char('\r'));
    _browser->showPlainText(text);
  } else {
    _browser->showHtml(*html);
  }
}

// Turns the header's markup back into text and takes out the breaks added by shownHeaderValue(),
// so a long word reads whole again. Values that were cut stay cut.
QString EmailRead::headerText() const {
  QTextDocument doc;
  doc.setHtml(_header->text());
  return doc.toPlainText().remove(QChar(cloud_mail::kAddedBreak));
}

// --- screen ------------------------------------------------------------------------------

EmailReadScreen::EmailReadScreen(const Scope& scope, std::shared_ptr<ZentrelCloudBloc> bloc,
                                 zentrel_cloud::EmailMessage message, QWidget* parent)
    : QWidget(parent), _scope(scope), _bloc(std::move(bloc)), _message(std::move(message)) {
  setObjectName(QStringLiteral("emailReadScreen"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  // The subject is the sender's text, so marks that turn the reading direction are made visible
  // here as in the header.
  _appBar = new AppBar(withVisibleControls(_message.subject), this);
  layout->addWidget(_appBar);

  _toggle = new QAction(IconFont::icon(kHtmlGlyph), QStringLiteral("Show HTML"), this);
  _toggle->setObjectName(QStringLiteral("toggleHtml"));
  // The choice is stored on the screen and not just in the body, so a body built by a later
  // snapshot starts in the same format. Icon and text name what the next press will do, not what
  // is shown now.
  connect(_toggle, &QAction::triggered, this, [this]() {
    _showPlainText = !_showPlainText;
    if (EmailRead* read = body()) read->setShowPlainText(_showPlainText);
    _toggle->setIcon(IconFont::icon(_showPlainText ? kHtmlGlyph : kClearFormatGlyph));
    _toggle->setText(_showPlainText ? QStringLiteral("Show HTML") : QStringLiteral("Show plain text"));
    _toggle->setToolTip(_toggle->text());
  });
  _toggleButton = _appBar->addAction(_toggle);

  _attachments = new QAction(IconFont::icon(kPaperclipGlyph), QStringLiteral("Attachments"), this);
  _attachments->setObjectName(QStringLiteral("attachments"));
  _attachmentsMenu = new QMenu(this);
  _attachmentsMenu->setObjectName(QStringLiteral("attachmentsMenu"));
  _attachmentsButton = _appBar->addAction(_attachments);
  _attachmentsButton->setMenu(_attachmentsMenu);
  // A press opens the list straight away instead of triggering the action, which has no handler of
  // its own.
  _attachmentsButton->setPopupMode(QToolButton::InstantPopup);
  placeMenuOf(_attachmentsButton);

  _forward = new QAction(IconFont::icon(kForwardGlyph), QStringLiteral("Forward"), this);
  _forward->setObjectName(QStringLiteral("forwardMail"));
  // A failed forward is told in words; the button stays for another try.
  connect(_forward, &QAction::triggered, this, [this]() {
    cloud_mail::runAction(this, QStringLiteral("Error while forwarding mail"), [this]() { return forward(); });
  });
  _forwardButton = _appBar->addAction(_forward);

  _delete = new QAction(IconFont::icon(kTrashGlyph), QStringLiteral("Delete"), this);
  _delete->setObjectName(QStringLiteral("deleteMail"));
  connect(_delete, &QAction::triggered, this, &EmailReadScreen::remove);
  _appBar->addAction(_delete);

  RetryStreamBuilder<EmailViewModel>::Options options;
  // The view starts with the message alone, so the header can be read before anything has been
  // loaded.
  options.initialValue = EmailViewModel{_message, std::nullopt, std::nullopt, nullptr};
  options.scaffoldBuilder = [this](QWidget*, QWidget* body, const StreamSnapshot<EmailViewModel>& snapshot) {
    return decorate(body, snapshot);
  };
  // Made after the actions, buttons and menu, because the scaffold callback runs decorate(), which
  // uses all of them.
  _builder = new RetryStreamBuilder<EmailViewModel>(
      [this](QWidget*) { return load(); },
      [this](QWidget* parent, const EmailViewModel& model) {
        return new EmailRead(_scope, model, _showPlainText, parent);
      },
      std::move(options), this);
  _builder->setObjectName(QStringLiteral("emailReadBuilder"));
  layout->addWidget(_builder, 1);
}

// The page callback holds the bloc and a copy of the message, so it does not depend on the list
// the mail was opened from.
RoutePtr EmailReadScreen::route(std::shared_ptr<ZentrelCloudBloc> bloc, zentrel_cloud::EmailMessage message) {
  return Route::page(QString::fromLatin1(kRouteName), [bloc, message](const Scope& scope, QWidget* parent) {
    return new EmailReadScreen(scope, bloc, message, parent);
  });
}

// Null while the view shows something other than a mail, so callers have to check.
EmailRead* EmailReadScreen::body() const {
  return _builder ? qobject_cast<EmailRead*>(_builder->shownView()) : nullptr;
}

std::shared_ptr<StreamSource<EmailViewModel>> EmailReadScreen::load() {
  auto out = std::make_shared<ValueStream<EmailViewModel>>();
  EmailViewModel initial{_message, std::nullopt, std::nullopt, nullptr};
  // The loader gets the stream as a weak pointer, so the returned share decides how long it lives:
  // once the view lets go of it, the loader finds nothing to report to.
  fireAndForget(runLoad(out, _bloc, _scope.tryGet<KdbxBloc>(), std::move(initial)));
  return out;
}

// Sends up to two values: one with the mailbox and entry, so the header can improve early, and one
// with the parsed mail. Bloc and databases are passed as shares and stay alive across the waits.
QCoro::Task<void> EmailReadScreen::runLoad(std::weak_ptr<ValueStream<EmailViewModel>> out,
                                           std::shared_ptr<ZentrelCloudBloc> bloc, std::shared_ptr<KdbxBloc> kdbx,
                                           EmailViewModel value) {
  try {
    auto finding = bloc->findMailboxByUuid(value.emailMessage.mailboxEntryUuid);
    value.mailbox = co_await finding;
    // A mailbox that cannot be found is no error: it is logged, and the mail is still loaded and
    // shown without it.
    if (!value.mailbox) {
      logger().warning(QStringLiteral("Unable to find mailbox for uuid ") + value.emailMessage.mailboxEntryUuid);
    } else if (kdbx && !value.mailbox->entryUuid.isEmpty()) {
      value.kdbxEntry = kdbx->findEntryByUuid(value.mailbox->entryUuid);
    }
    if (auto o = out.lock()) {
      o->add(value);
    } else {
      // Nobody is listening any more, so the mail itself is not fetched.
      co_return;
    }
    auto loading = bloc->loadMail(value.emailMessage);
    MimeMessage mime = co_await loading;
    value.mimeMessage = std::move(mime);
    if (auto o = out.lock()) o->add(value);
  } catch (...) {
    // The task was started by fireAndForget(), so no caller awaits its failure; the stream carries
    // it to the view instead.
    if (auto o = out.lock()) o->addError(std::current_exception());
  }
}

// Fits the app bar to a snapshot and hands the body back unchanged. It can run several times for
// one mail, so it sets every state anew and does not build on the last one. Before the mail is
// parsed there are no attachments and no format to switch.
QWidget* EmailReadScreen::decorate(QWidget* body, const StreamSnapshot<EmailViewModel>& snapshot) {
  const std::optional<MimeMessage> mime = snapshot.value ? snapshot.value->mimeMessage : std::nullopt;
  // Switching makes sense only if the mail has both forms; with one of them setShowPlainText()
  // would show the same body either way.
  const bool both = mime && mime->plainText() && mime->htmlText();
  _toggleButton->setVisible(both);
  _toggle->setVisible(both);
  const QList<MimeAttachment> attachments = mime ? mime->attachments() : QList<MimeAttachment>();
  // Clearing also deletes the menu's old actions, so repeated snapshots do not list an attachment
  // twice.
  _attachmentsMenu->clear();
  for (const MimeAttachment& attachment : attachments) {
    // MIME types ignore case, so "Application/PDF" counts too. The result chooses the icon and
    // nothing else.
    const bool pdf = attachment.contentType.compare(QLatin1String("application/pdf"), Qt::CaseInsensitive) == 0;
    // The sender's file name as the characters it is made of; an "&" in it
    // is no shortcut mark.
    const QString shown = bounded_text::menuText(cloud_mail::attachmentFileName(attachment));
    QAction* item = _attachmentsMenu->addAction(IconFont::icon(pdf ? kPdfGlyph : kPaperclipGlyph), shown);
    item->setObjectName(QStringLiteral("attachment_") + attachment.fetchId);
    // The attachment is captured by value, since the list it comes from ends with this method.
    connect(item, &QAction::triggered, this, [this, attachment]() {
      cloud_mail::runAction(this, QStringLiteral("Error while opening attachment"),
                            [this, attachment]() { return openAttachment(attachment); });
    });
  }
  _attachmentsButton->setVisible(!attachments.isEmpty());
  _attachments->setVisible(!attachments.isEmpty());
  _forwardButton->setVisible(!_forwarded);
  _forward->setVisible(!_forwarded);
  if (mime) {
    // The mail's text takes the keyboard once it shows, where it waited
    // (on the back arrow) while the mail loaded.
    QTimer::singleShot(0, this, [self = QPointer<EmailReadScreen>(this)]() {
      if (!self || !self->isVisible()) return;
      QWidget* focus = QApplication::focusWidget();
      auto* text = self->findChild<MailBrowser*>();
      if (text && text->isVisible() && (focus == self || focus == self->_appBar->backButton())) {
        text->setFocus(Qt::OtherFocusReason);
      }
    });
  }
  return body;
}

QCoro::Task<void> EmailReadScreen::forward() {
  // One press, one forward: the button waits for the answer.
  if (_forwarding || _forwarded) co_return;
  // The reader can be closed while the service works. The guarded pointer tells whether the
  // members may still be touched after the wait, and the local share keeps the bloc alive for it.
  QPointer<EmailReadScreen> self(this);
  _forwarding = true;
  _forward->setEnabled(false);
  _forwardButton->setEnabled(false);
  auto bloc = _bloc;
  try {
    auto forwarding = bloc->forwardMail(_message);
    co_await forwarding;
  } catch (...) {
    if (self) {
      // Both the flag and the buttons are reset, or another press would end at the check above.
      // The exception is then passed on so that runAction() can report it.
      self->_forwarding = false;
      self->_forward->setEnabled(true);
      self->_forwardButton->setEnabled(true);
    }
    throw;
  }
  if (!self) co_return;
  _forwarding = false;
  // Remembered so that decorate() does not bring the button back with a later snapshot.
  _forwarded = true;
  _forward->setEnabled(true);
  _forwardButton->setEnabled(true);
  _forward->setVisible(false);
  _forwardButton->setVisible(false);
}

void EmailReadScreen::remove() {
  // Bloc and message are copied before the route is popped, as that can end this screen; after the
  // pop no member is used.
  auto bloc = _bloc;
  const zentrel_cloud::EmailMessage message = _message;
  // The reader closes at once; the mail goes when the service has answered.
  // A failure is told over what is left (the mail stays in the list).
  Navigator* nav = Navigator::maybeOf(this);
  if (nav) nav->popRouteOf(this);
  // The navigator stands in as the owner of the action, since the reader has been left by then.
  cloud_mail::runAction(nav, QStringLiteral("Error while deleting mail"),
                        [bloc, message]() { return bloc->deleteMail(message); });
}

// Goes from checks to action: read the content, refuse programs, ask the user, save to a temporary
// file, open it. An end at any step leaves the later ones undone, so nothing is written to disk
// before the user agrees. The attachment is taken by value because the coroutine outlasts the call
// that started it.
QCoro::Task<void> EmailReadScreen::openAttachment(MimeAttachment attachment) {
  QPointer<EmailReadScreen> self(this);
  const EmailRead* read = body();
  const auto& snapshot = _builder->snapshot();
  // There is nothing to open unless a parsed mail is being shown.
  if (!read || !snapshot.value || !snapshot.value->mimeMessage) co_return;
  const MimeMessage mime = *snapshot.value->mimeMessage;
  const QString name = cloud_mail::attachmentFileName(attachment);
  const std::optional<QByteArray> bytes = mime.partContent(attachment.fetchId);
  if (!bytes || bytes->isEmpty()) {
    // The mail's own fault (a part that is missing or empty): told in words.
    logger().warning(QStringLiteral("An attachment of the mail has no content."));
    auto telling = DialogUtils::showFailureDialog(this, QStringLiteral("Error while opening attachment"),
                                                  QStringLiteral("Unable to read the attachment ") + name +
                                                      QStringLiteral("."));
    co_await std::move(telling);
    co_return;
  }
  // Judged by name, content and declared type together, and before the question, so the user is
  // not offered to open such a file.
  if (cloud_mail::isProgramOrScript(name, *bytes, attachment.contentType)) {
    logger().warning(QStringLiteral("Refused to open a program or script attachment."));
    auto alert = DialogUtils::showSimpleAlertDialog(
        this, QStringLiteral("Attachment not opened"),
        name + QStringLiteral(" is a program or a script. Attachments like this are not opened."),
        QStringLiteral("attachmentRefused"));
    co_await alert;
    co_return;
  }
  ConfirmDialogParams params;
  params.title = QStringLiteral("Open attachment?");
  params.content = QStringLiteral("File: ") + name + QStringLiteral("\nType: ") + attachment.contentType +
                   QStringLiteral("\nSize: ") + cloud_mail::formatSize(bytes->size());
  params.positiveButtonText = QStringLiteral("Open");
  params.negativeButtonText = QStringLiteral("Cancel");
  auto asking = DialogUtils::showConfirmDialog(this, params);
  const bool confirmed = co_await asking;
  if (!confirmed) co_return;
  // C++ does not allow co_await inside a catch block, so the failure's text is carried out in
  // notSaved and the dialog is awaited below.
  QString path;
  std::optional<QString> notSaved;
  // Only failures of saving are handled here; other exceptions go on to the caller. From this
  // point the screen is used only after checking self, as it may have closed during the question
  // or the saving.
  try {
    auto saving = PathUtils::instance().saveToTempDirectory(*bytes, name);
    path = co_await saving;
  } catch (const PathUtilsError& e) {
    // A full disk, a temporary folder that cannot be written.
    logger().warning(QStringLiteral("Unable to save the attachment: ") + QString::fromUtf8(e.what()));
    notSaved = QString::fromUtf8(e.what());
  }
  if (notSaved) {
    if (!self) co_return;
    auto telling = DialogUtils::showFailureDialog(self, QStringLiteral("Error while opening attachment"),
                                                  QStringLiteral("Unable to save the attachment ") + name +
                                                      QStringLiteral(".\n") + *notSaved);
    co_await std::move(telling);
    co_return;
  }
  logger().fine(QStringLiteral("Opening ") + path);
  auto opening = DialogUtils::openUrl(QUrl::fromLocalFile(path).toString());
  const bool opened = co_await opening;
  logger().fine(QStringLiteral("finished opening ") + (opened ? QStringLiteral("true") : QStringLiteral("false")));
  // The file is opened even if the reader was closed during the saving, but the message that no
  // application took it needs the screen.
  if (!opened && self) {
    auto alert = DialogUtils::showSimpleAlertDialog(self, std::nullopt,
                                                    QStringLiteral("No application can open ") + name +
                                                        QStringLiteral("."),
                                                    QStringLiteral("attachmentNotOpened"));
    co_await alert;
  }
}

}  // namespace zentrel
