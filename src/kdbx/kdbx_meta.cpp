#include "kdbx/kdbx_meta.h"

#include <algorithm>
#include <string>

#include <QHash>

#include "base/logging.h"
#include "kdbx/internal/build_budget.h"
#include "kdbx/kdbx_exceptions.h"
#include "kdbx/kdbx_file.h"
#include "kdbx/kdbx_object.h"
#include "kdbx/kdbx_read_write_context.h"
#include "kdbx/utils/byte_utils.h"

namespace kdbx {

namespace {

std::shared_ptr<KdbxDocument> documentOf(const std::shared_ptr<KdbxReadWriteContext>& ctx) {
  if (!ctx) throw ArgumentError("Metadata need a read/write context.");
  return ctx->document();
}

KdbxDateTime parseTime(const QString& text) {
  return text.contains(QLatin1Char(':')) ? DateTimeUtils::parseIso8601(text)
                                         : DateTimeUtils::parseKdbx4Base64(text);
}

void setChildText(pugi::xml_node element, const char* name, const QString& text) {
  pugi::xml_node child = element.child(name);
  if (!child) child = element.append_child(name);
  XmlUtils::setText(child, text);
}

}  // namespace

void writeBinaryXml(pugi::xml_node element, const KdbxBinary& binary) {
  if (binary.isProtected()) {
    element.append_attribute("Protected").set_value("True");
    std::string text(size_t(ByteUtils::base64Length(binary.size())), '\0');
    ByteUtils::encodeBase64Into(binary.value(), text.data());
    element.append_child(pugi::node_pcdata).set_value(text.c_str(), text.size());
  } else {
    binary.saveToXml(element);
  }
}

void writeBinaryAttributes(pugi::xml_node element, const KdbxBinary& binary) {
  if (binary.isProtected()) {
    element.append_attribute("Protected").set_value("True");
  } else {
    XmlElementKdbx::addAttributeBool(element, "Protected", false);
    XmlElementKdbx::addAttributeBool(element, "Compressed", true);
  }
}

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
    meta->_customData = KdbxCustomData::create(document);
  }

  if (pugi::xml_node bins = XmlElementExt::singleElement(element, "Binaries")) {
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
    QHash<QString, std::size_t> iconIndex;  // uuid -> position (linear reading)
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
      const auto it = iconIndex.constFind(icon.uuid.uuid());
      if (it != iconIndex.constEnd()) {
        const std::size_t index = *it;
        meta->_customIcons[index] = std::move(icon);
        meta->_iconSources[index].element = iconEl;
      } else {
        iconIndex.insert(icon.uuid.uuid(), meta->_customIcons.size());
        meta->_iconSources.push_back(IconSource{icon.uuid, iconEl});
        meta->_customIcons.push_back(std::move(icon));
      }
    }
  }
  meta->watchCustomData();
  return meta;
}

std::shared_ptr<KdbxMeta> KdbxMeta::create(std::shared_ptr<KdbxReadWriteContext> ctx,
                                           const QString& databaseName) {
  std::shared_ptr<KdbxMeta> meta(new KdbxMeta(ctx, Create{}));
  meta->_customData = KdbxCustomData::create(ctx->document());
  meta->_binaries = std::vector<KdbxBinaryPtr>{};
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

void KdbxMeta::watchCustomData() {
  std::weak_ptr<KdbxMeta> weak = weak_from_this();
  _customDataSubscription = _customData->changes().listen([weak](const ChangeEvent& event) {
    if (!event.isDirty) return;
    if (auto self = weak.lock()) self->markFileDirty();
  });
}

void KdbxMeta::markFileDirty() {
  if (auto f = file()) f->dirtyObject(shared_from_this());
}

void KdbxMeta::onAfterAnyModify() {
  if (weak_from_this().expired()) return;
  markFileDirty();
}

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

std::optional<KdbxCustomIcon> KdbxMeta::customIcon(const KdbxUuid& uuid) const {
  for (const auto& icon : _customIcons) {
    if (icon.uuid == uuid) return icon;
  }
  return std::nullopt;
}

bool KdbxMeta::addCustomIcon(const KdbxCustomIcon& icon) {
  if (customIcon(icon.uuid)) return false;
  modify([&]() { _customIcons.push_back(icon); });
  return true;
}

void KdbxMeta::merge(KdbxMeta& other) {
  if (other.databaseNameChanged().isAfter(databaseNameChanged())) {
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
  if (other.masterKeyChanged().isAfter(masterKeyChanged())) {
    static const zentrel::Logger logger("kdbx_meta");
    logger.shout(QStringLiteral("MasterKey was changed? We will not merge this (yet)."));
  }
  if (other.recycleBinChanged().isAfter(recycleBinChanged())) {
    recycleBinEnabled().set(other.recycleBinEnabled().get());
    recycleBinUUID().set(other.recycleBinUUID().get());
    recycleBinChanged().set(other.recycleBinChanged().get());
  }
  const bool settingsLater = other.settingsChanged().isAfter(settingsChanged());
  for (const auto& [key, value] : other._customData->entries()) {
    if (settingsLater || !_customData->containsKey(key)) _customData->set(key, value);
  }
  // Straight into the list, as the file's own icons: they come from the copy
  // that is stored already.
  for (std::size_t i = 0; i < other._customIcons.size(); ++i) {
    const KdbxCustomIcon& icon = other._customIcons[i];
    if (customIcon(icon.uuid)) continue;
    for (const auto& source : other._iconSources) {
      if (source.uuid == icon.uuid && source.element) {
        // A copy of its own in this document: the other one may go first.
        _iconSources.push_back(IconSource{icon.uuid, document()->importCopy(source.element)});
      }
    }
    _customIcons.push_back(icon);
  }
  // Only forward: an older incoming copy must not turn the time back.
  if (settingsLater) settingsChanged().set(other.settingsChanged().get());
}

bool KdbxMeta::hasUnsavedChanges() const { return isDirty() || _customData->isDirty(); }

void KdbxMeta::storeHeaderHash(const QByteArray& hash) {
  setChildText(node(), "HeaderHash", ByteUtils::encodeBase64(hash));
}

pugi::xml_node KdbxMeta::toXml(pugi::xml_node parent) { return toXml(parent, true); }

pugi::xml_node KdbxMeta::toXml(pugi::xml_node parent, bool withBinaryContent) {
  clean();
  pugi::xml_node copy =
      copyElementExcept(parent, node(), {KdbxCustomData::elementName, "Binaries", "CustomIcons"});
  _customData->toXml(copy);
  if (_ctx->versionMajor() < 4) {
    pugi::xml_node bins = copy.append_child("Binaries");
    const auto& pool = _ctx->writtenBinaries();
    for (std::size_t i = 0; i < pool.size(); ++i) {
      pugi::xml_node b = bins.append_child("Binary");
      b.append_attribute("ID").set_value(static_cast<unsigned long long>(i));
      if (withBinaryContent) {
        writeBinaryXml(b, *pool[i]);
      } else {
        writeBinaryAttributes(b, *pool[i]);
      }
    }
  }
  pugi::xml_node icons = copy.append_child("CustomIcons");
  // The element each icon was read from (the last one of its UUID), looked
  // up once per icon: a database may hold a hundred thousand icons.
  QHash<QString, pugi::xml_node> sources;
  sources.reserve(qsizetype(_iconSources.size()));
  for (const auto& s : _iconSources) sources.insert(s.uuid.uuid(), s.element);
  for (const auto& icon : _customIcons) {
    const pugi::xml_node source = sources.value(icon.uuid.uuid());
    pugi::xml_node el = source ? icons.append_copy(source) : icons.append_child("Icon");
    setChildText(el, "UUID", icon.uuid.uuid());
    setChildText(el, "Data", ByteUtils::encodeBase64(icon.data));
    if (icon.name) setChildText(el, "Name", *icon.name);
    if (icon.lastModificationTime) {
      setChildText(el, "LastModificationTime",
                   _ctx->versionMajor() < 4
                       ? DateTimeUtils::toIso8601StringSeconds(*icon.lastModificationTime)
                       : DateTimeUtils::toKdbx4Base64(*icon.lastModificationTime));
    }
  }
  return copy;
}

}  // namespace kdbx
