/*
 * Builds a one-field dialog and turns the typed text into a file source. A click on "Ok" runs
 * ok(), which gives the text to parseUrl(); a returned message goes under the field, while no
 * message means _parsedUrl now holds the address for ok() to wrap. Both buttons leave through
 * close(), where an invalid QVariant stands for no choice, and resultSource() reads the same
 * variant back.
 */
#include "app/ui/screens/select_file_screen/select_url_dialog.h"

#include <stdexcept>

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/bloc/app_data.h"
#include "app/storage/file_source_url.h"
#include "app/ui/widgets/error_label.h"
#include "app/theme.h"
#include "app/ui/widgets/icon_font.h"
#include "app/utils/format_utils.h"
#include "app/ui/dialogs/dialog_utils.h"
#include "base/logging.h"

namespace zentrel {

namespace {
const Logger& logger() {
  static const Logger l("zentrel.select_file_screen");
  return l;
}
}  // namespace

SelectUrlDialog::SelectUrlDialog(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("selectUrlDialog"));
  setWindowTitle(QStringLiteral("Download from Url"));
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(DialogUtils::createDialogTitle(QStringLiteral("Download from Url"), this));

  auto* label = new QLabel(QStringLiteral("Enter URL"), this);
  label->setObjectName(QStringLiteral("urlLabel"));
  auto* row = new QHBoxLayout();
  auto* icon = new QLabel(this);
  // The colour is baked into the pixmap, so a new theme needs a new pixmap, built here from the
  // current colour and pixel ratio.
  followTheme(icon, [icon]() {
    icon->setPixmap(IconFont::pixmap(IconFont::glyph(AppIcon::cloudDownload), 20, themeColor(ThemeColor::icon),
                                     icon->devicePixelRatioF()));
  });
  _field = new QLineEdit(this);
  _field->setObjectName(QStringLiteral("urlField"));
  _field->setPlaceholderText(QStringLiteral("https://"));
  _field->setInputMethodHints(Qt::ImhUrlCharactersOnly | Qt::ImhNoAutoUppercase);
  _field->setMinimumWidth(320);
  label->setBuddy(_field);
  row->addWidget(icon);
  row->addWidget(_field, 1);
  _message = createErrorLabel(this, QStringLiteral("urlError"));
  layout->addWidget(label);
  layout->addLayout(row);
  layout->addWidget(_message);

  // "Cancel", then "Ok", in reading order on every platform.
  auto* buttons = new QHBoxLayout();
  buttons->addStretch(1);
  auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);
  cancel->setObjectName(QStringLiteral("cancelButton"));
  // Push buttons in a QDialog are auto-default unless told otherwise, so a focused Cancel would
  // take Enter away from "Ok".
  cancel->setAutoDefault(false);
  buttons->addWidget(cancel);
  auto* okButton = new QPushButton(QStringLiteral("Ok"), this);
  okButton->setObjectName(QStringLiteral("okButton"));
  buttons->addWidget(okButton);
  okButton->setDefault(true);
  connect(cancel, &QPushButton::clicked, this, [this]() { close(QVariant()); });
  connect(okButton, &QPushButton::clicked, this, [this]() { ok(); });
  layout->addLayout(buttons);
  _field->setFocus();
}

RoutePtr SelectUrlDialog::route() {
  return Route::dialog(QString::fromLatin1(kRouteName),
                       [](const Scope&, QWidget* parent) { return new SelectUrlDialog(parent); });
}

FileSourcePtr SelectUrlDialog::resultSource(const QVariant& result) {
  return result.canConvert<FileSourcePtr>() ? result.value<FileSourcePtr>() : nullptr;
}

std::optional<QString> SelectUrlDialog::parseUrl(const QString& text) {
  QUrl url(text, QUrl::StrictMode);
  // An empty QUrl is invalid too, but empty text skips this branch and gets the scheme message
  // below. So does "example.com/a", which parses as a relative reference with an empty scheme.
  if (!text.isEmpty() && !url.isValid()) {
    // The parser's own message repeats the address: keep it out of the log.
    logger().fine(QStringLiteral("User entered invalid url ") + FormatUtils::anonymizeUrl(text),
                  std::invalid_argument("The text is not a valid URL reference."));
    return QString::fromLatin1(kInvalidUrl);
  }
  const QString scheme = url.scheme().toLower();
  if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) {
    logger().fine(QStringLiteral("User entered url with invalid schema ") + FormatUtils::anonymizeUrl(text));
    return QString::fromLatin1(kInvalidScheme);
  }
  url.setScheme(scheme);
  // Written only on success: after a rejected text the URL of an earlier accepted one is still
  // here, so check the returned message first.
  _parsedUrl = url;
  return std::nullopt;
}

void SelectUrlDialog::ok() {
  const std::optional<QString> message = parseUrl(_field->text());
  if (message) {
    _message->setText(*message);
    _message->show();
    _field->setFocus();
    return;
  }
  _message->clear();
  _message->hide();
  // The dereference relies on parseUrl() having just returned no message. The variable is typed
  // FileSourcePtr, not a pointer to FileSourceUrl, because resultSource() looks for that type in
  // the variant.
  FileSourcePtr source = std::make_shared<FileSourceUrl>(*_parsedUrl, AppDataBloc::createUuid());
  close(QVariant::fromValue(source));
}

// Pops the dialog's route with the result if a navigator holds it. Otherwise QDialog itself ends,
// and only its accepted or rejected code tells the outcome.
void SelectUrlDialog::close(const QVariant& result) {
  if (Navigator* nav = Navigator::maybeOf(this); nav && nav->popRouteOf(this, result)) return;
  if (result.isValid()) {
    accept();
  } else {
    reject();
  }
}

}  // namespace zentrel
