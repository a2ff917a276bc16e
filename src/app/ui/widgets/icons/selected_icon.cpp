/*
 * Converts between a KDBX object's icon fields and the SelectedIcon variant, and gives that
 * variant a text form and a hash for hashed containers.
 */
#include "app/ui/widgets/icons/selected_icon.h"

#include <QHash>

#include "kdbx/kdbx.h"

namespace zentrel {

SelectedIcon selectedIconFromObject(kdbx::KdbxObject& object) {
  // customIcon() is asked only when file() is set; an object without one gives its standard icon.
  if (object.file()) {
    if (auto custom = object.customIcon()) return SelectedIconCustom{*custom};
  }
  return SelectedIconPredefined{object.icon().get().value_or(kdbx::KdbxIcon::Key)};
}

QString toString(const SelectedIcon& icon) {
  return std::visit(overloaded{[](const SelectedIconPredefined& p) {
                                 return QStringLiteral("SelectedIcon.predefined(icon: ") +
                                        kdbx::KdbxIcons::toString(p.icon) + QStringLiteral(")");
                               },
                               [](const SelectedIconCustom& c) {
                                 return QStringLiteral("SelectedIcon.custom(custom: ") + c.custom.uuid.toString() +
                                        QStringLiteral(")");
                               }},
                    icon);
}

// Mixes the variant index with the icon number or the UUID's hash: standard icon 5 gives 0 * 31 +
// 5 = 5, a custom icon gives 31 + qHash(uuid). The image bytes are left out, so icons with one
// UUID but different bytes share a hash, and operator== tells them apart.
std::size_t hashOf(const SelectedIcon& icon) {
  const std::size_t variant = icon.index();
  const std::size_t field = std::visit(
      overloaded{[](const SelectedIconPredefined& p) { return static_cast<std::size_t>(kdbx::KdbxIcons::index(p.icon)); },
                 [](const SelectedIconCustom& c) { return static_cast<std::size_t>(qHash(c.custom.uuid)); }},
      icon);
  return variant * 31u + field;
}

void applySelectedIcon(kdbx::KdbxObject& object, const SelectedIcon& icon) {
  std::visit(overloaded{[&](const SelectedIconPredefined& p) {
                          object.setCustomIcon(std::nullopt);
                          object.icon().set(p.icon);
                        },
                        [&](const SelectedIconCustom& c) { object.setCustomIcon(c.custom); }},
             icon);
}

}  // namespace zentrel
