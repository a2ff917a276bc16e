#pragma once

// The password list's entry filter: which entries of the open databases are
// listed at all. Two shared instances (compared by identity) and filters of
// chosen groups. The recycle bin is hidden as a whole from the active lists:
// entries of groups deleted into the bin stay out as well.

#include <memory>
#include <vector>

#include <QString>

namespace kdbx {
class KdbxEntry;
class KdbxFile;
class KdbxGroup;
}  // namespace kdbx

namespace zentrel::password_list {

struct GroupFilterEntry {
  std::shared_ptr<kdbx::KdbxGroup> group;
  bool recursive = true;  // the whole subtree is always included
};

class GroupFilter;
using GroupFilterPtr = std::shared_ptr<const GroupFilter>;

class GroupFilter {
 public:
  GroupFilter(std::vector<GroupFilterEntry> groups, bool showRecycleBin, bool showActive, QString name);

  // No groups, active entries only: "Hide Deleted Entries".
  static const GroupFilterPtr& defaultGroupFilter();
  // No groups, the recycle bin only: "Deleted Entries".
  static const GroupFilterPtr& recycleBinGroupFilter();
  // The filter of chosen groups ("Group: <name>" or "Custom Filter (<n> Groups)");
  // the default filter for none. A long name shows its start (at most
  // bounded_text::kSentenceChars characters, on one line).
  static GroupFilterPtr forGroups(const std::vector<std::shared_ptr<kdbx::KdbxGroup>>& groups);

  const std::vector<GroupFilterEntry>& groups() const { return _groups; }
  bool showRecycleBin() const { return _showRecycleBin; }
  bool showActive() const { return _showActive; }
  const QString& name() const { return _name; }

  // The entries passing the filter, in group order (an entry reached through
  // two chosen groups comes twice). StateError "Impossible. ..." for a
  // filter of groups with neither flag.
  std::vector<std::shared_ptr<kdbx::KdbxEntry>> getEntries(
      const std::vector<std::shared_ptr<kdbx::KdbxFile>>& files) const;

 private:
  std::vector<GroupFilterEntry> _groups;
  bool _showRecycleBin;
  bool _showActive;
  QString _name;
};

}  // namespace zentrel::password_list
