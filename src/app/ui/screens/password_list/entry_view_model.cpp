/*
 * Prepares what the lists show, search and sort by for one entry. The constructors hand over to
 * one another: the first finds the database's colour, the next makes the group path, the last
 * reads the fields. Label and lower-case texts are fixed from then on, while UUID text and website
 * are worked out on request and kept in mutable members.
 */
#include "app/ui/screens/password_list/entry_view_model.h"

#include <algorithm>
#include <functional>

#include <QUrl>

#include "app/bloc/app_data.h"
#include "app/bloc/kdbx_bloc.h"
#include "kdbx/kdbx_entry.h"
#include "kdbx/kdbx_file.h"
#include "kdbx/kdbx_group.h"

namespace zentrel::password_list {

namespace {
std::optional<QColor> colorOf(const kdbx::KdbxEntry& entry, const KdbxBloc& bloc) {
  const auto file = entry.file();
  if (!file) return std::nullopt;
  const KdbxOpenedFile record = bloc.fileForKdbxFile(*file);
  if (!record.openedFile()) return std::nullopt;
  return record.openedFile()->color();
}
}  // namespace

// The entry is passed on as a copy because the same argument list dereferences it: arguments may
// be evaluated in any order, and a move could empty the pointer first. It must not be null.
EntryViewModel::EntryViewModel(std::shared_ptr<kdbx::KdbxEntry> entry, const KdbxBloc& bloc)
    : EntryViewModel(entry, colorOf(*entry, bloc)) {}

// The walk goes upwards and is then reversed: "Mail" inside "Root" is collected as {"Mail",
// "Root"} and ends as {"Root", "Mail"}. Both lists keep the same indexes; a null group gives an
// empty path.
std::shared_ptr<const EntryViewModel::GroupPath> EntryViewModel::GroupPath::of(const kdbx::KdbxGroup* group) {
  auto path = std::make_shared<GroupPath>();
  for (auto* g = const_cast<kdbx::KdbxGroup*>(group); g; g = g->parent().get()) path->names.push_back(g->name().get());
  std::reverse(path->names.begin(), path->names.end());
  for (const auto& name : path->names) {
    path->lowerNames.push_back(name ? std::optional<QString>(name->toLower()) : std::nullopt);
  }
  return path;
}

EntryViewModel::EntryViewModel(std::shared_ptr<kdbx::KdbxEntry> entry, std::optional<QColor> fileColor)
    : EntryViewModel(entry, std::move(fileColor), GroupPath::of(entry->parent().get())) {}

EntryViewModel::EntryViewModel(std::shared_ptr<kdbx::KdbxEntry> entry, std::optional<QColor> fileColor,
                               const std::shared_ptr<const GroupPath>& groupPath)
    : _entry(std::move(entry)), _fileColor(std::move(fileColor)) {
  // groupNames() and lowerCaseGroupNames() dereference the path unchecked, so a null one is
  // replaced by a shared empty path.
  static const std::shared_ptr<const GroupPath> noPath = std::make_shared<const GroupPath>();
  _groupPath = groupPath ? groupPath : noPath;
  // Each field is read once; the label is the title, else the URL (empty
  // ones do not count), and its lower-case form is that field's.
  const kdbx::KdbxKey* keys[3] = {&kdbx::KdbxKeyCommon::title(), &kdbx::KdbxKeyCommon::url(),
                                  &kdbx::KdbxKeyCommon::userName()};
  std::optional<QString> texts[3];
  for (int i = 0; i < 3; ++i) {
    if (const auto value = _entry->getString(*keys[i])) texts[i] = value->getText();
  }
  const auto unlessBlank = [](const std::optional<QString>& text) {
    return text && !text->isEmpty() ? text : std::nullopt;
  };
  // Stays -1 when title and URL are both missing or empty. The lower-case label is then empty too,
  // which sorts such entries before the labelled ones.
  int labelField = -1;
  if (unlessBlank(texts[0])) {
    labelField = 0;
  } else if (unlessBlank(texts[1])) {
    labelField = 1;
  }
  for (int i = 0; i < 3; ++i) {
    if (texts[i]) _lowerSearchFields[i] = texts[i]->toLower();
  }
  if (labelField >= 0) {
    _label = texts[labelField];
    _lowerCaseLabel = *_lowerSearchFields[labelField];
  }
}

const QString& EntryViewModel::uuidText() const {
  if (!_uuidText) _uuidText = _entry->uuid().toString();
  return *_uuidText;
}

std::optional<QString> EntryViewModel::normalizeUrl(const std::optional<QString>& url) {
  if (!url) return std::nullopt;
  QString text = url->trimmed();
  if (text.isEmpty()) return std::nullopt;
  if (!text.contains(QLatin1String("//"))) text.prepend(QLatin1String("http://"));
  QUrl parsed(text, QUrl::StrictMode);
  if (!parsed.isValid()) return std::nullopt;
  if (parsed.scheme().isEmpty()) parsed.setScheme(QStringLiteral("https"));
  // Resolving "/" replaces the path and drops query and fragment: "host:8080/a?b=1" keeps its host
  // and port, followed by "/".
  const QUrl root = parsed.resolved(QUrl(QStringLiteral("/")));
  if (!root.isValid() || root.host().isEmpty()) return std::nullopt;
  return root.toString(QUrl::FullyEncoded);
}

std::optional<QString> EntryViewModel::website() const {
  if (_website) return _website;
  const auto value = _entry->getString(kdbx::KdbxKeyCommon::url());
  _website = normalizeUrl(value ? std::optional<QString>(value->getText()) : std::nullopt);
  return _website;
}

int EntryViewModel::compareTo(const EntryViewModel& other) const {
  if (_entry == other._entry) return 0;
  // The later keys sit in lambdas, so the UUID texts are made just for entries whose labels tie.
  // With equal UUIDs, registry positions 0 and 2 give -2.
  return unlessZero(_lowerCaseLabel.compare(other._lowerCaseLabel), [&]() {
    return unlessZero(uuidText().compare(other.uuidText()), [&]() {
      return unlessZero(_registryOrder - other._registryOrder, [&]() {
        // Distinct objects of one database with one UUID: a fixed order.
        return std::less<const kdbx::KdbxEntry*>()(_entry.get(), other._entry.get()) ? -1 : 1;
      });
    });
  });
}

}  // namespace zentrel::password_list
