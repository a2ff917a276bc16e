/*
 * Keeps labels aligned by the reading direction, not by the direction of their own text. One event
 * filter on the application sees a label being polished or changing direction and rewrites its
 * alignment as an absolute side. The starting alignment and the one set stay on the label as
 * dynamic properties, so the next change can start from the first again.
 */
#include "app/gen_l10n/reading_direction.h"

#include <QApplication>
#include <QEvent>
#include <QLabel>
#include <QVariant>

#include "app/gen_l10n/app_localizations.h"

namespace zentrel {
namespace {

// Turns a label's logical left or right alignment into the side of its
// reading direction, when it is first polished and whenever the direction
// changes. What it set is remembered, so an alignment the label's owner sets
// later is read as the new logical one.
class LabelDirection : public QObject {
 public:
  static constexpr const char* kName = "labelDirection";
  explicit LabelDirection(QObject* parent) : QObject(parent) { setObjectName(QString::fromLatin1(kName)); }

  bool eventFilter(QObject* watched, QEvent* event) override {
    const QEvent::Type type = event->type();
    if ((type == QEvent::Polish || type == QEvent::LayoutDirectionChange) && watched->isWidgetType()) {
      if (auto* label = qobject_cast<QLabel*>(watched)) apply(label);
    }
    return false;
  }

 private:
  static constexpr const char* kLogical = "zentrelLogicalAlignment";
  static constexpr const char* kApplied = "zentrelAppliedAlignment";

  static void apply(QLabel* label) {
    const Qt::Alignment current = label->alignment();
    const QVariant applied = label->property(kApplied);
    // What was set here carries Qt::AlignAbsolute and would be turned away below, so the label
    // would never flip again; while it is unchanged, the remembered alignment is used.
    const Qt::Alignment logical = applied.isValid() && Qt::Alignment(applied.toInt()) == current
                                      ? Qt::Alignment(label->property(kLogical).toInt())
                                      : current;
    const Qt::Alignment horizontal = logical & Qt::AlignHorizontal_Mask;
    const bool start = horizontal.testFlag(Qt::AlignLeft);
    const bool end = horizontal.testFlag(Qt::AlignRight);
    // Centred or justified text has neither flag, so start equals end and it stays as it is.
    if (logical.testFlag(Qt::AlignAbsolute) || start == end) return;
    const bool rightToLeft = label->isRightToLeft();
    // In a right-to-left label, left (start true) gives the right side and right (start false)
    // gives the left.
    const Qt::Alignment side = start != rightToLeft ? Qt::AlignLeft : Qt::AlignRight;
    const Qt::Alignment result = (logical & ~Qt::AlignHorizontal_Mask) | Qt::AlignAbsolute | side;
    label->setProperty(kLogical, static_cast<int>(logical));
    label->setProperty(kApplied, static_cast<int>(result));
    if (result != current) label->setAlignment(result);
  }
};

}  // namespace

Qt::LayoutDirection readingDirectionFor(const AppLocale& locale) {
  return locale.languageCode == u"ar" || locale.languageCode == u"he" ? Qt::RightToLeft : Qt::LeftToRight;
}

void alignLabelsByReadingDirection(QApplication* application) {
  // The filter is found by its object name among the application's direct children.
  if (!application || application->findChild<QObject*>(QString::fromLatin1(LabelDirection::kName),
                                                       Qt::FindDirectChildrenOnly)) {
    return;
  }
  application->installEventFilter(new LabelDirection(application));
}

}  // namespace zentrel
