#pragma once

// One entry as the lists show it: its label (and the lower-case label that
// orders the list), the names of its groups from the root down, the colour
// of its database and the normalised address of its website.

#include <array>
#include <memory>
#include <optional>
#include <vector>

#include <QColor>
#include <QString>

namespace kdbx {
class KdbxEntry;
class KdbxGroup;
}  // namespace kdbx

namespace zentrel {
class KdbxBloc;
}

namespace zentrel::password_list {

// The number itself unless it is 0, else the fallback's result.
template <typename F>
int unlessZero(int value, F&& fallback) {
  return value != 0 ? value : fallback();
}

class EntryViewModel {
 public:
  // The names of a group and its ancestors (root first), plain and in lower
  // case; one value serves every entry of the group.
  struct GroupPath {
    std::vector<std::optional<QString>> names;
    std::vector<std::optional<QString>> lowerNames;
    static std::shared_ptr<const GroupPath> of(const kdbx::KdbxGroup* group);
  };

  // The colour comes from the recent-file record of the entry's database
  // (the database must be open in the registry).
  EntryViewModel(std::shared_ptr<kdbx::KdbxEntry> entry, const KdbxBloc& bloc);
  EntryViewModel(std::shared_ptr<kdbx::KdbxEntry> entry, std::optional<QColor> fileColor);
  // With the group path of the entry's group made beforehand.
  EntryViewModel(std::shared_ptr<kdbx::KdbxEntry> entry, std::optional<QColor> fileColor,
                 const std::shared_ptr<const GroupPath>& groupPath);

  const std::shared_ptr<kdbx::KdbxEntry>& entry() const { return _entry; }
  const std::optional<QString>& label() const { return _label; }
  const QString& lowerCaseLabel() const { return _lowerCaseLabel; }
  // Root group first; a group without a name gives none.
  const std::vector<std::optional<QString>>& groupNames() const { return _groupPath->names; }
  // The lower-case Title, URL and UserName (none for a missing field) and
  // group names, as they were when the view model was built (the list builds
  // its view models afresh after every change), so that a keystroke's search
  // lower-cases nothing.
  const std::array<std::optional<QString>, 3>& lowerCaseSearchFields() const { return _lowerSearchFields; }
  const std::vector<std::optional<QString>>& lowerCaseGroupNames() const { return _groupPath->lowerNames; }
  const std::optional<QColor>& fileColor() const { return _fileColor; }
  // Made when first asked for (the rows and ties in the order ask).
  const QString& uuidText() const;

  // The scheme, user information, host and port of the URL field followed by
  // "/"; none for an empty field or one that does not parse. Kept once found.
  std::optional<QString> website() const;
  static std::optional<QString> normalizeUrl(const std::optional<QString>& url);

  // The position of the entry's database in the registry's order (0 when
  // not known); orders two distinct entries of equal label and UUID.
  int registryOrder() const { return _registryOrder; }
  void setRegistryOrder(int order) { _registryOrder = order; }

  // 0 only for the same entry object. Otherwise the lower-case labels, then
  // the UUID texts, then the registry order (two copies of one database
  // opened from two places are two rows).
  int compareTo(const EntryViewModel& other) const;

 private:
  std::shared_ptr<kdbx::KdbxEntry> _entry;
  std::optional<QString> _label;
  QString _lowerCaseLabel;
  std::array<std::optional<QString>, 3> _lowerSearchFields;
  // Shared by the view models of one group's entries.
  std::shared_ptr<const GroupPath> _groupPath;
  std::optional<QColor> _fileColor;
  mutable std::optional<QString> _uuidText;
  mutable std::optional<QString> _website;
  int _registryOrder = 0;
};

using EntryViewModelPtr = std::shared_ptr<const EntryViewModel>;

struct EntryViewModelLess {
  bool operator()(const EntryViewModelPtr& a, const EntryViewModelPtr& b) const { return a->compareTo(*b) < 0; }
};

}  // namespace zentrel::password_list
