/*
 * Builds the lock page and leads from it to the file selection by three ways: the unlock button,
 * the close button once closing has finished, or by itself when no quick unlock is registered. The
 * bloc may be absent from the scope; the page then counts as having no registration, and closing
 * only navigates.
 */
#include "app/ui/screens/locked_screen.h"

#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "app/bloc/kdbx_bloc.h"
#include "app/gen_l10n/app_localizations.h"
#include "app/ui/screens/select_file_screen/select_file_screen.h"
#include "app/ui/widgets/app_bar.h"
#include "app/ui/widgets/icon_font.h"
#include "app/ui/widgets/link_button.h"
#include "app/ui/widgets/primary_button.h"
#include "app/ui/widgets/retranslate.h"
#include "base/async.h"
#include "base/logging.h"

namespace zentrel {

namespace {
const Logger& logger() {
  static const Logger l("locked_screen");
  return l;
}
}  // namespace

LockedScreen::LockedScreen(const Scope& scope, QWidget* parent)
    : QWidget(parent), _bloc(scope.tryGet<KdbxBloc>()) {
  setObjectName(QStringLiteral("lockedScreen"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(new AppBar(QStringLiteral("Zentrel"), this));

  layout->addStretch(1);
  QColor lockColor = palette().color(QPalette::Highlight);
  lockColor.setAlphaF(0.5);
  auto* lock = new QLabel(this);
  lock->setObjectName(QStringLiteral("lockGlyph"));
  lock->setPixmap(IconFont::pixmap(IconFont::glyph(AppIcon::lock), 128, lockColor, devicePixelRatioF()));
  lock->setAlignment(Qt::AlignCenter);
  layout->addWidget(lock, 0, Qt::AlignHCenter);
  layout->addSpacing(16);
  _unlock = new PrimaryButton(QString(), this);
  _unlock->setObjectName(QStringLiteral("unlockFiles"));
  layout->addWidget(_unlock, 0, Qt::AlignHCenter);
  // This room counts as part of the block centred between the two equal stretches, so the lock and
  // its button sit about 40 pixels above the middle.
  layout->addSpacing(80);
  layout->addStretch(1);

  _close = new LinkButton(QString(), this);
  _close->setObjectName(QStringLiteral("closePasswordFiles"));
  layout->addWidget(_close, 0, Qt::AlignHCenter);
  layout->addSpacing(16);

  // Both buttons are created without text; their words are set only here, so that they can follow
  // a change of language.
  followLanguage(this, [this]() {
    const auto& l10n = AppLocalizations::of(this);
    _unlock->setText(l10n.unlock());
    _close->setText(l10n.closePasswordFiles().toUpper());
  });

  connect(_unlock, &QPushButton::clicked, this, [this]() { SelectFileScreen::navigate(this); });
  connect(_close, &QPushButton::clicked, this, &LockedScreen::closeFiles);

  if (!_bloc || !_bloc->hasQuickUnlockOpen()) {
    logger().fine(QStringLiteral("hasQuickUnlock: false"));
    QPointer<LockedScreen> self(this);
    // Navigation waits for the event loop: inside the constructor the route's builder has not yet
    // returned this page, so it could not be replaced properly.
    QTimer::singleShot(0, this, [self]() {
      if (self) SelectFileScreen::navigate(self);
    });
  }
}

RoutePtr LockedScreen::route() {
  return Route::page(QString::fromLatin1(kRouteName),
                     [](const Scope& scope, QWidget* parent) { return new LockedScreen(scope, parent); });
}

void LockedScreen::closeFiles() {
  if (_closing) return;
  // Never reset, as the screen is left afterwards; a second click while the files are closing does
  // nothing.
  _closing = true;
  QPointer<LockedScreen> self(this);
  auto bloc = _bloc;
  // The lambda captures nothing and takes its values as parameters: a coroutine copies parameters
  // into its frame, while captures would die with the temporary lambda at the end of this
  // statement. The shared pointer keeps the bloc alive across the wait.
  fireAndForget([](QPointer<LockedScreen> self, std::shared_ptr<KdbxBloc> bloc) -> QCoro::Task<void> {
    if (bloc) {
      auto closing = bloc->closeAllFiles(true);
      co_await closing;
    }
    // The screen may have been destroyed during the wait; then there is nothing to navigate from.
    if (self) SelectFileScreen::navigate(self);
  }(self, bloc));
}

}  // namespace zentrel
