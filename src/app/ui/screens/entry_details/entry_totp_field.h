#pragma once

// The row of a one-time-password field ("OTPAuth", "TOTP Seed", "otp"): the
// current code with a ring showing how much of its period is left, renewed
// every second from the stored field. Copying copies the code; "Copy Secret"
// copies the stored text. A field that cannot be read shows why instead of a
// code and recovers at the next tick once it is readable.

#include <memory>
#include <optional>

#include <QWidget>

#include "app/ui/screens/entry_details/entry_field.h"
#include "app/utils/otpauth.h"

class QLabel;
class QTimer;

namespace zentrel {

// The code and its countdown ring.
class OtpFieldEntryEditor : public QWidget {
  Q_OBJECT
 public:
  explicit OtpFieldEntryEditor(QWidget* parent = nullptr);
  void setValues(const QString& code, int elapsed, int period);
  QLabel* codeLabel() const { return _code; }
  // 1 - elapsed / period.
  double remaining() const { return _remaining; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QLabel* _title;
  QLabel* _code;
  double _remaining = 1.0;
};

class EntryTotpField : public EntryField {
  Q_OBJECT
 public:
  EntryTotpField(const Scope& scope, std::shared_ptr<kdbx::KdbxEntry> entry, kdbx::KdbxKey fieldKey,
                 std::optional<CommonField> commonField, std::function<void()> onChangedKey, EntryFieldForm* form,
                 QWidget* parent);

  QCoro::Task<bool> copyValue() override;
  // The stored text ("" when there is none).
  std::optional<QString> valueCurrent() const override;
  QCoro::Task<void> handleMenuEntrySelected(EntryAction action) override;
  std::vector<MenuEntry> buildMenuEntries() const override;

  const QString& currentCode() const { return _currentCode; }
  const std::optional<QString>& errorMessage() const { return _errorMessage; }
  int elapsed() const { return _elapsed; }
  int period() const { return _period; }
  OtpFieldEntryEditor* display() const { return _display; }
  QLabel* errorLabel() const { return _errorLabel; }
  QTimer* timer() const { return _timer; }

  // Reads the field afresh and shows the code of this moment.
  void updateOtp();

 protected:
  void init() override;
  QWidget* buildCustomDisplay() override;

 private:
  OtpClock _clock;
  QTimer* _timer = nullptr;
  QWidget* _stack = nullptr;
  OtpFieldEntryEditor* _display = nullptr;
  QLabel* _errorLabel = nullptr;
  // The values the last tick read (its log lines are not written again
  // while they stay).
  bool _read = false;
  kdbx::StringValuePtr _readValue;
  kdbx::StringValuePtr _readSettings;
  QString _currentCode;
  std::optional<QString> _errorMessage;
  int _elapsed = 0;
  int _period = 30;
};

}  // namespace zentrel
