/*
 * Lets the user generate a password from chosen character sets and a length, copy it, and hand it
 * on while storing the choices as defaults. Every input (tiles, slider, custom field, stored
 * settings) changes _selectedSets or _length and then goes through generatePassword, which ends in
 * syncView to write the state back into the widgets. The _syncing flag keeps that write-back from
 * being taken for user input. GeneratePassword holds this logic, and PasswordGeneratorScreen wraps
 * it in a page that returns the password as the route's result.
 */
#include "app/ui/screens/password_generator.h"

#include <QApplication>
#include <QCheckBox>
#include <QCoreApplication>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QRegularExpressionValidator>
#include <QScrollArea>
#include <QSlider>
#include <QVBoxLayout>

#include "app/bloc/app_data.h"
#include "app/gen_l10n/app_localizations.h"
#include "app/ui/widgets/app_bar.h"
#include "app/ui/widgets/database_clipboard.h"
#include "app/theme.h"
#include "app/ui/widgets/icon_font.h"
#include "app/ui/widgets/primary_button.h"
#include "app/ui/widgets/simple_grid_widget.h"
#include "app/ui/widgets/slide_hide_widget.h"
#include "app/ui/widgets/snack_bar.h"
#include "app/ui/widgets/retranslate.h"
#include "base/async.h"

namespace zentrel {

// --- OptionToggleTile -------------------------------------------------------------

OptionToggleTile::OptionToggleTile(const QString& label, bool value, std::function<void(bool)> onChanged,
                                   QWidget* parent)
    : QWidget(parent), _checkBox(new QCheckBox(this)), _label(new QLabel(label, this)), _value(value),
      _onChanged(std::move(onChanged)) {
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(4, 4, 4, 4);
  _checkBox->setObjectName(QStringLiteral("optionToggleCheckBox"));
  _checkBox->setChecked(value);
  _label->setObjectName(QStringLiteral("optionToggleLabel"));
  _label->setWordWrap(true);
  layout->addWidget(_checkBox, 0, Qt::AlignTop);
  layout->addWidget(_label, 1);
  setCursor(Qt::PointingHandCursor);
  // Listens to clicked, which setChecked doesn't emit, so neither the reset below nor setValue
  // calls the owner back. The owner receives the wanted state and confirms it through setValue, or
  // leaves the box as it was.
  connect(_checkBox, &QCheckBox::clicked, this, [this](bool checked) {
    // The box shows the owner's state, not its own.
    _checkBox->setChecked(_value);
    if (_onChanged) _onChanged(checked);
  });
}

// Only shows the state and never calls _onChanged, so the owner can use it freely while redrawing.
void OptionToggleTile::setValue(bool value) {
  _value = value;
  _checkBox->setChecked(value);
}

void OptionToggleTile::setLabel(const QString& label) { _label->setText(label); }

void OptionToggleTile::mouseReleaseEvent(QMouseEvent* event) {
  // Covers clicks on the label and the margins, as the check box handles its own. A release
  // outside the tile does nothing, which lets the user drag away to cancel. The tile doesn't
  // change _value here but asks the owner for the opposite.
  if (event->button() == Qt::LeftButton && isEnabled() && rect().contains(event->position().toPoint())) {
    if (_onChanged) _onChanged(!_value);
    event->accept();
    return;
  }
  QWidget::mouseReleaseEvent(event);
}

// --- GeneratePassword ---------------------------------------------------------------

namespace {

// A caption above, the value below: the outlined password field.
class PasswordBox : public QFrame {
 public:
  std::function<void()> onTap;
  using QFrame::QFrame;

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override {
    // The labels inside ignore mouse events, so a tap on the text or the copy icon arrives here
    // too.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && onTap) {
      onTap();
      event->accept();
      return;
    }
    QFrame::mouseReleaseEvent(event);
  }
};

// Elides its text at the end to its width (the full text stays its tool tip).
class PasswordTextLabel : public QLabel {
 public:
  using QLabel::QLabel;
  void setFullText(const QString& text) {
    _full = text;
    setToolTip(QString());
    refresh();
  }
  const QString& fullText() const { return _full; }
  // A minimum width of 0 lets the layout make the label narrower than its text; the elision then
  // fits the text to whatever width is left.
  QSize minimumSizeHint() const override { return QSize(0, QLabel::minimumSizeHint().height()); }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QLabel::resizeEvent(event);
    // The elided text depends on the width, so it is cut again from the full text at each resize.
    refresh();
  }

 private:
  void refresh() { setText(fontMetrics().elidedText(_full, Qt::ElideRight, std::max(0, width()))); }
  QString _full;
};

// Moves a bracketed part to a second line to keep the tiles narrow: "Digits (0-9)" becomes
// "Digits\n(0-9)". Only the first " (" is replaced, and a label without one is returned unchanged.
QString tileLabel(QString label) {
  const int at = label.indexOf(QStringLiteral(" ("));
  if (at >= 0) label.replace(at, 2, QStringLiteral("\n("));
  return label;
}

}  // namespace

GeneratePassword::GeneratePassword(const Scope& scope, QString finishButtonLabel,
                                   std::function<void(const QString&)> onDone, QWidget* parent)
    : QWidget(parent),
      _appDataBloc(scope.tryGet<AppDataBloc>()),
      _finishButtonLabel(std::move(finishButtonLabel)),
      _onDone(std::move(onDone)) {
  setObjectName(QStringLiteral("generatePassword"));
  // The choice used until a settings record brings a usable one.
  _selectedSets = {CharacterSet::alphabetAsciiLowerCase(), CharacterSet::alphabetAsciiUpperCase(),
                   CharacterSet::numeric()};
  // The names stay empty until updateLabels fills them in by position, so this order must match
  // its label list.
  for (const auto& p : CharacterSet::predefined()) _characterSets.emplace_back(QString(), p.set);

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  outer->addWidget(scroll);
  auto* body = new QWidget(scroll);
  scroll->setWidget(body);
  auto* layout = new QVBoxLayout(body);
  layout->setContentsMargins(16, 16, 16, 16);
  layout->setSpacing(12);

  // 1. The password.
  auto* box = new PasswordBox(body);
  box->setObjectName(QStringLiteral("generatedPassword"));
  box->setFrameShape(QFrame::StyledPanel);
  box->setCursor(Qt::PointingHandCursor);
  box->onTap = [this]() { copyPassword(); };
  auto* boxLayout = new QHBoxLayout(box);
  auto* texts = new QVBoxLayout();
  _passwordCaption = new QLabel(box);
  _passwordCaption->setObjectName(QStringLiteral("generatedPasswordLabel"));
  QFont captionFont = _passwordCaption->font();
  captionFont.setPointSizeF(captionFont.pointSizeF() * 0.85);
  _passwordCaption->setFont(captionFont);
  auto* text = new PasswordTextLabel(box);
  text->setObjectName(QStringLiteral("generatedPasswordText"));
  text->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  _passwordText = text;
  texts->addWidget(_passwordCaption);
  texts->addWidget(_passwordText);
  auto* copyIcon = new QLabel(box);
  followTheme(copyIcon, [copyIcon]() {
    copyIcon->setPixmap(IconFont::pixmap(IconFont::glyph(AppIcon::copy), 18, themeColor(ThemeColor::icon),
                                         copyIcon->devicePixelRatioF()));
  });
  boxLayout->addLayout(texts, 1);
  boxLayout->addWidget(copyIcon);
  layout->addWidget(box);

  // 2. The character sets, two columns.
  QList<QWidget*> tiles;
  for (const auto& [label, set] : _characterSets) {
    // A named copy for the lambda, since structured bindings can't be captured before C++20.
    CharacterSetPtr s = set;
    auto* tile = new OptionToggleTile(QString(), false, [this, s](bool checked) { toggleSet(s, checked); }, body);
    tile->setObjectName(QStringLiteral("characterSet_") + CharacterSet::characterSetIdFor(*s));
    // Appended in the order of _characterSets: updateLabels uses one index for both lists.
    _tiles.push_back({s, tile});
    tiles.append(tile);
  }
  layout->addWidget(new SimpleGridWidget(2, tiles, body));

  // 3. The length.
  auto* lengthRow = new QHBoxLayout();
  _lengthLabel = new QLabel(body);
  _slider = new QSlider(Qt::Horizontal, body);
  _slider->setObjectName(QStringLiteral("lengthSlider"));
  _slider->setRange(kMinLength, kSliderMax);
  _slider->setSingleStep(1);
  _slider->setPageStep(1);
  _lengthValue = new QLabel(body);
  _lengthValue->setObjectName(QStringLiteral("lengthValue"));
  // Room for five digits, so that the slider doesn't change its width as the number grows.
  _lengthValue->setMinimumWidth(_lengthValue->fontMetrics().horizontalAdvance(QStringLiteral("00000")));
  _lengthValue->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  lengthRow->addWidget(_lengthLabel);
  lengthRow->addWidget(_slider, 1);
  lengthRow->addWidget(_lengthValue);
  layout->addLayout(lengthRow);
  connect(_slider, &QSlider::valueChanged, this, [this](int value) {
    // Without this check, syncView showing a length of 64 would move the slider to its maximum,
    // and this handler would cut the length down to that.
    if (_syncing) return;
    setLength(value);
    // Gives the newly revealed field a starting value, but never overwrites a number typed
    // earlier. The handler of the field ignores this text, as it is not above the slider's
    // maximum.
    if (value == kSliderMax && _customLength->text().isEmpty()) _customLength->setText(QStringLiteral("40"));
  });

  // 4. The custom length, shown from 40 on.
  auto* custom = new QWidget();
  auto* customLayout = new QVBoxLayout(custom);
  customLayout->setContentsMargins(0, 0, 0, 0);
  // The field's label stays visible above it while the field holds a number.
  _customLabel = new QLabel(custom);
  _customLabel->setObjectName(QStringLiteral("customLengthLabel"));
  _customLabel->setFont(captionFont);
  customLayout->addWidget(_customLabel);
  _customLength = new QLineEdit(custom);
  _customLength->setObjectName(QStringLiteral("customLength"));
  _customLength->setAlignment(Qt::AlignRight);
  _customLength->setInputMethodHints(Qt::ImhDigitsOnly);
  // Admits digits only, and also the empty text. The range is checked in the handler below,
  // because a number is out of range while it is still being typed.
  _customLength->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), _customLength));
  _customHelper = new QLabel(custom);
  _customHelper->setObjectName(QStringLiteral("customLengthHelper"));
  _customHelper->setFont(captionFont);
  customLayout->addWidget(_customLength);
  customLayout->addWidget(_customHelper);
  _customSlide = new SlideHideWidget(custom, true, body);
  _customSlide->setObjectName(QStringLiteral("customLengthSlide"));
  layout->addWidget(_customSlide);
  connect(_customLength, &QLineEdit::textChanged, this, [this](const QString& t) {
    if (_syncing) return;
    bool ok = false;
    const int n = t.toInt(&ok, 10);
    // Typing 64 first gives "6", which is ignored, and then "64", which is applied if kMaxLength
    // allows it. Empty text and numbers too large for an int fail the conversion and leave the
    // length alone.
    if (ok && n > kSliderMax && n <= kMaxLength) setLength(n);
  });

  // 5. The finish button.
  _finish = new PrimaryButton(_finishButtonLabel, body, IconFont::glyph(AppIcon::checkCircle));
  _finish->setObjectName(QStringLiteral("finishButton"));
  connect(_finish, &QPushButton::clicked, this, [this]() { finish(); });
  layout->addWidget(_finish, 0, Qt::AlignHCenter);
  layout->addStretch();

  // Needs the tiles and all labels to exist, so it follows the layout.
  updateLabels();
  if (auto stream = scope.tryStream<AppData>()) {
    _appData = stream->listen([this](const AppData& record) {
      // Keeps the record, so that a change of language can read the defaults again without waiting
      // for a new one. Each record also draws a new password, whatever setting changed.
      _record = record;
      readStoredDefaults();
    });
  }
  // The labels now; at a change of language the stored defaults are read
  // again, as at every change of what the view depends on.
  followLanguage(this, [this, first = true]() mutable {
    updateLabels();
    if (!first) readStoredDefaults();
    first = false;
  });
  // Makes the first password when no settings record has arrived by now, or when the scope has no
  // such stream.
  if (_password.isEmpty()) readStoredDefaults();
}

void GeneratePassword::setFinishButtonLabel(const QString& label) {
  _finishButtonLabel = label;
  _finish->setText(label);
}

void GeneratePassword::updateLabels() {
  const AppLocalizations& l10n = AppLocalizations::of(this);
  const QString labels[] = {l10n.characterSetLowerCase(), l10n.characterSetUpperCase(), l10n.characterSetNumeric(),
                            l10n.characterSetUmlauts(), l10n.characterSetSpecial()};
  // Stops at the shorter of the two lists, so a set without a label here keeps an empty name
  // instead of reading past the end.
  for (std::size_t i = 0; i < _characterSets.size() && i < std::size(labels); ++i) {
    _characterSets[i].first = labels[i];
    _tiles[i].tile->setLabel(tileLabel(labels[i]));
  }
  _passwordCaption->setText(l10n.generatorPassword());
  _lengthLabel->setText(l10n.length());
  _customLabel->setText(l10n.customLength());
  _customLabel->setBuddy(_customLength);
  _customLength->setAccessibleName(l10n.customLength());
  _customHelper->setText(l10n.customLengthHelperText(kSliderMax));
}

// Length and sets are taken over independently, so one unusable value doesn't discard the other.
// Without any record the current choice stands, and a password is generated either way.
void GeneratePassword::readStoredDefaults() {
  if (const std::optional<AppData>& record = _record) {
    // The settings file is outside input: a length the screen cannot offer
    // and ids of no known set leave the current choice as it is.
    if (const auto& stored = record->passwordGeneratorLength(); stored && *stored >= kMinLength && *stored <= kMaxLength) {
      _length = *stored;
    }
    const QList<CharacterSetPtr> sets = CharacterSet::characterSetFromIds(record->passwordGeneratorCharacterSets());
    if (!sets.isEmpty()) _selectedSets = sets;
  }
  generatePassword();
}

void GeneratePassword::generatePassword() {
  // With no set to draw from, the previous password stays and only the widgets are brought up to
  // date.
  if (_selectedSets.isEmpty()) {
    syncView();
    return;
  }
  std::vector<CharacterSetPtr> sets(_selectedSets.begin(), _selectedSets.end());
  _password = PasswordGenerator::singleton().generatePassword(CharacterSetCollection(std::move(sets)), _length);
  syncView();
}

void GeneratePassword::setLength(int length) {
  // Does not check the range itself: the slider's limits and the check in the custom field's
  // handler keep the value valid before it gets here.
  _length = length;
  generatePassword();
}

void GeneratePassword::toggleSet(const CharacterSetPtr& set, bool checked) {
  if (checked) {
    // Avoids a duplicate, which would make syncView count two selected sets where there is one and
    // leave the last tile enabled.
    if (!_selectedSets.contains(set)) _selectedSets.append(set);
  } else {
    // The last checked set stays: there would be nothing to draw from.
    if (_selectedSets.size() <= 1 && _selectedSets.contains(set)) {
      // Puts the refused tile back to checked and keeps the current password.
      syncView();
      return;
    }
    _selectedSets.removeAll(set);
  }
  generatePassword();
}

// Writes password, sets and length into the widgets. Setting the slider emits its signal
// synchronously, so the flag has to stay up until the last widget is done.
void GeneratePassword::syncView() {
  _syncing = true;
  // The cast holds because the constructor only ever stores a PasswordTextLabel in this member.
  static_cast<PasswordTextLabel*>(_passwordText)->setFullText(_password);
  for (const auto& t : _tiles) {
    const bool selected = _selectedSets.contains(t.set);
    t.tile->setValue(selected);
    // The last selected tile is disabled, so it can't be unchecked. Once a second set is checked,
    // both are enabled again.
    t.tile->setEnabled(!(selected && _selectedSets.size() == 1));
  }
  // The slider stops at its maximum while the value label shows the real length: for 64 it rests
  // at the end and the label reads 64.
  _slider->setValue(std::min(_length, kSliderMax));
  _slider->setToolTip(QString::number(_length));
  _lengthValue->setText(QString::number(_length));
  _customSlide->setContentHidden(_length < kSliderMax);
  _syncing = false;
}

void GeneratePassword::copyPassword() {
  // A password: kept out of clipboard histories.
  DatabaseClipboard::copy(_password, DatabaseClipboard::Kind::secret, nullptr);
  // Takes away the message of an earlier tap before showing the new one.
  SnackBar::hideCurrent(this);
  SnackBar::show(this, [](const AppLocalizations& l) { return l.copiedToClipboard(); });
}

void GeneratePassword::finish() {
  // The stored defaults come back as a new settings record, which makes a
  // new password: hand on the one shown.
  const QString password = _password;
  // Without a settings bloc nothing is stored, but the password is still handed on.
  if (_appDataBloc) {
    const int length = _length;
    QStringList ids;
    for (const auto& s : _selectedSets) ids << CharacterSet::characterSetIdFor(*s);
    auto bloc = _appDataBloc;
    // The update is not awaited and captures copies instead of this, because _onDone below may
    // close the page before it has finished.
    fireAndForgetCall([bloc, length, ids]() {
      return bloc->update([length, ids](AppDataBuilder& b, const AppData&) {
        b.passwordGeneratorLength() = length;
        b.passwordGeneratorCharacterSets() = ids;
      });
    });
  }
  if (_onDone) _onDone(password);
}

// --- PasswordGeneratorScreen ------------------------------------------------------

PasswordGeneratorScreen::PasswordGeneratorScreen(const Scope& scope, FinishButtonStyle finishButtonStyle,
                                                 QWidget* parent)
    : QWidget(parent) {
  setObjectName(QStringLiteral("passwordGeneratorScreen"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  auto* appBar = new AppBar(QString(), this);
  layout->addWidget(appBar);
  // The label starts empty and is set by followLanguage below. When finished, the page closes
  // itself with the password as its result; without a navigator it stays open.
  _view = new GeneratePassword(scope, QString(), [this](const QString& password) {
    if (Navigator* nav = Navigator::maybeOf(this)) nav->popRouteOf(this, QVariant(password));
  }, this);
  layout->addWidget(_view, 1);
  followLanguage(this, [this, appBar, finishButtonStyle]() {
    const AppLocalizations& l10n = AppLocalizations::of(this);
    appBar->setTitle(l10n.generatePassword());
    // Only the wording differs between the styles. Either button runs the same finish(), which
    // stores the defaults and returns the password.
    _view->setFinishButtonLabel(finishButtonStyle == FinishButtonStyle::done ? l10n.doneButtonLabel()
                                                                             : l10n.useAsDefault());
  });
}

RoutePtr PasswordGeneratorScreen::route(FinishButtonStyle finishButtonStyle) {
  // The style is captured by value, since the builder runs after this function has returned.
  return Route::page(QString::fromLatin1(kRouteName), [finishButtonStyle](const Scope& scope, QWidget* parent) {
    return new PasswordGeneratorScreen(scope, finishButtonStyle, parent);
  });
}

}  // namespace zentrel
