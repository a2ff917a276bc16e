/*
 * Presents two ways to open a local file and hides itself whenever another route covers it. The
 * first row runs openInternalFile, which finds the documents folder, lets the user pick a file
 * there and pushes the credentials screen; the second runs the action given by the caller. Each
 * route change reaches followRoutes, which shows or hides the sheet without ending its route. Each
 * showing passes through showEvent, which places the sheet again at the bottom of its parent's
 * window.
 */
#include "app/ui/screens/select_file_screen/open_file_bottom_sheet.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QShowEvent>
#include <QVBoxLayout>

#include "app/theme.h"
#include "app/bloc/app_data.h"
#include "app/storage/file_source_local.h"
#include "app/gen_l10n/app_localizations.h"
#include "app/ui/screens/credentials/credentials_screen.h"
#include "app/ui/screens/select_file_screen/filesystem_picker.h"
#include "app/utils/path_utils.h"
#include "app/ui/widgets/retranslate.h"
#include "base/async.h"
#include "base/logging.h"

namespace zentrel {

namespace {

const Logger& logger() {
  static const Logger l("zentrel.select_file_screen");
  return l;
}

constexpr IconGlyph kHddGlyph{IconGlyph::Style::regular, 0xf0a0};

}  // namespace

// The button's own text stays empty: two child labels draw the texts, so the title is set as the
// accessible name by hand.
SheetRow::SheetRow(const QIcon& icon, const QString& title, const QString& subtitle, QWidget* parent)
    : QPushButton(parent), _title(new QLabel(title, this)), _subtitle(new QLabel(subtitle, this)) {
  setFlat(true);
  setCursor(Qt::PointingHandCursor);
  setAccessibleName(title);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(16, 8, 16, 8);
  row->setSpacing(16);
  auto* iconLabel = new QLabel(this);
  iconLabel->setPixmap(icon.pixmap(32, 32));
  iconLabel->setFixedSize(32, 32);
  row->addWidget(iconLabel);
  auto* texts = new QVBoxLayout();
  texts->setSpacing(2);
  _title->setObjectName(QStringLiteral("title"));
  _subtitle->setObjectName(QStringLiteral("subtitle"));
  QFont small = _subtitle->font();
  small.setPointSizeF(small.pointSizeF() * 0.85);
  _subtitle->setFont(small);
  setThemeColor(_subtitle, ThemeColor::caption);
  texts->addWidget(_title);
  texts->addWidget(_subtitle);
  row->addLayout(texts, 1);
  // The labels cover much of the button. Letting the mouse through them keeps hover and clicks on
  // the row itself.
  for (QLabel* l : {iconLabel, _title, _subtitle}) l->setAttribute(Qt::WA_TransparentForMouseEvents);
}

// QPushButton measures its own text and icon, both empty here, and would come out too small for
// the labels; the layout knows their real size.
QSize SheetRow::sizeHint() const { return layout() ? layout()->sizeHint() : QPushButton::sizeHint(); }
QString SheetRow::title() const { return _title->text(); }
QString SheetRow::subtitle() const { return _subtitle->text(); }

void SheetRow::setTexts(const QString& title, const QString& subtitle) {
  _title->setText(title);
  _subtitle->setText(subtitle);
  setAccessibleName(title);
}

OpenFileBottomSheet::OpenFileBottomSheet(Action openDocumentPicker, QWidget* parent)
    : QDialog(parent), _openDocumentPicker(std::move(openDocumentPicker)) {
  setObjectName(QStringLiteral("openFileBottomSheet"));
  setWindowFlag(Qt::FramelessWindowHint);
  auto* column = new QVBoxLayout(this);
  // Clear of the system's bottom inset.
  column->setContentsMargins(0, 8, 0, 16);
  column->setSpacing(0);
  QPixmap logo(QStringLiteral(":/zentrel/images/logo_icon.png"));
  auto* internal = new SheetRow(QIcon(logo), QString(), QString(), this);
  internal->setObjectName(QStringLiteral("internalFile"));
  column->addWidget(internal);
  auto* picker = new SheetRow(IconFont::icon(kHddGlyph), QString(), QString(), this);
  picker->setObjectName(QStringLiteral("filePicker"));
  column->addWidget(picker);
  // The rows are created without texts and get them here, so the first fill and a later change of
  // language take the same path.
  followLanguage(this, [this, internal, picker]() {
    const AppLocalizations& l10n = AppLocalizations::of(parentWidget() ? static_cast<QObject*>(parentWidget()) : this);
    internal->setTexts(l10n.internalFile(), l10n.internalFileSubtitle());
    picker->setTexts(l10n.filePicker(), l10n.filePickerSubtitle());
  });

  // Neither row closes the sheet.
  connect(internal, &QPushButton::clicked, this, [this]() { fireAndForget(openInternalFile()); });
  connect(picker, &QPushButton::clicked, this, [this]() {
    // An empty std::function would throw when called, so a sheet without an action ignores the
    // click.
    if (_openDocumentPicker) fireAndForget(_openDocumentPicker());
  });
  // Looked up from the parent argument during construction. Using this as the context ends the
  // connection together with the sheet.
  if (Navigator* nav = Navigator::maybeOf(parent)) {
    connect(nav, &Navigator::routesChanged, this, [this]() { followRoutes(); });
  }
}

RoutePtr OpenFileBottomSheet::route(Action openDocumentPicker) {
  return Route::dialog(QString::fromLatin1(kRouteName), [openDocumentPicker](const Scope&, QWidget* parent) {
    return new OpenFileBottomSheet(openDocumentPicker, parent);
  });
}

void OpenFileBottomSheet::followRoutes() {
  Navigator* nav = Navigator::maybeOf(this);
  Route* own = nav ? nav->routeOf(this) : nullptr;
  // No route belongs to the sheet before it is registered or after it is removed; its visibility
  // is then left alone.
  if (!own) return;
  const bool top = nav->currentRoute() == own;
  // Acts only when visibility and position disagree, so repeated signals cause no further show or
  // hide.
  if (top && !isVisible()) {
    show();
  } else if (!top && isVisible()) {
    hide();
  }
}

void OpenFileBottomSheet::showEvent(QShowEvent* event) {
  // The base class runs first, so the placement below has the last word on position.
  QDialog::showEvent(event);
  // Along the bottom edge of the window it belongs to.
  if (QWidget* w = parentWidget() ? parentWidget()->window() : nullptr) {
    // Resizes before moving, because the position uses the new size. For a window at (100, 50) of
    // 1000 by 800 and a sheet 150 high, the width becomes 500, x is 100 + 250 = 350 and y is 50 +
    // 800 - 150 = 700.
    const QRect r = w->geometry();
    resize(std::min(r.width(), 500), sizeHint().height());
    move(r.x() + (r.width() - width()) / 2, r.y() + r.height() - height());
  }
}

QCoro::Task<void> OpenFileBottomSheet::openInternalFile() {
  // The sheet can be destroyed while the coroutine waits, so it is reached through this guarded
  // pointer, which is tested after the waits before each further use.
  QPointer<OpenFileBottomSheet> self(this);
  auto locating = PathUtils::instance().getAppDocDirectory(true);
  const QString documents = co_await locating;
  if (!self) co_return;
  auto picking = FilesystemPickerDialog::pick(self, documents, {QStringLiteral(".kdbx")});
  const std::optional<QString> picked = co_await picking;
  // Closing the browser is an ordinary outcome: the sheet stays as it is for another try.
  if (!picked) {
    logger().fine(QStringLiteral("User canceled FilesystemPicker."));
    co_return;
  }
  if (!self) co_return;
  if (Navigator* nav = Navigator::maybeOf(self)) {
    // The source gets a new id with each pick. Pushing makes the credentials route the current
    // one, which lets followRoutes hide the sheet until that route ends.
    nav->push(CredentialsScreen::route(std::make_shared<FileSourceLocal>(*picked, AppDataBloc::createUuid())));
  }
}

}  // namespace zentrel
