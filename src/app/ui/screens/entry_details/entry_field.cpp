#include "app/ui/screens/zentrel_cloud/zentrel_cloud_auth_screen.h"
#include "app/ui/screens/entry_details/entry_field.h"

#include <algorithm>

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QEvent>
#include <QFocusEvent>
#include <QLocale>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextLayout>
#include <QVariant>
#include <QVariantAnimation>
#include <QTextDocument>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include "app/theme.h"
#include "app/bloc/analytics.h"
#include "app/bloc/analytics_events.h"
#include "app/bloc/app_data.h"
#include "app/bloc/kdbx_bloc.h"
#include "app/bloc/zentrel_cloud_bloc.h"
#include "app/env/env.h"
#include "app/gen_l10n/app_localizations.h"
#include "app/ui/navigation/navigator.h"
#include "app/ui/screens/entry_details/entry_totp_field.h"
#include "app/ui/screens/entry_details/full_screen_hud.h"
#include "app/ui/screens/entry_details/value_document.h"
#include "app/ui/screens/password_generator.h"
#include "app/ui/widgets/bounded_text.h"
#include "app/ui/widgets/database_clipboard.h"
#include "app/ui/widgets/elided_label.h"
#include "app/ui/widgets/parted_line_edit.h"
#include "app/ui/widgets/icon_font.h"
#include "app/ui/widgets/text_direction.h"
#include "app/ui/widgets/keyboard_handler.h"
#include "app/ui/widgets/popup_menu.h"
#include "app/ui/widgets/screen_task.h"
#include "app/ui/widgets/snack_bar.h"
#include "app/ui/dialogs/dialog_utils.h"
#include "app/utils/format_utils.h"
#include "app/utils/password_generator.h"
#include "app/ui/widgets/retranslate.h"
#include "base/async.h"
#include "base/logging.h"
#include "base/zentrel_platform.h"
#include "kdbx/kdbx_exceptions.h"
#include "kdbx/utils/byte_utils.h"

namespace zentrel {

// Declared outside the unnamed namespace so that other sources of the page can log under the same
// name. The static inside is built at the first call, which avoids any dependence on the order of
// static initialisation.
const Logger& entryDetailsLogger() {
  static const Logger l("entry_details");
  return l;
}

namespace {

const Logger& logger() { return entryDetailsLogger(); }

// The part of the row's width a drag must pass before its release copies: on a row 500 pixels
// wide, more than 200 pixels to either side.
constexpr double kSwipeFraction = 0.4;

// Null where the scope holds no analytics, so callers test the result. The pointer owns nothing
// and is meant for use at once, not for keeping.
AnalyticsEvents* analyticsOf(const Scope& scope) {
  auto a = scope.tryGet<Analytics>();
  return a ? &a->events() : nullptr;
}

// Builds the tail of a tooltip: ("g", false) gives " (ctrl+g)" and ("O", true) gives "
// (ctrl+shift+O)", with "cmd" in place of "ctrl" on macOS.
QString shortcutHint(const char* key, bool shift) {
  const QString mod = ZentrelPlatform::isMacOS() ? QStringLiteral("cmd") : QStringLiteral("ctrl");
  return QStringLiteral(" (") + mod + (shift ? QStringLiteral("+shift+") : QStringLiteral("+")) +
         QString::fromLatin1(key) + QLatin1Char(')');
}

// A web address for the log: no user info, shortened.
QString loggableUrl(const QUrl& url) {
  QUrl copy = url;
  copy.setUserInfo(QString());
  return FormatUtils::anonymizeUrl(copy.toString());
}

}  // namespace

// The names become the object names of the menu's actions in buildMenu(), so changing one changes
// how an action is found. They are not shown to the user and stay untranslated.
QString enumName(EntryAction action) {
  switch (action) {
    case EntryAction::copy: return QStringLiteral("copy");
    case EntryAction::copyRawData: return QStringLiteral("copyRawData");
    case EntryAction::rename: return QStringLiteral("rename");
    case EntryAction::passwordGenerator: return QStringLiteral("passwordGenerator");
    case EntryAction::protect: return QStringLiteral("protect");
    case EntryAction::delete_: return QStringLiteral("delete");
    case EntryAction::show: return QStringLiteral("show");
    case EntryAction::generateEmail: return QStringLiteral("generateEmail");
  }
  return {};
}

// --- form ----------------------------------------------------------------------

void EntryFieldForm::registerEditor(QObject* owner, std::function<void()> writer, std::function<bool()> differs) {
  // The owner is watched, not kept alive: once it is destroyed, its entry is skipped and the next
  // save() drops it, so an editor never has to sign off. That is also why the functions may
  // capture the owner.
  _writers.push_back(Editor{owner, std::move(writer), std::move(differs)});
}

// Clears out editors whose owner is gone, then walks a copy of the list, because a writer may lead
// to editors being registered while the loop runs. The owner is tested again inside the loop,
// since an earlier writer may have destroyed a later one's row.
void EntryFieldForm::save() {
  std::erase_if(_writers, [](const Editor& w) { return w.owner.isNull(); });
  for (const auto& w : std::vector(_writers)) {
    if (w.owner) w.write();
  }
}

// Lets the page wrap a write that comes from typing, so it can tell such text from saved values;
// without a keeper the write just runs. The function is passed by reference and editorFocusLost()
// captures a local in it, so a keeper has to run it before returning.
void EntryFieldForm::applyTyped(const std::function<void()>& write) {
  if (_typedKeeper) {
    _typedKeeper(write);
  } else {
    write();
  }
}

// Stops at the first editor that differs. An editor registered without a differs function counts
// as unchanged.
bool EntryFieldForm::holdsChanges() const {
  return std::any_of(_writers.begin(), _writers.end(),
                     [](const Editor& w) { return w.owner && w.differs && w.differs(); });
}

// --- plain editor --------------------------------------------------------------

PlainFieldEditor::PlainFieldEditor(QWidget* parent) : QPlainTextEdit(parent) {
  // Tab moves on to the next control of the page instead of putting a tab character into the
  // value.
  setTabChangesFocus(true);
  // No scroll bars are needed while the editor is as high as its text; setLineLimit() brings the
  // vertical one back when the height is capped.
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setLineWrapMode(QPlainTextEdit::WidgetWidth);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  // contentsChange carries the changed range and is emitted before textChanged. So _value is
  // already up to date when the listeners of textChanged, the row among them, call value().
  connect(document(), &QTextDocument::contentsChange, this, &PlainFieldEditor::documentChanged);
  connect(this, &QPlainTextEdit::textChanged, this, &PlainFieldEditor::updateHeight);
  updateHeight();
}

// Counts lines as laid out, wrapped ones included, or takes the line limit when one is set. A
// block that has no lines laid out yet counts as one: blocks of 1, 3 and 0 lines give 5.
QSize PlainFieldEditor::sizeHint() const {
  const QFontMetrics fm(font());
  int lines = 0;
  if (_lineLimit > 0) {
    lines = _lineLimit;
  } else {
    for (QTextBlock b = document()->begin(); b.isValid(); b = b.next()) {
      lines += std::max(1, b.layout() ? b.layout()->lineCount() : 1);
    }
  }
  lines = std::max(1, lines);
  // Both borders, the document's margin above and below, and 4 spare pixels. With a frame of 1 and
  // a margin of 4 that is 2 + 8 + 4 = 14, so five lines of 16 pixels need 94.
  const int frame = 2 * frameWidth() + static_cast<int>(2 * document()->documentMargin()) + 4;
  return {QPlainTextEdit::sizeHint().width(), lines * fm.lineSpacing() + frame};
}

// Lets the row shrink to about eight characters in width, while the height stays that of the full
// hint, so a narrow row does not cut off lines.
QSize PlainFieldEditor::minimumSizeHint() const {
  const int frame = 2 * frameWidth() + static_cast<int>(2 * document()->documentMargin()) + 4;
  return {fontMetrics().averageCharWidth() * 8 + frame, sizeHint().height()};
}

// Zero, or a negative number taken as zero, means no limit: the height follows the text. With a
// limit the editor has exactly that many lines of height, even for a shorter text, and scrolls
// through the rest.
void PlainFieldEditor::setLineLimit(int lines) {
  lines = std::max(0, lines);
  if (lines == _lineLimit) return;
  _lineLimit = lines;
  setVerticalScrollBarPolicy(_lineLimit > 0 ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
  updateHeight();
}

void PlainFieldEditor::updateHeight() {
  // Only a new height asks the page for a new layout (a resize that leaves
  // the height as it is must not start another one).
  const int h = sizeHint().height();
  if (height() != h || minimumHeight() != h || maximumHeight() != h) setFixedHeight(h);
}

void PlainFieldEditor::resizeEvent(QResizeEvent* event) {
  // The base class lays the text out for the new width first. Only then does the line count, and
  // with it the height, reflect the new wrapping.
  QPlainTextEdit::resizeEvent(event);
  updateHeight();
}

// Passes the loss of focus on as a signal. The reason goes along because the row must tell a popup
// that opens over the editor from the user really leaving it.
void PlainFieldEditor::focusOutEvent(QFocusEvent* event) {
  QPlainTextEdit::focusOutEvent(event);
  emit focusLost(event->reason());
}

namespace {

// Whether the editor inserts the key's text as it is (what Qt's text
// controls take as typed text); Return, Tab and the like act instead.
bool insertsItsText(const QKeyEvent* event) {
  const QString text = event->text();
  if (text.isEmpty()) return false;
  const QChar c = text.front();
  // Format characters, such as the zero-width joiner, are accepted before the modifiers are looked
  // at, because some keyboard layouts type them with Ctrl+Shift.
  if (c.category() == QChar::Other_Format) return true;
  const auto mods = event->modifiers() & ~(Qt::KeypadModifier | Qt::GroupSwitchModifier);
  // Ctrl and Ctrl+Shift alone mean a shortcut. Ctrl+Alt passes, because Windows reports AltGr that
  // way: on a German keyboard AltGr+Q types "@".
  if (mods == Qt::ControlModifier || mods == (Qt::ShiftModifier | Qt::ControlModifier)) return false;
  if (c.isPrint() || c.category() == QChar::Other_PrivateUse) return true;
  // A character beyond the basic plane comes as two units, U+1F600 as D83D DE00. The first unit is
  // not printable by itself, so the pair is recognised here.
  return c.isHighSurrogate() && text.size() > 1 && text[1].isLowSurrogate();
}

// The pieces kept for an undo to put back, and the most characters of one.
constexpr std::size_t kRemovedKept = 16;
// Together with the 16 pieces this bounds what a long session of edits keeps in memory. A longer
// piece is not remembered, and undoing its removal gives its typedForm() instead.
constexpr qsizetype kRemovedChars = 4 * EntryField::kPartChars;

}  // namespace

// Puts a new value in and makes it the one a full undo returns to. The fields are set before
// setPlainText(), so listeners of textChanged already read the new value, and _loading keeps
// documentChanged() from taking the load for an edit. The removed pieces go because setPlainText()
// also clears the undo history.
void PlainFieldEditor::setValue(const QString& value) {
  _loading = true;
  _value = value;
  _given = value;
  _givenForm = value_document::documentForm(value);
  _removed.clear();
  setPlainText(value);
  _loading = false;
}

// The cursor counts positions in the document, where "\r\n" is a single paragraph end. In "a\r\nb"
// the "b" lies at 2 to 3 in the document but at 3 to 4 in the value, so both ends are mapped
// before cutting.
QString PlainFieldEditor::selectedValue() const {
  const QTextCursor cursor = textCursor();
  const qsizetype from = value_document::valueOffset(_value, cursor.selectionStart());
  const qsizetype to = value_document::valueOffset(_value, cursor.selectionEnd());
  return _value.mid(from, to - from);
}

// The exact text of the key is held only while the base class handles it, because
// documentChanged() runs inside that call. It is reset afterwards so that a later undo or format
// change is not taken for typed text.
void PlainFieldEditor::keyPressEvent(QKeyEvent* event) {
  if (insertsItsText(event)) _incoming = event->text();
  QPlainTextEdit::keyPressEvent(event);
  _incoming.reset();
}

// Only a commit puts text into the value for good. An event that merely updates the text being
// composed leaves _incoming unset.
void PlainFieldEditor::inputMethodEvent(QInputMethodEvent* event) {
  if (!event->commitString().isEmpty()) _incoming = event->commitString();
  QPlainTextEdit::inputMethodEvent(event);
  _incoming.reset();
}

// Keeps the pasted or dropped text as it came, before the document normalises its line ends, so
// documentChanged() can store the original characters.
void PlainFieldEditor::insertFromMimeData(const QMimeData* source) {
  if (source && source->hasText()) _incoming = source->text();
  QPlainTextEdit::insertFromMimeData(source);
  _incoming.reset();
}

// Qt calls this for copy, cut and drag, and takes ownership of the result. It carries the value's
// own characters, as plain text only, and prepareCopy lets the row add its marks for a secret.
QMimeData* PlainFieldEditor::createMimeDataFromSelection() const {
  auto* data = new QMimeData;
  data->setText(selectedValue());
  if (prepareCopy) prepareCopy(data);
  return data;
}

void PlainFieldEditor::rememberRemoved(const QString& piece) {
  // Only what the document cannot give back as it was.
  if (piece.isEmpty() || piece.size() > kRemovedChars) return;
  // A piece that comes back unchanged from its document form needs no memory, since
  // documentChanged() can rebuild it with typedForm().
  if (value_document::typedForm(value_document::documentForm(piece)) == piece) return;
  // The oldest piece makes room: the latest removals are the first ones an undo reaches.
  if (_removed.size() >= kRemovedKept) _removed.erase(_removed.begin());
  _removed.push_back(piece);
}

// Carries an edit of the document over to _value, touching only the changed part so that the rest
// keeps its original characters. With "a\r\nbc", typing "X" after the "b" reports position 3, 0
// removed, 1 added. The texts on both sides agree, position 3 maps to offset 4 of the value, and
// the result is "a\r\nbXc" with its "\r\n" intact.
void PlainFieldEditor::documentChanged(int position, int removed, int added) {
  if (_loading) return;
  using value_document::documentForm;
  const QString before = documentForm(_value);
  // toRawText() rather than toPlainText(), which would turn no-break spaces into plain ones and so
  // show differences the user never made.
  const QString now = document()->toRawText();
  // The change as the document reports it, where that agrees with the two
  // texts (it may count the document's last paragraph end); else the part
  // between what they share at their start and at their end.
  qsizetype pos = std::clamp<qsizetype>(position, 0, std::min(before.size(), now.size()));
  // The clamps keep pos, oldEnd and newEnd inside their texts and in order. sliced() and the index
  // loops below rely on that, and the reported counts may reach past the end.
  qsizetype oldEnd = std::clamp<qsizetype>(pos + std::max(removed, 0), pos, before.size());
  qsizetype newEnd = std::clamp<qsizetype>(pos + std::max(added, 0), pos, now.size());
  // The report is believed only if the text before the range and the text after it are the same in
  // both versions, with tails of equal length.
  const bool reported = before.size() - oldEnd == now.size() - newEnd &&
                        QStringView(before).left(pos) == QStringView(now).left(pos) &&
                        QStringView(before).sliced(oldEnd) == QStringView(now).sliced(newEnd);
  if (!reported) {
    pos = 0;
    const qsizetype shorter = std::min(before.size(), now.size());
    while (pos < shorter && before[pos] == now[pos]) ++pos;
    // The shared end may not reach into the shared start. For "aab" becoming "ab" the start is 1,
    // which leaves room for a tail of 1, so characters 1 to 2 were removed. Without the bound the
    // tail would grow to 2 and newEnd would fall before pos.
    qsizetype tail = 0;
    while (tail < shorter - pos && before[before.size() - 1 - tail] == now[now.size() - 1 - tail]) ++tail;
    oldEnd = before.size() - tail;
    newEnd = now.size() - tail;
  }
  QString replacement;
  const QStringView inserted = QStringView(now).sliced(pos, newEnd - pos);
  if (_incoming && documentForm(*_incoming) == inserted) {
    // Typed or pasted: as it came, over what it replaced.
    replacement = *_incoming;
  } else {
    // What did not change in the reported part keeps its characters (a
    // change of format reports text that stayed).
    while (pos < oldEnd && pos < newEnd && before[pos] == now[pos]) ++pos;
    // Trims the unchanged end after the loop above trimmed the unchanged start. If "abc" becomes
    // "aXc" and all three characters are reported, only "X" over "b" is left.
    while (oldEnd > pos && newEnd > pos && before[oldEnd - 1] == now[newEnd - 1]) {
      --oldEnd;
      --newEnd;
    }
    const QStringView middle = QStringView(now).sliced(pos, newEnd - pos);
    // Tried a second time, because the typed text may match only after the unchanged characters
    // around it are trimmed off.
    if (_incoming && documentForm(*_incoming) == middle) {
      replacement = *_incoming;
    } else if (auto it = std::find_if(_removed.rbegin(), _removed.rend(),
                                      [&](const QString& piece) { return documentForm(piece) == middle; });
               it != _removed.rend()) {
      // The search starts at the newest piece: undo goes backwards, and two pieces with different
      // line ends can share one document form.
      replacement = *it;  // an undo put a removed piece back
    } else {
      replacement = value_document::typedForm(middle);
    }
  }
  // Both offsets are taken from the value as it was before the edit, so they have to be worked
  // out, and the old piece remembered, before replace() changes it.
  const qsizetype from = value_document::valueOffset(_value, pos);
  const qsizetype to = value_document::valueOffset(_value, oldEnd);
  rememberRemoved(_value.mid(from, to - from));
  _value.replace(from, to - from, replacement);
  // Back to what it was given (the user undid every edit): that value.
  if (_value != _given && now == _givenForm) _value = _given;
}

// --- copy highlight ------------------------------------------------------------

// The "Copied." flash over a row: a green fill with the text, fading out,
// over a cover in the colour behind the row, so the row's own texts never
// show through the fading one. Once the text has gone the cover lifts and
// the row comes back.
class CopiedFlash : public QWidget {
 public:
  static constexpr int kDurationMs = 1000;

  explicit CopiedFlash(QWidget* parent) : QWidget(parent) {
    // Clicks go through to the row, so its buttons and menu keep working during the second the
    // flash plays.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    QFont f = font();
    f.setPointSizeF(f.pointSizeF() * 1.2);
    f.setWeight(QFont::Bold);
    f.setLetterSpacing(QFont::AbsoluteSpacing, 1);
    setFont(f);
  }

  void setText(const QString& text) {
    _text = text;
    update();
  }

  // Plays the flash once from its start.
  void play() {
    // The colour is taken at each play, so a change of theme since the last one is followed.
    _cover = colorBehind(parentWidget());
    // A flash still running is dropped, so that two animations never drive _progress at once and
    // the old one cannot hide the new flash. The pointer is null when the last one has ended, and
    // deleting null does nothing.
    delete _animation.data();
    auto* animation = new QVariantAnimation(this);
    animation->setDuration(kDurationMs);
    animation->setStartValue(0.0);
    animation->setEndValue(1.0);
    connect(animation, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
      _progress = value.toDouble();
      update();
    });
    connect(animation, &QVariantAnimation::finished, this, [this]() {
      logger().finer(QStringLiteral("Highlight animation status changed: AnimationStatus.completed"));
      hide();
    });
    _animation = animation;
    // Reset before show(), so the first paint does not repeat the last frame of the flash before.
    _progress = 0;
    raise();
    show();
    // The animation deletes itself when it ends, which also clears the QPointer for the next
    // play().
    animation->start(QAbstractAnimation::DeleteWhenStopped);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    // The text fades out (easing in) over the first part; the cover lifts
    // over the rest.
    constexpr double kTextPart = 0.75;
    // Of the 1000 ms the text takes the first 750 and the cover the last 250. At progress 0.375
    // the phase is 0.5 and the fade 1 - 0.125 = 0.875; at progress 0.875 the text is gone and the
    // cover is half lifted.
    const double textPhase = std::min(1.0, _progress / kTextPart);
    const double fade = 1 - textPhase * textPhase * textPhase;
    const double lift = _progress <= kTextPart ? 0 : (_progress - kTextPart) / (1 - kTextPart);
    QPainter painter(this);
    QColor cover = _cover;
    cover.setAlphaF(static_cast<float>(1 - lift));
    painter.fillRect(rect(), cover);
    if (fade <= 0) return;
    // The green strengthens from 80 % to full (easing out) while it fades.
    const double strengthen = 1 - (1 - _progress) * (1 - _progress);
    QColor green = QColor::fromRgb(0x4C, 0xAF, 0x50);
    green.setAlphaF(static_cast<float>((0.8 + 0.2 * strengthen) * fade));
    painter.fillRect(rect(), green);
    painter.setOpacity(fade);
    painter.setPen(Qt::white);
    painter.drawText(rect(), Qt::AlignCenter, _text);
  }

 private:
  // The colour painted behind the widget: the first of its ancestors that
  // fills its background.
  static QColor colorBehind(const QWidget* widget) {
    // The window ends the search even when it does not fill its background itself. The
    // application's palette serves only when there is no widget to start from.
    for (const QWidget* w = widget; w; w = w->parentWidget()) {
      if (w->autoFillBackground() || w->isWindow()) return w->palette().color(w->backgroundRole());
    }
    return QGuiApplication::palette().color(QPalette::Window);
  }

  QString _text;
  QColor _cover;
  double _progress = 0;
  QPointer<QVariantAnimation> _animation;
};

// --- the row -------------------------------------------------------------------

EntryField* EntryField::create(const Scope& scope, FieldType type, std::shared_ptr<kdbx::KdbxEntry> entry,
                               kdbx::KdbxKey fieldKey, std::optional<CommonField> commonField,
                               std::function<void()> onChangedKey, EntryFieldForm* form, QWidget* parent) {
  // The only place here that runs init(), and it does so after the constructor: while the base
  // class is being constructed, the overrides of EntryTotpField would not be reached yet. The
  // parent owns the row returned.
  EntryField* row = nullptr;
  if (type == FieldType::otp) {
    row = new EntryTotpField(scope, std::move(entry), std::move(fieldKey), std::move(commonField),
                             std::move(onChangedKey), form, parent);
  } else {
    row = new EntryField(scope, std::move(entry), std::move(fieldKey), std::move(commonField),
                         std::move(onChangedKey), form, parent);
  }
  row->init();
  return row;
}

EntryField::EntryField(const Scope& scope, std::shared_ptr<kdbx::KdbxEntry> entry, kdbx::KdbxKey fieldKey,
                       std::optional<CommonField> commonField, std::function<void()> onChangedKey,
                       EntryFieldForm* form, QWidget* parent)
    : QFrame(parent),
      _scope(scope),
      _entry(std::move(entry)),
      _fieldKey(std::move(fieldKey)),
      _commonField(std::move(commonField)),
      _onChangedKey(std::move(onChangedKey)),
      _form(form) {
  setObjectName(QStringLiteral("entryField"));
  setProperty("fieldKey", _fieldKey.key());
  _tasks = new ScreenTaskRunner(this, ScreenTaskRunner::Mode::exclusive);
}

EntryField::~EntryField() {
  logger().fine(QStringLiteral("EntryFieldState.dispose() - ") + _fieldKey.toString());
}

QString EntryField::labelText() const { return _commonField ? _commonField->displayName : _fieldKey.key(); }

// Sets the texts that depend on the language, and looks the standard field up again because its
// display name is translated too. Rows with a display of their own have no editor, generate or
// open button, hence the tests.
void EntryField::retranslate() {
  // The standard field's name in the language shown now.
  if (_commonField) {
    // The set of standard fields comes from the scope or is built from the current catalog. The
    // match is copied into the row, because a set built here is gone at the end of the block. If
    // the key is not found, the old name stays.
    std::shared_ptr<const CommonFields> fields = _scope.tryGet<CommonFields>();
    if (!fields) fields = std::make_shared<const CommonFields>(AppLocalizations::of(this));
    if (const CommonField* now = fields->byKey(_commonField->key)) _commonField = *now;
  }
  const auto& l10n = AppLocalizations::of(this);
  _label->setFullText(labelText());
  _menuButton->setToolTip(bounded_text::toolTip(labelText()));
  if (_editor) _editor->setAccessibleName(bounded_text::toolTip(labelText()));
  if (_generateButton) _generateButton->setToolTip(l10n.menuItemGeneratePassword() + shortcutHint("g", false));
  if (_openUrlButton) _openUrlButton->setToolTip(l10n.actionOpenUrl() + shortcutHint("O", true));
  _swipeHint->setText(QStringLiteral("   ") + l10n.swipeCopyField());
  _highlight->setText(l10n.doneCopiedField());
}

// Builds the row's widgets once, then hooks up language and dragging, and loads the value last.
// initController() and updateView() use the editor, the masked view and the buttons, so they have
// to come after all of them.
void EntryField::init() {
  _column = new QVBoxLayout(this);
  _column->setContentsMargins(0, 0, 0, 0);
  _column->setSpacing(2);
  // A field's name comes from the file: it is cut to the row, never widens it.
  _label = new ElidedLabel(QString(), this);
  _label->setObjectName(QStringLiteral("fieldLabel"));
  auto* labelRow = new QHBoxLayout;
  labelRow->setSpacing(6);
  if (_commonField) {
    auto* icon = new QLabel(this);
    icon->setObjectName(QStringLiteral("fieldIcon"));
    // The pixmap has its colour drawn in, so it is made anew whenever the theme changes.
    followTheme(icon, [icon, glyph = _commonField->icon]() {
      icon->setPixmap(IconFont::pixmap(glyph, 14, themeColor(ThemeColor::icon), icon->devicePixelRatioF()));
    });
    labelRow->addWidget(icon);
  }
  labelRow->addWidget(_label, 1);
  _column->addLayout(labelRow);
  _row = new QHBoxLayout;
  _row->setSpacing(4);
  _column->addLayout(_row);

  // With a display of its own the row gets no editor, masked view, extra buttons or part bar, and
  // registers nothing with the form. Those pointers then stay null, which is why the other methods
  // test _editor first.
  _customDisplay = buildCustomDisplay();
  if (_customDisplay) {
    _row->addWidget(_customDisplay, 1);
  } else {
    _editor = new PlainFieldEditor(this);
    _editor->setObjectName(QStringLiteral("fieldEditor"));
    // A part of the value copied from the editor is held like the row's own
    // copies: a protected value's part is a secret, and it goes with the
    // database.
    _editor->prepareCopy = [this](QMimeData* data) {
      auto bloc = _scope.tryGet<KdbxBloc>();
      DatabaseClipboard::prepare(data, isProtected() ? DatabaseClipboard::Kind::secret : DatabaseClipboard::Kind::plain,
                                 bloc.get(), _entry->file().get());
    };
    _row->addWidget(_editor, 1);
    connect(_editor, &QPlainTextEdit::textChanged, this, [this]() {
      // Text the row sets itself is not an edit. Without this test, loading or revealing a value
      // would report a change to the form.
      if (_settingText) return;
      if (_form) _form->notifyChanged();
      updateView();
      if (_parted) updatePartBar();
    });
    connect(_editor, &PlainFieldEditor::focusLost, this, &EntryField::editorFocusLost);

    _obscuredView = new QFrame(this);
    _obscuredView->setObjectName(QStringLiteral("obscuredEditor"));
    auto* ob = new QHBoxLayout(_obscuredView);
    ob->setContentsMargins(4, 0, 0, 0);
    // Ten stars whatever the value, so the row does not give away its length.
    auto* stars = new QLabel(QString(10, QLatin1Char('*')), _obscuredView);
    stars->setObjectName(QStringLiteral("obscuredStars"));
    stars->setEnabled(false);
    ob->addWidget(stars);
    auto* reveal = new QPushButton(QStringLiteral("Protected field. Click to reveal."), _obscuredView);
    reveal->setObjectName(QStringLiteral("revealButton"));
    reveal->setFlat(true);
    reveal->setCursor(Qt::PointingHandCursor);
    connect(reveal, &QPushButton::clicked, this, &EntryField::reveal);
    ob->addWidget(reveal, 1);
    auto* eye = new QToolButton(_obscuredView);
    eye->setObjectName(QStringLiteral("showProtectedButton"));
    eye->setIcon(IconFont::icon(AppIcon::eye));
    eye->setToolTip(QStringLiteral("Show protected field"));
    // The eye shows the value in the large presentation and leaves the row masked; the button
    // beside it puts the value into the editor instead.
    connect(eye, &QToolButton::clicked, this, [this]() { presentValue(); });
    ob->addWidget(eye);
    _row->addWidget(_obscuredView, 1);

    _generateButton = new QToolButton(this);
    _generateButton->setObjectName(QStringLiteral("generatePasswordButton"));
    _generateButton->setIcon(IconFont::icon(AppIcon::refresh));
    connect(_generateButton, &QToolButton::clicked, this, [this]() { fireAndForget(generatePassword()); });
    _row->addWidget(_generateButton, 0, Qt::AlignTop);
    _openUrlButton = new QToolButton(this);
    _openUrlButton->setObjectName(QStringLiteral("openUrlButton"));
    _openUrlButton->setIcon(IconFont::icon(IconGlyph{IconGlyph::Style::solid, 0xF35D}));
    connect(_openUrlButton, &QToolButton::clicked, this, [this]() { fireAndForget(openUrl()); });
    _row->addWidget(_openUrlButton, 0, Qt::AlignTop);

    // The parts of a long value, below its editor.
    // The buttons give the keyboard back to the editor once it holds the
    // other part.
    _partBar = new PartBar(this);
    connect(_partBar->previous(), &QPushButton::clicked, this, &EntryField::showPreviousPart);
    connect(_partBar->next(), &QPushButton::clicked, this, &EntryField::showNextPart);
    _partBar->hide();
    _column->addWidget(_partBar);

    if (_form) {
      // Hands the form a writer and a test for unsaved text. Both stop while the row is masked:
      // the editor is empty then, and taking its text for the value would overwrite the secret
      // with nothing.
      _form->registerEditor(
          this,
          [this]() {
            // Only a value the user changed goes back to the entry.
            if (showsObscuredEditor()) return;
            const auto stored = fieldValue();
            if (!editorDiffers(stored)) return;
            const QString text = editorValue();
            // The value keeps its kind: what was stored protected is stored protected again, and a
            // field without a value follows the standard field's setting.
            setFieldValue(isProtected() ? kdbx::StringValuePtr(kdbx::ProtectedValue::create(text))
                                        : kdbx::StringValuePtr(kdbx::PlainValue::create(text)));
          },
          [this]() {
            if (showsObscuredEditor()) return false;
            return editorDiffers(fieldValue());
          });
    }
  }

  _menuButton = new QToolButton(this);
  _menuButton->setObjectName(QStringLiteral("fieldMenuButton"));
  _menuButton->setIcon(IconFont::icon(AppIcon::overflowMenu));
  _menuButton->setFixedSize(36, 36);
  connect(_menuButton, &QToolButton::clicked, this, [this]() {
    // Built at each opening, because the entries depend on whether the field is protected and on
    // the state of the cloud account.
    buildMenu();
    popupBelow(_menu, _menuButton, 32);
  });
  _row->addWidget(_menuButton, 0, Qt::AlignTop);
  _busy = new QLabel(QStringLiteral("…"), this);
  _busy->setObjectName(QStringLiteral("fieldBusy"));
  _busy->setFixedSize(36, 36);
  _busy->setAlignment(Qt::AlignCenter);
  _busy->hide();
  _row->addWidget(_busy, 0, Qt::AlignTop);
  // The busy sign has the same 36 by 36 size as the menu button it replaces, so the row keeps its
  // layout while a task runs.
  connect(_tasks, &ScreenTaskRunner::busyChanged, this, [this](bool busy) {
    _menuButton->setVisible(!busy);
    _busy->setVisible(busy);
  });
  _menu = new QMenu(this);
  _menu->setObjectName(QStringLiteral("fieldMenu"));

  _swipeHint = new QLabel(this);
  _swipeHint->setObjectName(QStringLiteral("swipeHint"));
  _swipeHint->setAutoFillBackground(true);
  _swipeHint->setBackgroundRole(QPalette::Highlight);
  _swipeHint->setForegroundRole(QPalette::HighlightedText);
  _swipeHint->hide();

  _highlight = new CopiedFlash(this);
  _highlight->setObjectName(QStringLiteral("highlightOverlay"));
  _highlight->hide();

  // Registered after the widgets are made, because retranslate() uses the label, the menu button,
  // the swipe hint and the flash without testing them.
  followLanguage(this, [this]() { retranslate(); });

  // A drag sideways anywhere outside the text editor copies the value.
  installEventFilter(this);
  // Only widgets that exist now are watched, so one added to the row later needs the filter
  // installed as well. The editor and its children, such as the viewport, are left out because a
  // drag there selects text.
  for (QWidget* w : findChildren<QWidget*>()) {
    if (_editor && (w == _editor || _editor->isAncestorOf(w))) continue;
    w->installEventFilter(this);
  }

  initController();
  updateView();
}

namespace {

// Whether a stored value is empty, told without unmasking a protected one
// (which may be of any size).
bool isEmptyValue(const kdbx::StringValuePtr& value) {
  // A missing value counts as empty. For a protected value the stored length is enough, as no
  // bytes means no characters.
  if (!value) return true;
  if (const auto* secret = dynamic_cast<const kdbx::ProtectedValue*>(value.get())) return secret->length() == 0;
  return value->getText().isEmpty();
}

// The start of a stored value, at most `chars` characters, and whether that
// is all of it; a long protected value is unmasked only that far.
std::pair<QString, bool> valueStart(const kdbx::StringValuePtr& value, qsizetype chars) {
  if (!value) return {QString(), true};
  const auto* secret = dynamic_cast<const kdbx::ProtectedValue*>(value.get());
  // UTF-8 takes at most three bytes for each UTF-16 character.
  if (!secret || secret->length() <= chars) {
    // Small enough to read whole: a protected text of at most that many bytes cannot have more
    // characters than that.
    const QString text = value->getText();
    if (text.size() <= chars) return {text, true};
    return {text.left(bounded_text::cutBefore(text, chars)), false};
  }
  // For 100 characters of a 1000-byte secret, 300 bytes are unmasked. That is always enough to
  // fill 100 characters, because no UTF-16 unit takes more than three bytes in UTF-8.
  const qsizetype take = std::min(secret->length(), 3 * chars);
  // Botan's secure_vector wipes its memory when it is freed, so the unmasked bytes do not linger
  // in this buffer.
  Botan::secure_vector<uint8_t> clear(static_cast<std::size_t>(take));
  secret->clearBytesInto(0, take, clear.data());
  // Up to the last whole character.
  const qsizetype end = take < secret->length()
                            ? kdbx::ByteUtils::wholeUtf8Prefix(kdbx::ByteUtils::view(clear))
                            : take;
  QString text = QString::fromUtf8(reinterpret_cast<const char*>(clear.data()), end);
  // Whole only if no byte was left out and nothing is cut below. Fifty characters of three bytes
  // each, asked for with a limit of 100, are 150 bytes: all of them are read, and the result is
  // whole.
  const bool whole = end == secret->length() && text.size() <= chars;
  if (text.size() > chars) text.truncate(bounded_text::cutBefore(text, chars));
  return {text, whole};
}

}  // namespace

// The one test for "masked". An empty protected value is not masked, so the user can type into it
// at once. The entry is asked each time, so storing a value can turn the mask on while _obscured
// stays the same.
bool EntryField::showsObscuredEditor() const {
  if (!_editor || !_obscured) return false;
  return !isEmptyValue(fieldValue());
}

// The stored value decides. Without one the standard field's default applies, and a field of the
// user's own counts as unprotected.
bool EntryField::isProtected() const {
  const auto value = fieldValue();
  if (!value) return _commonField && _commonField->protect;
  return value->isProtected();
}

// What copying, opening and changing the protection work with, unsaved typing included. No value
// at all comes back only from a row without an editor whose field is not set; an empty editor
// gives an empty text.
std::optional<QString> EntryField::valueCurrent() const {
  // While the plain editor shows, its text is the value (also for an empty
  // protected field that is being typed into).
  if (_editor && !showsObscuredEditor()) return editorValue();
  const auto value = fieldValue();
  if (!value) return std::nullopt;
  return value->getText();
}

void EntryField::setFieldValue(kdbx::StringValuePtr value) { _entry->setString(_fieldKey, std::move(value)); }

// Loads the stored value into the editor and drops what was typed there. A value to be masked is
// not put into the editor at all: it stays empty until reveal() fills it.
void EntryField::initController() {
  if (!_editor) return;
  const auto value = fieldValue();
  const bool obscure = (value && value->isProtected()) || (_commonField && _commonField->protect);
  _settingText = true;
  if (obscure) {
    _obscured = true;
    setEditorValue(QString());
  } else {
    _obscured = false;
    setEditorValue(value ? value->getText() : QString());
  }
  _settingText = false;
}

// --- a long value in parts ------------------------------------------------------

namespace {
// The lines a part's editor shows at once (it scrolls through the rest).
constexpr int kPartLines = 12;
}  // namespace

// Sole entry for a new text into the editor, which decides whether it is edited in parts. A text
// of exactly kPartChars still shows whole; one character more splits it.
void EntryField::setEditorValue(const QString& text) {
  // The former state is put back at the end rather than false, because callers such as reveal()
  // have already set the flag and still count on it after this call.
  const bool setting = _settingText;
  _settingText = true;
  if (text.size() > kPartChars) {
    _whole = text;
    _parted = true;
    _editor->setLineLimit(kPartLines);
    // _whole and _parted are set before this, because partEndAfter() measures _whole and the part
    // bar reads both.
    showPart(0, partEndAfter(0));
  } else {
    _whole = QString();
    _parted = false;
    _partStart = 0;
    _partLength = 0;
    _editor->setLineLimit(0);
    _editor->setValue(text);
    updatePartBar();
  }
  _settingText = setting;
}

// Puts the edited part back between its neighbours. With _whole "AAAABBBBCCCC", a part at 4 of
// length 4 and "xy" in the editor, the result is "AAAAxyCCCC". _partLength is therefore the part's
// length inside _whole, not that of the text in the editor.
QString EntryField::editorValue() const {
  if (!_parted) return _editor->value();
  return wholeWithPart(_whole, _partStart, _partLength, _editor->value());
}

// A value in parts counts as filled even when the part on show has been cleared, so updateView()
// does not offer to generate or hide the open button over it.
bool EntryField::editorIsEmpty() const { return !_parted && _editor->value().isEmpty(); }

bool EntryField::editorDiffers(const kdbx::StringValuePtr& stored) const {
  if (!_parted) {
    const QString& text = _editor->value();
    // A missing value and an empty editor count as equal, so saving an untouched empty row adds no
    // empty value to the entry.
    return stored ? stored->getText() != text : !text.isEmpty();
  }
  // Compared piece by piece: the whole value is not put together on every
  // key.
  if (!stored) return true;
  const QString text = stored->getText();
  const QString& part = _editor->value();
  const QStringView kept(text);
  const QStringView whole(_whole);
  const qsizetype after = _partStart + _partLength;
  // The cheapest test comes first: a whole of 10 with a part of 4 edited to 6 characters makes 12,
  // which cannot equal a stored text of 10.
  if (text.size() != _whole.size() - _partLength + part.size()) return true;
  if (kept.mid(_partStart, part.size()) != part) return true;
  // Both texts use the same buffer, so everything outside the part is equal, and the part itself
  // was compared above. This spares the long comparison for a value whose other parts were not
  // edited.
  if (text.isSharedWith(_whole)) return false;
  return kept.left(_partStart) != whole.left(_partStart) ||
         kept.mid(_partStart + part.size()) != whole.mid(after);
}

// Shows the characters from start up to, but not including, end. Text typed into the former part
// is lost unless keepPartEdits() ran before. The editor's undo history starts anew with each part.
void EntryField::showPart(qsizetype start, qsizetype end) {
  const bool setting = _settingText;
  _settingText = true;
  _partStart = start;
  _partLength = end - start;
  _editor->setValue(_whole.mid(start, _partLength));
  _editor->moveCursor(QTextCursor::Start);
  _settingText = setting;
  updatePartBar();
}

// Writes the shown part back into _whole before another one replaces it. An unedited part leaves
// _whole alone, which avoids a copy and keeps it sharing its buffer with the stored text, as
// editorDiffers() likes it.
void EntryField::keepPartEdits() {
  if (!_parted) return;
  const QString& part = _editor->value();
  const QStringView whole(_whole);
  if (whole.mid(_partStart, _partLength) == part) return;
  _whole = editorValue();
  _partLength = part.size();
}

// Finds where a part starting at start ends. If kPartChars were 1000, a part from 0 with its last
// line break at 700 would end at 701. With the last break at 300 it would be cut near 1000
// instead, so that parts do not become too short.
qsizetype EntryField::partEndAfter(qsizetype start) const {
  const qsizetype size = _whole.size();
  if (size - start <= kPartChars) return size;
  const qsizetype limit = start + kPartChars;
  // After a line break in the part's second half, where there is one: a
  // part of a text of lines holds whole lines.
  const qsizetype lineEnd = _whole.lastIndexOf(QLatin1Char('\n'), limit - 1);
  if (lineEnd >= start + kPartChars / 2) return lineEnd + 1;
  return bounded_text::cutBefore(_whole, limit);
}

// The mirror of partEndAfter(), for going back. With parts of 1000 and an end at 2500, the first
// line break from 1500 on is taken if the part then starts at 2000 or earlier, else the cut is
// near 1500. Going back may therefore give other borders than going forward did.
qsizetype EntryField::partStartBefore(qsizetype end) const {
  if (end <= kPartChars) return 0;
  const qsizetype limit = end - kPartChars;
  const qsizetype lineEnd = _whole.indexOf(QLatin1Char('\n'), limit);
  if (lineEnd >= 0 && lineEnd + 1 <= end - kPartChars / 2) return lineEnd + 1;
  return bounded_text::cutAfter(_whole, limit);
}

void EntryField::showNextPart() {
  if (!_parted) return;
  // Edits go in first, since they change _partLength, and the start of the next part is counted
  // from it.
  keepPartEdits();
  const qsizetype start = _partStart + _partLength;
  if (start >= _whole.size()) return;
  showPart(start, partEndAfter(start));
  _editor->setFocus(Qt::OtherFocusReason);
}

void EntryField::showPreviousPart() {
  if (!_parted) return;
  keepPartEdits();
  if (_partStart <= 0) return;
  // The new part ends exactly where the shown one starts, so no character is skipped or shown
  // twice.
  const qsizetype end = _partStart;
  showPart(partStartBefore(end), end);
  // Overrides the start position showPart() set: coming from below, the user goes on reading at
  // the end of the earlier part.
  _editor->moveCursor(QTextCursor::End);
  _editor->setFocus(Qt::OtherFocusReason);
}

QWidget* EntryField::partBar() const { return _partBar; }

void EntryField::updatePartBar() {
  if (!_partBar) return;
  // isVisibleTo() asks whether the editor would show once the row does. isVisible() would be false
  // while the page is still hidden, and the bar would then stay away.
  _partBar->setVisible(_parted && _editor->isVisibleTo(this));
  if (!_parted) return;
  const qsizetype part = _editor->value().size();
  // The length with the edits counted in: a whole of 5000 whose part of 1000 was edited to 1010
  // gives 5010, without putting the text together.
  const qsizetype total = _whole.size() - _partLength + part;
  _partBar->showPart(_partStart, part, total, _partStart > 0, _partStart + _partLength < _whole.size());
}

// Goes back to what the entry holds: typed text that was not stored is dropped, and a protected
// value is masked again.
void EntryField::showStoredValue() {
  initController();
  updateView();
}

// Derives what is visible from the mask, the text and the standard field's key, and holds no state
// of its own. It has to run after each change to one of them.
void EntryField::updateView() {
  if (_editor) {
    const bool masked = showsObscuredEditor();
    _obscuredView->setVisible(masked);
    _editor->setVisible(!masked);
    // Only a row given as a standard field gets the extra buttons. A row without one has an empty
    // key here, even if its name reads "Password" or "URL".
    const QString key = _commonField ? _commonField->key : QString();
    const bool plain = !masked;
    const bool empty = plain && editorIsEmpty();
    _generateButton->setVisible(plain && key == QLatin1String("Password") && empty);
    _openUrlButton->setVisible(plain && key == QLatin1String("URL") && !empty);
    updatePartBar();
  }
  logger().finer(QStringLiteral("building ") + _fieldKey.toString() + QStringLiteral(" (obscured: ") +
                 QVariant(_obscured).toString() + QLatin1Char(')'));
}

// Fills the editor, lifts the mask and moves the keyboard there. The text is selected so that
// typing replaces it, and updateView() comes before setFocus() because the editor is hidden until
// then.
void EntryField::reveal() {
  const auto value = fieldValue();
  _settingText = true;
  setEditorValue(value ? value->getText() : QString());
  _settingText = false;
  _editor->selectAll();
  _obscured = false;
  updateView();
  logger().finer(QStringLiteral("requesting focus."));
  _editor->setFocus(Qt::OtherFocusReason);
}

// Stores a protected text and masks it again once the user has really left the editor. A popup,
// such as the editor's context menu, does not count as leaving.
void EntryField::editorFocusLost(Qt::FocusReason reason) {
  if (reason == Qt::PopupFocusReason || !isProtected() || showsObscuredEditor()) return;
  // The keyboard went to the bar of the value's parts: still editing.
  if (QWidget* to = QApplication::focusWidget(); to && _partBar && _partBar->isAncestorOf(to)) return;
  logger().info(QStringLiteral("Focus changed to false (primary: false)"));
  const QString text = editorValue();
  const auto stored = fieldValue();
  // Leaving a field that has no value and got no text writes nothing, so merely passing through
  // does not change the entry.
  if (stored || !text.isEmpty()) {
    // Typed, not saved yet: the page can take it back ("Discard Changes").
    kdbx::StringValuePtr value = kdbx::ProtectedValue::create(text);
    // An equal value is not written again, which would mark the entry as changed without a reason.
    if (!stored || !stored->equals(*value)) {
      const auto write = [this, &value]() { setFieldValue(value); };
      if (_form) {
        _form->applyTyped(write);
      } else {
        write();
      }
    }
  }
  _obscured = true;
  // Asked after the value was stored, because the answer depends on it: a text typed into an empty
  // field is masked now, while a field left empty keeps its open editor. The editor is then
  // cleared, so the secret does not stay in a hidden widget.
  if (showsObscuredEditor()) {
    _settingText = true;
    setEditorValue(QString());
    _settingText = false;
  }
  logger().finer(_fieldKey.toString() + QStringLiteral(" obscured: true"));
  updateView();
}

// --- copy and highlight ----------------------------------------------------------

QCoro::Task<void> EntryField::putOnClipboard(QString text, bool secret) {
  // Held there while the database is open; a secret is kept out of
  // clipboard histories.
  auto bloc = _scope.tryGet<KdbxBloc>();
  DatabaseClipboard::copy(text, secret ? DatabaseClipboard::Kind::secret : DatabaseClipboard::Kind::plain, bloc.get(),
                          _entry->file().get());
  co_return;
}

// Flashes at once, then puts the value on the clipboard, marked as a secret when the field is
// protected. A field without a value is copied as an empty text.
QCoro::Task<bool> EntryField::copyValue() {
  triggerHighlight();
  if (auto* a = analyticsOf(_scope)) a->trackCopyField(_fieldKey.key());
  const auto value = valueCurrent();
  auto put = putOnClipboard(value.value_or(QString()), isProtected());
  co_await put;
  co_return true;
}

void EntryField::triggerHighlight() {
  _highlight->setGeometry(rect());
  _highlight->play();
}

bool EntryField::isHighlighting() const { return _highlight->isVisible(); }

// The flash and the swipe hint lie over the row outside its layout, so they are resized by hand
// while they show.
void EntryField::resizeEvent(QResizeEvent* event) {
  QFrame::resizeEvent(event);
  if (_highlight->isVisible()) _highlight->setGeometry(rect());
  if (_swipeHint->isVisible()) _swipeHint->setGeometry(rect());
}

// Follows a sideways drag across the row and its children: press notes the start, move shows the
// hint, release copies or lets go. Global positions are used because the events come from
// different widgets, each with its own coordinates.
bool EntryField::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::MouseButtonPress: {
      auto* me = static_cast<QMouseEvent*>(event);
      if (me->button() == Qt::LeftButton) {
        _dragStart = me->globalPosition().toPoint();
        _dragging = false;
      }
      break;
    }
    case QEvent::MouseMove: {
      auto* me = static_cast<QMouseEvent*>(event);
      if (_dragStart && (me->buttons() & Qt::LeftButton)) {
        const int dx = me->globalPosition().toPoint().x() - _dragStart->x();
        // A movement of up to 8 pixels is still a click, so an unsteady hand can use the buttons.
        if (!_dragging && std::abs(dx) > 8) {
          _dragging = true;
          _swipeHint->setGeometry(rect());
          _swipeHint->raise();
          _swipeHint->show();
        }
        if (_dragging) return true;
      }
      break;
    }
    case QEvent::MouseButtonRelease: {
      auto* me = static_cast<QMouseEvent*>(event);
      if (_dragStart && me->button() == Qt::LeftButton) {
        const int dx = me->globalPosition().toPoint().x() - _dragStart->x();
        const bool wasDragging = _dragging;
        _dragStart.reset();
        _dragging = false;
        _swipeHint->hide();  // the row snaps back
        // The hint already shows after 8 pixels, but only a drag beyond kSwipeFraction copies. In
        // both cases the release is kept from the child, so a drag that began on a button does not
        // click it.
        if (std::abs(dx) > kSwipeFraction * width()) {
          fireAndForget(copyValue());
          return true;
        }
        if (wasDragging) return true;
      }
      break;
    }
    default: break;
  }
  return QFrame::eventFilter(watched, event);
}

// --- menu ----------------------------------------------------------------------

bool EntryField::cloudMailboxOffered() const {
  // Each step must hold: the account is loaded, it is a real one, the feature is switched on and
  // the token is confirmed. While the stream has no value yet, or the flag is unset, the entry is
  // left out.
  auto stream = _scope.tryStream<std::shared_ptr<ZentrelCloudBloc>>();
  if (!stream || !stream->hasValue() || !stream->value()) return false;
  const auto& bloc = stream->value();
  if (bloc->isPlaceholder()) return false;
  return bloc->featureFlags().zentrelCloud().value_or(false) && bloc->tokenStatus() == TokenStatus::confirmed;
}

// Plain fields do not list copyRawData, and handleMenuEntrySelected() throws for it here. A new
// action needs an entry here, a glyph in menuGlyph(), a name in enumName() and a case in the
// handler.
std::vector<EntryField::MenuEntry> EntryField::buildMenuEntries() const {
  const auto& l10n = AppLocalizations::of(this);
  std::vector<MenuEntry> out;
  out.push_back({EntryAction::copy, l10n.swipeCopyField()});
  out.push_back({EntryAction::rename, l10n.fieldRename(), std::nullopt, true});
  out.push_back({EntryAction::passwordGenerator, l10n.generatePassword()});
  if (cloudMailboxOffered()) {
    out.push_back({EntryAction::generateEmail, l10n.fieldGenerateEmail(), QStringLiteral("Zentrel Cloud")});
  }
  out.push_back({EntryAction::protect, isProtected() ? l10n.fieldUnprotect() : l10n.fieldProtect()});
  out.push_back({EntryAction::delete_, l10n.deleteAction()});
  out.push_back({EntryAction::show, l10n.fieldPresent()});
  return out;
}

namespace {
// The glyph each menu entry shows before its text.
IconGlyph menuGlyph(EntryAction action, bool isProtected) {
  using S = IconGlyph::Style;
  switch (action) {
    case EntryAction::copy: return {S::regular, 0xF0C5};
    case EntryAction::rename: return {S::regular, 0xF044};
    case EntryAction::passwordGenerator: return {S::solid, 0xF074};
    case EntryAction::generateEmail: return {S::solid, 0xF0C2};
    case EntryAction::protect: return isProtected ? IconGlyph{S::solid, 0xF3C1} : IconGlyph{S::solid, 0xF023};
    case EntryAction::delete_: return {S::solid, 0xF2ED};
    case EntryAction::show: return {S::solid, 0xF029};
    case EntryAction::copyRawData: return {S::solid, 0xF121};
    default: break;
  }
  return {S::solid, 0xF141};
}
}  // namespace

void EntryField::buildMenu() {
  // The former actions belong to the menu and are deleted by this, along with their connections.
  _menu->clear();
  for (const MenuEntry& e : buildMenuEntries()) {
    if (e.separatorBefore) _menu->addSeparator();
    QString text = e.text;
    // A menu shows what follows the tab in its shortcut column, so the subtitle stands at the
    // right edge.
    if (e.subtitle) text += QStringLiteral("\t") + *e.subtitle;
    QAction* action = _menu->addAction(IconFont::icon(menuGlyph(e.action, isProtected())), text);
    action->setObjectName(enumName(e.action));
    // The action is copied for the lambda, which runs long after the loop's entry is gone.
    const EntryAction which = e.action;
    connect(action, &QAction::triggered, this, [this, which]() { fireAndForget(handleMenuEntrySelected(which)); });
  }
}

QCoro::Task<void> EntryField::handleMenuEntrySelected(EntryAction action) {
  QPointer<EntryField> self(this);
  switch (action) {
    case EntryAction::copy: {
      auto copy = copyValue();
      co_await copy;
      break;
    }
    case EntryAction::copyRawData:
      // Thrown inside a coroutine, so it reaches whoever awaits the task rather than the code that
      // starts it.
      throw kdbx::UnsupportedError(QStringLiteral("Field does not support this action."));
    case EntryAction::rename: {
      auto r = rename();
      co_await r;
      break;
    }
    case EntryAction::passwordGenerator: {
      auto g = launchPasswordGenerator();
      co_await g;
      break;
    }
    case EntryAction::protect: {
      // Read before the kind changes, with unsaved typing included, so switching the protection
      // also stores what was typed.
      const QString value = valueCurrent().value_or(QString());
      if (isProtected()) {
        setFieldValue(kdbx::PlainValue::create(value));
        _obscured = false;
      } else {
        logger().fine(QStringLiteral("protecting field (protected: false, obscured: ") +
                      QVariant(_obscured).toString() + QLatin1Char(')'));
        setFieldValue(kdbx::ProtectedValue::create(value));
        _obscured = true;
      }
      initController();
      updateView();
      break;
    }
    case EntryAction::delete_: {
      _entry->removeString(_fieldKey);
      // The callback may rebuild the page's rows and destroy this one, its member function object
      // included. The local copy keeps the function alive while it runs.
      auto changed = _onChangedKey;
      if (changed) changed();
      break;
    }
    case EntryAction::show: presentValue(); break;
    case EntryAction::generateEmail: {
      auto g = generateEmail();
      co_await g;
      break;
    }
  }
  (void)self;
}

void EntryField::presentValue() {
  // The presentation shows a few lines: it gets the value's start, and a
  // long protected value is not unmasked whole for it.
  constexpr qsizetype kShown = FullScreenHud::kMostChars;
  // Masked rows and rows without an editor take the text from the entry, so the value can be
  // presented without being revealed in the row.
  if (!_editor || showsObscuredEditor()) {
    const auto [text, whole] = valueStart(fieldValue(), kShown);
    FullScreenHud::show(this, text, whole);
    return;
  }
  if (!_parted) {
    const QString& text = _editor->value();
    FullScreenHud::show(this, text.left(bounded_text::cutBefore(text, kShown)), text.size() <= kShown);
    return;
  }
  // The value as edited, only as far as it shows.
  const QString& part = _editor->value();
  // Gathers the start from the text before the part, the edited part and the text after it. With
  // 10 characters to show, a part at 4 and "xy" in the editor, that is 4 + 2 + 4. The whole value
  // is never put together for this.
  QString start = _whole.left(std::min(_partStart, kShown));
  if (start.size() < kShown) start += QStringView(part).left(kShown - start.size());
  if (start.size() < kShown) start += QStringView(_whole).sliced(_partStart + _partLength).left(kShown - start.size());
  FullScreenHud::show(this, start.left(bounded_text::cutBefore(start, kShown)),
                      _whole.size() - _partLength + part.size() <= kShown);
}

QCoro::Task<void> EntryField::rename() {
  QPointer<EntryField> self(this);
  SimplePromptDialog prompt;
  prompt.title = QStringLiteral("Renaming field");
  prompt.labelText = QStringLiteral("Enter the new name for the field");
  prompt.initialValue = _fieldKey.key();
  auto asking = prompt.show(this);
  const std::optional<QString> answer = co_await asking;
  // The row may have been destroyed while the dialog was open, so self is tested before any member
  // is used. A cancelled dialog gives no answer and changes nothing.
  if (!self || !answer) co_return;
  const kdbx::KdbxKey newKey(*answer);
  if (newKey == _fieldKey) co_return;
  std::optional<QString> reason;
  if (answer->trimmed().isEmpty()) {
    reason = QStringLiteral("A field needs a name.");
  } else {
    try {
      // The entry itself decides whether the new name can be taken; its refusal comes as a
      // StateError, whose text is shown to the user below.
      _entry->renameKey(_fieldKey, newKey);
    } catch (const kdbx::StateError& e) {
      reason = QString::fromUtf8(e.what());
    }
  }
  if (reason) {
    auto alert = DialogUtils::showSimpleAlertDialog(this, QStringLiteral("Unable to rename field"), *reason,
                                                    QStringLiteral("renameFieldFailed"));
    co_await alert;
    co_return;
  }
  auto changed = _onChangedKey;
  // _fieldKey still holds the old name at this point. Showing the field under its new one is left
  // to this callback.
  if (changed) changed();
}

QCoro::Task<void> EntryField::launchPasswordGenerator() {
  QPointer<EntryField> self(this);
  auto waiting = Navigator::of(this).pushAndWait(PasswordGeneratorScreen::route(FinishButtonStyle::done));
  const QVariant result = co_await waiting;
  // Leaving the generator without a choice gives no string, and the field then keeps its value.
  if (!self || !result.isValid() || result.typeId() != QMetaType::QString) co_return;
  self->generatedPassword(result.toString());
}

// Puts a new password into the row, stores it at once as protected, and copies it. The mask is
// lifted first, so the user sees the password and copyValue() reads it from the editor. It is
// stored before the copy, so the clipboard treats it as a secret even if the field was plain
// before.
void EntryField::generatedPassword(const QString& password) {
  if (!_editor) return;
  _obscured = false;
  _settingText = true;
  setEditorValue(password);
  _settingText = false;
  setFieldValue(kdbx::ProtectedValue::create(editorValue()));
  updateView();
  _editor->selectAll();
  _editor->setFocus(Qt::OtherFocusReason);
  fireAndForget(copyValue());
}

QCoro::Task<void> EntryField::generatePassword() {
  QPointer<EntryField> self(this);
  if (auto* a = analyticsOf(_scope)) a->trackEntryAction(EntryActionType::generatePassword);
  QStringList ids;
  std::optional<int> length;
  // The saved settings are loaded afresh where the store is available; otherwise the last value in
  // the scope's stream serves. With neither, the defaults below apply.
  if (auto bloc = _scope.tryGet<AppDataBloc>()) {
    auto loading = bloc->store().load();
    const AppData data = co_await loading;
    ids = data.passwordGeneratorCharacterSets();
    length = data.passwordGeneratorLength();
  } else if (auto stream = _scope.tryStream<AppData>(); stream && stream->hasValue()) {
    ids = stream->value().passwordGeneratorCharacterSets();
    length = stream->value().passwordGeneratorLength();
  }
  // Loading may outlast the row, so this has to be tested before generatedPassword() touches its
  // widgets.
  if (!self) co_return;
  std::vector<CharacterSetPtr> sets;
  for (const auto& s : CharacterSet::characterSetFromIds(ids)) sets.push_back(s);
  // Without a usable stored choice the password draws on ASCII letters of both cases and digits,
  // 16 characters long unless a length is stored.
  if (sets.empty()) {
    sets.push_back(std::make_shared<CharacterSetCollection>(CharacterSetCollection{
        CharacterSet::alphabetAsciiLowerCase(), CharacterSet::alphabetAsciiUpperCase(), CharacterSet::numeric()}));
    sets.push_back(CharacterSet::numeric());
  }
  const QString password =
      PasswordGenerator::singleton().generatePassword(CharacterSetCollection(std::move(sets)), length.value_or(16));
  generatedPassword(password);
}

QCoro::Task<void> EntryField::openUrl() {
  QPointer<EntryField> self(this);
  if (auto* a = analyticsOf(_scope)) a->trackEntryAction(EntryActionType::openUrl);
  const QString value = valueCurrent().value_or(QString());
  const auto& l10n = AppLocalizations::of(this);
  std::optional<QString> error;
  QUrl url(value.trimmed(), QUrl::StrictMode);
  if (url.scheme().isEmpty()) url = QUrl(QStringLiteral("http://") + value.trimmed(), QUrl::StrictMode);
  logger().finer(QStringLiteral("Opening url ") + loggableUrl(url));
  if (!url.isValid() || value.trimmed().isEmpty()) {
    error = url.isValid() ? QStringLiteral("Empty address.") : url.errorString();
    logger().severe(QStringLiteral("Unable to open url, ") + loggableUrl(url));
  } else {
    const QString scheme = url.scheme().toLower();
    const bool direct = scheme == QLatin1String("http") || scheme == QLatin1String("https") ||
                        scheme == QLatin1String("mailto");
    // Web and mail addresses open directly. Any other scheme may start some other program with
    // data from the entry, so the user sees the full address and has to agree.
    if (!direct) {
      ConfirmDialogParams params;
      params.title = QStringLiteral("Open link?");
      params.content = QStringLiteral("This link is handed to another application: ") + url.toString() +
                       QStringLiteral("\nOpen it?");
      params.positiveButtonText = QStringLiteral("Open");
      auto asking = DialogUtils::showConfirmDialog(this, params);
      const bool ok = co_await asking;
      if (!ok || !self) co_return;
    }
    auto opening = DialogUtils::openUrl(url.toString(QUrl::FullyEncoded));
    const bool opened = co_await opening;
    if (!self) co_return;
    if (opened) {
      // The message is given as a function so it can be worded for the catalog it receives; it
      // holds its own copy of the value, as this coroutine ends right after.
      SnackBar::show(this, [value](const AppLocalizations& l) { return l.launchedUrl(value); });
      co_return;
    }
    error = l10n.unableToLaunchUrlNoHandler();
  }
  if (!self) co_return;
  auto dialog = DialogUtils::showErrorDialog(this, l10n.unableToLaunchUrlTitle(),
                                             l10n.unableToLaunchUrlDescription(value, *error));
  co_await dialog;
}

QCoro::Task<void> EntryField::generateEmail() {
  QPointer<EntryField> self(this);
  if (auto* a = analyticsOf(_scope)) a->trackEntryAction(EntryActionType::generateEmail);
  auto stream = _scope.tryStream<std::shared_ptr<ZentrelCloudBloc>>();
  std::shared_ptr<ZentrelCloudBloc> bloc = stream && stream->hasValue() ? stream->value() : nullptr;
  // Without a confirmed account no mailbox can be made, so the user is led to the registration and
  // the field stays as it is.
  if (!bloc || bloc->isPlaceholder() || bloc->tokenStatus() != TokenStatus::confirmed) {
    // The registration screen; nothing waits for it.
    if (Navigator* nav = Navigator::rootOf(this)) nav->push(ZentrelCloudAuthScreen::route());
    co_return;
  }
  const QString uuid = _entry->uuid().toString();
  // Run by the row's task runner, which swaps the menu button for the busy sign meanwhile. The
  // task holds the row weakly and the bloc strongly: the request can finish after the row has
  // gone, and its result is then dropped.
  _tasks->tryStart([self, bloc, uuid]() -> QCoro::Task<void> {
    auto creating = bloc->createMailbox(QString(), uuid);
    const std::optional<QString> address = co_await creating;
    if (!self || !address || !self->_editor) co_return;
    self->_obscured = false;
    self->_settingText = true;
    self->setEditorValue(*address);
    self->_settingText = false;
    // Stored right away, as a plain value even if the field was protected before, so the copy that
    // follows is not treated as a secret.
    self->setFieldValue(kdbx::PlainValue::create(self->editorValue()));
    self->updateView();
    auto copy = self->copyValue();
    co_await copy;
  });
}

}  // namespace zentrel
