/*
 * Shows the search row and keeps its text field and the entry list's state in step. Typed text
 * goes to the state's filter and the back button cancels it, while the state's signals replace the
 * text or ask for the focus. The state is held by a guarded pointer, so the bar still works as a
 * plain widget without one. Colours are rebuilt from the current theme whenever the palette
 * changes.
 */
#include "app/ui/screens/password_list/search_app_bar.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QStyle>
#include <QTimer>
#include <QToolButton>

#include "app/gen_l10n/app_localizations.h"
#include "app/theme.h"
#include "app/ui/screens/password_list/entry_list_state.h"
#include "app/ui/widgets/retranslate.h"

namespace zentrel::password_list {

SearchAppBar::SearchAppBar(EntryListState* state, QWidget* parent) : QWidget(parent), _state(state) {
  setObjectName(QStringLiteral("searchAppBar"));
  setAutoFillBackground(true);
  auto* layout = new QHBoxLayout(this);
  _back = new QToolButton(this);
  _back->setObjectName(QStringLiteral("searchBack"));
  _back->setAutoRaise(true);
  _back->setIcon(style()->standardIcon(QStyle::SP_ArrowBack));
  _back->setToolTip(QStringLiteral("Back"));
  layout->addWidget(_back);
  _field = new QLineEdit(this);
  _field->setObjectName(QStringLiteral("searchField"));
  _field->setFrame(false);
  followLanguage(_field, [this]() { _field->setPlaceholderText(AppLocalizations::of(this).searchHint()); });
  QFont f = _field->font();
  f.setPointSizeF(f.pointSizeF() * 1.25);
  _field->setFont(f);
  layout->addWidget(_field, 1);
  setFocusProxy(_field);

  connect(_back, &QToolButton::clicked, this, [this]() {
    if (_state) _state->cancelFilter();
  });
  // textEdited reports only the user's typing, so the setText calls below never come back here as
  // a new query.
  connect(_field, &QLineEdit::textEdited, this, [this](const QString& text) {
    if (_state) _state->updateFilterQuery(text);
  });
  if (state) {
    _field->setText(state->searchText());
    connect(state, &EntryListState::searchTextReplaced, this, [this](const QString& text) {
      _field->setText(text);
      selectAllFilter();
    });
    connect(state, &EntryListState::searchFocusRequested, this, [this]() {
      // Waits for the next turn of the event loop; with this as context, the call is dropped if
      // the bar is gone by then.
      QTimer::singleShot(0, this, [this]() {
        selectAllFilter();
        _field->setFocus(Qt::ShortcutFocusReason);
      });
    });
  }
  applyLook();
}

void SearchAppBar::selectAllFilter() { _field->selectAll(); }

void SearchAppBar::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // The field takes the focus when the bar appears.
  QTimer::singleShot(0, _field, [f = _field]() { f->setFocus(Qt::OtherFocusReason); });
}

void SearchAppBar::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::PaletteChange && !_applyingLook) applyLook();
}

void SearchAppBar::applyLook() {
  // setPalette sends a PaletteChange while it runs, and changeEvent would call this method again
  // without end if the flag were not set.
  _applyingLook = true;
  // Only the roles set here are the bar's own; the rest follows the theme.
  QPalette p;
  const ZentrelTheme& theme = currentTheme();
  if (theme.isDarkTheme()) {
    // White text and cursor, the selection in the secondary colour.
    p.setColor(QPalette::Text, Qt::white);
    p.setColor(QPalette::Highlight, theme.colorScheme.secondary);
    p.setColor(QPalette::HighlightedText, theme.colorScheme.onSecondary);
  } else {
    p.setColor(QPalette::Window, Qt::white);
    p.setColor(QPalette::Base, Qt::white);
    p.setColor(QPalette::ButtonText, themeColor(ThemeColor::icon));
  }
  setPalette(p);
  _applyingLook = false;
}

}  // namespace zentrel::password_list
