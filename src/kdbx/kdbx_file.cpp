/*
 * Ties a database's header, body and credentials into one file object, tracks which of its objects
 * have changes to save, and finds or creates the recycle bin. Objects enter the list through
 * dirtyObject and leave it through forgetUnchangedObject or onSaved; listeners hear of it later,
 * in batches. The protected-value functions use no state of a file instance: they pass values
 * between XML nodes and their readers or writers through one shared table and a queue per thread.
 */
#include "kdbx/kdbx_file.h"

#include <mutex>
#include <unordered_map>

#include "base/logging.h"
#include "kdbx/kdbx_document.h"
#include "kdbx/kdbx_entry.h"
#include "kdbx/kdbx_exceptions.h"
#include "kdbx/kdbx_group.h"
#include "kdbx/kdbx_header.h"
#include "kdbx/kdbx_meta.h"
#include "kdbx/kdbx_read_write_context.h"
#include "kdbx/utils/clock.h"

namespace kdbx {

namespace {

// Value element -> protected value. Registrations are short-lived: the loader
// registers and the entry reader takes; the entry writer registers and the
// document writer (or the history snapshot) takes. Databases are read on
// worker threads while the application's thread works with the open ones:
// the table is shared under a lock, and each thread hands its own load's
// values over in order.
struct ProtectedTable {
  std::mutex mutex;
  // The key is the node's address, so a registration must not outlive its node: another node could
  // later get the same address.
  std::unordered_map<const void*, StringValuePtr> table;
};

ProtectedTable& protectedTable() {
  static ProtectedTable values;
  return values;
}

// A load's values in document order, which is the order its readers take
// them in: they are found at `next` without hashing or locking. Any other use
// moves what is left into the table first.
struct LoadOrder {
  std::vector<std::pair<const void*, StringValuePtr>> ordered;
  std::size_t next = 0;
};

LoadOrder& loadOrder() {
  // One queue per thread, so a load has to add its values and take them on the same thread to use
  // the fast path.
  thread_local LoadOrder order;
  return order;
}

// The table, locked, with this thread's ordered values moved into it.
class LockedTable {
 public:
  // Members are initialised in declaration order, so _values is bound before _lock locks its
  // mutex.
  LockedTable() : _values(protectedTable()), _lock(_values.mutex) {
    LoadOrder& order = loadOrder();
    // Starts at next because the values before it have already been taken.
    for (std::size_t i = order.next; i < order.ordered.size(); ++i) {
      if (order.ordered[i].second) _values.table[order.ordered[i].first] = std::move(order.ordered[i].second);
    }
    order.ordered.clear();
    order.next = 0;
  }
  std::unordered_map<const void*, StringValuePtr>& operator*() { return _values.table; }
  std::unordered_map<const void*, StringValuePtr>* operator->() { return &_values.table; }

 private:
  ProtectedTable& _values;
  std::lock_guard<std::mutex> _lock;
};

}  // namespace

// Leaves the value registered, unlike takeProtectedValueForNode.
StringValuePtr KdbxFile::protectedValueForNode(pugi::xml_node element) {
  LockedTable table;
  auto it = table->find(element.internal_object());
  return it == table->end() ? nullptr : it->second;
}

void KdbxFile::setProtectedValueForNode(pugi::xml_node element, StringValuePtr value) {
  if (!element) return;
  LockedTable table;
  // A null value unregisters the node.
  if (!value) {
    table->erase(element.internal_object());
    return;
  }
  (*table)[element.internal_object()] = std::move(value);
}

void KdbxFile::addProtectedValueInOrder(pugi::xml_node element, StringValuePtr value) {
  if (!element || !value) return;
  loadOrder().ordered.emplace_back(element.internal_object(), std::move(value));
}

StringValuePtr KdbxFile::takeProtectedValueForNode(pugi::xml_node element) {
  LoadOrder& order = loadOrder();
  // With A, B and C queued, taking A and B moves next to 2, and taking C empties the queue. Asking
  // for B first does not match A, so all three move to the table and are found there by address
  // from then on.
  if (order.next < order.ordered.size()) {
    auto& [node, value] = order.ordered[order.next];
    if (node == element.internal_object()) {
      StringValuePtr taken = std::move(value);
      if (++order.next == order.ordered.size()) {
        order.ordered.clear();
        order.next = 0;
      }
      return taken;
    }
  }
  LockedTable table;
  auto it = table->find(element.internal_object());
  if (it == table->end()) return nullptr;
  StringValuePtr value = std::move(it->second);
  table->erase(it);
  return value;
}

void KdbxFile::removeProtectedValueForNode(pugi::xml_node element) {
  LockedTable table;
  table->erase(element.internal_object());
}

void KdbxFile::dropProtectedValues(const std::vector<pugi::xml_node>& elements) {
  // Whatever of this thread's load its readers left.
  LoadOrder& order = loadOrder();
  // Cleared directly, not through LockedTable, which would move the leftovers into the shared
  // table, where those not in elements would stay.
  order.ordered.clear();
  order.next = 0;
  ProtectedTable& values = protectedTable();
  std::lock_guard<std::mutex> lock(values.mutex);
  if (values.table.empty()) return;
  for (const pugi::xml_node element : elements) values.table.erase(element.internal_object());
}

KdbxFile::KdbxFile(std::shared_ptr<KdbxReadWriteContext> ctx, KdbxFormat format,
                   CredentialsPtr credentials, std::shared_ptr<KdbxHeader> header,
                   std::shared_ptr<KdbxBody> body)
    : _ctx(std::move(ctx)),
      _format(std::move(format)),
      _credentials(std::move(credentials)),
      _header(std::move(header)),
      _body(std::move(body)) {}

KdbxFile::~KdbxFile() = default;

std::shared_ptr<KdbxFile> KdbxFile::create(std::shared_ptr<KdbxReadWriteContext> ctx,
                                           KdbxFormat format, CredentialsPtr credentials,
                                           std::shared_ptr<KdbxHeader> header,
                                           std::shared_ptr<KdbxBody> body) {
  if (!ctx || !header || !body) throw ArgumentError("A file needs a context, a header and a body.");
  std::shared_ptr<KdbxFile> file(new KdbxFile(std::move(ctx), std::move(format),
                                              std::move(credentials), std::move(header),
                                              std::move(body)));
  // Objects can get their file only now: a shared_ptr to it does not exist until the constructor
  // has returned.
  for (auto& g : file->rootGroup()->getAllGroups()) g->setFile(file);
  for (auto& e : file->rootGroup()->getAllEntries()) e->setFile(file);
  file->meta()->setFile(file);
  return file;
}

const std::shared_ptr<KdbxMeta>& KdbxFile::meta() const { return _body->meta(); }
const std::shared_ptr<KdbxGroup>& KdbxFile::rootGroup() const { return _body->rootGroup(); }

void KdbxFile::setCredentials(CredentialsPtr credentials) {
  if (!credentials) throw ArgumentError("No credentials");
  _credentials = std::move(credentials);
}

void KdbxFile::dirtyObject(const std::shared_ptr<KdbxNode>& object) {
  if (_disposed) throw StateError("The database was closed; it can no longer be changed.");
  if (!object) return;
  // The index keeps an object from being listed twice, and the list keeps the order of first
  // changes. The index holds bare pointers that the list keeps alive, so both must change
  // together.
  if (_dirtyIndex.insert(object.get()).second) _dirtyObjects.push_back(object);
  announce();
}

void KdbxFile::forgetUnchangedObject(const KdbxNode& object) {
  // The order of the tests matters: an object that still has changes returns before the erase and
  // stays in both index and list.
  if (changedSinceSerialised(object) || _dirtyIndex.erase(&object) == 0) return;
  std::erase_if(_dirtyObjects, [&](const std::shared_ptr<KdbxNode>& o) { return o.get() == &object; });
  if (!_disposed) announce();
}

void KdbxFile::announce() {
  // Three changes in a row post one callback, which sends one set with all three objects.
  if (_announcePending) return;
  _announcePending = true;
  // Held weakly, so a waiting callback does not keep the file alive.
  std::weak_ptr<KdbxFile> weak = weak_from_this();
  postDeferred([weak]() {
    auto self = weak.lock();
    if (!self) return;
    // Reset before the listeners run, so a change one of them makes posts a new announcement.
    self->_announcePending = false;
    if (self->_disposed) return;
    // Listeners get a copy, since one that changes an object would alter the list while it is
    // being read.
    const KdbxDirtySet copy = self->_dirtyObjects;
    self->_dirtyStream.add(copy);
  });
}

zentrel::Subscription KdbxFile::listenDirtyObjects(std::function<void(const KdbxDirtySet&)> onValue,
                                                   std::function<void()> onDone) {
  auto values = std::make_shared<zentrel::Subscription>(_dirtyStream.listen(std::move(onValue)));
  auto done = std::make_shared<zentrel::Subscription>();
  if (onDone) *done = _doneStream.listen([onDone](const bool&) { onDone(); });
  // Cancelling the returned subscription ends both; without onDone the second is an empty one.
  return zentrel::Subscription([values, done]() {
    values->cancel();
    done->cancel();
  });
}

bool KdbxFile::changedSinceSerialised(const KdbxNode& node) const {
  // The meta object is judged by its own test, other nodes by their dirty flag.
  if (const auto* meta = dynamic_cast<const KdbxMeta*>(&node)) return meta->hasUnsavedChanges();
  return node.isDirty();
}

void KdbxFile::onSaved() {
  KdbxDirtySet remaining;
  _dirtyIndex.clear();
  // Keeps what changed again after it was written: with A and B listed and B edited during the
  // save, only B stays.
  for (auto& object : _dirtyObjects) {
    if (changedSinceSerialised(*object)) {
      _dirtyIndex.insert(object.get());
      remaining.push_back(object);
    }
  }
  _dirtyObjects = std::move(remaining);
  // Announced even when nothing remains, so listeners learn that the list is empty.
  if (!_disposed) announce();
}

QCoro::Task<QByteArray> KdbxFile::save() { return _format.save(shared_from_this()); }

void KdbxFile::dispose() {
  if (_disposed) return;
  // Set before the done event, so a listener that changes an object then gets dirtyObject's
  // StateError. The early return above keeps the event from being sent twice.
  _disposed = true;
  _doneStream.add(true);
}

void KdbxFile::upgrade(int majorVersion) {
  if (majorVersion != 4) throw ArgumentError("Must be majorVersion 4");
  // The header first, so that the new time is written in the 4.x form.
  _header->upgrade(majorVersion);
  meta()->settingsChanged().setToNow();
  // A 4.x file stores the header's hash right after the header, outside the XML.
  meta()->headerHash().remove();
}

std::shared_ptr<KdbxGroup> KdbxFile::recycleBin() {
  const std::optional<KdbxUuid> uuid = meta()->recycleBinUUID().get();
  // The cache holds for one UUID. An absent or nil UUID gives null at once; a real one whose group
  // was not found or is gone is searched for again.
  if (_recycleBinCached && _recycleBinUuid == uuid) {
    auto cached = _recycleBin.lock();
    if (!uuid || uuid->isNil() || cached) return cached;
  }
  _recycleBinCached = true;
  _recycleBinUuid = uuid;
  _recycleBin.reset();
  if (!uuid || uuid->isNil() || uuid->uuid().isEmpty()) return nullptr;
  try {
    auto group = findGroupByUuid(*uuid);
    _recycleBin = group;
    // A UUID that names no group is logged and then counts as having no bin.
    return group;
  } catch (const StateError& e) {
    static const zentrel::Logger logger("kdbx_file");
    // The list walks every group, so it is built only if it will be logged.
    if (logger.isLoggable(zentrel::LogLevel::WARNING)) {
      QStringList lines;
      for (auto& g : rootGroup()->getAllGroups()) {
        lines << g->uuid().uuid() + QStringLiteral(": ") + g->name().toString();
      }
      logger.warning(QStringLiteral("All Groups: ") + lines.join(QLatin1Char('\n')));
    }
    logger.severe(QStringLiteral("Inconsistency error, uuid ") + uuid->uuid() +
                      QStringLiteral(" not found in groups."),
                  e);
    return nullptr;
  }
}

std::shared_ptr<KdbxGroup> KdbxFile::getRecycleBinOrCreate() {
  // Null also covers a recorded UUID without a group; the new group's UUID then replaces it.
  if (auto bin = recycleBin()) return bin;
  meta()->recycleBinEnabled().set(true);
  auto group = createGroup(rootGroup(), QStringLiteral("Trash"));
  group->icon().set(KdbxIcon::TrashBin);
  group->enableAutoType().set(false);
  group->enableSearching().set(false);
  meta()->recycleBinUUID().set(group->uuid());
  // Fills the cache by hand, so the next recycleBin call needs no search.
  _recycleBinCached = true;
  _recycleBinUuid = group->uuid();
  _recycleBin = group;
  return group;
}

}  // namespace kdbx
