/*
 * Turns a filter's chosen groups and its two flags into the flat list of entries to show. Without
 * chosen groups it goes through the files handed in; with them it ignores those files and walks
 * the subtree of each chosen group, finding the recycle bin through that group's own file. A
 * filter does not change once built, which lets the shared ones be recognised by their pointer.
 */
#include "app/ui/screens/password_list/group_filter.h"

#include <iterator>

#include "app/utils/bounded_text.h"

#include "kdbx/kdbx_entry.h"
#include "kdbx/kdbx_exceptions.h"
#include "kdbx/kdbx_file.h"
#include "kdbx/kdbx_group.h"

namespace zentrel::password_list {

namespace {
using kdbx::KdbxEntry;
using kdbx::KdbxGroup;
using Entries = std::vector<std::shared_ptr<KdbxEntry>>;

// Subgroups are left to the caller, which walks getAllGroups() and can test each group against the
// bin before taking its entries.
void appendDirect(Entries& out, const KdbxGroup& group) {
  auto entries = group.entries();
  out.insert(out.end(), std::make_move_iterator(entries.begin()), std::make_move_iterator(entries.end()));
}

std::shared_ptr<KdbxGroup> recycleBinOf(const KdbxGroup& group) {
  const auto file = group.file();
  return file ? file->recycleBin() : nullptr;
}

// A null bin contains nothing, so a database without a recycle bin, or a group without a file, has
// nothing hidden.
bool liesIn(const std::shared_ptr<KdbxGroup>& bin, const KdbxGroup& group) {
  return bin && bin->containsGroup(group);
}

QString flag(bool value) { return value ? QStringLiteral("true") : QStringLiteral("false"); }
}  // namespace

GroupFilter::GroupFilter(std::vector<GroupFilterEntry> groups, bool showRecycleBin, bool showActive, QString name)
    : _groups(std::move(groups)), _showRecycleBin(showRecycleBin), _showActive(showActive), _name(std::move(name)) {}

// Made on the first call and then handed out again and again. The list compares with this very
// pointer, so another filter built from the same values would be treated as a custom one and get a
// banner.
const GroupFilterPtr& GroupFilter::defaultGroupFilter() {
  static const GroupFilterPtr f =
      std::make_shared<const GroupFilter>(std::vector<GroupFilterEntry>{}, false, true, QStringLiteral("Hide Deleted Entries"));
  return f;
}

const GroupFilterPtr& GroupFilter::recycleBinGroupFilter() {
  static const GroupFilterPtr f =
      std::make_shared<const GroupFilter>(std::vector<GroupFilterEntry>{}, true, false, QStringLiteral("Deleted Entries"));
  return f;
}

GroupFilterPtr GroupFilter::forGroups(const std::vector<std::shared_ptr<KdbxGroup>>& groups) {
  if (groups.empty()) return defaultGroupFilter();
  QString name;
  if (groups.size() == 1) {
    // The name is what the filter menu and the filter's row show: of a long
    // group name (megabytes from a file) its start, on one line.
    name = QStringLiteral("Group: ") +
           bounded_text::oneLine(bounded_text::prefix(groups.front()->name().get().value_or(QString()),
                                                      bounded_text::kSentenceChars));
  } else {
    name = QStringLiteral("Custom Filter (") + QString::number(groups.size()) + QStringLiteral(" Groups)");
  }
  std::vector<GroupFilterEntry> entries;
  entries.reserve(groups.size());
  for (const auto& g : groups) entries.push_back({g, true});
  return std::make_shared<const GroupFilter>(std::move(entries), false, true, std::move(name));
}

std::vector<std::shared_ptr<KdbxEntry>> GroupFilter::getEntries(
    const std::vector<std::shared_ptr<kdbx::KdbxFile>>& files) const {
  Entries out;
  if (_groups.empty()) {
    for (const auto& file : files) {
      const auto root = file->rootGroup();
      const auto bin = file->recycleBin();
      if (_showRecycleBin && _showActive) {
        const auto all = root->getAllEntries();
        out.insert(out.end(), all.begin(), all.end());
      } else if (_showRecycleBin) {
        // Entries are taken from the bin group itself and not from groups that were deleted into
        // it.
        if (bin) appendDirect(out, *bin);
      } else {
        for (const auto& group : root->getAllGroups()) {
          if (!liesIn(bin, *group)) appendDirect(out, *group);
        }
      }
    }
    return out;
  }
  if (!_showRecycleBin && !_showActive) {
    throw kdbx::StateError(QStringLiteral("Impossible. (showRecycleBin: ") + flag(_showRecycleBin) +
                           QStringLiteral(",showActive: ") + flag(_showActive) + QStringLiteral(")"));
  }
  for (const auto& filterEntry : _groups) {
    const auto& own = filterEntry.group;
    // Looked up for each chosen group, as the groups may belong to different databases.
    const auto bin = recycleBinOf(*own);
    const bool ownInBin = liesIn(bin, *own);
    for (const auto& group : own->getAllGroups()) {
      if (_showRecycleBin && _showActive) {
        appendDirect(out, *group);
      } else if (_showActive) {
        // A group chosen from inside the bin is listed with its whole subtree. Choosing the root
        // instead leaves out the groups that lie in the bin.
        if (ownInBin || !liesIn(bin, *group)) appendDirect(out, *group);
      } else if (bin && group == bin) {
        appendDirect(out, *group);
      }
    }
  }
  return out;
}

}  // namespace zentrel::password_list
