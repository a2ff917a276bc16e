#pragma once

// The icon chosen for a group or an entry: one of the standard icons or a
// custom image of the database's metadata.
//
//   SelectedIcon icon = selectedIconFromObject(*entry);
//   std::visit(overloaded{[](const SelectedIconPredefined& p) {..},
//                         [](const SelectedIconCustom& c) {..}}, icon);

#include <cstddef>
#include <variant>

#include <QString>

#include "kdbx/kdbx_meta.h"
#include "kdbx/kdbx_xml.h"

namespace kdbx {
class KdbxObject;
}

namespace zentrel {

struct SelectedIconPredefined {
  kdbx::KdbxIcon icon;
  friend bool operator==(const SelectedIconPredefined& a, const SelectedIconPredefined& b) { return a.icon == b.icon; }
};

struct SelectedIconCustom {
  kdbx::KdbxCustomIcon custom;
  // The same image: same UUID and same bytes.
  friend bool operator==(const SelectedIconCustom& a, const SelectedIconCustom& b) {
    return a.custom.uuid == b.custom.uuid && a.custom.data == b.custom.data;
  }
};

using SelectedIcon = std::variant<SelectedIconPredefined, SelectedIconCustom>;

// The object's custom icon when it has one (found in the metadata), else its
// IconID; an object without either gives the Key icon.
SelectedIcon selectedIconFromObject(kdbx::KdbxObject& object);

// "SelectedIcon.predefined(icon: KdbxIcon.Key)" / "SelectedIcon.custom(custom: <uuid>)".
QString toString(const SelectedIcon& icon);

std::size_t hashOf(const SelectedIcon& icon);

// Writes the choice into the object: a custom icon is set as its custom
// icon (added to the metadata when missing); a standard icon first removes
// the custom icon, then sets IconID.
void applySelectedIcon(kdbx::KdbxObject& object, const SelectedIcon& icon);

template <class... Ts>
struct overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
overloaded(Ts...) -> overloaded<Ts...>;

}  // namespace zentrel

template <>
struct std::hash<zentrel::SelectedIcon> {
  std::size_t operator()(const zentrel::SelectedIcon& icon) const noexcept { return zentrel::hashOf(icon); }
};
