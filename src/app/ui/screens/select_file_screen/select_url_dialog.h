#pragma once

// The dialog that turns a typed http(s) address into a read-only URL file
// source: "Ok" validates the address and answers a new `FileSourceUrl`
// (a QVariant holding a FileSourcePtr), "Cancel" answers nothing. An address
// that does not pass keeps the dialog open with the reason under the field.

#include <optional>

#include <QDialog>
#include <QString>
#include <QUrl>

#include "app/storage/file_source.h"
#include "app/ui/navigation/navigator.h"

class QLabel;
class QLineEdit;
class QPushButton;

namespace zentrel {

class SelectUrlDialog : public QDialog {
  Q_OBJECT
 public:
  static constexpr const char* kRouteName = "/dialog/selectUrl";
  static constexpr const char* kInvalidUrl = "Please enter a valid url.";
  static constexpr const char* kInvalidScheme = "Please enter full url starting with http:// or https://";

  explicit SelectUrlDialog(QWidget* parent = nullptr);
  static RoutePtr route();
  // The source the dialog closed with (none while open, after Cancel).
  static FileSourcePtr resultSource(const QVariant& result);

  // The validator: a message, or none when the text is an http(s) URL (kept
  // as parsedUrl).
  std::optional<QString> parseUrl(const QString& text);
  const std::optional<QUrl>& parsedUrl() const { return _parsedUrl; }

  QLineEdit* field() const { return _field; }
  QLabel* message() const { return _message; }

 private:
  void ok();
  void close(const QVariant& result);

  QLineEdit* _field;
  QLabel* _message;
  std::optional<QUrl> _parsedUrl;
};

}  // namespace zentrel

