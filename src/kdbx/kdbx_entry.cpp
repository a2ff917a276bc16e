/*
 * Holds one entry of the database: named text fields, attachments and earlier versions of itself,
 * kept as ordered lists beside the entry's XML element. Reading fills the lists from the element's
 * children, and saving writes them back as fresh children. Attachments that are not inline live in
 * a pool owned by the context, and the document refers to them by number. Before a change the
 * entry stores a snapshot of itself as a history version, except during a merge or while changes
 * are taken back. Merging, cloning and taking back share the same overwrite code, which needs both
 * entries to have the same UUID.
 */
#include "kdbx/kdbx_entry.h"

#include <algorithm>
#include <cstring>
#include <sstream>

#include <QHash>

#include "base/logging.h"
#include "kdbx/internal/build_budget.h"
#include "kdbx/kdbx_exceptions.h"
#include "kdbx/kdbx_file.h"
#include "kdbx/kdbx_group.h"
#include "kdbx/kdbx_merge.h"
#include "kdbx/kdbx_meta.h"
#include "kdbx/kdbx_read_write_context.h"

namespace kdbx {

namespace {

const zentrel::Logger& entryLog() {
  static const zentrel::Logger logger("kdbx.kdbx_entry");
  return logger;
}

// Null stands for "no value", so two nulls are equal and a null differs from a present but empty
// value.
bool sameValue(const StringValuePtr& a, const StringValuePtr& b) {
  if (!a || !b) return !a && !b;
  return a->equals(*b);
}

// Throws both for a missing child and for a repeated one, which readKeyAndValue relies on for its
// count checks. The message names child and parent, for example "Missing Value in String".
pugi::xml_node requireSingle(pugi::xml_node element, const char* name) {
  pugi::xml_node found = XmlElementExt::singleElement(element, name);
  if (!found) {
    throw KdbxCorruptedFileException(QStringLiteral("Missing ") + QString::fromUtf8(name) +
                                     QStringLiteral(" in ") + QString::fromUtf8(element.name()));
  }
  return found;
}

// The position of `key` in a keyed list: the exact name, else the one name
// that matches without regard to case; -1 when there is none (or several).
template <typename V>
long indexOfKey(const std::vector<std::pair<KdbxKey, V>>& list, const KdbxKey& key) {
  // An exact match returns at once, even after a folded match was seen. With "Email" and "email"
  // in the list, "email" finds the second, while "EMAIL" matches two names and gives -1; with
  // "Email" alone, "EMAIL" finds it.
  long folded = -1;
  int foldedCount = 0;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i].first == key) return static_cast<long>(i);
    if (list[i].first.equalsIgnoreCase(key)) {
      folded = static_cast<long>(i);
      ++foldedCount;
    }
  }
  return foldedCount == 1 ? folded : -1;
}

// Reading: an exact duplicate name replaces the earlier value in its place
// (later one wins); names that differ in letter case stay separate fields.
// Short lists are searched; `index` maps the names to their positions once a
// list grows long (linear reading of entries with many fields).
constexpr std::size_t kIndexFrom = 16;

// `index` must belong to this one list and start empty, and the list may not lose or reorder items
// between calls, since the index holds positions.
template <typename V>
void putExact(std::vector<std::pair<KdbxKey, V>>& list, QHash<QString, std::size_t>& index,
              KdbxKey key, V value) {
  if (list.size() < kIndexFrom) {
    for (auto& item : list) {
      if (item.first == key) {
        item.second = std::move(value);
        return;
      }
    }
  } else {
    // The index is filled on the first call that finds 16 or more items, then grows with each
    // append. With 16 items it takes positions 0 to 15, and a new name is entered as 16, the place
    // emplace_back gives it below.
    if (index.isEmpty()) {
      for (std::size_t i = 0; i < list.size(); ++i) index.insert(list[i].first.key(), i);
    }
    const auto it = index.constFind(key.key());
    if (it != index.constEnd()) {
      list[*it].second = std::move(value);
      return;
    }
    index.insert(key.key(), list.size());
  }
  list.emplace_back(std::move(key), std::move(value));
}

// The key of a String or Binary element; the standard names share one copy.
// The key of a field from its Key element (the standard keys are shared).
KdbxKey keyOf(pugi::xml_node keyEl) {
  // The first letter picks the few names worth comparing. A name that fails the comparison, or
  // text that xmlSingleText does not give, ends at the last line, which builds a key of its own
  // from the element's text.
  if (const char* raw = xmlSingleText(keyEl); raw && *raw) {
    const auto is = [raw]<std::size_t N>(const char (&text)[N]) { return xmlNameIs(raw, text); };
    switch (raw[0]) {
      case 'T':
        if (is("Title")) return KdbxKeyCommon::title();
        break;
      case 'U':
        if (is("UserName")) return KdbxKeyCommon::userName();
        if (is("URL")) return KdbxKeyCommon::url();
        break;
      case 'P':
        if (is("Password")) return KdbxKeyCommon::password();
        break;
      case 'N':
        if (is("Notes")) return KdbxKeyCommon::notes();
        break;
      default:
        break;
    }
  }
  return KdbxKey(xmlInnerText(keyEl));
}

// A missing Key is a wrong document shape and gives StateError, while a missing Value gives
// KdbxCorruptedFileException through requireSingle.
KdbxKey readKey(pugi::xml_node element) {
  const pugi::xml_node keyEl = XmlElementExt::singleElement(element, "Key");
  if (!keyEl) {
    throw StateError(QStringLiteral("No element Key in ") + QString::fromUtf8(element.name()));
  }
  return keyOf(keyEl);
}

// The Key and Value children of a field, found in one pass; the same errors
// as readKey, then requireSingle for "Value".
std::pair<KdbxKey, pugi::xml_node> readKeyAndValue(pugi::xml_node field) {
  // Children with other names are passed over. The counts matter more than the nodes found: a
  // second Key or Value must fail instead of silently replacing the first.
  pugi::xml_node keyEl, valueEl;
  int keys = 0, values = 0;
  for (auto c = field.first_child(); c; c = c.next_sibling()) {
    const char* name = c.name();
    if (xmlNameIs(name, "Key")) {
      keyEl = c;
      ++keys;
    } else if (xmlNameIs(name, "Value")) {
      valueEl = c;
      ++values;
    }
  }
  // Braced initialisers are evaluated from left to right, so a bad Key is reported before a bad
  // Value when both are wrong.
  if (keys != 1) return {readKey(field), requireSingle(field, "Value")};  // throws
  KdbxKey key = keyOf(keyEl);
  if (values != 1) return {std::move(key), requireSingle(field, "Value")};  // throws
  return {std::move(key), valueEl};
}

// Replaces the value of `key` (which keeps its spelling and place), or appends
// the pair.
template <typename V>
void putKeyed(std::vector<std::pair<KdbxKey, V>>& list, const KdbxKey& key, V value) {
  // The lookup folds letter case: putting "email" into a list that holds only "Email" replaces
  // that value and leaves the name "Email". When two names match only by folding, neither is
  // chosen and the pair is appended.
  const long i = indexOfKey(list, key);
  if (i >= 0) {
    list[static_cast<std::size_t>(i)].second = std::move(value);
  } else {
    list.emplace_back(key, std::move(value));
  }
}

// Accepts a decimal number with blanks around it, so " 12 " gives 12. Empty text, other
// characters, a negative number or one too large for qlonglong throw. Whether the pool has that
// position is left to the caller.
std::size_t parseRef(const QString& text) {
  bool ok = false;
  const qlonglong value = text.trimmed().toLongLong(&ok, 10);
  if (!ok || value < 0) {
    throw KdbxCorruptedFileException(QStringLiteral("Invalid binary reference ") + text);
  }
  return static_cast<std::size_t>(value);
}

}  // namespace

// These accessors build their key on the first call and hand out the same object afterwards, so
// callers may keep the reference while the program runs.
const KdbxKey& KdbxKeyCommon::title() {
  static const KdbxKey key("Title");
  return key;
}
const KdbxKey& KdbxKeyCommon::userName() {
  static const KdbxKey key("UserName");
  return key;
}
const KdbxKey& KdbxKeyCommon::password() {
  static const KdbxKey key("Password");
  return key;
}
const KdbxKey& KdbxKeyCommon::url() {
  static const KdbxKey key("URL");
  return key;
}
const KdbxKey& KdbxKeyCommon::notes() {
  static const KdbxKey key("Notes");
  return key;
}
// keyOf has no case for this name, so a field read from a document under it gets its own copy of
// the key; comparisons work the same.
const KdbxKey& KdbxKeyCommon::otp() {
  static const KdbxKey key("OTPAuth");
  return key;
}

// For a new entry: the base class is given the element name instead of an existing element. The
// other constructor takes over an element that is already in a document.
KdbxEntry::KdbxEntry(std::shared_ptr<KdbxReadWriteContext> ctx,
                     const std::shared_ptr<KdbxFile>& file, const std::shared_ptr<KdbxGroup>& parent,
                     bool isHistoryEntry)
    : KdbxObject(std::move(ctx), file, elementName, parent), _isHistoryEntry(isHistoryEntry) {}

// Does not look at the element's children; read() calls readContent() once the object is complete.
KdbxEntry::KdbxEntry(std::shared_ptr<KdbxReadWriteContext> ctx,
                     const std::shared_ptr<KdbxGroup>& parent, pugi::xml_node element,
                     bool isHistoryEntry)
    : KdbxObject(std::move(ctx), parent, element), _isHistoryEntry(isHistoryEntry) {}

// The entry knows its parent but is not yet in the parent's list; the caller adds it, as cloneInto
// does with addEntry. Without a file there is no context to build on, hence the check before
// anything else.
std::shared_ptr<KdbxEntry> KdbxEntry::create(const std::shared_ptr<KdbxFile>& file,
                                             const std::shared_ptr<KdbxGroup>& parent,
                                             bool isHistoryEntry) {
  if (!file) throw ArgumentError("A new entry needs a file.");
  std::shared_ptr<KdbxEntry> entry(new KdbxEntry(file->ctx(), file, parent, isHistoryEntry));
  entry->initCreated();
  entry->icon().set(KdbxIcon::Key);
  return entry;
}

std::shared_ptr<KdbxEntry> KdbxEntry::read(std::shared_ptr<KdbxReadWriteContext> ctx,
                                           const std::shared_ptr<KdbxGroup>& parent,
                                           pugi::xml_node element, bool isHistoryEntry) {
  // Counted before the object is allocated. The fields are counted one by one in readContent,
  // since their number and length come from the document.
  countBuilt(qsizetype(sizeof(KdbxEntry)) + kObjectOverhead);
  auto entry = std::make_shared<KdbxEntry>(ReadTag(), std::move(ctx), parent, element, isHistoryEntry);
  entry->readContent();
  return entry;
}

// Goes over the children twice, first to count the fields and then to read them, and handles the
// history last. An exception on the way leaves no half-read entry behind, because read() holds the
// sole pointer to it.
void KdbxEntry::readContent() {
  const auto& context = ctx();
  pugi::xml_node history;
  int histories = 0;
  QHash<QString, std::size_t> stringIndex;
  QHash<QString, std::size_t> binaryIndex;
  // The lists get their final size at once (growing them step by step copies
  // every field several times per entry).
  std::size_t stringCount = 0;
  std::size_t binaryCount = 0;
  for (auto child : node().children()) {
    if (child.type() != pugi::node_element) continue;
    const char* name = child.name();
    if (xmlNameIs(name, "String")) ++stringCount;
    else if (xmlNameIs(name, "Binary")) ++binaryCount;
  }
  // The counts are upper limits: a repeated name replaces an earlier value in putExact and so
  // takes no second place.
  _strings.reserve(_strings.size() + stringCount);
  auto& binaries = _binaries.edit();
  binaries.reserve(binaries.size() + binaryCount);
  for (auto child : node().children()) {
    if (child.type() != pugi::node_element) continue;
    const char* name = child.name();
    if (xmlNameIs(name, "String")) {
      auto [key, valueEl] = readKeyAndValue(child);
      StringValuePtr value;
      // What the field holds besides the document's text: its name (and the
      // name in lower case), and a plain value's UTF-16 copy (a protected
      // value was counted as it was decrypted).
      qsizetype held = kFieldBytes + 4 * qsizetype(key.key().size());
      // A protected value was decrypted earlier and is fetched here by its node, so this loop does
      // not touch the random stream and its order has no influence on the decryption.
      if (XmlElementKdbx::getAttributeBool(valueEl, "Protected")) {
        value = KdbxFile::takeProtectedValueForNode(valueEl);
      } else {
        QString text = xmlInnerText(valueEl);
        held += 2 * text.size();
        value = PlainValue::create(std::move(text));
      }
      countBuilt(held);
      putExact(_strings, stringIndex, std::move(key), std::move(value));
    } else if (xmlNameIs(name, "Binary")) {
      KdbxKey key = readKey(child);
      const pugi::xml_node valueEl = requireSingle(child, "Value");
      KdbxBinaryPtr binary;
      // Without a Ref the attachment's content is in the element itself. With one, the number is a
      // position in the context's pool, so the pool has to be filled before entries are read. With
      // three binaries, Ref 0 to 2 are valid and 3 throws.
      if (const auto ref = valueEl.attribute("Ref"); !ref) {
        binary = KdbxBinary::readBinaryXml(valueEl, true);
      } else {
        const std::size_t index = parseRef(QString::fromUtf8(ref.value()));
        if (index >= context->binaries().size()) {
          throw KdbxCorruptedFileException(QStringLiteral("Unable to find binary with id %1").arg(index));
        }
        binary = context->binaries()[index];
      }
      countBuilt(kFieldBytes + 4 * qsizetype(key.key().size()));
      putExact(binaries, binaryIndex, std::move(key), std::move(binary));
    } else if (xmlNameIs(name, "History")) {
      history = child;
      ++histories;
    }
  }
  if (histories == 1) {
    // Past states get the same parent group as this entry, not the entry itself, and are marked as
    // history entries through the last argument of read().
    auto parentGroup = parent();
    // A past state of this entry without UUID takes the entry's own.
    const std::optional<KdbxUuid> own = uuidNode().get();
    for (auto child : history.children("Entry")) {
      if (own) KdbxObject::giveUuidIfMissing(child, pugi::xml_node(), 0, [&own]() { return own; });
      _history.push_back(KdbxEntry::read(context, parentGroup, child, true));
    }
  }
}

long KdbxEntry::indexOfString(const KdbxKey& key) const { return indexOfKey(_strings, key); }

long KdbxEntry::indexOfBinary(const KdbxKey& key) const { return indexOfKey(_binaries.get(), key); }

// Gives null for an unknown name and also for one that matches several names only by folding their
// case.
StringValuePtr KdbxEntry::getString(const KdbxKey& key) const {
  const long i = indexOfString(key);
  return i < 0 ? nullptr : _strings[static_cast<std::size_t>(i)].second;
}

KdbxBinaryPtr KdbxEntry::getBinary(const KdbxKey& key) const {
  const long i = indexOfBinary(key);
  return i < 0 ? nullptr : _binaries.get()[static_cast<std::size_t>(i)].second;
}

// A null value removes the field. Equal values return before modify(), so storing the same text
// again adds no history version; removing a field that does not exist ends there too, as null
// equals null.
void KdbxEntry::setString(const KdbxKey& key, StringValuePtr value) {
  if (sameValue(getString(key), value)) {
    entryLog().finest(QStringLiteral("Value did not change for ") + key.toString());
    return;
  }
  modify([&]() {
    if (value) {
      putKeyed(_strings, key, std::move(value));
    } else if (const long i = indexOfString(key); i >= 0) {
      _strings.erase(_strings.begin() + i);
    }
  });
}

// The field being renamed is left out of the search for clashes, so "email" can become "Email",
// while a clash with another field in any letter case throws before anything is changed.
void KdbxEntry::renameKey(const KdbxKey& oldKey, const KdbxKey& newKey) {
  const long oldIndex = indexOfString(oldKey);
  bool taken = false;
  for (std::size_t i = 0; i < _strings.size(); ++i) {
    if (static_cast<long>(i) != oldIndex && _strings[i].first.equalsIgnoreCase(newKey)) taken = true;
  }
  if (taken) {
    throw StateError(QStringLiteral("Unable to rename ") + oldKey.key() + QStringLiteral(" to ") +
                     newKey.key() + QStringLiteral(": the entry already has that field."));
  }
  // The value has to be fetched before the removal, which drops it from the list. The renamed
  // field goes to the end of the list, as no remaining name matches the new one.
  StringValuePtr value = getString(oldKey);
  removeString(oldKey);
  putKeyed(_strings, newKey, std::move(value));
}

// Tries the name itself, then numbers 1 to 999 before the extension: "photo.jpg" becomes
// "photo1.jpg", then "photo2.jpg". A name without a dot gets "ext" as its extension once a number
// is needed, so "readme" becomes "readme1.ext". An attachment that differs from the candidate only
// in letter case makes it taken.
QString KdbxEntry::uniqueBinaryName(const QString& name) const {
  const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
  const QString base = dot < 0 ? name : name.left(dot);
  const QString ext = dot < 0 ? QStringLiteral("ext") : name.mid(dot + 1);
  for (int i = 0; i < 1000; ++i) {
    const QString candidate =
        i == 0 ? name : base + QString::number(i) + QLatin1Char('.') + ext;
    if (indexOfBinary(KdbxKey(candidate)) < 0) return candidate;
  }
  throw StateError(QStringLiteral("Unable to find unique name for ") + name);
}

KdbxBinaryPtr KdbxEntry::createBinary(const QByteArray& bytes, const QString& fileName) {
  auto f = file();
  if (!f) throw StateError("The entry belongs to no file.");
  // Keeps what follows the last separator of either kind: "C:\tmp\a.txt" and "/tmp/a.txt" both
  // give "a.txt". Without a separator both searches give -1 and the name is used whole.
  const qsizetype cut =
      std::max(fileName.lastIndexOf(QLatin1Char('/')), fileName.lastIndexOf(QLatin1Char('\\')));
  const QString unique = uniqueBinaryName(cut < 0 ? fileName : fileName.mid(cut + 1));
  KdbxBinaryPtr binary = KdbxBinary::create(bytes, false, false);
  // Pool and list are changed together: an attachment that is not inline is saved as its number in
  // the pool, so one in the list alone would have no number to write.
  modify([&]() {
    ctx()->addBinary(binary);
    _binaries.edit().emplace_back(KdbxKey(unique), binary);
  });
  return binary;
}

// Replaces the attachment of that name or adds one.
void KdbxEntry::setBinary(const KdbxKey& key, KdbxBinaryPtr binary) {
  if (!binary) throw ArgumentError("No binary.");
  modify([&]() {
    const auto& pool = ctx()->binaries();
    // Looks for this very object, not for equal content, so that setting an attachment already in
    // the pool does not enter it twice. Inline attachments carry their content in the entry and
    // stay out of the pool.
    if (!binary->isInline() && std::find(pool.begin(), pool.end(), binary) == pool.end()) {
      ctx()->addBinary(binary);
    }
    putKeyed(_binaries.edit(), key, std::move(binary));
  });
}

void KdbxEntry::removeBinary(const KdbxKey& key) {
  modify([&]() {
    const long i = indexOfBinary(key);
    if (i < 0) {
      throw StateError(QStringLiteral("Trying to remove binary key ") + key.toString() +
                       QStringLiteral(" does not exist."));
    }
    auto& binaries = _binaries.edit();
    binaries.erase(binaries.begin() + i);
  });
}

// A missing field and a blank one both give no text, which is what lets label() and debugLabel()
// fall through to their next choice.
std::optional<QString> KdbxEntry::fieldText(const KdbxKey& key) const {
  const StringValuePtr value = getString(key);
  if (!value) return std::nullopt;
  return StringExt::takeUnlessBlank(value->getText());
}

std::optional<QString> KdbxEntry::label() const {
  if (auto title = fieldText(KdbxKeyCommon::title())) return title;
  return fieldText(KdbxKeyCommon::url());
}

std::optional<QString> KdbxEntry::debugLabel() const {
  if (auto l = label()) return l;
  return fieldText(KdbxKeyCommon::userName());
}

// The history entries must follow, since each holds its own link to the file.
void KdbxEntry::setFile(const std::shared_ptr<KdbxFile>& file) {
  KdbxObject::setFile(file);
  for (auto& h : _history) h->setFile(file);
}

// Appends without going through modify(), so adding a version does not itself store another
// snapshot.
void KdbxEntry::addHistoryEntry(std::shared_ptr<KdbxEntry> entry) {
  if (!entry || !entry->isHistoryEntry()) throw ArgumentError("Not a history entry.");
  _history.push_back(std::move(entry));
}

namespace {

// Fields are written before attachments, each in list order. Reading them back in that order gives
// the same lists.
void writeEntryContent(pugi::xml_node copy,
                       const std::vector<std::pair<KdbxKey, StringValuePtr>>& strings,
                       const std::vector<std::pair<KdbxKey, KdbxBinaryPtr>>& binaries,
                       const KdbxReadWriteContext& ctx) {
  for (const auto& [key, value] : strings) {
    pugi::xml_node s = copy.append_child("String");
    XmlUtils::createTextNode(s, "Key", key.key());
    pugi::xml_node v = s.append_child("Value");
    // A field without a value still gets its name and an empty Value element, because
    // readKeyAndValue throws when Value is missing.
    if (!value) continue;
    // A protected value is only attached to its node here. Its text is encrypted later with the
    // salt, which has to be used in document order.
    if (value->isProtected()) {
      v.append_attribute("Protected").set_value("True");
      KdbxFile::setProtectedValueForNode(v, value);
    } else {
      XmlUtils::setText(v, value->getText());
    }
  }
  for (const auto& [key, binary] : binaries) {
    pugi::xml_node b = copy.append_child("Binary");
    XmlUtils::createTextNode(b, "Key", key.key());
    pugi::xml_node v = b.append_child("Value");
    if (binary->isInline()) {
      writeBinaryXml(v, *binary);
    } else {
      v.append_attribute("Ref").set_value(
          QString::number(ctx.findBinaryId(*binary)).toLatin1().constData());
    }
  }
}

}  // namespace

// The copy leaves out the three kinds of children that are built from the lists, as copying them
// as well would write them twice. An entry that is not a past state gets a History element even
// when it is empty; a past state gets none, so histories do not nest.
pugi::xml_node KdbxEntry::toXml(pugi::xml_node parent) {
  pugi::xml_node copy = copyForXml(parent, {"String", "Binary", "History"});
  writeEntryContent(copy, _strings, _binaries.get(), *ctx());
  if (!_isHistoryEntry) {
    pugi::xml_node history = copy.append_child("History");
    for (auto& h : _history) h->toXml(history);
  }
  return copy;
}

void KdbxEntry::onBeforeModify() {
  // A merge keeps the versions it replaces itself; taking changes back
  // stores nothing.
  if (_takingBack) return;
  if (auto f = file(); f && f->isMerging()) return;
  takeHistorySnapshot();
}

// Gives a history entry with the current content and no history of its own. On success the copied
// element stays in the holder, because the snapshot keeps using it as its node; it is removed only
// when reading fails.
std::shared_ptr<KdbxEntry> KdbxEntry::snapshot() {
  pugi::xml_node holder = document()->holder();
  // The rest of the entry goes through XML; its fields and attachments are
  // shared as they are (their values never change): a snapshot of an entry
  // of megabytes of notes or of a million attachments costs no more than
  // copying the lists.
  pugi::xml_node copy = copyForSnapshot(holder, {"String", "Binary", "History"});
  std::shared_ptr<KdbxEntry> snapshot;
  try {
    snapshot = KdbxEntry::read(ctx(), parent(), copy, true);
  } catch (...) {
    holder.remove_child(copy);
    throw;
  }
  // The copy was made without fields and attachments, so these lists are empty until now.
  snapshot->_strings = _strings;
  snapshot->_binaries = _binaries;
  snapshot->setFile(file());
  return snapshot;
}

// Has to run before the change it records. With `before`, the version gets the two times recorded
// there, so that it carries the times of the state it stands for. New versions go to the end of
// the list.
void KdbxEntry::takeHistorySnapshot(const MergeBaseline* before) {
  // The snapshot: this entry's current state, without history.
  std::shared_ptr<KdbxEntry> version = snapshot();
  if (before) {
    version->times().lastModificationTime().set(before->lastModificationTime);
    version->times().locationChanged().set(before->locationChanged);
  }
  _history.push_back(std::move(version));
}

namespace {

// The text of a value node, or none when the element is missing.
std::optional<QString> valueText(const KdbxOverwriteNode& node) {
  const pugi::xml_node element = node.subNode().element();
  if (!element) return std::nullopt;
  return xmlInnerText(element);
}

// The same object is equal without a look at its content, which spares comparing large attachments
// that two versions share.
bool sameBinary(const KdbxBinaryPtr& a, const KdbxBinaryPtr& b) {
  if (!a || !b) return !a && !b;
  return a == b || a->valueEqual(*b);
}

// The value of exactly this key (no folding of letter case: a revision
// knows the names it holds).
template <typename V>
V exactValue(const std::vector<std::pair<KdbxKey, V>>& list, const KdbxKey& key) {
  for (const auto& item : list) {
    if (item.first == key) return item.second;
  }
  return nullptr;
}

// The keys of either list, those of `first` first.
template <typename V>
std::vector<KdbxKey> keysOf(const std::vector<std::pair<KdbxKey, V>>& first,
                            const std::vector<std::pair<KdbxKey, V>>& second) {
  // Keeps the order of first appearance: Title, URL and then URL, Notes give Title, URL, Notes.
  std::vector<KdbxKey> keys;
  for (const auto* list : {&first, &second}) {
    for (const auto& item : *list) {
      if (std::find(keys.begin(), keys.end(), item.first) == keys.end()) keys.push_back(item.first);
    }
  }
  return keys;
}

// The order of the fields does not matter. Equal sizes and a match for each item of `a` are enough
// because exact names do not repeat within a list.
template <typename V, typename Same>
bool sameLists(const std::vector<std::pair<KdbxKey, V>>& a, const std::vector<std::pair<KdbxKey, V>>& b,
               Same same) {
  if (a.size() != b.size()) return false;
  for (const auto& item : a) {
    if (!same(item.second, exactValue(b, item.first))) return false;
  }
  return true;
}

// Raw printing adds no indentation, so elements are compared by their markup and not by their
// depth in the document.
std::string serializedElements(const std::vector<pugi::xml_node>& elements) {
  std::ostringstream out;
  for (auto el : elements) el.print(out, "", pugi::format_raw);
  return out.str();
}

}  // namespace

// Records a state that takeBack can return to. The copy holds the content, while the history is a
// list of the same version objects, which takeBack later compares by identity. Whether the entry
// was dirty, and whether the file listed it as changed, are kept apart because they are restored
// separately.
KdbxEntry::Revision KdbxEntry::revision() {
  Revision r;
  r.copy = snapshot();
  r.history = _history;
  r.parent = parent();
  r.dirty = isDirty();
  if (const auto f = file()) r.listed = f->isDirtyObject(*this);
  return r;
}

// Compares fields, attachments, the value nodes and the extra elements. History and parent take no
// part, so an entry can hold the same as a snapshot, which has no history.
bool KdbxEntry::holdsSameAs(KdbxEntry& other) {
  if (!sameLists(_strings, other._strings, sameValue)) return false;
  if (!sameLists(_binaries.get(), other._binaries.get(), sameBinary)) return false;
  const auto mine = _overwriteNodes();
  const auto theirs = other._overwriteNodes();
  for (std::size_t i = 0; i < mine.size() && i < theirs.size(); ++i) {
    if (valueText(mine[i]) != valueText(theirs[i])) return false;
  }
  return serializedElements(extraElements()) == serializedElements(other.extraElements());
}

// Works in two stages. First it undoes, one value at a time, what changed from `before` to `after`
// and was not changed again since. Then, if the entry is back in its old group and holds the old
// content throughout, it also restores field order, times, history and the unchanged state.
void KdbxEntry::takeBack(const Revision& before, const Revision& after) {
  if (!before.copy || !after.copy) throw ArgumentError("No revision to take back.");
  // Resets the flag on every way out, exceptions included; left set, it would keep later changes
  // from storing history versions.
  struct Guard {
    bool& flag;
    explicit Guard(bool& f) : flag(f) { flag = true; }
    ~Guard() { flag = false; }
  } guard(_takingBack);
  KdbxEntry& then = *before.copy;
  KdbxEntry& later = *after.copy;
  // What changed between the two and still holds its later value.
  std::vector<std::pair<KdbxKey, StringValuePtr>> strings;
  for (const KdbxKey& key : keysOf(then._strings, later._strings)) {
    const StringValuePtr earlier = exactValue(then._strings, key);
    const StringValuePtr changed = exactValue(later._strings, key);
    // Skips what did not change between the two revisions and what was changed again afterwards.
    // If a field went from "a" to "b" and still is "b", it returns to "a"; if it is "c" by now, it
    // stays "c".
    if (sameValue(earlier, changed) || !sameValue(exactValue(_strings, key), changed)) continue;
    strings.emplace_back(key, earlier);
  }
  std::vector<std::pair<KdbxKey, KdbxBinaryPtr>> binaries;
  // The same test as for the fields, with attachments compared by content.
  for (const KdbxKey& key : keysOf(then._binaries.get(), later._binaries.get())) {
    const KdbxBinaryPtr earlier = exactValue(then._binaries.get(), key);
    const KdbxBinaryPtr changed = exactValue(later._binaries.get(), key);
    if (sameBinary(earlier, changed) || !sameBinary(exactValue(_binaries.get(), key), changed)) continue;
    binaries.emplace_back(key, earlier);
  }
  const auto mine = _overwriteNodes();
  const auto earlierNodes = then._overwriteNodes();
  const auto laterNodes = later._overwriteNodes();
  // Positions are collected instead of nodes, as the three lists run in the same order and
  // position i means the same property in each.
  std::vector<std::size_t> nodes;
  for (std::size_t i = 0; i < mine.size(); ++i) {
    const auto changed = valueText(laterNodes[i]);
    if (valueText(earlierNodes[i]) != changed && valueText(mine[i]) == changed) nodes.push_back(i);
  }
  // With nothing left to undo, modify() is not called for this stage.
  if (!strings.empty() || !binaries.empty() || !nodes.empty()) {
    modify([&]() {
      for (auto& [stringKey, value] : strings) {
        // (A structured binding cannot be captured everywhere yet.)
        const auto& key = stringKey;
        const auto at = std::find_if(_strings.begin(), _strings.end(), [&](const auto& s) { return s.first == key; });
        // No earlier value means that the field was added between the two revisions, so undoing
        // the change removes it.
        if (!value) {
          if (at != _strings.end()) _strings.erase(at);
        } else if (at != _strings.end()) {
          at->second = value;
        } else {
          // A field removed in between comes back at the end of the list; its old place is
          // restored only by the full overwrite further down.
          _strings.emplace_back(key, value);
        }
      }
      for (auto& [binaryKey, binary] : binaries) {
        const auto& key = binaryKey;
        auto& list = _binaries.edit();
        const auto at = std::find_if(list.begin(), list.end(), [&](const auto& b) { return b.first == key; });
        if (!binary) {
          if (at != list.end()) list.erase(at);
        } else if (at != list.end()) {
          // The pool may hold an equal attachment as another object, so the entry is given the
          // pool's own.
          at->second = poolBinaryFor(binary);
        } else {
          list.emplace_back(key, poolBinaryFor(binary));
        }
      }
      for (const std::size_t i : nodes) mine[i].setFrom(earlierNodes[i]);
    });
  }
  // Any other difference, such as a field edited since or a move to another group, ends the work
  // here: the later state is a real change, and its history and changed state have to stay.
  if (parent() != before.parent.lock() || !holdsSameAs(then)) return;
  // The entry as it was: its fields in their order, its times, its history
  // without the versions stored since, and its changed state.
  modify([&]() { _overwriteFrom(OverwriteContextNoop::instance(), then, false); });
  times().overwriteFrom(then.times());
  std::vector<std::shared_ptr<KdbxEntry>> history;
  for (const auto& version : _history) {
    // Versions are compared by identity. With h1 in the history before, h1 and h2 after, and h1,
    // h2, h3 now, h2 is dropped and h1 and h3 are kept.
    const bool stored = std::find(after.history.begin(), after.history.end(), version) != after.history.end();
    const bool kept = std::find(before.history.begin(), before.history.end(), version) != before.history.end();
    if (stored && !kept) continue;
    history.push_back(version);
  }
  _history = std::move(history);
  // Comes last, as the steps above are changes themselves. An entry that was already changed
  // before the revision stays so.
  if (!before.dirty) clean();
  if (!before.listed) {
    if (const auto f = file()) f->forgetUnchangedObject(*this);
  }
}

std::vector<const char*> KdbxEntry::modelElementNames() const {
  return {"UUID",    "IconID",      "CustomIconUUID", "ForegroundColor", "BackgroundColor",
          "OverrideURL", "Tags",    "Times",          "String",          "Binary",
          "History"};
}

// The order is part of the contract: holdsSameAs, takeBack and the overwrite pair the nodes of two
// entries by position. A property added here is thereby compared, taken back and overwritten as
// well.
std::vector<KdbxOverwriteNode> KdbxEntry::_overwriteNodes() {
  std::vector<KdbxOverwriteNode> nodes = objectNodes();
  nodes.emplace_back(foregroundColor());
  nodes.emplace_back(backgroundColor());
  nodes.emplace_back(overrideURL());
  nodes.emplace_back(tags());
  return nodes;
}

// Gives the names of fields whose values differ, without the values, so the result can go into a
// change message. The lookup folds letter case: "email" here and "Email" there with equal values
// are no difference.
QStringList KdbxEntry::_diffMap(const std::vector<std::pair<KdbxKey, StringValuePtr>>& mine,
                                const std::vector<std::pair<KdbxKey, StringValuePtr>>& theirs) {
  const auto find = [](const std::vector<std::pair<KdbxKey, StringValuePtr>>& map,
                       const KdbxKey& key) -> StringValuePtr {
    const long i = indexOfKey(map, key);
    return i < 0 ? nullptr : map[static_cast<std::size_t>(i)].second;
  };
  std::vector<KdbxKey> keys;
  for (const auto& item : mine) keys.push_back(item.first);
  for (const auto& item : theirs) {
    if (std::find(keys.begin(), keys.end(), item.first) == keys.end()) keys.push_back(item.first);
  }
  QStringList changed;
  for (const auto& key : keys) {
    if (!sameValue(find(mine, key), find(theirs, key))) changed << key.toString();
  }
  return changed;
}

// Past states share the UUID of their entry, so the modification time tells them apart. A missing
// time matches a version that has none either.
std::shared_ptr<KdbxEntry> KdbxEntry::_findHistoryEntry(
    const std::vector<std::shared_ptr<KdbxEntry>>& history, const std::optional<KdbxDateTime>& time) {
  for (const auto& h : history) {
    if (h->times().lastModificationTime().get() == time) return h;
  }
  return nullptr;
}

// Maps an attachment, possibly from another file, to one this entry's context can refer to. An
// equal one in the pool is reused, so equal content is not stored again; otherwise the attachment
// joins the pool unless it is inline.
KdbxBinaryPtr KdbxEntry::poolBinaryFor(const KdbxBinaryPtr& binary) {
  if (auto pooled = ctx()->findBinaryByValue(*binary)) return pooled;
  if (!binary->isInline()) ctx()->addBinary(binary);
  return binary;
}

// Copies this entry into the group's file, which may be another one, and keeps the UUID. A normal
// clone is added to the group and brings its history along; a history clone is only returned, and
// the caller puts it into a history list.
std::shared_ptr<KdbxEntry> KdbxEntry::cloneInto(const std::shared_ptr<KdbxGroup>& group,
                                                bool toHistoryEntry) {
  std::shared_ptr<KdbxFile> targetFile = group ? group->file() : nullptr;
  if (!targetFile) throw StateError("The target group of a clone belongs to no file.");
  std::shared_ptr<KdbxEntry> clone;
  if (toHistoryEntry) {
    // Built without its file, which it gets once complete: a history entry is
    // never one of the file's changed objects.
    clone.reset(new KdbxEntry(targetFile->ctx(), nullptr, group, true));
    clone->initCreated();
    clone->icon().set(KdbxIcon::Key);
  } else {
    clone = KdbxEntry::create(targetFile, group, false);
  }
  // Must come before the overwrite, which refuses entries with different UUIDs.
  clone->forceSetUuid(uuid());
  if (!toHistoryEntry) group->addEntry(clone);
  clone->_overwriteFrom(OverwriteContextNoop::instance(), *this, !toHistoryEntry);
  if (toHistoryEntry) clone->setFile(targetFile);
  return clone;
}

// Makes the content equal to that of `other`, while the entry keeps its own group and file.
// History is copied only into an entry that has none, so versions are neither lost nor mixed.
void KdbxEntry::_overwriteFrom(OverwriteContext& context, KdbxEntry& other, bool includeHistory) {
  if (includeHistory && !_history.empty()) {
    throw ArgumentError("We can only overwrite with history, if local history is empty.");
  }
  assertSameUuid(other, QStringLiteral("overwrite"));
  overwriteSubNodesFrom(context, _overwriteNodes(), other._overwriteNodes());
  overwriteExtraElementsFrom(context, other);
  // The difference has to be taken before the list is replaced, since afterwards both sides are
  // equal.
  const QStringList diff = _diffMap(_strings, other._strings);
  if (!diff.isEmpty()) {
    context.trackChange(shared_from_this(), QStringLiteral("strings"),
                        QStringLiteral("changed: ") + diff.join(QLatin1Char(',')));
  }
  _strings = other._strings;
  // Built aside and put in place whole, because each attachment must first be mapped to this
  // file's pool.
  std::vector<std::pair<KdbxKey, KdbxBinaryPtr>> binaries;
  binaries.reserve(other._binaries.get().size());
  for (const auto& [key, binary] : other._binaries.get()) binaries.emplace_back(key, poolBinaryFor(binary));
  _binaries = std::move(binaries);
  times().overwriteFrom(other.times());
  if (includeHistory) {
    const auto source = other._history;
    // Each version is cloned as a history entry, which is copied without history, so the recursion
    // ends after one level.
    for (const auto& h : source) addHistoryEntry(h->cloneInto(parent(), true));
  }
}

// The later modification time wins, and the other state is kept as history. With 10:00 here and
// 10:05 incoming, the incoming content is taken and the 10:00 version stored; the other way round,
// the content stays and the incoming version is stored. The comparison uses the time in `before`,
// not the entry's present one.
void KdbxEntry::merge(MergeContext& context, KdbxEntry& other, const MergeBaseline& before) {
  assertSameUuid(other, QStringLiteral("merge"));
  auto self = std::static_pointer_cast<KdbxEntry>(shared_from_this());
  const auto theirs = other.times().lastModificationTime().get();
  if (isModifiedAfter(theirs, before.lastModificationTime)) {
    entryLog().finest(mergeDescription(this) + QStringLiteral(" has incoming changes."));
    // The version replaced goes to the history as it was, saved or not (the
    // merge's own changes take no snapshot). The incoming version keeps the
    // times it had in its copy: a third copy that was changed after it, but
    // before this merge, must still find its own change the later one.
    takeHistorySnapshot(&before);
    modify([&]() { _overwriteFrom(context, other, false); });
  } else if (isModifiedAfter(before.lastModificationTime, theirs)) {
    entryLog().finest(mergeDescription(this) + QStringLiteral(" has outgoing changes."));
    // A version with that time may already be there, for example from an earlier merge of the same
    // copy, and is then not added again.
    if (!_findHistoryEntry(_history, theirs)) {
      addHistoryEntry(other.cloneInto(parent(), true));
    }
  } else {
    entryLog().finest(mergeDescription(this) + QStringLiteral(" has no changes."));
  }
  // Whichever side won, versions known only to the other copy are added, again told apart by
  // modification time.
  const auto incomingHistory = other._history;
  for (const auto& h : incomingHistory) {
    const auto time = h->times().lastModificationTime().get();
    if (_findHistoryEntry(_history, time)) continue;
    context.trackChange(self, std::nullopt,
                        QStringLiteral("merge in history ") +
                            (time ? DateTimeUtils::toDisplayString(*time) : QStringLiteral("null")));
    addHistoryEntry(h->cloneInto(parent(), true));
  }
  context.markAsMerged(self);
}

// A missing UUID and a missing, blank or protected title appear as "null". The cast is needed
// because uuidNode() cannot be called on a const entry; nothing is changed through it.
QString KdbxEntry::toString() const {
  auto* self = const_cast<KdbxEntry*>(this);
  const auto uuidValue = self->uuidNode().get();
  // Error texts and change events carry this: only a plain title names the
  // entry (protected titles, user names and URLs stay out of log lines).
  std::optional<QString> name;
  if (const StringValuePtr title = getString(KdbxKeyCommon::title()); title && !title->isProtected()) {
    name = StringExt::takeUnlessBlank(title->getText());
  }
  return QStringLiteral("KdbxEntry{uuid=") + (uuidValue ? uuidValue->uuid() : QStringLiteral("null")) +
         QStringLiteral(",name=") + name.value_or(QStringLiteral("null")) + QLatin1Char('}');
}

}  // namespace kdbx
