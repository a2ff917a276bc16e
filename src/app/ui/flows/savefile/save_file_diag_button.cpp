/*
 * A click runs showBottomModal, which pushes a dialog route whose builder creates the sheet and
 * fills it with the rows from getItems. The rows share one callback, which pops the sheet's route
 * and then passes the pending save to the button's owner. The sheet keeps its rows in a scroll
 * area, and place sets its size both when it is shown and while its handle is dragged.
 */
#include "app/ui/flows/savefile/save_file_diag_button.h"

#include <algorithm>

#include <QEvent>
#include <QFrame>
#include <QMouseEvent>
#include <QPointer>
#include <QScrollArea>
#include <QVBoxLayout>

#include "app/cloud_storage/cloud_storage_bloc.h"
#include "app/gen_l10n/app_localizations.h"
#include "app/ui/navigation/navigator.h"
#include "app/ui/widgets/icon_font.h"
#include "app/ui/flows/savefile/save_file.h"
#include "app/ui/widgets/retranslate.h"
#include "base/async.h"

namespace zentrel {

SaveFileAsDialogButton::SaveFileAsDialogButton(KdbxOpenedFile file, std::optional<QString> label, OnSave onSave,
                                               bool includeLocal, QWidget* parent)
    : QToolButton(parent), _file(std::move(file)), _onSave(std::move(onSave)), _includeLocal(includeLocal) {
  setObjectName(QStringLiteral("saveAsButton"));
  if (label) {
    setText(*label);
    setToolButtonStyle(Qt::ToolButtonTextOnly);
  } else {
    setIcon(IconFont::icon(AppIcon::overflowMenu));
    setToolButtonStyle(Qt::ToolButtonIconOnly);
    followLanguage(this, [this]() { setToolTip(AppLocalizations::of(this).saveAs()); });
  }
  setAutoRaise(true);
  connect(this, &QToolButton::clicked, this, [this]() { fireAndForget(showBottomModal()); });
}

std::vector<SaveFileAs*> SaveFileAsDialogButton::getItems(QWidget* parent) {
  std::vector<SaveFileAs*> rows;
  const QString title = AppLocalizations::of(this).saveAs();
  // Becomes null once the sheet is destroyed, so a late callback skips the pop but still hands the
  // save on.
  QPointer<QWidget> sheet = parent;
  // Copied so that the callback never reaches into the button, which may be gone by then.
  const OnSave ownerSave = _onSave;
  const SaveFileAs::OnSave rowSave = [sheet, ownerSave](QCoro::Task<KdbxOpenedFile> pending) {
    if (sheet) {
      if (Navigator* nav = Navigator::maybeOf(sheet)) nav->popRouteOf(sheet);
    }
    if (ownerSave) ownerSave(std::move(pending));
  };
  if (_includeLocal) {
    rows.push_back(new SaveFileAs(_file, title, QStringLiteral("Local File"), FileSourceIconUi::iconData(FileSourceIcon::hdd),
                                  nullptr, rowSave, parent));
  }
  // With no navigator, or no cloud storage in its scope, the sheet gets the local row at most.
  Navigator* nav = Navigator::maybeOf(this);
  auto cloud = nav ? nav->scope().tryGet<CloudStorageBloc>() : nullptr;
  if (cloud) {
    for (const auto& provider : cloud->providers()) {
      rows.push_back(new SaveFileAs(_file, title, std::nullopt, std::nullopt, provider, rowSave, parent));
    }
  }
  for (SaveFileAs* row : rows) {
    followLanguage(row, [row]() { row->setTitleText(AppLocalizations::of(row).saveAs()); });
  }
  return rows;
}

QCoro::Task<void> SaveFileAsDialogButton::showBottomModal() {
  QPointer<SaveFileAsDialogButton> self(this);
  Navigator& nav = Navigator::of(this);
  auto route = Route::dialog(QString::fromLatin1(kSheetRouteName), [self](const Scope&, QWidget* parent) {
    auto* sheet = new SaveFileAsSheet(parent);
    // If the button died before the route was built, the sheet opens without rows.
    if (self) {
      for (SaveFileAs* row : self->getItems(sheet)) sheet->addRow(row);
    }
    return sheet;
  });
  auto showing = nav.pushAndWait(route);
  co_await showing;
}

// --- sheet --------------------------------------------------------------------------

SaveFileAsSheet::SaveFileAsSheet(QWidget* parent) : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint) {
  setObjectName(QStringLiteral("saveAsSheet"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 4, 0, 0);
  layout->setSpacing(0);
  auto* handle = new QFrame(this);
  _handle = handle;
  _handle->setObjectName(QStringLiteral("sheetHandle"));
  _handle->setFixedSize(40, 6);
  handle->setFrameShape(QFrame::StyledPanel);
  _handle->setCursor(Qt::SizeVerCursor);
  // The handle is a plain frame; its mouse events reach the sheet through eventFilter.
  _handle->installEventFilter(this);
  layout->addWidget(_handle, 0, Qt::AlignHCenter);
  auto* scroll = new QScrollArea(this);
  scroll->setObjectName(QStringLiteral("sheetScroll"));
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  auto* content = new QWidget(scroll);
  _rows = new QVBoxLayout(content);
  _rows->setContentsMargins(0, 8, 0, 8);
  _rows->setSpacing(0);
  // Must stay the last item: it takes the spare height, so a few rows stay together at the top.
  _rows->addStretch(1);
  scroll->setWidget(content);
  layout->addWidget(scroll, 1);
}

void SaveFileAsSheet::addRow(QWidget* row) {
  row->setParent(_rows->parentWidget());
  // Inserts just before the stretch: with two rows the count is 3, and the new row goes in at
  // index 2.
  _rows->insertWidget(_rows->count() - 1, row);
}

std::vector<SaveFileAs*> SaveFileAsSheet::rows() const {
  std::vector<SaveFileAs*> out;
  for (int i = 0; i < _rows->count(); ++i) {
    // The stretch has no widget, so the cast gives null and it is left out.
    if (auto* row = qobject_cast<SaveFileAs*>(_rows->itemAt(i)->widget())) out.push_back(row);
  }
  return out;
}

void SaveFileAsSheet::place(int height) {
  QWidget* host = parentWidget() ? parentWidget()->window() : nullptr;
  // Without a parent there is nothing to measure against, so the height is taken unclamped.
  if (!host) {
    resize(width(), height);
    return;
  }
  const QRect r = host->geometry();
  // In a window 1000 high the limits are 250 and 600, so a drag asking for 700 gives 600.
  const int h = std::clamp(height, static_cast<int>(r.height() * kMinFraction), static_cast<int>(r.height() * kMaxFraction));
  const int w = std::min(r.width(), 640);
  setGeometry(r.x() + (r.width() - w) / 2, r.y() + r.height() - h, w, h);
}

void SaveFileAsSheet::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  QWidget* host = parentWidget() ? parentWidget()->window() : nullptr;
  // Runs on every show, so a height dragged earlier is not kept.
  place(host ? static_cast<int>(host->height() * kInitialFraction) : sizeHint().height());
}

bool SaveFileAsSheet::eventFilter(QObject* watched, QEvent* event) {
  if (watched == _handle) {
    if (event->type() == QEvent::MouseButtonPress) {
      // Global coordinates, because the handle moves with the sheet's top edge while it is
      // dragged.
      _dragStartY = static_cast<QMouseEvent*>(event)->globalPosition().toPoint().y();
      _dragStartHeight = height();
      return true;
    }
    if (event->type() == QEvent::MouseMove && _dragStartY >= 0) {
      const int y = static_cast<QMouseEvent*>(event)->globalPosition().toPoint().y();
      // Dragging up lowers y and makes the sheet taller: pressed at 700 with height 300, a move to
      // 600 asks for 400. Measuring from the press keeps clamped moves from adding up.
      place(_dragStartHeight + (_dragStartY - y));
      return true;
    }
    if (event->type() == QEvent::MouseButtonRelease) {
      // Ends the drag; later moves fail the check above until the next press.
      _dragStartY = -1;
      return true;
    }
  }
  return QDialog::eventFilter(watched, event);
}

}  // namespace zentrel
