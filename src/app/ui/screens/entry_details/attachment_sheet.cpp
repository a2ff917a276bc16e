/*
 * Shows a bottom sheet of actions for one attachment of an entry, and adds new attachments from
 * files. The sheet itself changes nothing: its buttons pop the dialog route with a string, "open"
 * or "remove", and the coroutine that pushed the route acts on that string. Adding goes from
 * picking a path, through reading its bytes, to a size question and then the entry. The coroutines
 * hold the calling widget weakly, since it may be destroyed while they wait, but share ownership
 * of the entry.
 */
#include "app/ui/screens/entry_details/attachment_sheet.h"

#include <QFileInfo>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QUrl>
#include <QVBoxLayout>

#include "app/bloc/analytics.h"
#include "app/bloc/analytics_events.h"
#include "app/storage/file_source_local.h"
#include "app/ui/widgets/screen_task.h"
#include "app/gen_l10n/app_localizations.h"
#include "app/ui/navigation/navigator.h"
#include "app/ui/screens/entry_details/entry_field.h"
#include "app/ui/widgets/bounded_text.h"
#include "app/ui/widgets/icon_font.h"
#include "app/ui/dialogs/dialog_utils.h"
#include "app/utils/file_dialogs.h"
#include "app/utils/path_utils.h"
#include "base/logging.h"

namespace zentrel {

namespace {

// Null when the widget has no navigator or the scope has no Analytics, so callers test the result
// before tracking.
AnalyticsEvents* analyticsOf(QWidget* context) {
  auto* nav = Navigator::maybeOf(context);
  if (!nav) return nullptr;
  auto a = nav->scope().tryGet<Analytics>();
  return a ? &a->events() : nullptr;
}

// The dot is included and only the last one counts: "a.tar.gz" gives ".gz", ".profile" gives
// itself, and a name without a dot gives an empty string.
QString extensionOf(const QString& name) {
  const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
  return dot < 0 ? QString() : name.mid(dot);
}

QPushButton* sheetItem(QWidget* parent, const QString& name, const QString& text, IconGlyph icon) {
  auto* b = new QPushButton(IconFont::icon(icon), text, parent);
  b->setObjectName(name);
  b->setFlat(true);
  b->setStyleSheet(QStringLiteral("text-align: left; padding: 10px;"));
  return b;
}

}  // namespace

AttachmentBottomSheet::AttachmentBottomSheet(std::shared_ptr<kdbx::KdbxEntry> entry, kdbx::KdbxKey attachment,
                                             QWidget* parent)
    : QDialog(parent), _entry(std::move(entry)), _attachment(std::move(attachment)) {
  setObjectName(QStringLiteral("attachmentSheet"));
  setWindowFlag(Qt::FramelessWindowHint);
  auto* layout = new QVBoxLayout(this);
  auto* open = sheetItem(this, QStringLiteral("attachmentOpen"), QStringLiteral("Open"),
                         IconGlyph{IconGlyph::Style::solid, 0xF35D});
  auto* remove = sheetItem(this, QStringLiteral("attachmentRemove"), QStringLiteral("Remove"),
                           IconGlyph{IconGlyph::Style::solid, 0xF2ED});
  layout->addWidget(open);
  layout->addWidget(remove);
  const auto choose = [this](const QString& action) {
    // Popping the route is what hands the action to show(). A dialog that was not opened through a
    // route just closes, and its action reaches nobody.
    if (auto* nav = Navigator::maybeOf(this); nav && nav->routeOf(this)) {
      nav->popRouteOf(this, action);
    } else {
      accept();
    }
  };
  connect(open, &QPushButton::clicked, this, [choose]() { choose(QStringLiteral("open")); });
  connect(remove, &QPushButton::clicked, this, [choose]() { choose(QStringLiteral("remove")); });
}

void AttachmentBottomSheet::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // Along the bottom edge of the window it belongs to.
  if (QWidget* w = parentWidget() ? parentWidget()->window() : nullptr) {
    // The resize comes first because the move uses the new width and height. For a window 1000
    // wide at x = 100, the sheet is 500 wide and starts at 100 + 250 = 350.
    const QRect r = w->geometry();
    resize(std::min(r.width(), 500), sizeHint().height());
    move(r.x() + (r.width() - width()) / 2, r.y() + r.height() - height());
  }
}

QString AttachmentBottomSheet::fileNameFor(const QString& attachmentName) {
  // lastIndexOf gives -1 when a separator is absent, so a plain name is kept whole from index 0;
  // "a/b\c.txt" gives "c.txt".
  const qsizetype cut = std::max(attachmentName.lastIndexOf(QLatin1Char('/')), attachmentName.lastIndexOf(QLatin1Char('\\')));
  QString last = attachmentName.mid(cut + 1);
  if (last.isEmpty() || last == QLatin1String(".") || last == QLatin1String("..")) return QStringLiteral("attachment");
  // File systems take names of 255 bytes: a longer one keeps its start and
  // its extension.
  if (last.toUtf8().size() > kMostFileNameBytes) {
    const qsizetype dot = last.lastIndexOf(QLatin1Char('.'));
    // The tail counts as an extension only up to 16 characters with its dot, and not when the dot
    // comes first; otherwise it is shortened with the stem.
    const QString extension = dot > 0 && last.size() - dot <= 16 ? last.mid(dot) : QString();
    QString stem = last.left(last.size() - extension.size());
    const qsizetype room = kMostFileNameBytes - extension.toUtf8().size();
    // A character takes a byte at least.
    if (stem.size() > room) stem.truncate(bounded_text::cutBefore(stem, room));
    // One UTF-16 unit takes at most 3 bytes in UTF-8, so over / 3 is a low estimate of what to
    // drop, and the minimum of 1 keeps the loop moving. With room for 196 bytes, 196 units of 3
    // bytes are 392 over: 130 go, leaving 198 bytes, then one more, leaving 195.
    while (!stem.isEmpty() && stem.toUtf8().size() > room) {
      const qsizetype over = stem.toUtf8().size() - room;
      stem.truncate(bounded_text::cutBefore(stem, stem.size() - std::max<qsizetype>(1, over / 3)));
    }
    last = stem + extension;
  }
  return last;
}

QCoro::Task<void> AttachmentBottomSheet::show(QWidget* context, std::shared_ptr<kdbx::KdbxEntry> entry,
                                              kdbx::KdbxKey attachment) {
  QPointer<QWidget> ctx(context);
  Navigator& nav = Navigator::of(context);
  auto route = Route::dialog(QString::fromLatin1(kRouteName), [entry, attachment](const Scope&, QWidget* parent) {
    return new AttachmentBottomSheet(entry, attachment, parent);
  });
  auto waiting = nav.pushAndWait(route);
  const QVariant choice = co_await waiting;
  // An invalid choice means that the sheet closed without an action.
  if (!ctx || !choice.isValid()) co_return;
  const QString action = choice.toString();
  const QString name = attachment.key();
  if (auto* a = analyticsOf(ctx)) a->trackAttachmentAction(action);
  if (action == QLatin1String("open")) {
    const auto binary = entry->getBinary(attachment);
    if (!binary) co_return;
    // The stored name may contain folders, so only its cleaned last part names the temporary file:
    // "../x.txt" becomes "x.txt".
    auto saving = PathUtils::instance().saveToTempDirectory(binary->value().toByteArray(), fileNameFor(name));
    const QString path = co_await saving;
    entryDetailsLogger().fine(QStringLiteral("Opening ") + path);
    auto opening = DialogUtils::openUrl(QUrl::fromLocalFile(path).toString());
    const bool opened = co_await opening;
    entryDetailsLogger().fine(QStringLiteral("finished opening ") + QVariant(opened).toString());
    if (!opened && ctx) {
      // No program of the desktop took the file: say so.
      auto telling = DialogUtils::showSimpleAlertDialog(
          ctx, std::nullopt, QStringLiteral("No application can open ") + fileNameFor(name) + QLatin1Char('.'),
          QStringLiteral("attachmentNotOpened"));
      co_await telling;
    }
  } else if (action == QLatin1String("remove")) {
    ConfirmDialogParams params;
    params.content = QStringLiteral("Do you really want to delete ") + bounded_text::middle(name, 200) +
                     QStringLiteral("?");
    params.positiveButtonText = QStringLiteral("Ok");
    params.destructive = true;
    auto asking = DialogUtils::showConfirmDialog(ctx, params);
    const bool confirmed = co_await asking;
    // Needs only the entry, which this coroutine co-owns, so a confirmed removal does not depend
    // on the widget still existing.
    if (confirmed) entry->removeBinary(attachment);
  }
}

QCoro::Task<bool> attachFileContent(QWidget* context, std::shared_ptr<kdbx::KdbxEntry> entry, QString name,
                                    QByteArray bytes) {
  QPointer<QWidget> ctx(context);
  const QString ext = extensionOf(name);
  // Exactly 10240 bytes still goes through without a question.
  if (bytes.size() > AttachmentBottomSheet::kSizeWarningBytes) {
    ConfirmDialogParams params;
    params.content = AppLocalizations::of(context).entryAttachmentSizeWarning();
    params.positiveButtonText = QStringLiteral("Ok");
    // Fetches the text afresh from the localizations; once the widget is gone, the text stays as
    // it was.
    params.localize = [ctx](ConfirmDialogParams& texts) {
      if (ctx) texts.content = AppLocalizations::of(ctx).entryAttachmentSizeWarning();
    };
    auto asking = DialogUtils::showConfirmDialog(context, params);
    const bool confirmed = co_await asking;
    if (!confirmed) {
      if (auto* a = ctx ? analyticsOf(ctx) : nullptr) a->trackAttachmentAdd(AttachmentAddType::canceled, ext, bytes.size());
      co_return false;
    }
  }
  // If the widget went away during the question, only the tracking is skipped; the bytes are still
  // attached.
  if (auto* a = ctx ? analyticsOf(ctx) : nullptr) a->trackAttachmentAdd(AttachmentAddType::success, ext, bytes.size());
  entry->createBinary(bytes, name);
  co_return true;
}

QCoro::Task<void> attachFile(QWidget* context, std::shared_ptr<kdbx::KdbxEntry> entry) {
  QPointer<QWidget> ctx(context);
  auto dialogs = Navigator::of(context).scope().tryGet<FileDialogs>();
  std::shared_ptr<FileDialogs> fallback;
  // The native dialogs serve when the scope provides none. The shared pointer lives in the
  // coroutine, which keeps them alive while the picker is open.
  if (!dialogs) dialogs = fallback = std::make_shared<NativeFileDialogs>();
  auto picking = dialogs->openFile(context, OpenFileRequest{});
  const std::optional<QString> path = co_await picking;
  // No path means that nothing was picked; the widget is checked too, as the next steps need it.
  if (!path || !ctx) co_return;
  auto reading = readChosenFile(ctx, *path, QStringLiteral("adding the attachment"));
  const std::optional<QByteArray> read = co_await std::move(reading);
  if (!read) co_return;
  const QByteArray& bytes = *read;
  // The attachment is named after the file alone, without its folders. A refusal at the size
  // question needs no handling here, as nothing was added.
  auto adding = attachFileContent(ctx, entry, QFileInfo(*path).fileName(), bytes);
  co_await adding;
}

}  // namespace zentrel
