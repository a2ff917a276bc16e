#include "app/ui/screens/create_file.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QScrollArea>
#include <QVariantAnimation>
#include <QVBoxLayout>

#include "app/bloc/kdbx_bloc.h"
#include "app/gen_l10n/app_localizations.h"
#include "app/ui/screens/placeholder_screens.h"
#include "app/ui/widgets/animation.h"
#include "app/ui/widgets/app_bar.h"
#include "app/ui/widgets/error_label.h"
#include "app/ui/widgets/password_input_field.h"
#include "app/ui/widgets/primary_button.h"
#include "app/ui/widgets/progress_overlay.h"
#include "app/ui/widgets/screen_task.h"
#include "app/ui/flows/unsaved_changes.h"
#include "app/ui/dialogs/dialog_utils.h"
#include "app/ui/widgets/retranslate.h"
#include "base/logging.h"

namespace zentrel {

namespace {

const Logger& logger() {
  static const Logger l("create_file");
  return l;
}

QColor mix(const QColor& a, const QColor& b, double t) {
  return QColor::fromRgbF(a.redF() + (b.redF() - a.redF()) * t, a.greenF() + (b.greenF() - a.greenF()) * t,
                          a.blueF() + (b.blueF() - a.blueF()) * t, a.alphaF() + (b.alphaF() - a.alphaF()) * t);
}

void setError(QLabel* label, const std::optional<QString>& message) {
  label->setText(message.value_or(QString()));
  label->setVisible(message.has_value());
}

}  // namespace

// --- PasswordStrengthDisplay --------------------------------------------------------

PasswordStrengthDisplay::PasswordStrengthDisplay(int durationMs, QWidget* parent)
    : QWidget(parent),
      _durationMs(durationMs),
      _fill(QColor::fromRgba(kStrengthColors[0])),
      _track(QColor::fromRgba(kTrackWithout)),
      _warning(new QLabel(QStringLiteral(" "), this)),
      _animation(new QVariantAnimation(this)) {
  setObjectName(QStringLiteral("passwordStrength"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 10, 0, 0);
  _warning->setObjectName(QStringLiteral("passwordStrengthWarning"));
  _warning->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  _warning->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  QFont f = _warning->font();
  f.setPointSizeF(f.pointSizeF() * 0.85);
  _warning->setFont(f);
  layout->addWidget(_warning);
  _animation->setEasingCurve(QEasingCurve::Linear);
  _animation->setStartValue(0.0);
  _animation->setEndValue(1.0);
}

void PasswordStrengthDisplay::setStrength(std::optional<PasswordStrength> strength) {
  _strength = std::move(strength);
  const double fromFraction = _fraction;
  const QColor fromFill = _fill;
  const QColor fromTrack = _track;
  const int score = _strength ? std::clamp(_strength->score, 0, 4) : 0;
  const double toFraction = _strength ? (score + 1) / 5.0 : 0.0;
  const QColor toFill = QColor::fromRgba(kStrengthColors[score]);
  const QColor toTrack = QColor::fromRgba(_strength ? kTrackWithResult : kTrackWithout);
  QString warning = QStringLiteral(" ");
  if (_strength && _strength->warning && !_strength->warning->trimmed().isEmpty()) {
    warning = _warning->fontMetrics().elidedText(*_strength->warning, Qt::ElideRight, std::max(40, width()));
    _warning->setToolTip(*_strength->warning);
  } else {
    _warning->setToolTip(QString());
  }
  _warning->setText(warning);
  _animation->stop();
  disconnect(_animation, nullptr, this, nullptr);
  const int duration = Animations::duration(_durationMs);
  if (duration <= 0) {
    _fraction = toFraction;
    _fill = toFill;
    _track = toTrack;
    update();
    return;
  }
  connect(_animation, &QVariantAnimation::valueChanged, this, [=, this](const QVariant& v) {
    const double t = v.toDouble();
    _fraction = fromFraction + (toFraction - fromFraction) * t;
    _fill = mix(fromFill, toFill, t);
    _track = mix(fromTrack, toTrack, t);
    update();
  });
  _animation->setDuration(duration);
  _animation->start();
}

QString PasswordStrengthDisplay::warningText() const {
  return _strength && _strength->warning ? _strength->warning->trimmed() : QString();
}

QSize PasswordStrengthDisplay::sizeHint() const { return QSize(200, 10 + _warning->sizeHint().height()); }

void PasswordStrengthDisplay::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const QRect track(0, 2, width(), 4);
  p.fillRect(track, _track);
  p.fillRect(QRect(track.left(), track.top(), static_cast<int>(track.width() * _fraction), track.height()), _fill);
}

// --- CreateFile -----------------------------------------------------------------------

QStringList CreateFile::userWordsForName(const QString& name) {
  const bool allUpper = name == name.toUpper();
  QStringList words;
  QString current;
  const auto flush = [&]() {
    if (!current.isEmpty()) words << current.toLower();
    current.clear();
  };
  for (const QChar c : name) {
    if (c == u' ' || c == u'.' || c == u'/' || c == u'_' || c == u'\\' || c == u'-') {
      flush();
      continue;
    }
    if (!allUpper && c >= u'A' && c <= u'Z') flush();
    current += c;
  }
  flush();
  return words;
}

CreateFile::CreateFile(const Scope& scope, QWidget* parent)
    : QWidget(parent), _kdbxBloc(scope.tryGet<KdbxBloc>()), _tasks(new ScreenTaskRunner(this)) {
  setObjectName(QStringLiteral("createFile"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  _appBar = new AppBar(QString(), this);
  outer->addWidget(_appBar);

  auto* scroll = new QScrollArea();
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* body = new QWidget(scroll);
  scroll->setWidget(body);
  auto* layout = new QVBoxLayout(body);
  layout->setContentsMargins(16, 16, 16, 16);

  _nameLabel = new QLabel(body);
  layout->addWidget(_nameLabel);
  auto* nameRow = new QHBoxLayout();
  _name = new QLineEdit(body);
  _name->setObjectName(QStringLiteral("databaseName"));
  auto* suffix = new QLabel(QStringLiteral(".kdbx"), body);
  suffix->setObjectName(QStringLiteral("databaseNameSuffix"));
  nameRow->addWidget(_name, 1);
  nameRow->addWidget(suffix);
  layout->addLayout(nameRow);
  _nameError = createErrorLabel(body, QStringLiteral("databaseNameError"));
  layout->addWidget(_nameError);

  layout->addSpacing(8);
  _passwordLabel = new QLabel(body);
  layout->addWidget(_passwordLabel);
  _password = new PasswordInputField(QString(), body);
  _password->setObjectName(QStringLiteral("masterPassword"));
  layout->addWidget(_password);
  _passwordError = createErrorLabel(body, QStringLiteral("masterPasswordError"));
  layout->addWidget(_passwordError);
  _strengthDisplay = new PasswordStrengthDisplay(500, body);
  layout->addWidget(_strengthDisplay);

  auto* note = new QLabel(QStringLiteral("The master password is used to securely encrypt your password database. "
                                         "Make sure to remember it, it can not be restored."),
                          body);
  note->setObjectName(QStringLiteral("masterPasswordNote"));
  note->setWordWrap(true);
  QFont nf = note->font();
  nf.setPointSizeF(nf.pointSizeF() * 0.85);
  note->setFont(nf);
  layout->addWidget(note);

  auto* buttonRow = new QHBoxLayout();
  buttonRow->addStretch();
  _create = new PrimaryButton(QString(), body);
  _create->setObjectName(QStringLiteral("createDatabase"));
  _busy = new BusyIndicator(body);
  _busy->setObjectName(QStringLiteral("createProgress"));
  _busy->hide();
  buttonRow->addWidget(_create);
  buttonRow->addWidget(_busy);
  layout->addLayout(buttonRow);
  layout->addStretch();

  outer->addWidget(new ProgressOverlay(_tasks, scroll, this), 1);

  // The texts and the default name, before the screen is first shown.
  followLanguage(this, [this]() { retranslate(); });
  // The form's first field takes the keyboard when the screen shows, its
  // default name selected so that typing replaces it.
  _name->selectAll();
  Navigator::setInitialFocus(_name);

  connect(_name, &QLineEdit::returnPressed, this, [this]() { _password->setFocus(); });
  connect(_name, &QLineEdit::textEdited, this, [this]() {
    if (_nameError->isVisible()) validate();
  });
  connect(_password, &QLineEdit::textChanged, this, [this]() { passwordChanged(); });
  connect(_password, &QLineEdit::textEdited, this, [this]() {
    _passwordInteracted = true;
    setError(_passwordError, _password->text().isEmpty()
                                 ? std::optional<QString>(AppLocalizations::of(this).masterPasswordMissingCreate())
                                 : std::nullopt);
  });
  connect(_password, &QLineEdit::returnPressed, this, [this]() { submit(); });
  connect(_create, &QPushButton::clicked, this, [this]() { submit(); });
  connect(_tasks, &ScreenTaskRunner::busyChanged, this, [this](bool busy) {
    _create->setVisible(!busy);
    _busy->setVisible(busy);
  });
}

RoutePtr CreateFile::route() {
  return Route::page(QString::fromLatin1(kRouteName),
                     [](const Scope& scope, QWidget* parent) { return new CreateFile(scope, parent); });
}

void CreateFile::retranslate() {
  const AppLocalizations& l10n = AppLocalizations::of(this);
  _appBar->setTitle(l10n.createPasswordDatabase());
  _nameLabel->setText(l10n.nameNewPasswordDatabase());
  _name->setAccessibleName(l10n.nameNewPasswordDatabase());
  _passwordLabel->setText(l10n.inputMasterPasswordText());
  _password->setLabelText(l10n.inputMasterPasswordText());
  _create->setText(l10n.createDatabaseAction());
  if (_defaultName.isNull() ? _name->text().isEmpty() : _name->text() == _defaultName) {
    const bool selected = _name->hasSelectedText();
    _defaultName = l10n.databaseCreateDefaultName();
    _name->setText(_defaultName);
    if (selected) _name->selectAll();
  }
  // The messages shown stay shown, in the new language.
  if (!_nameError->isHidden()) setError(_nameError, l10n.validatorNameMissing());
  if (!_passwordError->isHidden()) setError(_passwordError, l10n.masterPasswordMissingCreate());
}

void CreateFile::passwordChanged() {
  const QString password = _password->text();
  if (password.isEmpty()) {
    _strengthDisplay->setStrength(std::nullopt);
  } else {
    _strengthDisplay->setStrength(PasswordStrengthEstimator::estimate(password, userWordsForName(_name->text())));
  }
}

bool CreateFile::validate() {
  const AppLocalizations& l10n = AppLocalizations::of(this);
  const bool nameOk = !_name->text().isEmpty();
  const bool passwordOk = !_password->text().isEmpty();
  setError(_nameError, nameOk ? std::nullopt : std::optional<QString>(l10n.validatorNameMissing()));
  setError(_passwordError, passwordOk ? std::nullopt : std::optional<QString>(l10n.masterPasswordMissingCreate()));
  // A failed submission gives the keyboard to the first field with a message.
  if (QLineEdit* failed = !nameOk ? static_cast<QLineEdit*>(_name) : !passwordOk ? _password : nullptr) {
    if (failed->isVisible()) {
      failed->setFocus(Qt::OtherFocusReason);
      failed->selectAll();
    }
  }
  return nameOk && passwordOk;
}

void CreateFile::submit() {
  if (_tasks->isBusy()) return;
  QPointer<CreateFile> self(this);
  _tasks->start(std::nullopt, [self]() -> QCoro::Task<void> {
    if (!self || !self->validate()) co_return;
    const QString name = self->_name->text();
    const QString password = self->_password->text();
    auto bloc = self->_kdbxBloc;
    if (!bloc) throw std::logic_error("No database registry to create the file with.");
    std::optional<QString> existingPath;
    std::exception_ptr failure;
    FileSourcePtr source;
    try {
      auto creating = bloc->createFile(name, password);
      source = co_await creating;
    } catch (const FileExistsException& e) {
      logger().warning(QStringLiteral("Showing file exists error dialog."), e);
      existingPath = e.path();
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      logger().severe(QStringLiteral("Error while creating file."), failure);
      std::rethrow_exception(failure);
    }
    if (existingPath) {
      if (!self) co_return;
      const AppLocalizations& l10n = AppLocalizations::of(self);
      auto alert = DialogUtils::showSimpleAlertDialog(self, l10n.databaseExistsError(),
                                                      l10n.databaseExistsErrorDescription(*existingPath),
                                                      QStringLiteral("createFileExists"));
      co_await alert;
      co_return;
    }
    logger().finest(QStringLiteral("Created file ") + source->toString());
    if (!self) co_return;
    if (QPointer<Navigator> nav = Navigator::maybeOf(self)) {
      // Text typed on the open pages is asked about before they go; who
      // stays goes back to them, the new database beside the others.
      auto asking = UnsavedChanges::confirmReplacingMain(nav);
      const bool drop = co_await asking;
      if (!nav || !drop) co_return;
      nav->pushAndRemoveUntil(MainAppScaffold::route(), [](const Route&) { return false; });
    }
  });
}

}  // namespace zentrel
