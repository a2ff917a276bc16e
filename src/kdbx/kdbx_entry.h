#pragma once

// One password entry: its string fields (plain or protected values), its
// attachments and its history. The first change of a clean entry stores a
// snapshot of the entry in its history.

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <QByteArray>
#include <QHashFunctions>
#include <QString>
#include <QStringList>

#include "kdbx/crypto/protected_value.h"
#include "kdbx/kdbx_binary.h"
#include "kdbx/kdbx_object.h"

namespace kdbx {

class KdbxGroup;
class MergeContext;
struct MergeBaseline;
class OverwriteContext;

// The name of a string field or an attachment. Names are case-sensitive: an
// entry may hold "Foo" and "foo" side by side. Lookups on an entry fall back to
// the one name that matches without regard to case (see KdbxEntry::getString).
class KdbxKey {
 public:
  KdbxKey() = default;
  explicit KdbxKey(QString key) : _d(std::make_shared<const Names>(std::move(key))) {}
  KdbxKey(const char* key) : KdbxKey(QString::fromUtf8(key)) {}  // NOLINT: literal keys

  const QString& key() const { return _d ? _d->key : empty().key; }
  const QString& lower() const { return _d ? _d->lower : empty().lower; }
  // "KdbxKey{key: <key>}"
  QString toString() const { return QStringLiteral("KdbxKey{key: ") + key() + QLatin1Char('}'); }

  bool equalsIgnoreCase(const KdbxKey& other) const { return lower() == other.lower(); }

  friend bool operator==(const KdbxKey& a, const KdbxKey& b) { return a._d == b._d || a.key() == b.key(); }
  friend bool operator!=(const KdbxKey& a, const KdbxKey& b) { return !(a == b); }

 private:
  // Both spellings in one shared block: copies of a key (every entry's
  // standard fields) cost a pointer.
  struct Names {
    explicit Names(QString k) : key(std::move(k)), lower(key.toLower()) {}
    QString key;
    QString lower;
  };
  static const Names& empty() {
    static const Names names{QString()};
    return names;
  }
  std::shared_ptr<const Names> _d;
};

inline size_t qHash(const KdbxKey& key, size_t seed = 0) noexcept { return ::qHash(key.key(), seed); }

// The standard field names.
struct KdbxKeyCommon {
  static const KdbxKey& title();
  static const KdbxKey& userName();
  static const KdbxKey& password();
  static const KdbxKey& url();
  static const KdbxKey& notes();  // "Notes"
  static const KdbxKey& otp();  // "OTPAuth"
};

class KdbxEntry final : public KdbxObject {
 public:
  static constexpr const char* elementName = "Entry";

  // A new entry of the file (dirty, icon Key); not yet added to the group.
  static std::shared_ptr<KdbxEntry> create(const std::shared_ptr<KdbxFile>& file,
                                           const std::shared_ptr<KdbxGroup>& parent,
                                           bool isHistoryEntry = false);
  // An entry on an Entry element of the document (clean).
  static std::shared_ptr<KdbxEntry> read(std::shared_ptr<KdbxReadWriteContext> ctx,
                                         const std::shared_ptr<KdbxGroup>& parent,
                                         pugi::xml_node element, bool isHistoryEntry = false);

  bool isHistoryEntry() const { return _isHistoryEntry; }
  // Oldest first.
  const std::vector<std::shared_ptr<KdbxEntry>>& history() const { return _history; }

  StringNode tags() { return StringNode(*this, "Tags"); }
  StringNode overrideURL() { return StringNode(*this, "OverrideURL"); }
  ColorNode foregroundColor() { return ColorNode(*this, "ForegroundColor"); }
  ColorNode backgroundColor() { return ColorNode(*this, "BackgroundColor"); }

  // The value of a field, or null: the field named exactly `key`, else the one
  // field whose name matches without regard to case.
  StringValuePtr getString(const KdbxKey& key) const;
  // Sets (or removes, for null) a field inside modify, found as getString
  // finds it; an unchanged value is logged and ignored.
  void setString(const KdbxKey& key, StringValuePtr value);
  void removeString(const KdbxKey& key) { setString(key, nullptr); }
  // Moves the value of `oldKey` to `newKey` (appended at the end). StateError
  // "Unable to rename <old> to <new>: the entry already has that field." when
  // another field of the entry is named `newKey` (also in other letter case);
  // nothing changes then.
  void renameKey(const KdbxKey& oldKey, const KdbxKey& newKey);

  const std::vector<std::pair<KdbxKey, StringValuePtr>>& stringEntries() const { return _strings; }
  const std::vector<std::pair<KdbxKey, KdbxBinaryPtr>>& binaryEntries() const { return _binaries.get(); }
  KdbxBinaryPtr getBinary(const KdbxKey& key) const;

  // Attaches bytes under a unique name made from the last path component of
  // `fileName`; the binary joins the file's attachment pool.
  KdbxBinaryPtr createBinary(const QByteArray& bytes, const QString& fileName);
  // Stores an attachment under `key` inside modify (an equal key keeps its
  // spelling and place). A pooled (not inline) binary joins the file's pool
  // unless this very binary is there already.
  void setBinary(const KdbxKey& key, KdbxBinaryPtr binary);
  // StateError "Trying to remove binary key <key> does not exist." when absent.
  void removeBinary(const KdbxKey& key);
  // The first free name for `name`: name, base1.ext, ... base999.ext (a name
  // without "." gets the extension "ext").
  QString uniqueBinaryName(const QString& name) const;

  // Title, else URL (non-empty), else none. A protected field shows its text.
  std::optional<QString> label() const;
  // label, else UserName.
  std::optional<QString> debugLabel() const;

  void setFile(const std::shared_ptr<KdbxFile>& file) override;

  // The Entry element: other children, Times, the strings, the attachments
  // and (for a live entry) History.
  pugi::xml_node toXml(pugi::xml_node parent) override;

  // Appends a history entry (the merge uses it). It must be a history entry.
  void addHistoryEntry(std::shared_ptr<KdbxEntry> entry);

  // --- taking changes back -------------------------------------------------------
  // The entry's state at one moment, to take back changes made after it that
  // never reached the file (an editor's values that a failed save put in).
  struct Revision {
    // A detached copy (it shares the values): fields, attachments, the other
    // elements and the times.
    std::shared_ptr<KdbxEntry> copy;
    std::vector<std::shared_ptr<KdbxEntry>> history;
    std::weak_ptr<KdbxGroup> parent;
    bool dirty = false;
    // Whether its file counted it among the changes to save.
    bool listed = false;
  };
  // This entry's state now.
  Revision revision();
  // Takes back the changes made between two revisions of this entry (`after`
  // the later one), with no file saved in between: each field, attachment
  // and value (icon, colours, tags, ...) that differs between them and still
  // holds its later value gets its earlier one back; changes made after
  // `after` stay. When the entry then holds all it held at `before`, in the
  // same group, it is that entry again: its times, and its changed state
  // (also among its file's changes to save), are those of `before`, and the
  // history versions added between the two are gone. Nothing of it goes to
  // the history.
  void takeBack(const Revision& before, const Revision& after);

  // "KdbxEntry{uuid=<uuid>,name=<title>}", the title only when it is plain
  // (else "null"): user names, URLs and protected titles never appear.
  QString toString() const override;

  // --- merge (kdbx_merge.h) ----------------------------------------------------
  // Merges the same entry of the incoming copy into this one, comparing with
  // this entry as it was before the merge moved it (`before`): the incoming
  // fields and times when they are strictly newer (this version, saved or
  // not, first goes to the history with its own times), else the incoming
  // version into the history when this one is newer; then the incoming
  // history versions this one lacks.
  void merge(MergeContext& context, KdbxEntry& other, const MergeBaseline& before);
  // The first entry of `history` whose LastModificationTime equals `time`
  // (two missing times are equal), or null.
  static std::shared_ptr<KdbxEntry> _findHistoryEntry(
      const std::vector<std::shared_ptr<KdbxEntry>>& history,
      const std::optional<KdbxDateTime>& time);
  // A copy of this entry (of any file) in the file of `group`, with this
  // entry's UUID: added to the group with its history as history entries, or,
  // with `toHistoryEntry`, a history entry that is not added anywhere. The
  // group must belong to a file (StateError otherwise).
  std::shared_ptr<KdbxEntry> cloneInto(const std::shared_ptr<KdbxGroup>& group,
                                       bool toHistoryEntry = false);
  // Takes the other entry's fields, strings, attachments (shared with this
  // file's pool by value) and times, and with `includeHistory` its history
  // (ArgumentError "We can only overwrite with history, if local history is
  // empty." when this entry has history).
  void _overwriteFrom(OverwriteContext& context, KdbxEntry& other, bool includeHistory = false);
  // IconID, CustomIconUUID, ForegroundColor, BackgroundColor, OverrideURL, Tags.
  std::vector<KdbxOverwriteNode> _overwriteNodes() override;
  // The text forms of the keys whose values differ: the keys of `mine` in
  // order, then those only `theirs` has.
  static QStringList _diffMap(const std::vector<std::pair<KdbxKey, StringValuePtr>>& mine,
                              const std::vector<std::pair<KdbxKey, StringValuePtr>>& theirs);

  // Only the entry itself can name this; it lets read() make the entry and
  // its control block in one allocation.
  class ReadTag {
    friend class KdbxEntry;
    explicit ReadTag() = default;
  };
  KdbxEntry(ReadTag, std::shared_ptr<KdbxReadWriteContext> ctx, const std::shared_ptr<KdbxGroup>& parent,
            pugi::xml_node element, bool isHistoryEntry)
      : KdbxEntry(std::move(ctx), parent, element, isHistoryEntry) {}

 protected:
  void onBeforeModify() override;
  std::vector<const char*> modelElementNames() const override;

 private:
  KdbxEntry(std::shared_ptr<KdbxReadWriteContext> ctx, const std::shared_ptr<KdbxFile>& file,
            const std::shared_ptr<KdbxGroup>& parent, bool isHistoryEntry);
  KdbxEntry(std::shared_ptr<KdbxReadWriteContext> ctx, const std::shared_ptr<KdbxGroup>& parent,
            pugi::xml_node element, bool isHistoryEntry);

  void readContent();
  // Appends a history entry with the current state of this entry; with
  // `before`, the version's modification and location times are those.
  void takeHistorySnapshot(const MergeBaseline* before = nullptr);
  // A history entry (not added anywhere) with the current state of this
  // entry, without history.
  std::shared_ptr<KdbxEntry> snapshot();
  // Whether the entry holds the same fields, attachments, values and other
  // elements as `other` (times and history aside).
  bool holdsSameAs(KdbxEntry& other);
  // The binary this file's pool holds with the same bytes; else `binary`
  // itself, which joins the pool unless it is inline.
  KdbxBinaryPtr poolBinaryFor(const KdbxBinaryPtr& binary);
  long indexOfString(const KdbxKey& key) const;
  long indexOfBinary(const KdbxKey& key) const;
  std::optional<QString> fieldText(const KdbxKey& key) const;

  bool _isHistoryEntry;
  // While takeBack runs: its changes take no history snapshot.
  bool _takingBack = false;
  std::vector<std::shared_ptr<KdbxEntry>> _history;
  std::vector<std::pair<KdbxKey, StringValuePtr>> _strings;
  // Shared with the snapshots taken of this entry until one side changes
  // it: a snapshot of an entry of a million attachments copies no list.
  class BinaryList {
   public:
    using Items = std::vector<std::pair<KdbxKey, KdbxBinaryPtr>>;
    BinaryList() : _items(std::make_shared<Items>()) {}
    BinaryList& operator=(Items items) {
      _items = std::make_shared<Items>(std::move(items));
      return *this;
    }
    const Items& get() const { return *_items; }
    // The list to change: copied first while another entry shares it.
    Items& edit() {
      if (_items.use_count() > 1) _items = std::make_shared<Items>(*_items);
      return *_items;
    }

   private:
    std::shared_ptr<Items> _items;
  };
  BinaryList _binaries;
};

}  // namespace kdbx
