#pragma once

// The locked screen "/lock": every database is closed; those registered for
// quick unlock can be reopened without their password ("Unlock Files") or
// closed for good ("CLOSE PASSWORD FILES", which forgets the registrations).
// Without any registration the screen goes straight on to the file
// selection.

#include <QWidget>

#include "app/ui/navigation/navigator.h"

class QPushButton;

namespace zentrel {

class KdbxBloc;

class LockedScreen : public QWidget {
  Q_OBJECT
 public:
  static constexpr const char* kRouteName = "/lock";

  LockedScreen(const Scope& scope, QWidget* parent = nullptr);
  static RoutePtr route();

  QPushButton* unlockButton() const { return _unlock; }
  QPushButton* closeButton() const { return _close; }

 private:
  void closeFiles();

  std::shared_ptr<KdbxBloc> _bloc;
  QPushButton* _unlock;
  QPushButton* _close;
  bool _closing = false;
};

}  // namespace zentrel
