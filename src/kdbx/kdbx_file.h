#pragma once

// One open database: header, body (metadata and root group), credentials,
// read/write context and the format that saves it; the set of objects changed
// since the last save; the recycle bin; and the database operations (create,
// move and delete groups and entries).

#include <functional>
#include <memory>
#include <optional>
#include <unordered_set>
#include <vector>

#include <QByteArray>
#include <QString>

#include <pugixml.hpp>

#include <qcoro/qcorotask.h>

#include "base/async_mutex.h"
#include "base/value_stream.h"
#include "kdbx/crypto/credentials.h"
#include "kdbx/crypto/protected_value.h"
#include "kdbx/kdbx_format.h"
#include "kdbx/kdbx_merge.h"
#include "kdbx/kdbx_uuid.h"

namespace kdbx {

class KdbxBody;
class KdbxEntry;
class KdbxGroup;
class KdbxHeader;
class KdbxMeta;
class KdbxNode;
class KdbxObject;
class KdbxReadWriteContext;

// The objects changed since the last save (groups, entries and the metadata),
// in the order first changed.
using KdbxDirtySet = std::vector<std::shared_ptr<KdbxNode>>;

class KdbxFile : public std::enable_shared_from_this<KdbxFile> {
 public:
  // Used by the reader and the creator: sets the file of every group and entry.
  // Nothing is marked changed.
  static std::shared_ptr<KdbxFile> create(std::shared_ptr<KdbxReadWriteContext> ctx,
                                          KdbxFormat format, CredentialsPtr credentials,
                                          std::shared_ptr<KdbxHeader> header,
                                          std::shared_ptr<KdbxBody> body);
  ~KdbxFile();
  KdbxFile(const KdbxFile&) = delete;
  KdbxFile& operator=(const KdbxFile&) = delete;

  const std::shared_ptr<KdbxReadWriteContext>& ctx() const { return _ctx; }
  const KdbxFormat& format() const { return _format; }
  const CredentialsPtr& credentials() const { return _credentials; }
  // Replaces the credentials used by later saves.
  void setCredentials(CredentialsPtr credentials);
  KdbxHeader& header() const { return *_header; }
  const std::shared_ptr<KdbxHeader>& headerPtr() const { return _header; }
  KdbxBody& body() const { return *_body; }
  const std::shared_ptr<KdbxMeta>& meta() const;
  const std::shared_ptr<KdbxGroup>& rootGroup() const;

  // --- the process-wide table of protected values, by Value element --------
  static StringValuePtr protectedValueForNode(pugi::xml_node element);
  static void setProtectedValueForNode(pugi::xml_node element, StringValuePtr value);
  // Looks the value up and drops the registration.
  static StringValuePtr takeProtectedValueForNode(pugi::xml_node element);
  static void removeProtectedValueForNode(pugi::xml_node element);
  // The loader's registrations, in document order (taken in that order they
  // cost no lookup), and their removal once the readers are done.
  static void addProtectedValueInOrder(pugi::xml_node element, StringValuePtr value);
  static void dropProtectedValues(const std::vector<pugi::xml_node>& elements);

  // --- changes ---------------------------------------------------------------
  // Adds the object to the dirty set and announces the set. StateError after
  // dispose().
  void dirtyObject(const std::shared_ptr<KdbxNode>& object);
  bool isDirty() const { return !_dirtyObjects.empty(); }
  const KdbxDirtySet& dirtyObjects() const { return _dirtyObjects; }
  bool isDirtyObject(const KdbxNode& object) const { return _dirtyIndex.count(&object) != 0; }
  // Drops the object from the dirty set when it holds no change to save (its
  // changes were taken back), and announces the set.
  void forgetUnchangedObject(const KdbxNode& object);
  // Listens to the dirty set. Values are delivered later on this thread;
  // announcements made before the event loop runs again reach the listener as
  // one value, the set as it then is. `onDone` runs when the file is disposed.
  [[nodiscard]] zentrel::Subscription listenDirtyObjects(
      std::function<void(const KdbxDirtySet&)> onValue, std::function<void()> onDone = {});
  // After a save: drops every object that did not change since the XML was
  // generated, and announces the set.
  void onSaved();

  // The complete bytes of the file (under the save lock; see KdbxFormat::save).
  QCoro::Task<QByteArray> save();
  zentrel::AsyncMutex& saveLock() { return _saveLock; }
  // Ends the dirty-set announcements; the file must not be changed afterwards.
  void dispose();
  bool isDisposed() const { return _disposed; }

  // Converts a 3.x file to 4.0 in memory (ArgumentError "Must be majorVersion 4").
  void upgrade(int majorVersion);

  // --- recycle bin -------------------------------------------------------------
  // The group named by the metadata's RecycleBinUUID, or null.
  std::shared_ptr<KdbxGroup> recycleBin();
  // The recycle bin, created ("Trash", icon TrashBin, auto-type and search off,
  // the last child of the root) when there is none.
  std::shared_ptr<KdbxGroup> getRecycleBinOrCreate();

  // --- database operations ---------------------------------------------------
  // StateError "Unable to find group with uuid <uuid>" when absent.
  std::shared_ptr<KdbxGroup> findGroupByUuid(const KdbxUuid& uuid);
  std::shared_ptr<KdbxGroup> createGroup(const std::shared_ptr<KdbxGroup>& parent,
                                         const QString& name);
  // A new entry, added to `parent`.
  std::shared_ptr<KdbxEntry> createEntry(const std::shared_ptr<KdbxGroup>& parent);
  // Move into the recycle bin.
  void deleteEntry(const std::shared_ptr<KdbxEntry>& entry);
  void deleteGroup(const std::shared_ptr<KdbxGroup>& group);
  // Appends the object to the target's list and stamps LocationChanged.
  // StateError (nothing changes) for the root group, for a group moved into
  // itself or one of its descendants, and for a target of another file.
  void move(const std::shared_ptr<KdbxObject>& object, const std::shared_ptr<KdbxGroup>& target);

  // --- merge -------------------------------------------------------------------
  // Merges another copy of this database, read freshly from its file, into
  // this one (synchronously; see kdbx_merge.h for what is recorded). All that
  // could make it fail is checked before anything changes, so a failed merge
  // leaves this database as it was: KdbxUnsupportedException "Root groups of
  // source and dest file do not match." for another database, StateError for
  // an incoming copy that holds one UUID twice (groups and entries together),
  // a UUID that is a group in one copy and an entry in the other, a field that
  // cannot be read, or a disposed file. Nothing is ever removed. Afterwards
  // the other copy shares values with this one; do not save or use it again.
  MergeContext merge(KdbxFile& other);
  // Every group (getAllGroups order) and entry (getAllEntries order) below
  // `root` by UUID; a later object with the same UUID replaces the earlier.
  static KdbxObjectMap _createObjectIndex(KdbxGroup& root);
  // True while merge() runs. Its changes are no edits of their own: they mark
  // groups and entries changed, but stamp no modification time and take no
  // history snapshot by themselves (the merge keeps the replaced version in
  // the history itself), so each version keeps the times it had in its copy.
  bool isMerging() const { return _merging; }

 private:
  KdbxFile(std::shared_ptr<KdbxReadWriteContext> ctx, KdbxFormat format,
           CredentialsPtr credentials, std::shared_ptr<KdbxHeader> header,
           std::shared_ptr<KdbxBody> body);
  void announce();
  bool changedSinceSerialised(const KdbxNode& node) const;

  std::shared_ptr<KdbxReadWriteContext> _ctx;
  KdbxFormat _format;
  CredentialsPtr _credentials;
  std::shared_ptr<KdbxHeader> _header;
  std::shared_ptr<KdbxBody> _body;

  KdbxDirtySet _dirtyObjects;
  std::unordered_set<const KdbxNode*> _dirtyIndex;
  zentrel::EventStream<KdbxDirtySet> _dirtyStream;
  zentrel::EventStream<bool> _doneStream;
  bool _announcePending = false;
  bool _disposed = false;
  bool _merging = false;
  zentrel::AsyncMutex _saveLock;

  // The recycle-bin lookup, kept while the metadata names the same UUID.
  bool _recycleBinCached = false;
  std::optional<KdbxUuid> _recycleBinUuid;
  std::weak_ptr<KdbxGroup> _recycleBin;
};

}  // namespace kdbx
