/*
 * Builds the first-run screen: a header image, a headline, a question and two large buttons that
 * each record an analytics event and navigate. The constructor lays out the widgets, has
 * followLanguage fill in the texts and then applies a first size. Each later resize runs through
 * applySize, which derives the fonts and the header image from stored base values, so repeated
 * resizes never add up. OnboardingButton draws its image and wrapping label with child widgets and
 * takes its size from their layout.
 */
#include "app/ui/screens/onboarding/onboarding.h"

#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QResizeEvent>
#include <QScrollArea>
#include <QVBoxLayout>

#include "app/theme.h"
#include "app/bloc/analytics.h"
#include "app/gen_l10n/app_localizations.h"
#include "app/ui/screens/create_file.h"
#include "app/ui/screens/placeholder_screens.h"
#include "app/ui/widgets/retranslate.h"
#include "base/logging.h"

// Stays outside the namespace because Q_INIT_RESOURCE declares a global function and fails to link
// when used inside one.
static void initImageResources() { Q_INIT_RESOURCE(zentrel_images); }

namespace zentrel {

namespace {
const Logger& logger() {
  static const Logger l("onboarding");
  return l;
}
QString image(const char* name) {
  // The static runs the registration once, before the first path is handed out. For example,
  // image("safe-filled-v2.webp") gives ":/zentrel/images/safe-filled-v2.webp".
  static const bool registered = (initImageResources(), true);
  (void)registered;
  return QStringLiteral(":/zentrel/images/") + QLatin1String(name);
}
}  // namespace

// --- OnboardingButton ------------------------------------------------------------------

void OnboardingButton::setLabel(const QString& label) {
  _label->setText(label);
  // The button's own text stays empty since a child label shows it, so assistive tools need the
  // name set here.
  setAccessibleName(label);
}

OnboardingButton::OnboardingButton(const QString& imagePath, const QString& label, QWidget* parent)
    : QPushButton(parent), _image(new QLabel(this)), _label(new QLabel(label, this)) {
  setCursor(Qt::PointingHandCursor);
  setAccessibleName(label);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 16, 16, 16);
  row->setSpacing(16);
  _image->setObjectName(QStringLiteral("onboardingButtonImage"));
  _image->setFixedSize(96, 96);
  _image->setAlignment(Qt::AlignCenter);
  const QPixmap pm(imagePath);
  // If the image can't be loaded the fixed 96 x 96 box stays empty, and the label keeps its place.
  if (!pm.isNull()) _image->setPixmap(pm.scaled(96, 96, Qt::KeepAspectRatio, Qt::SmoothTransformation));
  _label->setObjectName(QStringLiteral("onboardingButtonLabel"));
  _label->setWordWrap(true);
  // Both child labels let the mouse through, so that hover and clicks anywhere reach the button
  // itself.
  _label->setAttribute(Qt::WA_TransparentForMouseEvents);
  _image->setAttribute(Qt::WA_TransparentForMouseEvents);
  setThemeColor(_label, ThemeColor::primary);
  auto* shadow = new QGraphicsDropShadowEffect(_label);
  shadow->setBlurRadius(4);
  shadow->setOffset(0, 0);
  QColor shade = palette().color(QPalette::Shadow);
  shade.setAlpha(97);
  shadow->setColor(shade);
  _label->setGraphicsEffect(shadow);
  // Must be read before setNarrow changes the label's font. A 10 point font gives a base of 15,
  // and 12 on narrow screens.
  _baseSize = _label->font().pointSizeF() * 1.5;
  row->addWidget(_image);
  row->addWidget(_label, 1);
  setNarrow(false);
}

void OnboardingButton::setNarrow(bool narrow) {
  QFont f = _label->font();
  // Starts from _baseSize, not the current size, so calling this at every resize doesn't shrink
  // the text further.
  f.setPointSizeF(_baseSize * (narrow ? 0.8 : 1.0));
  _label->setFont(f);
  // At most two lines.
  _label->setMaximumHeight(QFontMetrics(f).lineSpacing() * 2 + 2);
  updateGeometry();
}

// QPushButton's own hint knows only its text and icon, both unused here. The minimum height of 128
// is the 96 pixel image plus the two 16 pixel margins.
QSize OnboardingButton::sizeHint() const { return layout()->sizeHint().expandedTo(QSize(200, 128)); }

// --- OnboardingScreen --------------------------------------------------------------------

double OnboardingScreen::scaleFactor(const QSize& screen) {
  // A square counts as landscape: 400 x 599 gives 0.5, while 400 x 600 and 800 x 500 give 1.
  const bool portrait = screen.height() > screen.width();
  return portrait && screen.height() < 600 ? 0.5 : 1.0;
}

OnboardingScreen::OnboardingScreen(const Scope& scope, QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("onboardingScreen"));
  auto analytics = scope.tryGet<Analytics>();
  // Both trackers capture the analytics pointer instead of this, and do nothing when the scope has
  // none.
  _trackExisting = [analytics]() {
    if (analytics) analytics->events().trackOnboardingExisting();
  };
  _trackNew = [analytics]() {
    if (analytics) analytics->events().trackOnboardingNew();
  };

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);  // at least the available height, else scrolls
  scroll->setFrameShape(QFrame::NoFrame);
  outer->addWidget(scroll);
  auto* content = new QWidget(scroll);
  scroll->setWidget(content);
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(32, 0, 32, 0);
  column->setSpacing(0);

  column->addSpacing(32);
  _header = new QLabel(content);
  _header->setObjectName(QStringLiteral("onboardingHeader"));
  _header->setAlignment(Qt::AlignCenter);
  // Kept at full size, so that each resize scales from the original and not from an already scaled
  // copy.
  _headerPixmap = QPixmap(image("onboarding-header.webp"));
  column->addWidget(_header);
  column->addSpacing(16);
  _headline = new QLabel(content);
  _headline->setObjectName(QStringLiteral("onboardingHeadline"));
  _headline->setAlignment(Qt::AlignCenter);
  _headline->setWordWrap(true);
  _headlineBase = _headline->font().pointSizeF() * 2.4;
  column->addWidget(_headline);
  column->addSpacing(16);
  column->addStretch(1);
  auto* question = new QLabel(content);
  question->setObjectName(QStringLiteral("onboardingQuestion"));
  question->setAlignment(Qt::AlignCenter);
  question->setWordWrap(true);
  QFont qf = question->font();
  qf.setBold(true);
  qf.setPointSizeF(qf.pointSizeF() * 1.15);
  question->setFont(qf);
  column->addWidget(question);
  column->addSpacing(16);
  _existing = new OnboardingButton(image("safe-filled-v2.webp"), QString(), content);
  _existing->setObjectName(QStringLiteral("onboardingExisting"));
  column->addWidget(_existing);
  column->addSpacing(16);
  _new = new OnboardingButton(image("safe-empty-v2.webp"), QString(), content);
  _new->setObjectName(QStringLiteral("onboardingNew"));
  column->addWidget(_new);
  column->addStretch(1);
  column->addSpacing(32);
  followLanguage(this, [this, question]() {
    const AppLocalizations& l10n = AppLocalizations::of(this);
    _headline->setText(l10n.onboardingHeadline());
    question->setText(l10n.onboardingQuestion());
    _existing->setLabel(l10n.onboardingYesOpenPasswords());
    _new->setLabel(l10n.onboardingNoCreate());
  });

  connect(_existing, &QPushButton::clicked, this, [this]() {
    // Copied to the stack first: the navigation may destroy this screen, and with it the member.
    auto track = _trackExisting;
    SelectFileScreen::navigate(this);  // this screen goes with the stack
    track();
  });
  connect(_new, &QPushButton::clicked, this, [this]() {
    // The new route covers this screen without removing it, so the member can still be used
    // afterwards.
    if (Navigator* nav = Navigator::maybeOf(this)) nav->push(CreateFile::route());
    _trackNew();
  });
  // Comes last because applySize touches the headline, header and buttons. The parent's size
  // stands in until the first resize event brings the real one.
  applySize(parent ? parent->size() : size());
}

RoutePtr OnboardingScreen::route() {
  return Route::page(QString::fromLatin1(kRouteName),
                     [](const Scope& scope, QWidget* parent) { return new OnboardingScreen(scope, parent); });
}

void OnboardingScreen::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  applySize(event->size());
}

void OnboardingScreen::applySize(const QSize& size) {
  if (size.height() > size.width()) logger().fine(QStringLiteral("height: ") + QString::number(size.height()));
  logger().fine(QStringLiteral("with: ") + QString::number(size.width()));
  _factor = scaleFactor(size);
  QFont hf = _headline->font();
  hf.setPointSizeF(_headlineBase * _factor);
  _headline->setFont(hf);
  if (!_headerPixmap.isNull()) {
    // The image is fitted into this width and a height of 64: a square one becomes 64 x 64 at
    // factor 1 and 48 x 48 at 0.5.
    const int width = static_cast<int>(96 * _factor);
    _header->setPixmap(_headerPixmap.scaled(width, 64, Qt::KeepAspectRatio, Qt::SmoothTransformation));
  }
  const bool narrow = size.width() < 400;
  _existing->setNarrow(narrow);
  _new->setNarrow(narrow);
}

}  // namespace zentrel
