/*
 * Keeps a database's metadata in a live Meta element and, beside it, as objects: custom data,
 * custom icons and the attachment pool read from 3.x files. Reading and creating both end by
 * subscribing to the custom data, so that its changes, like those of the element itself, reach the
 * owning file as a dirty mark. Setting the name, description, default user name or recycle-bin
 * UUID also stamps a change time, and such times decide what a merge takes over. Writing copies
 * the element without the parts held as objects and appends those afresh.
 */
#include "kdbx/kdbx_meta.h"

#include <algorithm>
#include <string>

#include "base/logging.h"
#include "kdbx/internal/build_budget.h"
#include "kdbx/kdbx_exceptions.h"
#include "kdbx/kdbx_file.h"
#include "kdbx/kdbx_object.h"
#include "kdbx/kdbx_read_write_context.h"
#include "kdbx/utils/byte_utils.h"

namespace kdbx {

namespace {

// Runs while the base class is being initialised, so a null context ends in an ArgumentError
// before it is dereferenced.
std::shared_ptr<KdbxDocument> documentOf(const std::shared_ptr<KdbxReadWriteContext>& ctx) {
  if (!ctx) throw ArgumentError("Metadata need a read/write context.");
  return ctx->document();
}

// The colon tells the two forms apart: the hh:mm:ss part of an ISO 8601 time has one, while the
// Base64 alphabet does not.
KdbxDateTime parseTime(const QString& text) {
  return text.contains(QLatin1Char(':')) ? DateTimeUtils::parseIso8601(text)
                                         : DateTimeUtils::parseKdbx4Base64(text);
}

// Changes the first child of that name in place, or appends one at the end, so the order of the
// other children stays.
void setChildText(pugi::xml_node element, const char* name, const QString& text) {
  pugi::xml_node child = element.child(name);
  if (!child) child = element.append_child(name);
  XmlUtils::setText(child, text);
}

}  // namespace

void writeBinaryXml(pugi::xml_node element, const KdbxBinary& binary) {
  if (binary.isProtected()) {
    element.append_attribute("Protected").set_value("True");
    // The encoder gets a bare pointer and cannot grow the string, so the full length has to be set
    // beforehand.
    std::string text(size_t(ByteUtils::base64Length(binary.size())), '\0');
    ByteUtils::encodeBase64Into(binary.value(), text.data());
    element.append_child(pugi::node_pcdata).set_value(text.c_str(), text.size());
  } else {
    binary.saveToXml(element);
  }
}

// Has to stay in step with writeBinaryXml: the content that a streaming writer adds later must
// agree with these attributes.
void writeBinaryAttributes(pugi::xml_node element, const KdbxBinary& binary) {
  if (binary.isProtected()) {
    element.append_attribute("Protected").set_value("True");
  } else {
    XmlElementKdbx::addAttributeBool(element, "Protected", false);
    XmlElementKdbx::addAttributeBool(element, "Compressed", true);
  }
}

// The base is initialised before _ctx, so documentOf still sees the context that is moved from
// afterwards.
KdbxMeta::KdbxMeta(std::shared_ptr<KdbxReadWriteContext> ctx, Create)
    : KdbxNode(documentOf(ctx), Create{}, elementName), _ctx(std::move(ctx)) {}

KdbxMeta::KdbxMeta(std::shared_ptr<KdbxReadWriteContext> ctx, pugi::xml_node element)
    : KdbxNode(documentOf(ctx), element), _ctx(std::move(ctx)) {}

KdbxMeta::~KdbxMeta() = default;

std::shared_ptr<KdbxMeta> KdbxMeta::read(pugi::xml_node element,
                                         std::shared_ptr<KdbxReadWriteContext> ctx) {
  std::shared_ptr<KdbxMeta> meta(new KdbxMeta(ctx, element));
  const auto& document = ctx->document();

  if (pugi::xml_node cd = XmlElementExt::singleElement(element, KdbxCustomData::elementName)) {
    meta->_customData = KdbxCustomData::read(document, cd);
  } else {
    // With or without a CustomData element, _customData is set from here on; the other methods use
    // it unchecked.
    meta->_customData = KdbxCustomData::create(document);
  }

  if (pugi::xml_node bins = XmlElementExt::singleElement(element, "Binaries")) {
    // The elements may stand in any order in the file: they are collected with their IDs, sorted,
    // and then each ID must equal its position.
    std::vector<std::pair<long long, KdbxBinaryPtr>> numbered;
    for (auto b : bins.children("Binary")) {
      const auto id = b.attribute("ID");
      bool ok = false;
      const long long number = QString::fromUtf8(id.value()).trimmed().toLongLong(&ok);
      if (!id || !ok) {
        throw KdbxCorruptedFileException(QStringLiteral("Invalid ID for binary: ") +
                                         QString::fromUtf8(id.value()));
      }
      // Read once: the pool keeps the bytes, the text goes.
      numbered.emplace_back(number, KdbxBinary::takeBinaryXml(b, false));
    }
    std::stable_sort(numbered.begin(), numbered.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<KdbxBinaryPtr> list;
    for (std::size_t i = 0; i < numbered.size(); ++i) {
      // IDs 2, 0, 1 pass once sorted. IDs 0, 2 fail at position 1 (expected 1, but was 2), and so
      // does a duplicate such as 0, 0 (expected 1, but was 0).
      if (numbered[i].first != static_cast<long long>(i)) {
        throw KdbxCorruptedFileException(QStringLiteral("Invalid ID for binary. expected %1, but was %2")
                                             .arg(i)
                                             .arg(numbered[i].first));
      }
      list.push_back(numbered[i].second);
    }
    meta->_binaries = std::move(list);
  }

  if (pugi::xml_node icons = XmlElementExt::singleElement(element, "CustomIcons")) {
    for (auto iconEl : icons.children("Icon")) {
      countBuilt(kFieldBytes);
      KdbxCustomIcon icon;
      icon.uuid = KdbxUuid(XmlElementExt::singleTextNode(iconEl, "UUID"));
      icon.data = ByteUtils::decodeBase64(XmlElementExt::singleTextNode(iconEl, "Data").trimmed());
      if (pugi::xml_node n = XmlElementExt::singleElement(iconEl, "Name")) icon.name = xmlInnerText(n);
      if (pugi::xml_node t = XmlElementExt::singleElement(iconEl, "LastModificationTime")) {
        const QString text = xmlInnerText(t).trimmed();
        if (!text.isEmpty()) icon.lastModificationTime = parseTime(text);
      }
      BuildBudget::spend(icon.data.size());
      // A later icon of the same UUID takes the earlier one's place.
      const auto [it, added] = meta->_iconIndex.try_emplace(icon.uuid, meta->_customIcons.size());
      // For a known UUID, it->second is the earlier icon's place. Icon and source element are
      // replaced together, because the two vectors run parallel and the index serves both.
      if (!added) {
        meta->_customIcons[it->second] = std::move(icon);
        meta->_iconSources[it->second] = iconEl;
      } else {
        meta->_iconSources.push_back(iconEl);
        meta->_customIcons.push_back(std::move(icon));
      }
    }
  }
  // Must come after _customData is set, and cannot move into the constructor: weak_from_this is
  // empty until a shared_ptr owns the object.
  meta->watchCustomData();
  return meta;
}

std::shared_ptr<KdbxMeta> KdbxMeta::create(std::shared_ptr<KdbxReadWriteContext> ctx,
                                           const QString& databaseName) {
  std::shared_ptr<KdbxMeta> meta(new KdbxMeta(ctx, Create{}));
  meta->_customData = KdbxCustomData::create(ctx->document());
  meta->_binaries = std::vector<KdbxBinaryPtr>{};
  // The listeners on the name, description and default user name stamp the matching change times;
  // the other times are set by hand below.
  meta->databaseName().set(databaseName);
  meta->databaseDescription().set(QString(), true);
  meta->defaultUserName().set(QString(), true);
  meta->generator().set(QStringLiteral("Zentrel"));
  meta->settingsChanged().setToNow();
  meta->masterKeyChanged().setToNow();
  meta->recycleBinChanged().setToNow();
  meta->historyMaxItems().set(20);
  meta->historyMaxSize().set(10485760);
  meta->watchCustomData();
  return meta;
}

// The listener holds a weak pointer because this object owns the custom data it listens to: a
// shared pointer kept there would close a cycle and neither would be freed.
void KdbxMeta::watchCustomData() {
  std::weak_ptr<KdbxMeta> weak = weak_from_this();
  _customDataSubscription = _customData->changes().listen([weak](const ChangeEvent& event) {
    // An event with isDirty false reports a return to the clean state, as on serialising. Passing
    // it on would mark the file changed by its own save.
    if (!event.isDirty) return;
    if (auto self = weak.lock()) self->markFileDirty();
  });
}

// Does nothing while no file is set, as during create, or once the file is gone, since _file is
// only a weak pointer.
void KdbxMeta::markFileDirty() {
  if (auto f = file()) f->dirtyObject(shared_from_this());
}

// shared_from_this, which markFileDirty needs, throws while no shared_ptr owns the object, so a
// change made during construction is not reported.
void KdbxMeta::onAfterAnyModify() {
  if (weak_from_this().expired()) return;
  markFileDirty();
}

// The listener sets DatabaseNameChanged to now whenever the name is modified through the returned
// node. It captures a raw this pointer, so the node must not outlive the metadata. The accessors
// below work the same way.
StringNode KdbxMeta::databaseName() {
  StringNode n(*this, "DatabaseName");
  n.setOnModifyListener([this]() { databaseNameChanged().setToNow(); });
  return n;
}

StringNode KdbxMeta::databaseDescription() {
  StringNode n(*this, "DatabaseDescription");
  n.setOnModifyListener([this]() { databaseDescriptionChanged().setToNow(); });
  return n;
}

StringNode KdbxMeta::defaultUserName() {
  StringNode n(*this, "DefaultUserName");
  n.setOnModifyListener([this]() { defaultUserNameChanged().setToNow(); });
  return n;
}

UuidNode KdbxMeta::recycleBinUUID() {
  UuidNode n(*this, "RecycleBinUUID");
  n.setOnModifyListener([this]() { recycleBinChanged().setToNow(); });
  return n;
}

// Returns a copy, so the result stays valid when the list grows or an entry is replaced.
std::optional<KdbxCustomIcon> KdbxMeta::customIcon(const KdbxUuid& uuid) const {
  const auto it = _iconIndex.find(uuid);
  if (it == _iconIndex.end()) return std::nullopt;
  return _customIcons[it->second];
}

// A known UUID returns before modify, so the dirty state is untouched. Otherwise list, sources and
// index grow together; the null source makes customIconToXml build a new Icon element.
bool KdbxMeta::addCustomIcon(const KdbxCustomIcon& icon) {
  if (_iconIndex.contains(icon.uuid)) return false;
  modify([&]() {
    _customIcons.push_back(icon);
    _iconSources.emplace_back();
    _iconIndex.emplace(icon.uuid, _customIcons.size() - 1);
  });
  return true;
}

void KdbxMeta::merge(KdbxMeta& other) {
  if (other.databaseNameChanged().isAfter(databaseNameChanged())) {
    // Setting the value stamps the change time with now, so the incoming time has to be written
    // after it. In the other order this copy would look newer than the one it took the name from.
    databaseName().set(other.databaseName().get());
    databaseNameChanged().set(other.databaseNameChanged().get());
  }
  if (other.databaseDescriptionChanged().isAfter(databaseDescriptionChanged())) {
    databaseDescription().set(other.databaseDescription().get());
    databaseDescriptionChanged().set(other.databaseDescriptionChanged().get());
  }
  if (other.defaultUserNameChanged().isAfter(defaultUserNameChanged())) {
    defaultUserName().set(other.defaultUserName().get());
    defaultUserNameChanged().set(other.defaultUserNameChanged().get());
  }
  // A later key change is only logged; neither the key nor its time is taken over.
  if (other.masterKeyChanged().isAfter(masterKeyChanged())) {
    static const zentrel::Logger logger("kdbx_meta");
    logger.shout(QStringLiteral("MasterKey was changed? We will not merge this (yet)."));
  }
  if (other.recycleBinChanged().isAfter(recycleBinChanged())) {
    recycleBinEnabled().set(other.recycleBinEnabled().get());
    recycleBinUUID().set(other.recycleBinUUID().get());
    // Last again, because the UUID's listener has just stamped this time with now.
    recycleBinChanged().set(other.recycleBinChanged().get());
  }
  const bool settingsLater = other.settingsChanged().isAfter(settingsChanged());
  for (const auto& [key, value] : other._customData->entries()) {
    // If this copy has a=1 and the other a=2 and b=3, the result is a=2, b=3 when the incoming
    // settings are later, else a=1, b=3. Items that only this copy has stay in both cases.
    if (settingsLater || !_customData->containsKey(key)) _customData->set(key, value);
  }
  // Straight into the list, as the file's own icons: they come from the copy
  // that is stored already. Looked up by UUID: one step per icon, however
  // many either copy holds.
  bool iconsAdded = false;
  for (std::size_t i = 0; i < other._customIcons.size(); ++i) {
    const KdbxCustomIcon& icon = other._customIcons[i];
    // Tests and registers the UUID in one step. The place stored is the list's size before the
    // push below: with three icons present, a new one is registered at 3 and lands there.
    if (!_iconIndex.try_emplace(icon.uuid, _customIcons.size()).second) continue;
    // A copy of its own in this document: the other one may go first.
    const pugi::xml_node source = other._iconSources[i];
    _iconSources.push_back(source ? document()->importCopy(source) : pugi::xml_node());
    _customIcons.push_back(icon);
    iconsAdded = true;
  }
  // Not a change to save, but one that a save under way must see.
  if (iconsAdded) document()->noteChange();
  // Only forward: an older incoming copy must not turn the time back.
  if (settingsLater) settingsChanged().set(other.settingsChanged().get());
}

bool KdbxMeta::hasUnsavedChanges() const { return isDirty() || _customData->isDirty(); }

// Writes to the element without modify, so neither dirty flag nor event follows. A hash stored
// after toXml is missing from the copy already made.
void KdbxMeta::storeHeaderHash(const QByteArray& hash) {
  setChildText(node(), "HeaderHash", ByteUtils::encodeBase64(hash));
}

pugi::xml_node KdbxMeta::toXml(pugi::xml_node parent) { return toXml(parent, true); }

pugi::xml_node KdbxMeta::toXml(pugi::xml_node parent, bool withBinaryContent, bool withIcons) {
  clean();
  // The three parts held as objects are left out of the copy and written from those objects below;
  // otherwise they would appear twice.
  pugi::xml_node copy =
      copyElementExcept(parent, node(), {KdbxCustomData::elementName, "Binaries", "CustomIcons"});
  _customData->toXml(copy);
  if (_ctx->versionMajor() < 4) {
    pugi::xml_node bins = copy.append_child("Binaries");
    // Taken from the context's pool and not from _binaries, which holds only what was read.
    const auto& pool = _ctx->writtenBinaries();
    for (std::size_t i = 0; i < pool.size(); ++i) {
      pugi::xml_node b = bins.append_child("Binary");
      // Numbering by position gives the unbroken 0, 1, 2 ... that read insists on.
      b.append_attribute("ID").set_value(static_cast<unsigned long long>(i));
      if (withBinaryContent) {
        writeBinaryXml(b, *pool[i]);
      } else {
        writeBinaryAttributes(b, *pool[i]);
      }
    }
  }
  pugi::xml_node icons = copy.append_child("CustomIcons");
  if (withIcons) {
    for (std::size_t i = 0; i < _customIcons.size(); ++i) customIconToXml(icons, i);
  }
  return copy;
}

pugi::xml_node KdbxMeta::customIconToXml(pugi::xml_node parent, std::size_t index) const {
  // at() throws for an index out of range, which also guards the plain access to _iconSources, as
  // both have the same length.
  const KdbxCustomIcon& icon = _customIcons.at(index);
  // The element it was read from keeps the children this model does not know.
  const pugi::xml_node source = _iconSources[index];
  pugi::xml_node el = source ? parent.append_copy(source) : parent.append_child("Icon");
  setChildText(el, "UUID", icon.uuid.uuid());
  setChildText(el, "Data", ByteUtils::encodeBase64(icon.data));
  if (icon.name) setChildText(el, "Name", *icon.name);
  if (icon.lastModificationTime) {
    // Written in the form of the version being saved, whatever form the source element had;
    // parseTime can read both.
    setChildText(el, "LastModificationTime",
                 _ctx->versionMajor() < 4 ? DateTimeUtils::toIso8601StringSeconds(*icon.lastModificationTime)
                                          : DateTimeUtils::toKdbx4Base64(*icon.lastModificationTime));
  }
  return el;
}

}  // namespace kdbx
