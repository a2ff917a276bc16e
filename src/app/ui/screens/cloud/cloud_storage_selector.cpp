/*
 * Lets the user sign in to a cloud provider, then pick a file to open or a folder and name to save
 * into. CloudStorageSelector asks the provider whether it is signed in and swaps one panel into
 * its stacked body; a panel that finishes pops the route with a load or save result. The search
 * and browser panels fetch entities in coroutines and hand them to a shared list view, whose tap
 * callback brings the chosen entity back. The coroutines hold the widget through a QPointer and
 * test it after waiting, because the user may leave while the provider is still answering. The
 * browser keeps its position as a stack of folders, and each change to that stack must be followed
 * by rebuilding the path bar and listing again.
 */
#include "app/ui/screens/cloud/cloud_storage_selector.h"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include <unicode/locid.h>
#include <unicode/plurrule.h>
#include <unicode/unistr.h>

#include <QAction>
#include <QApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QStyle>
#include <QStringList>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/bloc/app_data.h"
#include "app/storage/file_source_cloud_storage.h"
#include "app/theme.h"
#include "app/ui/widgets/bounded_text.h"
#include "app/ui/screens/cloud/cloud_storage_authentication.h"
#include "app/ui/widgets/app_bar.h"
#include "app/ui/widgets/error_label.h"
#include "app/ui/widgets/icon_font.h"
#include "app/ui/widgets/progress_overlay.h"
#include "app/ui/widgets/screen_task.h"
#include "app/ui/widgets/text_direction.h"
#include "base/async.h"
#include "base/logging.h"
#include "kdbx/kdbx_exceptions.h"

namespace zentrel {

namespace {

// Built on first use, so it does not depend on the initialization order of other static objects.
const Logger& logger() {
  static const Logger l("zentrel.google_drive_ui");
  return l;
}

constexpr IconGlyph kFolderGlyph{IconGlyph::Style::solid, 0xF07B};
constexpr IconGlyph kFileGlyph{IconGlyph::Style::regular, 0xF15B};
constexpr IconGlyph kSaveGlyph{IconGlyph::Style::solid, 0xF0C7};
constexpr IconGlyph kSearchGlyph{IconGlyph::Style::solid, 0xF002};
constexpr IconGlyph kSignOutGlyph{IconGlyph::Style::solid, 0xF2F5};

const QString& dropboxId() {
  static const QString id = QStringLiteral("DropboxProvider");
  return id;
}
const QString& googleDriveId() {
  static const QString id = QStringLiteral("GoogleDriveProvider");
  return id;
}
// Lets the search fail with a clear error for these two ids before the provider's own search is
// called.
bool isBrowseOnlyProvider(const CloudStorageProvider& provider) {
  const QString id = provider.id();
  return id == QLatin1String("OneDriveProvider") || id == QLatin1String("WebDavProvider");
}

// Pops the route holding the view with the result.
void popWith(QWidget* view, QVariant result) {
  // A view that has no navigator above it drops the result without a message.
  if (Navigator* nav = Navigator::maybeOf(view)) nav->popRouteOf(view, std::move(result));
}

// A fresh uuid is made on every call, so picking the same file twice yields two sources with
// different uuids.
CloudStorageSelectorLoadResult loadResultFor(CloudStorageProvider& provider, const CloudStorageEntity& entity) {
  return CloudStorageSelectorLoadResult{
      provider.toFileSource(entity.toSimpleFileInfo(), std::nullopt, AppDataBloc::createUuid(), std::nullopt)};
}

// Listings are ordered by the numeric value of the enum, so renumbering or reordering its values
// changes the order the user sees.
int typePosition(CloudStorageEntityType type) { return static_cast<int>(type); }

}  // namespace

// --- rows ----------------------------------------------------------------------

SearchResultListModel::SearchResultListModel(QObject* parent) : QAbstractListModel(parent) {}

void SearchResultListModel::setResponse(const SearchResponse& response) {
  // The replacement must stay between the begin and end calls: views drop their indexes there, and
  // an old index could otherwise point at a row that is gone.
  beginResetModel();
  _response = response;
  endResetModel();
}

// Returns null for the summary row, whose row number equals the number of results, and for an
// invalid index. The pointer leads into the stored response and dangles after the next
// setResponse, so callers that go on to run other code need a copy.
const CloudStorageEntity* SearchResultListModel::entityAt(const QModelIndex& index) const {
  if (!index.isValid() || index.row() < 0 || index.row() >= _response.results.size()) return nullptr;
  return &_response.results[index.row()];
}

QString SearchResultListModel::summaryText(qsizetype count) {
  // The text is English: the English plural rules pick its form ("1 Item",
  // "0 Items", "2 Items").
  static const std::unique_ptr<icu::PluralRules> rules = []() {
    // Made once and kept for the life of the program. If ICU cannot supply the rules the pointer
    // stays null, and the caller falls back to comparing the count with 1.
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::PluralRules> made(icu::PluralRules::forLocale(icu::Locale::getEnglish(), status));
    if (U_FAILURE(status)) made.reset();
    return made;
  }();
  const bool one = rules ? rules->select(static_cast<double>(count)) == icu::UnicodeString(u"one") : count == 1;
  return QString::number(count) + (one ? QStringLiteral(" Item in this folder.") : QStringLiteral(" Items in this folder."));
}

int SearchResultListModel::rowCount(const QModelIndex& parent) const {
  // The extra row is the summary, so an empty response still shows one row, "0 Items in this
  // folder.". A valid parent has no children because the list is flat.
  return parent.isValid() ? 0 : static_cast<int>(_response.results.size()) + 1;
}

QVariant SearchResultListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid()) return {};
  const CloudStorageEntity* entity = entityAt(index);
  // Of the valid indexes, the one without an entity is the summary row; it answers only the text
  // and the summary role.
  if (!entity) {
    if (role == Qt::DisplayRole) return summaryText(_response.results.size());
    if (role == IsSummaryRole) return true;
    return {};
  }
  switch (role) {
    // Names from the server read as the characters they are made of (of a
    // long one, its start).
    case Qt::DisplayRole: return bounded_text::name(entity->name().value_or(QString()));
    case Qt::ToolTipRole:
      // Falls back from the path to the name and then to an empty text, since the provider may
      // leave out either of them.
      return bounded_text::path(entity->path().value_or(entity->name().value_or(QString())), bounded_text::kToolTipChars);
    case PathRole: return entity->path() ? QVariant(*entity->path()) : QVariant();
    case IsSummaryRole: return false;
    // Anything that is not a file gets the folder glyph, including an entity without a type.
    // Search results can contain such entities, because only the browser filters its listing.
    case IsFolderRole: return entity->type() != CloudStorageEntityType::file;
    default: return {};
  }
}

Qt::ItemFlags SearchResultListModel::flags(const QModelIndex& index) const {
  if (!index.isValid()) return Qt::NoItemFlags;
  if (!entityAt(index)) return Qt::ItemIsEnabled;  // the summary row
  return Qt::ItemIsEnabled | Qt::ItemIsSelectable;
}

// Draws the background through the style and the rest by hand: a centred summary line, or a glyph
// with the name and, if there is one, the path beneath it. Painter changes stay between save and
// restore, so they do not leak into the next row.
void SearchResultDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                 const QModelIndex& index) const {
  QStyleOptionViewItem opt = option;
  initStyleOption(&opt, index);
  const QString text = opt.text;
  // The text is taken out of the option before the style draws, so the style contributes only the
  // panel and selection, and the text is painted once, below.
  opt.text.clear();
  const QWidget* widget = opt.widget;
  QStyle* style = widget ? widget->style() : QApplication::style();
  style->drawPrimitive(QStyle::PE_PanelItemViewItem, &opt, painter, widget);

  painter->save();
  const bool selected = opt.state & QStyle::State_Selected;
  const QPalette::ColorGroup group = opt.state & QStyle::State_Enabled ? QPalette::Normal : QPalette::Disabled;
  const QColor textColor = opt.palette.color(group, selected ? QPalette::HighlightedText : QPalette::Text);
  const QRect r = opt.rect.adjusted(12, 4, -12, -4);
  if (index.data(SearchResultListModel::IsSummaryRole).toBool()) {
    painter->setPen(textColor);
    painter->setFont(opt.font);
    drawOwnDirectionText(painter, r, Qt::AlignCenter, text);
    painter->restore();
    return;
  }
  const bool folder = index.data(SearchResultListModel::IsFolderRole).toBool();
  // The glyph box follows the font: a font height of 16 gives a box of 20, with the glyph
  // requested at 16 so that it has some room around it.
  const int iconSize = opt.fontMetrics.height() + 4;
  // The icon leads: at the left, at the right in right-to-left languages.
  const QRect iconRect = QStyle::visualRect(opt.direction, r,
                                            QRect(r.left(), r.top() + (r.height() - iconSize) / 2, iconSize, iconSize));
  const QColor iconColor = selected ? textColor : ThemeUtil::iconColor(themeOf(widget), std::nullopt);
  const IconGlyph glyph = folder ? kFolderGlyph : kFileGlyph;
  painter->setFont(IconFont::font(glyph.style, iconSize - 4));
  painter->setPen(iconColor);
  painter->drawText(iconRect, Qt::AlignCenter, IconFont::text(glyph));

  // Starts 16 pixels past the glyph box; visualRect mirrors the whole area for right-to-left
  // layouts, just as it does for the glyph.
  const QRect textRect = QStyle::visualRect(opt.direction, r, r.adjusted(iconSize + 16, 0, 0, 0));
  const QVariant path = index.data(SearchResultListModel::PathRole);
  painter->setFont(opt.font);
  painter->setPen(textColor);
  const QFontMetrics fm(opt.font);
  if (path.isValid() && !path.isNull()) {
    // The name takes the upper half and the path the rest, so an odd height loses no pixel: 33
    // splits into 16 and 17. QRect::bottom() is the last row inside the rectangle, hence the + 1
    // for the lower part.
    const QRect top(textRect.left(), textRect.top(), textRect.width(), textRect.height() / 2);
    const QRect bottom(textRect.left(), top.bottom() + 1, textRect.width(), textRect.height() - top.height());
    drawOwnDirectionText(painter, top, Qt::AlignLeft | Qt::AlignVCenter, fm.elidedText(text, Qt::ElideRight, top.width()));
    QFont small = opt.font;
    // A font whose size was set in pixels reports a point size of -1; it is left at its own size,
    // as scaling that value would be meaningless.
    if (small.pointSizeF() > 0) small.setPointSizeF(small.pointSizeF() * 0.85);
    painter->setFont(small);
    painter->setPen(selected ? textColor : opt.palette.color(group, QPalette::PlaceholderText));
    const QFontMetrics sfm(small);
    // A path reads left to right in every language.
    drawOwnDirectionText(painter, bottom, Qt::AlignLeft | Qt::AlignVCenter,
                         leftToRightText(bounded_text::elided(sfm, bounded_text::path(path.toString()),
                                                              Qt::ElideMiddle, bottom.width())));
  } else {
    drawOwnDirectionText(painter, textRect, Qt::AlignLeft | Qt::AlignVCenter,
                         fm.elidedText(text, Qt::ElideRight, textRect.width()));
  }
  painter->restore();
  // Comes after restore(), so the focus mark is drawn with the painter state the view passed in,
  // not with the small font and pen of the path.
  drawRowFocus(painter, option);
}

QSize SearchResultDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const {
  // Room for two text lines plus 16 pixels: a font height of 16 gives 48, of which paint() leaves
  // 40 after its margins, 20 for each line. The width of 200 serves only while the view has no
  // width yet.
  return {option.rect.width() > 0 ? option.rect.width() : 200, option.fontMetrics.height() * 2 + 16};
}

SearchResultListView::SearchResultListView(OnTap onTap, QWidget* parent)
    : QListView(parent), _model(new SearchResultListModel(this)), _onTap(std::move(onTap)) {
  setObjectName(QStringLiteral("searchResultList"));
  setModel(_model);
  setItemDelegate(new SearchResultDelegate(this));
  // Lets the view measure one row and use that size for the rest. This holds because sizeHint()
  // ignores the index; a height that depends on the row would break it.
  setUniformItemSizes(true);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  connect(this, &QListView::clicked, this, [this](const QModelIndex& index) { tap(index); });
}

void SearchResultListView::setResponse(const SearchResponse& response) {
  _model->setResponse(response);
  scrollToTop();
}

QRect SearchResultListView::rowRect(int row) const { return visualRect(_model->index(row, 0)); }

void SearchResultListView::keyPressEvent(QKeyEvent* event) {
  // Enter is consumed here and not passed to the base class, so the key gives exactly one call to
  // tap().
  if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && currentIndex().isValid()) {
    tap(currentIndex());
    return;
  }
  QListView::keyPressEvent(event);
}

void SearchResultListView::tap(const QModelIndex& index) {
  const CloudStorageEntity* entity = _model->entityAt(index);
  // A tap on the summary row ends here, as it has no entity.
  if (!entity || !_onTap) return;
  const CloudStorageEntity copy = *entity;  // the tap may replace the rows
  _onTap(copy);
}

// --- search --------------------------------------------------------------------

CloudStorageSearch::CloudStorageSearch(CloudStorageProviderPtr provider, QWidget* parent)
    : QWidget(parent), _provider(std::move(provider)) {
  setObjectName(QStringLiteral("cloudStorageSearch"));
  auto* outer = new QHBoxLayout(this);
  auto* column = new QWidget(this);
  column->setObjectName(QStringLiteral("searchColumn"));
  column->setMaximumWidth(kMaxWidth);
  outer->addStretch(1);
  // The large stretch gives the column nearly all of the width until it reaches kMaxWidth; beyond
  // that the two equal stretches keep it centred.
  outer->addWidget(column, 100);
  outer->addStretch(1);
  auto* layout = new QVBoxLayout(column);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* label = new QLabel(QStringLiteral("Search Query"), column);
  label->setObjectName(QStringLiteral("searchQueryLabel"));
  layout->addWidget(label);
  auto* row = new QHBoxLayout();
  _query = new QLineEdit(QStringLiteral("kdbx"), column);
  _query->setObjectName(QStringLiteral("searchQuery"));
  _query->setPlaceholderText(QStringLiteral("Search Query"));
  label->setBuddy(_query);
  row->addWidget(_query, 1);
  _searchButton = new QToolButton(column);
  _searchButton->setObjectName(QStringLiteral("searchButton"));
  _searchButton->setIcon(IconFont::icon(kSearchGlyph));
  _searchButton->setToolTip(QStringLiteral("Search"));
  row->addWidget(_searchButton);
  layout->addLayout(row);
  _busy = new QProgressBar(column);
  _busy->setObjectName(QStringLiteral("searchProgress"));
  // An equal minimum and maximum make Qt show a busy animation instead of a percentage.
  _busy->setRange(0, 0);
  _busy->setTextVisible(false);
  _busy->setMaximumHeight(6);
  layout->addWidget(_busy);
  _list = new SearchResultListView([this](const CloudStorageEntity& e) { tapped(e); }, column);
  layout->addWidget(_list, 1);
  connect(_query, &QLineEdit::returnPressed, this, [this]() { runSearch(); });
  connect(_searchButton, &QToolButton::clicked, this, [this]() { runSearch(); });
  setFocusProxy(_query);
  refresh();
  // Must stay last: the search reads the query field and updates the bar and the list, so all
  // three have to exist.
  runSearch();
}

void CloudStorageSearch::refresh() {
  _busy->setVisible(_running > 0);
  // The list stays hidden until a first response arrives; later searches leave the former rows on
  // screen while they run.
  _list->setVisible(_hasResponse);
}

// Searches may overlap. _running counts the open ones for the busy bar, while _generation marks
// the newest. With searches 1 and 2 open, if 2 answers first its rows are shown and the bar stays;
// when 1 arrives, 1 != 2 drops its rows and the count falls to 0, which hides the bar.
void CloudStorageSearch::runSearch() {
  ++_running;
  const int generation = ++_generation;
  refresh();
  fireAndForget(search(QPointer<CloudStorageSearch>(this), _provider, _query->text(), generation));
}

QCoro::Task<void> CloudStorageSearch::search(QPointer<CloudStorageSearch> self, CloudStorageProviderPtr provider,
                                             QString query, int generation) {
  // Ends the running mark however the search ends (only while shown).
  struct Done {
    QPointer<CloudStorageSearch> self;
    // Runs on a normal end, on the early return and on an exception alike, so the count cannot
    // stay too high. On success it runs after the rows are set, and its refresh() is what makes
    // the list visible for the first time.
    ~Done() {
      if (!self) return;
      --self->_running;
      self->refresh();
    }
  } done{self};
  // The selector opens this panel only for Dropbox and Google Drive, so this check matters when
  // the panel is created directly with another provider. It stands after the guard, so the busy
  // bar is still cleared.
  if (isBrowseOnlyProvider(*provider)) throw kdbx::UnsupportedError("Search not supported");
  QCoro::Task<SearchResponse> searching = provider->search(query);
  const SearchResponse response = co_await std::move(searching);
  QStringList found;
  for (const CloudStorageEntity& e : response.results) {
    found << e.name().value_or(QStringLiteral("null")) + QStringLiteral(" (") + e.id() + QLatin1Char(')');
  }
  logger().fine(QStringLiteral("Got results: ") + found.join(QStringLiteral(", ")));
  // A result for a panel that has gone, or of a search overtaken by a later
  // one, is dropped.
  if (!self || generation != self->_generation) co_return;
  self->_hasResponse = true;
  self->_list->setResponse(response);
}

void CloudStorageSearch::tapped(const CloudStorageEntity& entity) {
  logger().fine(QStringLiteral("Tapped on ") + entity.toString());
  // Search results offer files only; a folder row does nothing.
  if (entity.type() != CloudStorageEntityType::file) return;
  popWith(this, QVariant::fromValue(loadResultFor(*_provider, entity)));
}

// --- browser -------------------------------------------------------------------

CloudStorageBrowser::CloudStorageBrowser(CloudStorageProviderPtr provider, CloudStorageBrowserConfig config,
                                         QWidget* parent)
    : QWidget(parent), _provider(std::move(provider)), _config(std::move(config)), _tasks(new ScreenTaskRunner(this)) {
  setObjectName(QStringLiteral("cloudStorageBrowser"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);

  _pathBar = new QScrollArea(this);
  _pathBar->setObjectName(QStringLiteral("pathBar"));
  _pathBar->setWidgetResizable(true);
  _pathBar->setFrameShape(QFrame::NoFrame);
  _pathBar->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  _pathBar->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  _pathContent = new QWidget(_pathBar);
  _pathLayout = new QHBoxLayout(_pathContent);
  _pathLayout->setContentsMargins(8, 4, 8, 4);
  _pathLayout->setSpacing(0);
  _pathBar->setWidget(_pathContent);
  // Anchored at its end: the current folder stays visible.
  QScrollBar* bar = _pathBar->horizontalScrollBar();
  // Adding a folder button widens the content and changes the range, and the bar then jumps to its
  // new maximum.
  connect(bar, &QScrollBar::rangeChanged, bar, [bar](int, int max) { bar->setValue(max); });
  layout->addWidget(_pathBar);

  auto* listArea = new QWidget(this);
  auto* listLayout = new QVBoxLayout(listArea);
  listLayout->setContentsMargins(0, 0, 0, 0);
  _list = new SearchResultListView([this](const CloudStorageEntity& e) { tapped(e); }, listArea);
  listLayout->addWidget(_list);
  layout->addWidget(new ProgressOverlay(_tasks, listArea, this), 1);

  // When not saving, the field, button and message pointers stay null. save() uses them unchecked,
  // which holds because it is connected only inside this block.
  if (_config.isSave) {
    auto* saveBar = new QFrame(this);
    saveBar->setObjectName(QStringLiteral("saveBar"));
    saveBar->setFrameShape(QFrame::StyledPanel);
    saveBar->setFrameShadow(QFrame::Raised);
    saveBar->setAutoFillBackground(true);
    saveBar->setBackgroundRole(QPalette::Base);
    auto* column = new QVBoxLayout(saveBar);
    auto* row = new QHBoxLayout();
    _fileName = new QLineEdit(_config.defaultFileName, saveBar);
    _fileName->setObjectName(QStringLiteral("fileName"));
    _fileName->setPlaceholderText(QStringLiteral("File name"));
    // Saving starts where the name is typed.
    Navigator::setInitialFocus(_fileName);
    row->addWidget(_fileName, 1);
    _saveButton = new QPushButton(IconFont::icon(kSaveGlyph), QStringLiteral("Save"), saveBar);
    _saveButton->setObjectName(QStringLiteral("saveButton"));
    _saveButton->setAutoDefault(false);
    row->addWidget(_saveButton);
    column->addLayout(row);
    _fileNameMessage = createErrorLabel(saveBar, QStringLiteral("fileNameMessage"));
    column->addWidget(_fileNameMessage);
    layout->addWidget(saveBar);
    connect(_saveButton, &QPushButton::clicked, this, [this]() { save(); });
    connect(_fileName, &QLineEdit::returnPressed, this, [this]() { save(); });
    // textEdited fires for typing only and not for setText(), so the message disappears once the
    // user starts correcting the name.
    connect(_fileName, &QLineEdit::textEdited, _fileNameMessage, &QLabel::hide);
  }

  // The rows are hidden while a task runs, so no folder can be tapped during a listing. If the
  // first listing fails, _hasResponse is still false and the list stays hidden.
  connect(_tasks, &ScreenTaskRunner::busyChanged, this, [this](bool busy) { _list->setVisible(_hasResponse && !busy); });
  _list->setVisible(false);
  setFocusProxy(_list);
  rebuildPathBar();
  // The first listing starts once the browser is on its route, where a
  // failure can be reported.
  QTimer::singleShot(0, this, [this]() { listCurrentFolder(); });
}

// States the same order that sortedForListing() applies with its prepared keys; a change to one
// must be made in the other. Names that differ only in case count as equal.
bool CloudStorageBrowser::entityLess(const CloudStorageEntity& a, const CloudStorageEntity& b) {
  if (*a.type() == *b.type()) return a.name()->toLower() < b.name()->toLower();
  return typePosition(*a.type()) < typePosition(*b.type());
}

// Checks, filters and sorts by value. With directories ranked before files, "b.kdbx", the folder
// "Docs" and "A.kdbx" come out as "Docs", "A.kdbx", "b.kdbx".
SearchResponse CloudStorageBrowser::sortedForListing(SearchResponse response) {
  // Checked before sorting, so the comparison never meets an entity it
  // cannot order.
  for (const CloudStorageEntity& e : response.results) {
    if (!e.type() || !e.name()) {
      throw kdbx::StateError(QStringLiteral("Cannot list an item without type or name: ") + e.toString());
    }
  }
  // Runs after the check, which makes dereferencing the type valid. It also means that an item of
  // unknown type without a name fails the whole listing and is not silently dropped.
  response.results.removeIf([](const CloudStorageEntity& e) { return *e.type() == CloudStorageEntityType::unknown; });
  // Lower-case names once, not on every comparison.
  std::vector<std::pair<QString, qsizetype>> keys;
  keys.reserve(response.results.size());
  // Each key carries the index of its entity, so the sort moves small pairs and not whole
  // entities.
  for (qsizetype i = 0; i < response.results.size(); ++i) keys.emplace_back(response.results[i].name()->toLower(), i);
  const QList<CloudStorageEntity>& items = response.results;
  // Stable, so names that are equal in lower case, such as "Readme" and "README", keep the order
  // in which the provider sent them.
  std::stable_sort(keys.begin(), keys.end(), [&items](const auto& a, const auto& b) {
    const int ta = typePosition(*items[a.second].type());
    const int tb = typePosition(*items[b.second].type());
    if (ta != tb) return ta < tb;
    return a.first < b.first;
  });
  QList<CloudStorageEntity> sorted;
  sorted.reserve(items.size());
  for (const auto& k : keys) sorted.append(items[k.second]);
  // items refers to this same list and the keys are indexes into it, so it may be replaced only
  // after the copying loop has finished.
  response.results = std::move(sorted);
  return response;
}

void CloudStorageBrowser::listCurrentFolder() {
  QPointer<CloudStorageBrowser> self(this);
  CloudStorageProviderPtr provider = _provider;
  // The task captures no raw pointer to the browser, as it may start or finish after the browser
  // is gone. Which folder to list is decided when the task starts, not when it is queued.
  _tasks->start(QString::fromLatin1(kLoadingLabel), [self, provider]() { return listFolder(self, provider); });
}

QCoro::Task<void> CloudStorageBrowser::listFolder(QPointer<CloudStorageBrowser> self, CloudStorageProviderPtr provider) {
  if (!self) co_return;
  std::optional<CloudStorageEntity> folder;
  // An empty stack leaves the folder unset, which stands for the root.
  if (!self->_folders.isEmpty()) folder = self->_folders.constLast();
  QCoro::Task<SearchResponse> listing = provider->list(folder);
  SearchResponse response = co_await std::move(listing);
  // Throws on an entity that cannot be ordered, before anything in the browser is changed, so the
  // rows already held stay as they were.
  SearchResponse shown = sortedForListing(std::move(response));
  // A listing for a browser that has gone is dropped.
  if (!self) co_return;
  self->_hasResponse = true;
  self->_list->setResponse(shown);
}

void CloudStorageBrowser::rebuildPathBar() {
  // Deletion is deferred because the click that led here may come from one of these very buttons,
  // through openFolderAt().
  for (QToolButton* b : std::as_const(_pathButtons)) b->deleteLater();
  _pathButtons.clear();
  // takeAt() passes ownership of the layout item but not of its widget, so the two are disposed of
  // separately. The widgets are hidden at once, since they live on until control returns to the
  // event loop.
  while (QLayoutItem* item = _pathLayout->takeAt(0)) {
    if (QWidget* w = item->widget()) {
      w->hide();
      w->deleteLater();
    }
    delete item;
  }
  // The depth is fixed when the button is made. It stays right because the buttons are rebuilt
  // after every change to the folder stack.
  const auto addButton = [this](const QString& text, int depth) {
    auto* b = new QToolButton(_pathContent);
    b->setObjectName(depth == 0 ? QStringLiteral("pathRoot") : QStringLiteral("pathFolder"));
    b->setText(text);
    b->setIcon(IconFont::icon(AppIcon::folderOpen));
    b->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    b->setAutoRaise(true);
    connect(b, &QToolButton::clicked, this, [this, depth]() { openFolderAt(depth); });
    _pathLayout->addWidget(b);
    _pathButtons.append(b);
  };
  addButton(QStringLiteral("/"), 0);
  for (qsizetype i = 0; i < _folders.size(); ++i) {
    auto* separator = new QLabel(QStringLiteral("  >  "), _pathContent);
    separator->setObjectName(QStringLiteral("pathSeparator"));
    _pathLayout->addWidget(separator);
    // Button i + 1 keeps the first i + 1 folders, as depth 0 is the root. A folder without a name
    // is shown by its id.
    addButton(bounded_text::name(_folders[i].name().value_or(_folders[i].id()), bounded_text::kSentenceChars),
              static_cast<int>(i) + 1);
  }
  _pathLayout->addStretch(1);
  updatePathBarHeight();
}

void CloudStorageBrowser::updatePathBarHeight() {
  // From the parts' own sizes: the new buttons are not shown yet, and a
  // layout leaves hidden widgets out of its size.
  int tallest = 0;
  for (int i = 0; i < _pathLayout->count(); ++i) {
    if (QWidget* part = _pathLayout->itemAt(i)->widget()) tallest = std::max(tallest, part->sizeHint().height());
  }
  const QMargins m = _pathLayout->contentsMargins();
  // The height of the scroll bar is reserved even while it is hidden, so a long path does not
  // cover the buttons or shift the list. Buttons 24 high, margins of 4 and 4 and a scroll bar of
  // 14 give 46.
  _pathBar->setFixedHeight(tallest + m.top() + m.bottom() + _pathBar->horizontalScrollBar()->sizeHint().height());
}

void CloudStorageBrowser::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // The height is fixed, so it has to be worked out again when a new font or style changes the
  // size of the buttons.
  if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) updatePathBarHeight();
}

// Cuts the stack back to the clicked folder and lists it. With folders A, B and C, depth 2 finds B
// at index 1 and erases from index 2, leaving A and B. Clicking the last button removes nothing
// and so acts as a reload, as does a depth beyond the stack.
void CloudStorageBrowser::openFolderAt(int depth) {
  if (depth <= 0) {
    _folders.clear();
  } else if (depth <= _folders.size()) {
    // The folder of the button, found by value; every folder after it goes.
    const qsizetype at = _folders.indexOf(_folders[depth - 1]);
    _folders.erase(_folders.begin() + at + 1, _folders.end());
  }
  rebuildPathBar();
  listCurrentFolder();
}

void CloudStorageBrowser::tapped(const CloudStorageEntity& entity) {
  logger().fine(QStringLiteral("Tapped on ") + entity.toString());
  if (entity.type() == CloudStorageEntityType::directory) {
    // The folder must be on the stack before the two calls below, as both the path bar and the
    // listing read it from there.
    _folders.append(entity);
    rebuildPathBar();
    listCurrentFolder();
    return;
  }
  // While saving, files are listed for orientation only; the route ends through save().
  if (_config.isSave) return;
  popWith(this, QVariant::fromValue(loadResultFor(*_provider, entity)));
}

// Checks the name, then pops the route with the folder and the name; nothing is written to the
// provider here. On a problem the message is shown, the focus returns to the field and the route
// stays open.
void CloudStorageBrowser::save() {
  const QString name = _fileName->text();
  std::optional<QString> problem;
  // Trimming serves this test only; the name is handed on exactly as typed.
  if (name.trimmed().isEmpty()) {
    problem = QStringLiteral("Please enter a file name");
  } else if (name.contains(QLatin1Char('/'))) {
    problem = QStringLiteral("A file name cannot contain \"/\"");
  }
  if (problem) {
    _fileNameMessage->setText(*problem);
    _fileNameMessage->show();
    _fileName->setFocus();
    return;
  }
  _fileNameMessage->hide();
  CloudStorageSelectorSaveResult result;
  // With no folder open the parent stays unset, meaning the root.
  if (!_folders.isEmpty()) result.parent = _folders.constLast();
  result.fileName = name;
  popWith(this, QVariant::fromValue(result));
}

// --- selector ------------------------------------------------------------------

CloudStorageSelector::CloudStorageSelector(CloudStorageProviderPtr provider, QVariant config, QWidget* parent)
    : QWidget(parent), _provider(std::move(provider)), _config(std::move(config)) {
  setObjectName(QStringLiteral("cloudStorageSelector"));
  // The type of the configuration decides, not its isSave flag: a browser configuration opens the
  // folder browser for every provider, Dropbox and Google Drive included.
  const bool browse = _config.metaType() == QMetaType::fromType<CloudStorageBrowserConfig>();
  const QString id = _provider ? _provider->id() : QString();
  _isSearch = !browse && (id == dropboxId() || id == googleDriveId());

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  _appBar = new AppBar(QStringLiteral("CloudStorage - ") + (_provider ? _provider->displayName() : QString()), this);
  auto* signOutAction = new QAction(IconFont::icon(kSignOutGlyph), QStringLiteral("Sign out"), this);
  signOutAction->setObjectName(QStringLiteral("signOut"));
  signOutAction->setToolTip(QStringLiteral("Sign out"));
  // The returned button is kept because refreshPanel() shows or hides it. It must exist before the
  // first refresh, as must _body.
  _signOut = _appBar->addAction(signOutAction);
  connect(signOutAction, &QAction::triggered, this, [this]() { signOut(); });
  layout->addWidget(_appBar);
  _body = new QStackedWidget(this);
  _body->setObjectName(QStringLiteral("cloudStorageBody"));
  layout->addWidget(_body, 1);

  // The coroutine runs at once up to its first real wait, so it may already have built the panel
  // when this call returns; the check below then avoids a second refresh.
  if (_provider) fireAndForget(restoreSignIn(QPointer<CloudStorageSelector>(this), _provider));
  // Until the stored sign-in is restored the panel follows the state now.
  if (_panelKind == PanelKind::none) refreshPanel();
}

QCoro::Task<void> CloudStorageSelector::restoreSignIn(QPointer<CloudStorageSelector> self,
                                                      CloudStorageProviderPtr provider) {
  QCoro::Task<bool> restoring = provider->loadSavedAuth();
  // The returned flag is not used, since refreshPanel() asks the provider for its state itself.
  co_await std::move(restoring);
  if (self) self->refreshPanel();
}

// Can be called at any time: if the wanted kind is already shown, the panel is kept along with its
// results or folder position, and only the sign-out button is updated.
void CloudStorageSelector::refreshPanel() {
  if (!_provider) return;
  const bool signedIn = _provider->isAuthenticated();
  _signOut->setVisible(signedIn);
  const PanelKind wanted = !signedIn ? PanelKind::authentication : _isSearch ? PanelKind::search : PanelKind::browser;
  if (wanted == _panelKind) return;
  QWidget* old = _panel;
  QPointer<CloudStorageSelector> self(this);
  switch (wanted) {
    case PanelKind::authentication:
      // Called by the sign-in panel, which is replaced during that call; the QPointer covers a
      // selector that has been closed in the meantime.
      _panel = new CloudStorageAuthentication(_provider, [self]() {
        if (self) self->refreshPanel();
      }, _body);
      break;
    case PanelKind::search: _panel = new CloudStorageSearch(_provider, _body); break;
    case PanelKind::browser: {
      // Any other kind of configuration leaves the defaults, which means browsing to open a file,
      // without a save bar.
      CloudStorageBrowserConfig config;
      if (_config.metaType() == QMetaType::fromType<CloudStorageBrowserConfig>()) {
        config = _config.value<CloudStorageBrowserConfig>();
      }
      _panel = new CloudStorageBrowser(_provider, config, _body);
      break;
    }
    case PanelKind::none: break;
  }
  _panelKind = wanted;
  _body->addWidget(_panel);
  _body->setCurrentWidget(_panel);
  if (old) {
    _body->removeWidget(old);
    old->hide();
    // The old panel may be the one calling (a finished sign-in).
    old->deleteLater();
  }
  // Focus is moved only when the screen is already shown, for example after signing in or out.
  if (isVisible()) _panel->setFocus();
}

void CloudStorageSelector::signOut() {
  if (!_provider) return;
  // Forgets the account; the client is dropped at once, and a failing removal
  // of the stored sign-in reaches the handler of unhandled errors.
  fireAndForget(_provider->logout());
  // Does not wait for the logout to finish; it relies on the provider no longer reporting itself
  // as signed in once logout() has started.
  refreshPanel();
}

RoutePtr CloudStorageSelector::route(CloudStorageProviderPtr provider, QVariant config) {
  const QString name = QString::fromLatin1(kRouteNamePrefix) + (provider ? provider->id() : QString());
  return Route::page(
      name,
      [provider, config](const Scope&, QWidget* parent) { return new CloudStorageSelector(provider, config, parent); },
      config);
}

}  // namespace zentrel
