/*
 * Builds the cards and banners that stand above the password entries, and the view shown when
 * there are none. Each widget makes its children once, in its constructor, and passes clicks to a
 * callback from its creator; an empty callback is allowed and the click then does nothing. Colours
 * and texts that can change later are set inside the callbacks given to followTheme and
 * followLanguage, while GroupFilterBanner reads its colour at each paint. NoPasswordsEmptyView
 * also does geometry of its own: new prefix rows, a resize, or a change of the rows' size all end
 * in place(), which puts the picture, text and button below the rows.
 */
#include "app/ui/screens/password_list/password_list_notices.h"

#include <algorithm>
#include <unordered_set>

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QResizeEvent>
#include <QVBoxLayout>

#include "app/gen_l10n/app_localizations.h"
#include "app/theme.h"
#include "app/utils/bidi_text.h"
#include "app/ui/widgets/bounded_text.h"
#include "app/ui/widgets/elided_label.h"
#include "app/ui/widgets/icon_font.h"
#include "app/ui/flows/entry_icon.h"
#include "app/ui/widgets/primary_button.h"
#include "app/ui/widgets/retranslate.h"
#include "kdbx/kdbx.h"

namespace zentrel::password_list {

namespace {

// The light-green card (the theme's banner colour). The role is set
// explicitly: otherwise the widget fills with the role of the list it lies
// in, the list's own background.
void tint(QWidget* w) {
  setThemeColor(w, ThemeColor::banner, {QPalette::Window});
  w->setBackgroundRole(QPalette::Window);
  // A child widget leaves its background unpainted by default, so the colour and the role show
  // nothing until auto-fill is on.
  w->setAutoFillBackground(true);
}

// The error colour at 20 % over the list's background, as one opaque colour.
QColor errorTint() {
  QColor color = currentTheme().colorScheme.error;
  // The alpha must be set before blending: a channel of 200 over one of 250 then gives 0.2 * 200 +
  // 0.8 * 250 = 240.
  color.setAlphaF(0.2);
  return colorOver(color, themeColor(ThemeColor::card));
}

QPushButton* textButton(const QString& label, QWidget* parent) {
  auto* b = new QPushButton(label, parent);
  b->setFlat(true);
  b->setCursor(Qt::PointingHandCursor);
  return b;
}

}  // namespace

// Adds up whole groups and compares with the limit after each one, so the result may lie above the
// limit. With limit 5 and groups of 3 and 4 entries it returns 7. With a limit set, only a
// comparison against that limit is meaningful.
int backupEntryCount(kdbx::KdbxFile& file, int limit) {
  // Each entry object has one place in the tree: counting them is enough,
  // group by group, without copying the whole list.
  const auto bin = file.recycleBin();
  int count = 0;
  for (const auto& group : file.rootGroup()->getAllGroups()) {
    // A database may have no recycle bin; bin is then null and no group is skipped.
    if (bin && group == bin) continue;
    count += static_cast<int>(group->entryCount());
    if (limit > 0 && count >= limit) return count;
  }
  return count;
}

BackupBanner::BackupBanner(const QString& text, const QString& dismissLabel, QWidget* saveButton,
                           std::function<void()> onDismiss, QWidget* parent)
    : QFrame(parent) {
  setObjectName(QStringLiteral("backupBanner"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(16, 12, 8, 4);
  _text = new QLabel(text, this);
  _text->setObjectName(QStringLiteral("backupBannerText"));
  _text->setWordWrap(true);
  layout->addWidget(_text);
  auto* actions = new QHBoxLayout();
  actions->addStretch(1);
  _dismiss = textButton(dismissLabel, this);
  _dismiss->setObjectName(QStringLiteral("dismissBackup"));
  connect(_dismiss, &QPushButton::clicked, this, [onDismiss]() {
    if (onDismiss) onDismiss();
  });
  actions->addWidget(_dismiss);
  // The button is optional. Reparenting makes the banner its owner, so it is deleted together with
  // the banner.
  if (saveButton) {
    saveButton->setParent(this);
    actions->addWidget(saveButton);
  }
  layout->addLayout(actions);
}

GroupFilterBanner::GroupFilterBanner(const QString& name, std::function<void()> onClear, QWidget* parent)
    : QFrame(parent) {
  setObjectName(QStringLiteral("groupFilterBanner"));
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(16, 8, 8, 8);
  // Two lines at most: a group's name from a file may be long.
  _text = new ElidedLinesLabel(2, name, this);
  _text->setObjectName(QStringLiteral("groupFilterName"));
  layout->addWidget(_text, 1);
  // The label is read once, here; the banner does not follow a language change by itself, so a new
  // one has to be made for that.
  auto* clear = textButton(AppLocalizations::of(parent ? static_cast<QObject*>(parent) : this).clear(), this);
  clear->setObjectName(QStringLiteral("clearFilter"));
  connect(clear, &QPushButton::clicked, this, [onClear]() {
    if (onClear) onClear();
  });
  layout->addWidget(clear);
}

void GroupFilterBanner::paintEvent(QPaintEvent* event) {
  // Painted over what the list paints behind it, in either theme.
  QPainter painter(this);
  painter.fillRect(rect(), themeColor(ThemeColor::bannerTint));
  // QFrame::paintEvent opens a painter of its own, and a widget can have only one active painter
  // at a time, so this one has to end first.
  painter.end();
  QFrame::paintEvent(event);
}

AutofillPrompt::AutofillPrompt(const QString& html, QWidget* parent) : QFrame(parent) {
  setObjectName(QStringLiteral("autofillPrompt"));
  tint(this);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(16, 16, 16, 16);
  auto* label = new QLabel(html, this);
  // Set explicitly, as the label would otherwise guess the format from the text. Plain text placed
  // in the string has to be escaped by the caller.
  label->setTextFormat(Qt::RichText);
  label->setAlignment(Qt::AlignCenter);
  label->setWordWrap(true);
  layout->addWidget(label);
}

UnsupportedWrite::UnsupportedWrite(FileSourcePtr fileSource, std::function<void()> onSaveLocally, QWidget* parent)
    : QFrame(parent), _fileSource(std::move(fileSource)) {
  setObjectName(QStringLiteral("unsupportedWrite"));
  setAutoFillBackground(true);
  // Only the Window colour is replaced in a copy of the current palette; the text colours stay as
  // they are.
  followTheme(this, [this]() {
    QPalette p = palette();
    p.setColor(QPalette::Window, errorTint());
    setPalette(p);
  });
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(16, 12, 8, 12);
  auto* icon = new QLabel(this);
  // The error colour is baked into the pixmap, so a new theme needs a new pixmap, not just a
  // repaint.
  followTheme(icon, [icon]() {
    icon->setPixmap(IconFont::pixmap(IconGlyph{IconGlyph::Style::solid, 0xF071}, 24, currentTheme().colorScheme.error,
                                     icon->devicePixelRatioF()));
  });
  layout->addWidget(icon, 0, Qt::AlignTop);
  auto* texts = new QVBoxLayout();
  // The parameter was moved into the member before the body runs, so the body must use
  // _fileSource, which must not be null.
  _text = new QLabel(QStringLiteral("You have changes in \"") + isolatedName(_fileSource->displayName()) +
                         QStringLiteral("\", which does not support writing of changes."),
                     this);
  _text->setObjectName(QStringLiteral("unsupportedWriteText"));
  // A name is shown as it is written, never read as markup.
  _text->setTextFormat(Qt::PlainText);
  _text->setWordWrap(true);
  texts->addWidget(_text);
  _path = new QLabel(bounded_text::path(_fileSource->displayPath(), bounded_text::kSentenceChars), this);
  _path->setObjectName(QStringLiteral("unsupportedWritePath"));
  _path->setTextFormat(Qt::PlainText);
  QFont caption = _path->font();
  caption.setPointSizeF(caption.pointSizeF() * 0.85);
  _path->setFont(caption);
  _path->setForegroundRole(QPalette::PlaceholderText);
  _path->setWordWrap(true);
  texts->addWidget(_path);
  layout->addLayout(texts, 1);
  auto* save = textButton(QStringLiteral("Save locally"), this);
  save->setObjectName(QStringLiteral("saveLocally"));
  connect(save, &QPushButton::clicked, this, [onSaveLocally]() {
    if (onSaveLocally) onSaveLocally();
  });
  layout->addWidget(save, 0, Qt::AlignVCenter);
}

NoPasswordsEmptyView::NoPasswordsEmptyView(std::function<void()> onCreate, QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("noPasswordsEmptyView"));
  _top = new QVBoxLayout(this);
  _top->setContentsMargins(0, 0, 0, 0);
  _top->setSpacing(0);
  // The stretch takes the free height, so rows inserted at index 0 stay at the top. _column is
  // deliberately not in this layout; place() sets its geometry.
  _top->addStretch(1);
  _column = new QWidget(this);
  auto* column = new QVBoxLayout(_column);
  column->setSpacing(16);
  auto* emoji = new QLabel(QStringLiteral("\U0001F917\uFE0F"), _column);
  emoji->setObjectName(QStringLiteral("noPasswordsPicture"));
  QFont big = emoji->font();
  big.setPixelSize(64);
  emoji->setFont(big);
  emoji->setAlignment(Qt::AlignCenter);
  column->addWidget(emoji);
  auto* text = new QLabel(_column);
  text->setObjectName(QStringLiteral("emptyPasswordVaultPlaceholder"));
  text->setAlignment(Qt::AlignCenter);
  text->setWordWrap(true);
  column->addWidget(text);
  auto* button = new PrimaryButton(QString(), _column);
  button->setObjectName(QStringLiteral("createFirstPassword"));
  connect(button, &QPushButton::clicked, this, [onCreate]() {
    if (onCreate) onCreate();
  });
  column->addWidget(button, 0, Qt::AlignHCenter);
  followLanguage(this, [this, text, button]() {
    const auto& l10n = AppLocalizations::of(this);
    text->setText(l10n.emptyPasswordVaultPlaceholder());
    button->setText(l10n.emptyPasswordVaultButtonLabel());
  });
}

void NoPasswordsEmptyView::setPrefixRows(QWidget* rows) {
  // The same rows again need no reparenting, only a new placement, since their height may have
  // changed.
  if (rows == _prefix) {
    place();
    return;
  }
  if (_prefix) {
    _top->removeWidget(_prefix);
    _prefix->removeEventFilter(this);
    // The old rows are hidden only while they still belong to this view. If another parent has
    // taken them, such as the list's viewport, hiding them here would make them vanish there.
    if (_prefix->parentWidget() == this) _prefix->hide();
  }
  _prefix = rows;
  if (_prefix) {
    _prefix->setParent(this);
    _top->insertWidget(0, _prefix);
    // setParent() hides a widget, so the rows have to be shown again.
    _prefix->show();
    // The rows may grow later (the in-app message arrives after they are
    // placed): the picture moves down with them instead of lying under them.
    _prefix->installEventFilter(this);
  }
  place();
}

bool NoPasswordsEmptyView::eventFilter(QObject* watched, QEvent* event) {
  if (watched == _prefix && (event->type() == QEvent::Resize || event->type() == QEvent::LayoutRequest)) place();
  return QWidget::eventFilter(watched, event);
}

void NoPasswordsEmptyView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  place();
}

void NoPasswordsEmptyView::place() {
  // Centred horizontally, 70 % of the way from the centre of the free space
  // towards its top.
  int top = 0;
  if (_prefix) {
    const int wanted = _prefix->hasHeightForWidth() ? _prefix->heightForWidth(width()) : _prefix->sizeHint().height();
    // Takes the largest of the wanted, the minimum and the actual height. QRect::bottom() is the
    // last row of pixels inside, hence the + 1: rows from 0 to 99 give 100.
    top = std::max({wanted, _prefix->minimumSizeHint().height(), _prefix->isVisible() ? _prefix->geometry().bottom() + 1 : 0});
  }
  const int free = std::max(0, height() - top);
  const QSize hint = _column->sizeHint();
  // At least 480 wide where the view allows it. With a hint of 300, a view of 400 gives 400 and a
  // view of 1000 gives 480; a hint of 600 in the latter gives 600.
  const int w = std::min(width(), std::max(hint.width(), std::min(width(), 480)));
  // Half of the spare height would centre the column; 0.15 is 30 % of that half. With height 800,
  // top 100 and a column of 200, the spare height is 500 and y is 100 + 75 = 175. A column taller
  // than the free space starts right below the rows.
  const int y = top + std::max(0, static_cast<int>((free - hint.height()) * 0.15));
  _column->setGeometry((width() - w) / 2, y, w, hint.height());
  _column->raise();
}

}  // namespace zentrel::password_list
