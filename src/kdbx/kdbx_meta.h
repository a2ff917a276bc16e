#pragma once

// The metadata of a database (the Meta element): name, description, default
// user name with their change times, generator, recycle-bin settings, history
// limits, the 3.x header hash, custom data, custom icons and, for 3.x files,
// the attachment pool as read. Children without an accessor stay in the
// element and are written back as they were. Every change marks the file
// changed.

#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include <QByteArray>
#include <QString>

#include "kdbx/kdbx_binary.h"
#include "kdbx/kdbx_custom_data.h"
#include "kdbx/kdbx_node.h"
#include "kdbx/kdbx_uuid.h"
#include "kdbx/kdbx_xml.h"
#include "kdbx/utils/clock.h"

namespace kdbx {

class KdbxFile;

// One image of the database's custom icon list. Two icons are the same icon
// when their UUIDs are equal. `name` and `lastModificationTime` are the KDBX
// 4.1 children (none when absent).
struct KdbxCustomIcon {
  KdbxUuid uuid;
  QByteArray data;
  std::optional<QString> name;
  std::optional<KdbxDateTime> lastModificationTime;
};

class KdbxMeta final : public KdbxNode,
                       public KdbxNodeContext,
                       public std::enable_shared_from_this<KdbxMeta> {
 public:
  static constexpr const char* elementName = "Meta";

  // Attaches to an existing Meta element (clean). Fails with
  // KdbxCorruptedFileException "Invalid ID for binary. expected i, but was n"
  // when the pooled binaries are not numbered 0, 1, 2 ...
  static std::shared_ptr<KdbxMeta> read(pugi::xml_node element,
                                        std::shared_ptr<KdbxReadWriteContext> ctx);
  // The metadata of a new database (dirty).
  static std::shared_ptr<KdbxMeta> create(std::shared_ptr<KdbxReadWriteContext> ctx,
                                          const QString& databaseName);

  ~KdbxMeta() override;

  std::shared_ptr<KdbxReadWriteContext> ctx() const override { return _ctx; }
  void setFile(const std::shared_ptr<KdbxFile>& file) { _file = file; }
  std::shared_ptr<KdbxFile> file() const { return _file.lock(); }

  StringNode databaseName();
  DateTimeUtcNode databaseNameChanged() { return DateTimeUtcNode(*this, "DatabaseNameChanged"); }
  StringNode databaseDescription();
  DateTimeUtcNode databaseDescriptionChanged() {
    return DateTimeUtcNode(*this, "DatabaseDescriptionChanged");
  }
  StringNode defaultUserName();
  DateTimeUtcNode defaultUserNameChanged() { return DateTimeUtcNode(*this, "DefaultUserNameChanged"); }
  StringNode generator() { return StringNode(*this, "Generator"); }
  DateTimeUtcNode settingsChanged() { return DateTimeUtcNode(*this, "SettingsChanged"); }
  DateTimeUtcNode masterKeyChanged() { return DateTimeUtcNode(*this, "MasterKeyChanged"); }
  BooleanNode recycleBinEnabled() { return BooleanNode(*this, "RecycleBinEnabled"); }
  UuidNode recycleBinUUID();
  DateTimeUtcNode recycleBinChanged() { return DateTimeUtcNode(*this, "RecycleBinChanged"); }
  IntNode historyMaxItems() { return IntNode(*this, "HistoryMaxItems"); }
  IntNode historyMaxSize() { return IntNode(*this, "HistoryMaxSize"); }
  Base64Node headerHash() { return Base64Node(*this, "HeaderHash"); }

  KdbxCustomData& customData() { return *_customData; }
  const std::shared_ptr<KdbxCustomData>& customDataNode() const { return _customData; }

  // The binaries of Meta/Binaries as read (none without such an element).
  const std::optional<std::vector<KdbxBinaryPtr>>& binaries() const { return _binaries; }

  // The custom icons in insertion order.
  const std::vector<KdbxCustomIcon>& customIcons() const { return _customIcons; }
  std::optional<KdbxCustomIcon> customIcon(const KdbxUuid& uuid) const;
  // Adds the icon inside modify unless one with its UUID is present (then
  // nothing happens). Returns whether it was added.
  bool addCustomIcon(const KdbxCustomIcon& icon);

  // Whether the metadata or its custom data changed since they were last
  // serialised.
  bool hasUnsavedChanges() const;

  // Writes Meta: the other children in their order, then CustomData, Binaries
  // (3.x only: the context's attachment pool) and CustomIcons.
  pugi::xml_node toXml(pugi::xml_node parent) override;
  // The same; without `withBinaryContent` the Binary elements carry their
  // attributes only, for a writer that streams their content (the Base64 of
  // a large attachment is never held as text). Without `withIcons` the
  // CustomIcons element is left empty, for a writer that writes the icons
  // one by one (customIconToXml).
  pugi::xml_node toXml(pugi::xml_node parent, bool withBinaryContent, bool withIcons = true);
  // The Icon element of customIcons()[index] as toXml writes it, appended
  // to `parent`.
  pugi::xml_node customIconToXml(pugi::xml_node parent, std::size_t index) const;

  // Stores the 3.x header hash without counting as a change (the save does it).
  void storeHeaderHash(const QByteArray& hash);

  QString toString() const override { return QStringLiteral("KdbxMeta"); }

  // Merges the metadata of another copy of the same database: the name, the
  // description, the default user name and the recycle-bin settings follow
  // the strictly later of their change times; custom data items are all taken
  // when the incoming SettingsChanged is later, else only the missing ones;
  // custom icons this copy lacks are added; SettingsChanged moves only
  // forward. A missing time counts as 1970-01-01T00:00:00Z.
  void merge(KdbxMeta& other);

 protected:
  void onAfterAnyModify() override;

 private:
  KdbxMeta(std::shared_ptr<KdbxReadWriteContext> ctx, Create);
  KdbxMeta(std::shared_ptr<KdbxReadWriteContext> ctx, pugi::xml_node element);

  void watchCustomData();
  void markFileDirty();

  std::shared_ptr<KdbxReadWriteContext> _ctx;
  std::weak_ptr<KdbxFile> _file;
  std::shared_ptr<KdbxCustomData> _customData;
  zentrel::Subscription _customDataSubscription;
  std::optional<std::vector<KdbxBinaryPtr>> _binaries;
  std::vector<KdbxCustomIcon> _customIcons;
  // Beside each icon, the Icon element it was read from (kept for unknown
  // children; null for an icon added here), and each icon's place by UUID.
  std::vector<pugi::xml_node> _iconSources;
  std::unordered_map<KdbxUuid, std::size_t> _iconIndex;
};

// Writes one attachment into `element` (a Meta/Binaries/Binary or an entry's
// Binary/Value): a protected one as Protected="True" with the Base64 of its
// clear bytes, which the document writer then encrypts with the inner random
// stream; others through KdbxBinary::saveToXml (compressed).
void writeBinaryXml(pugi::xml_node element, const KdbxBinary& binary);
// The attributes alone that writeBinaryXml gives the element.
void writeBinaryAttributes(pugi::xml_node element, const KdbxBinary& binary);

}  // namespace kdbx
