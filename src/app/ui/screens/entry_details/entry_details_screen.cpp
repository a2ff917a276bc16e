#include "app/ui/screens/entry_details/entry_details_screen.h"

#include <QAction>
#include <QApplication>
#include <QContextMenuEvent>
#include <QDateTime>
#include <QFrame>
#include <QHBoxLayout>
#include <QHash>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QFontMetrics>
#include <QStyle>
#include <QStyleOptionButton>
#include <QPainter>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextEdit>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/bloc/analytics.h"
#include "app/bloc/analytics_events.h"
#include "app/bloc/kdbx_bloc.h"
#include "app/bloc/kdbx_file_pages.h"
#include "app/gen_l10n/app_localizations.h"
#include "app/ui/flows/file_pages.h"
#include "app/ui/screens/entry_details/add_field_button.h"
#include "app/ui/screens/entry_details/attachment_sheet.h"
#include "app/ui/screens/entry_details/entry_field.h"
#include "app/ui/widgets/app_bar.h"
#include "app/ui/flows/app_bar_menu.h"
#include "app/ui/widgets/bounded_text.h"
#include "app/ui/widgets/database_clipboard.h"
#include "app/ui/screens/group_list/group_list_flat.h"
#include "app/ui/widgets/entry_meta_info.h"
#include "app/ui/widgets/icon_font.h"
#include "app/ui/flows/entry_icon.h"
#include "app/ui/widgets/icons/icon_selector.h"
#include "app/ui/widgets/icons/selected_icon.h"
#include "app/ui/widgets/keyboard_handler.h"
#include "app/ui/widgets/link_button.h"
#include "app/ui/widgets/primary_button.h"
#include "app/ui/widgets/savable_object_state.h"
#include "app/ui/widgets/screen_task.h"
#include "app/ui/widgets/snack_bar.h"
#include "app/ui/dialogs/dialog_utils.h"
#include "app/utils/bidi_text.h"
#include "app/utils/format_utils.h"
#include "app/ui/widgets/retranslate.h"
#include "app/ui/widgets/save_under_way.h"
#include "base/async.h"
#include "base/logging.h"
#include "kdbx/kdbx_file.h"
#include "kdbx/kdbx_group.h"
#include "kdbx/kdbx_meta.h"

namespace zentrel {

namespace {

const Logger& logger() { return entryDetailsLogger(); }

// A note with "Undo" at the bottom of the window.
void showUndoSnackBar(QWidget* context, const SnackBar::Text& text, std::function<void()> undo) {
  DialogUtils::showSnackBar(
      context, text,
      SnackBarAction{[](const AppLocalizations& l) { return l.undoButtonLabel(); }, std::move(undo)});
}

bool isTextEditor(const QWidget* w) {
  return qobject_cast<const QLineEdit*>(w) || qobject_cast<const QPlainTextEdit*>(w) ||
         qobject_cast<const QTextEdit*>(w);
}

QString selectedText(const QWidget* w) {
  if (auto* l = qobject_cast<const QLineEdit*>(w)) return l->selectedText();
  // A field's editor: the value's own characters.
  if (auto* f = qobject_cast<const PlainFieldEditor*>(w)) return f->selectedValue();
  if (auto* p = qobject_cast<const QPlainTextEdit*>(w)) {
    return p->textCursor().selectedText().replace(QChar::ParagraphSeparator, QLatin1Char('\n'));
  }
  if (auto* t = qobject_cast<const QTextEdit*>(w)) {
    return t->textCursor().selectedText().replace(QChar::ParagraphSeparator, QLatin1Char('\n'));
  }
  return {};
}

// An attachment row: its glyph, then its name and size, left aligned, in the
// colours of the theme in force (painted from the palette at each paint, so
// a theme switch reaches it at once). It takes a Tab stop; Return (as on
// every button) and the menu key open its actions.
class AttachmentRow : public QPushButton {
 public:
  explicit AttachmentRow(QWidget* parent) : QPushButton(parent) {
    setFlat(true);
    setFocusPolicy(Qt::StrongFocus);
    // As wide as the column, also when that is narrower than its text.
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  }

  QSize sizeHint() const override {
    const QFontMetrics fm(font());
    const QStringList lines = text().split(QLatin1Char('\n'));
    int w = 0;
    for (const QString& l : lines) w = std::max(w, fm.horizontalAdvance(l));
    const int h = fm.height() * static_cast<int>(lines.size());
    return {kPadding * 3 + kIconSize + w, std::max(kIconSize, h) + 2 * kPadding};
  }
  // Narrower than its text when the pane is: the name and size elide.
  QSize minimumSizeHint() const override {
    const QFontMetrics fm(font());
    return {kPadding * 3 + kIconSize + fm.horizontalAdvance(QStringLiteral("Wwwww…")), sizeHint().height()};
  }

 protected:
  void keyPressEvent(QKeyEvent* event) override {
    if (event->key() == Qt::Key_Menu && event->modifiers() == Qt::NoModifier) {
      event->accept();
      click();
      return;
    }
    QPushButton::keyPressEvent(event);
  }
  // The platform also sends the menu key as a context menu request.
  void contextMenuEvent(QContextMenuEvent* event) override {
    if (event->reason() != QContextMenuEvent::Keyboard) {
      QPushButton::contextMenuEvent(event);
      return;
    }
    event->accept();
    click();
  }
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    QStyleOptionButton opt;
    initStyleOption(&opt);
    opt.text.clear();
    opt.icon = QIcon();
    style()->drawControl(QStyle::CE_PushButtonBevel, &opt, &p, this);
    const QColor fg = palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::WindowText);
    const QRect r = rect().adjusted(kPadding, kPadding, -kPadding, -kPadding);
    const bool rtl = layoutDirection() == Qt::RightToLeft;
    QRect iconRect(0, r.top() + (r.height() - kIconSize) / 2, kIconSize, kIconSize);
    iconRect.moveLeft(rtl ? r.right() - kIconSize + 1 : r.left());
    p.drawPixmap(iconRect, IconFont::pixmap(IconGlyph{IconGlyph::Style::solid, 0xF0C6}, kIconSize, fg,
                                            devicePixelRatioF()));
    QRect textRect = r;
    if (rtl) {
      textRect.setRight(iconRect.left() - kPadding);
    } else {
      textRect.setLeft(iconRect.right() + 1 + kPadding);
    }
    p.setPen(fg);
    p.setFont(font());
    const QFontMetrics fm(font());
    QStringList lines;
    for (const QString& l : text().split(QLatin1Char('\n'))) lines << fm.elidedText(l, Qt::ElideMiddle, textRect.width());
    // The theme's focus frame rings the row while it has the focus.
    p.drawText(textRect, Qt::AlignVCenter | (rtl ? Qt::AlignRight : Qt::AlignLeft), lines.join(QLatin1Char('\n')));
  }

 private:
  static constexpr int kPadding = 6;
  static constexpr int kIconSize = 16;
};

}  // namespace

EntryDetailsScreen::EntryDetailsScreen(const Scope& scope, std::shared_ptr<kdbx::KdbxEntry> entry, QWidget* parent)
    : QWidget(parent),
      _scope(scope),
      _entry(std::move(entry)),
      _file(_entry->file()),
      _tasks(new ScreenTaskRunner(this, ScreenTaskRunner::Mode::exclusive)),
      _form(new EntryFieldForm(this)) {
  setObjectName(QStringLiteral("entryDetailsScreen"));
  auto bloc = scope.tryGet<KdbxBloc>();
  _savable = new SavableObjectState(this, _tasks, bloc.get(), _file, _entry);
  _savable->setForm({[]() { return true; }, [this]() { writeForm(); }});
  // The page goes with its database.
  _pages = FilePages::bind(this, bloc.get(), *_file);
  connect(_pages.get(), &KdbxFilePages::savingChanged, this, &EntryDetailsScreen::refresh);
  connect(_pages.get(), &KdbxFilePages::reloaded, this, &EntryDetailsScreen::followReload);
  // What a row writes before a save (a protected field left) is typed, not
  // saved: "Discard Changes" takes it back.
  _form->setTypedKeeper([this](const std::function<void()>& write) { _savable->applyUnsavedEdit(write); });
  connect(_savable, &SavableObjectState::changed, this, &EntryDetailsScreen::refresh);
  connect(_tasks, &ScreenTaskRunner::busyChanged, this, &EntryDetailsScreen::refresh);
  // The page holds typed changes while a field shows something else than
  // the entry (an edit undone to the entry's value leaves it clean).
  connect(_form, &EntryFieldForm::changed, this, [this]() { _savable->setFormDirty(_form->holdsChanges()); });
  buildBody();
  initFields();
  captureBase();
  followLanguage(this, [this]() { retranslate(); });
  logger().fine(QStringLiteral("Listing on changes for ") + _entry->toString());
  QPointer<EntryDetailsScreen> self(this);
  _entryChanges = _entry->changes().listen([self](const kdbx::ChangeEvent& event) {
    if (!self) return;
    logger().fine(QStringLiteral("entry changed: ") + QVariant(event.isDirty).toString());
    self->initFields();
    self->refresh();
  });
  // A save to another place (Save As) or a rename: the page names the file
  // the database is in now.
  if (bloc) {
    _filesChanges = bloc->openedFilesChanged().listen([self](const OpenedKdbxFiles&) {
      if (self) self->_fileInfo->valueWidget()->setText(self->fileDisplayName());
    });
  }
}

EntryDetailsScreen::~EntryDetailsScreen() {
  disconnect(_shortcuts);
  // A save that ends while the page's parts are being taken down (its task
  // goes with them) must not reach the page any more.
  if (_pages) disconnect(_pages.get(), nullptr, this, nullptr);
}

RoutePtr EntryDetailsScreen::route(std::shared_ptr<kdbx::KdbxEntry> entry) {
  auto r = Route::page(QString::fromLatin1(kRouteName), [entry](const Scope& scope, QWidget* parent) {
    return new EntryDetailsScreen(scope, entry, parent);
  });
  std::weak_ptr<Route> weak = r;
  r->setLeaveGuard([weak]() -> QCoro::Task<bool> {
    auto route = weak.lock();
    auto* screen = route ? qobject_cast<EntryDetailsScreen*>(route->widget()) : nullptr;
    if (!screen) co_return true;
    auto asking = screen->confirmLeave();
    const bool leave = co_await asking;
    co_return leave;
  });
  return r;
}

CommonFields EntryDetailsScreen::commonFields() const {
  if (auto f = _scope.tryGet<CommonFields>()) return *f;
  return CommonFields(AppLocalizations::of(this));
}

bool EntryDetailsScreen::hasUnsavedChanges() const {
  return _savable->isObjectDirty() || _savable->isFormDirty() || _entry->isDirty();
}

QCoro::Task<bool> EntryDetailsScreen::confirmLeave(QString databaseName) {
  if (!hasUnsavedChanges()) co_return true;
  ConfirmDialogParams params;
  params.title = QStringLiteral("Unsaved Changes");
  params.content = databaseName.isEmpty()
                       ? QStringLiteral("There are still unsaved changes. Do you want to discard changes?")
                       : QStringLiteral("There are still unsaved changes in \"") + isolatedName(databaseName) +
                             QStringLiteral("\". Do you want to discard changes?");
  params.positiveButtonText = QStringLiteral("Discard Changes");
  params.destructive = true;
  QPointer<EntryDetailsScreen> self(this);
  auto asking = DialogUtils::showConfirmDialog(this, params);
  const bool discard = co_await asking;
  // What the page's failed saves put into the entry goes with the rest.
  if (discard && self) self->_savable->takeBackUnsavedEdits();
  co_return discard;
}

void EntryDetailsScreen::commitForm() {
  if (_savable->isFormDirty()) _savable->applyUnsavedEdit([this]() { writeForm(); });
}

void EntryDetailsScreen::captureBase() {
  _base.clear();
  _base.reserve(qsizetype(_entry->stringEntries().size()));
  for (const auto& [key, value] : _entry->stringEntries()) _base.insert(key.key(), value);
}

void EntryDetailsScreen::writeForm() {
  if (_rebased && _form->holdsChanges() && !_entry->isHistoryEntry()) {
    // The merged entry came from another copy of the database: what the
    // user's text replaces in it is kept, as any change keeps the version
    // it replaces.
    if (const auto parent = _entry->parent(); parent && parent->file()) {
      _entry->addHistoryEntry(_entry->cloneInto(parent, /*toHistoryEntry=*/true));
    }
  }
  _form->save();
  _rebased = false;
  captureBase();
}

void EntryDetailsScreen::followReload() {
  const auto baseOf = [this](const QString& key) -> kdbx::StringValuePtr { return _base.value(key); };
  // Whether the merge changed a value the page started from.
  bool changed = std::size_t(_base.size()) != _entry->stringEntries().size();
  for (const auto& [key, value] : _entry->stringEntries()) {
    const kdbx::StringValuePtr before = baseOf(key.key());
    if (!before || !value) {
      changed = changed || before != value;
    } else if (before != value && !before->equals(*value)) {
      changed = true;
    }
  }
  for (EntryField* row : rows()) {
    if (row->showsObscuredEditor()) continue;  // it shows the entry's value
    const kdbx::StringValuePtr before = baseOf(row->fieldKey().key());
    const QString shown = row->valueCurrent().value_or(QString());
    // Not edited: the row shows the merged value.
    if (shown == (before ? before->getText() : QString())) row->showStoredValue();
  }
  if (changed) _rebased = true;
  captureBase();
  initFields();
  _savable->setFormDirty(_form->holdsChanges());
  refresh();
}

bool EntryDetailsScreen::holdsTypedChanges() const { return _savable->isFormDirty() && _form->holdsChanges(); }

void EntryDetailsScreen::databaseSaved() {
  if (_savable->isFormDirty() && !_entry->isDirty() && !_form->holdsChanges()) _savable->setFormDirty(false);
}

// --- layout --------------------------------------------------------------------

void EntryDetailsScreen::buildBody() {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  _appBar = new AppBar(QString(), this);
  _saveAction = new QAction(IconFont::icon(IconGlyph{IconGlyph::Style::solid, 0xF0C7}), QString(), this);
  _saveAction->setObjectName(QStringLiteral("saveAction"));
  connect(_saveAction, &QAction::triggered, this, &EntryDetailsScreen::save);
  _appBar->addAction(_saveAction);
  _overflow = new QMenu(this);
  _overflow->setObjectName(QStringLiteral("entryMenu"));
  // "Delete", then the shared entries for the databases open when it opens.
  connect(_overflow, &QMenu::aboutToShow, this, &EntryDetailsScreen::fillOverflowMenu);
  fillOverflowMenu();  // the actions exist (by name) before the menu first opens
  _appBar->setOverflowMenu(_overflow);
  layout->addWidget(_appBar);
  // A save of the database that runs for long: a running bar and its words.
  _saveUnderWay = createSaveUnderWayRow(this, _saveUnderWayLabel);
  layout->addWidget(_saveUnderWay);

  _scroll = new QScrollArea(this);
  _scroll->setObjectName(QStringLiteral("entryDetailsScroll"));
  _scroll->setWidgetResizable(true);
  _scroll->setFrameShape(QFrame::NoFrame);
  auto* content = new QWidget(_scroll);
  content->setObjectName(QStringLiteral("entryDetails"));
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(16, 16, 16, 16);
  column->setSpacing(8);

  // Header: the icon, then the database, the group path and the last change.
  auto* header = new QHBoxLayout;
  // The entry's website image, else the icon field (saved with the form).
  auto viewModel = std::make_shared<const password_list::EntryViewModel>(_entry, std::optional<QColor>());
  _iconField = new EntryIcon(
      viewModel, 64,
      [this](QWidget* parent) -> QWidget* {
        auto* field = new IconSelectorFormField(
            selectedIconFromObject(*_entry), _file,
            [this](const SelectedIcon& icon) { applySelectedIcon(*_entry, icon); }, nullptr, parent);
        field->setObjectName(QStringLiteral("entryIconField"));
        connect(field, &IconSelectorFormField::changed, _form, &EntryFieldForm::notifyChanged);
        _form->registerEditor(
            field, [field]() { field->save(); }, [this, field]() { return field->value() != selectedIconFromObject(*_entry); });
        return field;
      },
      WebsiteIconServices::fromScope(_scope), content);
  _iconField->setObjectName(QStringLiteral("entryIcon"));
  header->addWidget(_iconField, 0, Qt::AlignTop);
  auto* infos = new QVBoxLayout;
  _fileInfo = new EntryMetaInfo(QString(), QString(), nullptr, content);
  _fileInfo->setObjectName(QStringLiteral("entryInfoFile"));
  _groupInfo = new EntryMetaInfo(QString(), QString(), [this]() { fireAndForget(moveEntry()); }, content);
  _groupInfo->setObjectName(QStringLiteral("entryInfoGroup"));
  _modifiedInfo = new EntryMetaInfo(QString(), QString(), nullptr, content);
  _modifiedInfo->setObjectName(QStringLiteral("entryInfoLastModified"));
  infos->addWidget(_fileInfo);
  infos->addWidget(_groupInfo);
  infos->addWidget(_modifiedInfo);
  header->addLayout(infos, 1);
  column->addLayout(header);

  _rowsLayout = new QVBoxLayout;
  _rowsLayout->setSpacing(8);
  column->addLayout(_rowsLayout);
  _moreFields = new LinkButton(QString(), content);
  _moreFields->setObjectName(QStringLiteral("moreFieldsButton"));
  _moreFields->hide();
  connect(_moreFields, &QPushButton::clicked, this, &EntryDetailsScreen::showMoreFields);
  column->addWidget(_moreFields, 0, Qt::AlignLeft);
  _addField = new AddFieldButton([this](kdbx::KdbxKey key) { fireAndForget(addField(std::move(key))); }, content);
  column->addWidget(_addField, 0, Qt::AlignLeft);
  auto* divider = new QFrame(content);
  divider->setFrameShape(QFrame::HLine);
  column->addWidget(divider);
  _attachmentsLayout = new QVBoxLayout;
  column->addLayout(_attachmentsLayout);
  _moreAttachments = new LinkButton(QString(), content);
  _moreAttachments->setObjectName(QStringLiteral("moreAttachmentsButton"));
  _moreAttachments->hide();
  connect(_moreAttachments, &QPushButton::clicked, this, &EntryDetailsScreen::showMoreAttachments);
  column->addWidget(_moreAttachments, 0, Qt::AlignLeft);
  _attachButton = new LinkButton(QString(), content, IconGlyph{IconGlyph::Style::solid, 0xF0C6});
  _attachButton->setObjectName(QStringLiteral("addAttachmentButton"));
  connect(_attachButton, &QPushButton::clicked, this, [this]() { fireAndForget(addAttachment()); });
  column->addWidget(_attachButton, 0, Qt::AlignLeft);
  column->addSpacing(16);
  _saveButton = new PrimaryButton(QString(), content, IconGlyph{IconGlyph::Style::solid, 0xF0C7});
  _saveButton->setObjectName(QStringLiteral("saveButton"));
  connect(_saveButton, &QPushButton::clicked, this, &EntryDetailsScreen::save);
  column->addWidget(_saveButton);
  column->addStretch(1);
  _scroll->setWidget(content);
  layout->addWidget(_scroll, 1);
  content->installEventFilter(this);
}

bool EntryDetailsScreen::eventFilter(QObject* watched, QEvent* event) {
  // The content grew or shrank (a row came or went, the pane's width
  // changed). It takes its new size before its rows are placed: look once
  // they are.
  if (watched == _scroll->widget() && event->type() == QEvent::Resize) {
    QPointer<EntryDetailsScreen> self(this);
    QTimer::singleShot(0, this, [self]() {
      if (self) self->keepFocusInView();
    });
  }
  return QWidget::eventFilter(watched, event);
}

void EntryDetailsScreen::keepFocusInView() {
  QWidget* content = _scroll->widget();
  QWidget* focus = QApplication::focusWidget();
  if (!content || !focus || !content->isAncestorOf(focus) || !focus->isVisible()) return;
  // The focus ring is drawn just outside the control.
  constexpr int kRing = 4;
  QWidget* viewport = _scroll->viewport();
  const QRect control(focus->mapTo(viewport, QPoint(0, 0)), focus->size());
  if (viewport->rect().contains(control.adjusted(0, -kRing, 0, kRing))) return;
  _scroll->ensureWidgetVisible(focus, 0, kRing + 4);
}

void EntryDetailsScreen::fillOverflowMenu() {
  std::vector<AppBarMenuEntry> entries;
  entries.push_back(AppBarMenuEntry::action(QStringLiteral("deleteEntry"), QStringLiteral("Delete"),
                                            IconFont::icon(IconGlyph{IconGlyph::Style::solid, 0xF2ED}),
                                            [this]() { deleteEntry(); }));
  for (auto& e : AppBarMenu::createDefaultPopupMenuItems(this, AppBarMenu::currentOpenedFiles(this))) {
    entries.push_back(std::move(e));
  }
  AppBarMenu::fillMenu(_overflow, entries);
}

void EntryDetailsScreen::retranslate() {
  const auto& l10n = AppLocalizations::of(this);
  _saveAction->setText(l10n.saveButtonLabel());
  _fileInfo->setLabel(l10n.entryInfoFile());
  _groupInfo->setLabel(l10n.entryInfoGroup());
  _modifiedInfo->setLabel(l10n.entryInfoLastModified());
  _attachButton->setText(l10n.entryAddAttachment());
  _saveButton->setText(l10n.saveButtonLabel());
  // The title without a label, the date's form and the attachments' sizes.
  refresh();
}

std::vector<EntryField*> EntryDetailsScreen::rows() const {
  std::vector<EntryField*> out;
  for (const auto& f : _fields) {
    if (f.second) out.push_back(f.second);
  }
  return out;
}

EntryField* EntryDetailsScreen::rowFor(const QString& key) const {
  for (const auto& f : _fields) {
    if (f.first == key) return f.second;
  }
  return nullptr;
}

void EntryDetailsScreen::initFields() {
  const CommonFields common = commonFields();
  const auto& strings = _entry->stringEntries();
  // The entry's own spelling of each standard field's key (the last field
  // of that name without regard to case), found in one pass.
  QHash<QString, QString> spelling;
  for (const auto& s : strings) {
    if (common.isCommon(s.first.key())) spelling.insert(s.first.lower(), s.first.key());
  }
  std::vector<std::pair<QString, std::optional<CommonField>>> wanted;
  for (const CommonField& f : common.fields()) {
    const auto value = _entry->getString(f.kdbxKey());
    if (f.showByDefault || value) wanted.emplace_back(spelling.value(f.kdbxKey().lower(), f.key), f);
  }
  // The other fields: the first ones in order, and those that came while
  // the page is open (added, renamed, merged in) wherever they lie.
  QSet<QString> listed;
  const bool first = !_listedFields.has_value();
  int others = 0;
  int hidden = 0;
  for (const auto& s : strings) {
    const QString& key = s.first.key();
    if (common.isCommon(key)) continue;
    listed.insert(key);
    if (!first && !_listedFields->contains(key)) _pinnedFields.insert(key);
    if (others++ < _fieldsShown || _pinnedFields.contains(key)) {
      wanted.emplace_back(key, std::nullopt);
    } else {
      ++hidden;
    }
  }
  _pinnedFields.intersect(listed);
  _listedFields = std::move(listed);

  // A row stays while its field shows (it may hold typed text or the
  // keyboard).
  QHash<QString, QPointer<EntryField>> old;
  for (auto& f : _fields) {
    if (f.second) old.insert(f.first, f.second);
  }
  std::vector<std::pair<QString, QPointer<EntryField>>> next;
  next.reserve(wanted.size());
  for (const auto& [key, field] : wanted) {
    EntryField* row = old.take(key);
    if (!row) {
      const FieldType type = CommonFields::isTotp(key) ? FieldType::otp : FieldType::string;
      row = EntryField::create(
          _scope, type, _entry, kdbx::KdbxKey(key), field,
          [this]() {
            initFields();
            refresh();
          },
          _form, _scroll->widget());
    }
    next.emplace_back(key, row);
  }
  for (const QPointer<EntryField>& gone : std::as_const(old)) {
    if (!gone) continue;
    _rowsLayout->removeWidget(gone);
    gone->hide();
    gone->deleteLater();
  }
  _fields = std::move(next);
  for (int i = 0; i < static_cast<int>(_fields.size()); ++i) {
    _rowsLayout->removeWidget(_fields[i].second);
    _rowsLayout->insertWidget(i, _fields[i].second);
    _fields[i].second->show();
  }
  _moreFields->setText(QStringLiteral("Show more fields (%1 more)").arg(QLocale().toString(hidden)));
  if (!hidden && _moreFields->hasFocus()) _addField->setFocus(Qt::OtherFocusReason);
  _moreFields->setVisible(hidden > 0);
  // The page opens with the keyboard in its first field (the title).
  for (const auto& f : _fields) {
    if (f.second->editor()) {
      Navigator::setInitialFocus(f.second->editor());
      break;
    }
  }
}

void EntryDetailsScreen::showMoreFields() {
  const std::size_t before = _fields.size();
  _fieldsShown += kFieldsPage;
  initFields();
  refresh();
  // The keyboard goes on with the first field that came.
  if (_fields.size() > before) {
    if (EntryField* row = _fields[before].second) {
      QWidget* target = row->editor() ? static_cast<QWidget*>(row->editor()) : row->menuButton();
      if (row->showsObscuredEditor()) target = row->menuButton();
      target->setFocus(Qt::TabFocusReason);
    }
  }
}

QString EntryDetailsScreen::groupPath() const {
  // Each name as far as a line shows it: the path shows in two lines.
  QStringList names;
  for (auto g = _entry->parent(); g; g = g->parent()) {
    names.prepend(bounded_text::prefix(g->name().get().value_or(QString())));
  }
  return names.join(QStringLiteral(" » "));
}

QString EntryDetailsScreen::fileDisplayName() const {
  if (!_file) return QString();
  // The database's name, or its file's: as the characters it is made of
  // (marks that turn the reading direction show as marks), as everywhere a
  // file's name is shown.
  const QString name = bounded_text::prefix(_file->meta()->databaseName().get().value_or(QString()));
  if (!name.trimmed().isEmpty()) return withVisibleControls(name);
  // No name in the database: the name of its file, as everywhere else.
  if (auto bloc = _scope.tryGet<KdbxBloc>()) {
    try {
      const KdbxOpenedFile opened = bloc->fileForKdbxFile(*_file);
      if (const FileSourcePtr source = opened.fileSource()) {
        return withVisibleControls(bounded_text::prefix(source->displayName()));
      }
    } catch (const std::exception&) {
    }
  }
  return name;
}

void EntryDetailsScreen::refresh() {
  // The page stays where the reader is (after a save, an undo): a focused
  // button that turns disabled hands the keyboard to the page instead of
  // the next widget (which would scroll the page to it), and the scroll
  // position is kept through the new layout.
  QScrollBar* bar = _scroll->verticalScrollBar();
  const int scrolled = bar->value();
  const auto label = _entry->label();
  _appBar->setTitle(label && !label->trimmed().isEmpty() ? *label : AppLocalizations::of(this).noTitle());
  // A save that has not ended has not saved anything yet: the save action
  // stays (disabled) until it has.
  const bool saving = _pages && _pages->isSaving();
  const bool dirtyFlags = _savable->isObjectDirty() || _savable->isFormDirty() || saving;
  _saveAction->setVisible(dirtyFlags);
  _saveAction->setEnabled(!_tasks->isBusy() && !saving);
  for (auto* b : _appBar->findChildren<QWidget*>(QStringLiteral("saveAction"))) b->setVisible(dirtyFlags);
  const bool showsSaving = _pages && _pages->showsSaving();
  _saveUnderWayLabel->setText(AppLocalizations::of(this).saving() + QStringLiteral("…"));
  _saveUnderWay->setVisible(showsSaving);
  const bool canSave = hasUnsavedChanges() && !_tasks->isBusy() && !saving;
  if (!canSave && _saveButton->hasFocus()) setFocus(Qt::OtherFocusReason);
  _saveButton->setEnabled(canSave);
  _fileInfo->valueWidget()->setText(fileDisplayName());
  _groupInfo->valueWidget()->setText(groupPath());
  QString modified;
  if (const auto t = _entry->times().lastModificationTime().get()) {
    const QDateTime dt = QDateTime::fromMSecsSinceEpoch(
        std::chrono::duration_cast<std::chrono::milliseconds>(t->time_since_epoch()).count(), Qt::UTC);
    if (auto f = _scope.tryGet<FormatUtils>()) {
      modified = f->formatDateFull(dt);
    } else {
      modified = FormatUtils(AppLocalizations::of(this).localeName()).formatDateFull(dt);
    }
  }
  _modifiedInfo->valueWidget()->setText(modified);
  refreshAttachments();
  bar->setValue(scrolled);
  QPointer<QScrollBar> kept(bar);
  QTimer::singleShot(0, this, [kept, scrolled]() {
    if (kept) kept->setValue(scrolled);
  });
}

void EntryDetailsScreen::refreshAttachments() {
  // A row stays while its attachment does (it may have the keyboard); the
  // others go, and the keyboard of a row that goes moves on to the row
  // that takes its place, else to "Add Attachment". The first attachments
  // show in order, and those added on this page wherever they lie; each
  // row is matched by its name once.
  std::vector<std::pair<QString, QPointer<QPushButton>>> before;
  QHash<QString, QPointer<QPushButton>> old;
  while (QLayoutItem* item = _attachmentsLayout->takeAt(0)) {
    if (auto* row = qobject_cast<QPushButton*>(item->widget())) {
      const QString name = row->property("attachmentName").toString();
      before.emplace_back(name, row);
      old.insert(name, row);
    }
    delete item;
  }
  const auto& l10n = AppLocalizations::of(this);
  const auto& binaries = _entry->binaryEntries();
  QList<QPushButton*> shown;
  QSet<QString> staying;
  int index = 0;
  int hidden = 0;
  QSet<QString> pinned;
  for (const auto& [key, binary] : binaries) {
    const bool wanted = index++ < _attachmentsShown || _pinnedAttachments.contains(key.key());
    if (!wanted) {
      ++hidden;
      continue;
    }
    if (_pinnedAttachments.contains(key.key())) pinned.insert(key.key());
    QPushButton* row = old.take(key.key());
    if (row) {
      staying.insert(key.key());
    } else {
      row = new AttachmentRow(_scroll->widget());
      row->setObjectName(QStringLiteral("attachment"));
      row->setProperty("attachmentName", key.key());
      const kdbx::KdbxKey k = key;
      connect(row, &QPushButton::clicked, this, [this, k]() { fireAndForget(openAttachmentSheet(k)); });
    }
    // The name as far as the row can show it (its start and its end).
    row->setText(bounded_text::middle(key.key()) + QLatin1Char('\n') +
                 l10n.sizeBytes(binary ? binary->value().size() : 0));
    _attachmentsLayout->addWidget(row);
    row->show();
    shown << row;
  }
  _pinnedAttachments = std::move(pinned);
  // The place of a row with the keyboard that goes, among the rows that stay.
  int focusAt = -1;
  int kept = 0;
  for (const auto& [name, row] : before) {
    if (!row) continue;
    if (staying.contains(name)) {
      if (focusAt < 0) ++kept;
      continue;
    }
    if (focusAt < 0 && window()->focusWidget() == row) focusAt = kept;
  }
  for (const QPointer<QPushButton>& gone : std::as_const(old)) {
    if (!gone) continue;
    gone->hide();
    gone->deleteLater();
  }
  _moreAttachments->setText(QStringLiteral("Show more attachments (%1 more)").arg(QLocale().toString(hidden)));
  _moreAttachments->setVisible(hidden > 0);
  if (focusAt >= 0) {
    QWidget* next = focusAt < shown.size() ? shown[focusAt] : static_cast<QWidget*>(_attachButton);
    next->setFocus(Qt::OtherFocusReason);
  } else if (!hidden && _moreAttachments->hasFocus()) {
    _attachButton->setFocus(Qt::OtherFocusReason);
  }
}

void EntryDetailsScreen::showMoreAttachments() {
  const int before = _attachmentsLayout->count();
  _attachmentsShown += kAttachmentsPage;
  refresh();
  // The keyboard goes on with the first attachment that came.
  if (_attachmentsLayout->count() > before) {
    if (QWidget* row = _attachmentsLayout->itemAt(before)->widget()) row->setFocus(Qt::TabFocusReason);
  }
}

// --- actions -------------------------------------------------------------------

// A further change of an entry that is already dirty announces nothing, so
// the screen redraws after its own actions.
QCoro::Task<void> EntryDetailsScreen::addAttachment() {
  QPointer<EntryDetailsScreen> self(this);
  const std::size_t count = _entry->binaryEntries().size();
  auto adding = attachFile(this, _entry);
  co_await adding;
  if (!self) co_return;
  // The new attachment (the last one) shows, however many come before it.
  const auto& binaries = _entry->binaryEntries();
  if (binaries.size() > count) _pinnedAttachments.insert(binaries.back().first.key());
  refresh();
}

QCoro::Task<void> EntryDetailsScreen::openAttachmentSheet(kdbx::KdbxKey key) {
  // One sheet at a time (the menu key may also arrive as a context menu
  // request).
  if (_attachmentSheetOpen) co_return;
  _attachmentSheetOpen = true;
  QPointer<EntryDetailsScreen> self(this);
  // Open again after an action that failed as well.
  struct Closed {
    QPointer<EntryDetailsScreen> screen;
    ~Closed() {
      if (screen) screen->_attachmentSheetOpen = false;
    }
  } closed{self};
  auto sheet = AttachmentBottomSheet::show(this, _entry, key);
  co_await sheet;
  if (self) self->refresh();
}

void EntryDetailsScreen::save() {
  if (auto cb = _savable->saveCallback()) (*cb)();
}

QCoro::Task<void> EntryDetailsScreen::addField(kdbx::KdbxKey key) {
  QPointer<EntryDetailsScreen> self(this);
  const CommonFields common = commonFields();
  const CommonField* field = common.byKey(key.key());
  if (field && field->key == common.otpAuth().key) {
    auto asking = askForTotpSecret(this);
    const std::optional<OtpAuth> auth = co_await asking;
    if (!self || !auth) co_return;
    logger().finer(QStringLiteral("Got otp auth: ") + auth->toString());
    _entry->setString(field->kdbxKey(), kdbx::ProtectedValue::create(auth->toUri()));
  } else if (!_entry->getString(key)) {
    const kdbx::KdbxKey stored = field ? field->kdbxKey() : key;
    if (field && field->protect) {
      _entry->setString(stored, kdbx::ProtectedValue::create(QString()));
    } else {
      _entry->setString(stored, kdbx::PlainValue::create(QString()));
    }
  }
  if (auto a = _scope.tryGet<Analytics>()) a->events().trackAddField(key.key());
  initFields();
  refresh();
}

QCoro::Task<void> EntryDetailsScreen::copyField(CommonField field) {
  QPointer<EntryDetailsScreen> self(this);
  for (EntryField* row : rows()) {
    if (row->fieldKey().equalsIgnoreCase(field.kdbxKey())) {
      auto copy = row->copyValue();
      const bool done = co_await copy;
      if (done) co_return;
      break;
    }
  }
  if (!self) co_return;
  SnackBar::hideCurrent(this);
  const auto value = field.stringValue(*_entry);
  // A standard field's name in the language shown (also after a change of
  // language while the note is up); another field by its own name.
  const auto named = [key = field.key, name = field.displayName](const QString& words) {
    return [key, name, words](const AppLocalizations& l) {
      const CommonField* common = CommonFields(l).byKey(key);
      return (common ? common->displayName : name) + words;
    };
  };
  if (!value) {
    SnackBar::show(this, named(QStringLiteral(" is empty.")));
    co_return;
  }
  const auto stored = _entry->getString(field.kdbxKey());
  DatabaseClipboard::copy(*value,
                          field.protect || (stored && stored->isProtected()) ? DatabaseClipboard::Kind::secret
                                                                             : DatabaseClipboard::Kind::plain,
                          _pages);
  SnackBar::show(this, named(QStringLiteral(" copied.")));
}

void EntryDetailsScreen::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (!_shortcuts) {
    if (auto* handler = KeyboardHandler::of(this)) {
      _shortcuts = connect(handler->events(), &KeyboardShortcutEvents::shortcut, this, &EntryDetailsScreen::onShortcut);
    }
  }
}

void EntryDetailsScreen::onShortcut(const KeyboardShortcut& event) {
  if (!isVisible()) return;
  logger().fine(QStringLiteral("shortcut event: ") + event.toString() + QStringLiteral(" //// ") + enumName(event.type));
  // The page's keys act on it only while the keyboard is on it: in two panes
  // a key typed in the list or its search is the list's (the copy keys copy
  // from the row the user sees marked; nothing changes the entry beside it).
  if (QWidget* focus = Navigator::keyboardFocus(this); focus && focus != this && !isAncestorOf(focus)) return;
  const CommonFields common = commonFields();
  switch (event.type) {
    case KeyboardShortcutType::copyPassword: copyPasswordShortcut(); break;
    case KeyboardShortcutType::copyUsername: fireAndForget(copyField(common.userName())); break;
    case KeyboardShortcutType::escape:
      // The field gives up the focus to the page, which keeps the keyboard
      // (so Escape goes on to leave the page).
      if (QWidget* f = QApplication::focusWidget(); f && isAncestorOf(f)) setFocus(Qt::OtherFocusReason);
      break;
    case KeyboardShortcutType::openUrl:
      if (auto* row = rowFor(common.url().key)) fireAndForget(row->openUrl());
      break;
    case KeyboardShortcutType::copyUrl:
      if (auto* row = rowFor(common.url().key)) fireAndForget(row->copyValue());
      break;
    case KeyboardShortcutType::generatePassword:
      if (auto* row = rowFor(common.password().key)) fireAndForget(row->generatePassword());
      break;
    default: break;
  }
}

void EntryDetailsScreen::copyPasswordShortcut() {
  QWidget* focus = Navigator::keyboardFocus(this);
  if (focus && isTextEditor(focus)) {
    const QString selection = selectedText(focus);
    if (!selection.isEmpty()) {
      // A part of a protected value is a secret too.
      bool secret = false;
      for (EntryField* row : rows()) {
        if (!row->isAncestorOf(focus)) continue;
        const auto stored = _entry->getString(row->fieldKey());
        secret = (stored && stored->isProtected()) || (row->commonField() && row->commonField()->protect);
      }
      DatabaseClipboard::copy(selection, secret ? DatabaseClipboard::Kind::secret : DatabaseClipboard::Kind::plain,
                              _pages);
      SnackBar::show(this, [](const AppLocalizations& l) { return l.copiedToClipboard(); });
      return;
    }
  }
  if (focus) {
    for (EntryField* row : rows()) {
      if (row->isAncestorOf(focus)) {
        fireAndForget(row->copyValue());
        return;
      }
    }
    if (isTextEditor(focus)) return;
  }
  fireAndForget(copyField(commonFields().password()));
}

void EntryDetailsScreen::deleteEntry() {
  if (!_file) return;
  const auto oldParent = _entry->parent();
  _file->deleteEntry(_entry);
  auto entry = _entry;
  auto file = _file;
  QPointer<EntryDetailsScreen> self(this);
  showUndoSnackBar(this, QStringLiteral("Deleted entry."), [self, entry, file, oldParent]() {
    if (oldParent) file->move(entry, oldParent);
    if (self) self->refresh();
  });
  refresh();
}

QCoro::Task<void> EntryDetailsScreen::moveEntry() {
  QPointer<EntryDetailsScreen> self(this);
  if (!_file) co_return;
  std::shared_ptr<kdbx::KdbxGroup> target;
  if (auto picker = _scope.tryGet<EntryGroupPicker>(); picker && *picker) {
    auto choosing = (*picker)(this, _file->rootGroup(), _entry->parent());
    target = co_await choosing;
  } else {
    // The group list of the entry's database in single-select mode.
    auto choosing = group_list::GroupListFlat::pickGroup(this, _entry->parent());
    target = co_await choosing;
  }
  if (!self || !target) co_return;
  const auto oldParent = _entry->parent();
  _file->move(_entry, target);
  auto entry = _entry;
  auto file = _file;
  const QString targetName = target->name().get().value_or(QString());
  showUndoSnackBar(this, [targetName](const AppLocalizations& l) { return l.movedEntryToGroup(targetName); },
                   [self, entry, file, oldParent]() {
                     if (oldParent) file->move(entry, oldParent);
                     if (self) self->refresh();
                   });
  refresh();
}

}  // namespace zentrel
