#pragma once

class QLabel;
class QWidget;

namespace zentrel {

// The thin row shown while a save of a database runs for long: its words
// and a running bar. It starts hidden; `label` receives the words.
QWidget* createSaveUnderWayRow(QWidget* parent, QLabel*& label);

}  // namespace zentrel
