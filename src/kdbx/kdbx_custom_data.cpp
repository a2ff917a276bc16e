/*
 * Keeps key and value texts in a list, in document order, with a hash beside it that maps each key
 * to its position in that list. read() fills both from the Item children of an element; set() and
 * remove() change both inside modify(), and toXml() writes the list out under a new parent. An
 * item that was read keeps a handle to its source element, so that whatever else the element holds
 * is copied along on writing. The positions in the hash must match the list after every change,
 * since look-ups by key go through them.
 */
#include "kdbx/kdbx_custom_data.h"

#include "kdbx/internal/build_budget.h"
#include "kdbx/kdbx_exceptions.h"
#include "kdbx/kdbx_file.h"
#include "kdbx/kdbx_xml.h"
#include "kdbx/utils/clock.h"

namespace kdbx {

namespace {

// Gives the child only when exactly one has this name; none or several give an empty node, which
// tests as false. An empty item has no children, so set() can also pass the element of an item
// that never came from XML.
pugi::xml_node singleChild(pugi::xml_node item, const char* name) {
  pugi::xml_node found;
  for (auto child : item.children(name)) {
    if (found) return pugi::xml_node();
    found = child;
  }
  return found;
}

}  // namespace

KdbxCustomData::KdbxCustomData(std::shared_ptr<KdbxDocument> document, Create, const char* name)
    : KdbxNode(std::move(document), Create{}, name) {}

KdbxCustomData::KdbxCustomData(std::shared_ptr<KdbxDocument> document, pugi::xml_node element)
    : KdbxNode(std::move(document), element) {}

std::shared_ptr<KdbxCustomData> KdbxCustomData::create(std::shared_ptr<KdbxDocument> document,
                                                       const char* name) {
  return std::shared_ptr<KdbxCustomData>(new KdbxCustomData(std::move(document), Create{}, name));
}

std::shared_ptr<KdbxCustomData> KdbxCustomData::read(std::shared_ptr<KdbxDocument> document,
                                                     pugi::xml_node element) {
  std::shared_ptr<KdbxCustomData> data(new KdbxCustomData(std::move(document), element));
  // The list and its index get their final size at once.
  std::size_t count = 0;
  for (auto item = element.child("Item"); item; item = item.next_sibling("Item")) ++count;
  data->_items.reserve(count);
  data->_index.reserve(qsizetype(count));
  for (auto item = element.child("Item"); item; item = item.next_sibling("Item")) {
    // Key and Value in one pass over the item's children.
    pugi::xml_node key, value;
    int keys = 0, values = 0;
    for (auto c = item.first_child(); c; c = c.next_sibling()) {
      if (c.type() != pugi::node_element) continue;
      const char* name = c.name();
      if (xmlNameIs(name, "Key")) {
        key = c;
        ++keys;
      } else if (xmlNameIs(name, "Value")) {
        value = c;
        ++values;
      }
    }
    // Other children of an Item are passed over, but a missing or repeated Key or Value ends the
    // whole read.
    if (keys != 1 || values != 1) {
      throw KdbxCorruptedFileException(
          QStringLiteral("Invalid custom data item in ") + XmlElementExt::breadcrumbsNames(element) +
          QStringLiteral(": expected one Key and one Value."));
    }
    QString k = xmlInnerText(key);
    const bool isProtected = XmlElementKdbx::getAttributeBool(value, "Protected");
    QString text;
    if (isProtected) {
      // The document loader has decrypted it with the protected-value stream.
      const StringValuePtr clear = KdbxFile::takeProtectedValueForNode(value);
      if (clear) text = clear->getText();
    } else {
      text = xmlInnerText(value);
    }
    // The item in the list, its entry in the index, and the two texts.
    countBuilt(qsizetype(sizeof(Item)) + kFieldBytes + 2 * qsizetype(k.size() + text.size()));
    // One look-up: the slot is made when the key is new (the index grows).
    const qsizetype known = data->_index.size();
    // A repeated key replaces the earlier item but keeps its place. With keys a, b, a the third
    // look-up leaves the index at 2 entries, so position 0 takes the new value and element. A new
    // key c would grow it to 3 and get position 2, the list's size before the push.
    std::size_t& at = data->_index[k];
    if (data->_index.size() == known) {
      auto& existing = data->_items[at];
      existing.value = std::move(text);
      existing.element = item;
      existing.isProtected = isProtected;
    } else {
      at = data->_items.size();
      data->_items.push_back(Item{std::move(k), std::move(text), item, isProtected});
    }
  }
  return data;
}

long KdbxCustomData::indexOf(const QString& key) const {
  const auto it = _index.constFind(key);
  return it == _index.constEnd() ? -1 : static_cast<long>(*it);
}

// For keys not yet in the index. The index goes first: the list's size is then the new item's
// position, and the key is moved away by the push.
void KdbxCustomData::append(Item item) {
  _index.insert(item.key, _items.size());
  _items.push_back(std::move(item));
}

// A missing key gives nullopt, which differs from a key whose value is empty.
std::optional<QString> KdbxCustomData::get(const QString& key) const {
  const long i = indexOf(key);
  if (i < 0) return std::nullopt;
  return _items[static_cast<size_t>(i)].value;
}

void KdbxCustomData::set(const QString& key, const QString& value) {
  modify([&]() {
    const long i = indexOf(key);
    if (i < 0) {
      append(Item{key, value, pugi::xml_node()});
      return;
    }
    auto& item = _items[static_cast<size_t>(i)];
    if (item.value == value) return;
    item.value = value;
    // Keep a 4.1 item's modification time true to the change, in the form it
    // was written in.
    if (auto lmt = singleChild(item.element, "LastModificationTime")) {
      const auto now = Clock::utcNow();
      // The Base64 alphabet has no colon, so a colon marks the ISO 8601 form.
      const bool iso = xmlInnerText(lmt).contains(QLatin1Char(':'));
      xmlSetText(lmt, iso ? DateTimeUtils::toIso8601StringSeconds(now)
                          : DateTimeUtils::toKdbx4Base64(now));
    }
  });
}

bool KdbxCustomData::remove(const QString& key) {
  const long i = indexOf(key);
  if (i < 0) return false;
  modify([&]() {
    _items.erase(_items.begin() + i);
    _index.remove(key);
    // Items behind the erased one have moved down by one: with position 1 removed from four, 2 and
    // 3 become 1 and 2.
    for (auto it = _index.begin(); it != _index.end(); ++it) {
      if (*it > static_cast<std::size_t>(i)) --*it;
    }
  });
  return true;
}

// Copies in list order; values that were protected in the XML appear here as plain text.
std::vector<std::pair<QString, QString>> KdbxCustomData::entries() const {
  std::vector<std::pair<QString, QString>> result;
  result.reserve(_items.size());
  for (const auto& item : _items) result.emplace_back(item.key, item.value);
  return result;
}

pugi::xml_node KdbxCustomData::toXml(pugi::xml_node parent) {
  clean();
  auto copy = parent.append_child(node().name());
  for (auto attr : node().attributes()) copy.append_copy(attr);
  for (const auto& item : _items) {
    if (item.element) {
      // The copy brings the attributes and further children of the source Item, including a time
      // updated by set(); only the Key and Value texts are replaced.
      auto el = copy.append_copy(item.element);
      xmlSetText(el.child("Key"), item.key);
      auto valueEl = el.child("Value");
      if (item.isProtected) {
        // The element's text is emptied and the value attached to the node instead, the
        // counterpart of what read() takes from it.
        xmlSetText(valueEl, QString());
        KdbxFile::setProtectedValueForNode(
            valueEl, std::make_shared<const ProtectedValue>(ProtectedValue::fromString(item.value)));
      } else {
        xmlSetText(valueEl, item.value);
      }
    } else {
      auto el = copy.append_child("Item");
      XmlUtils::createTextNode(el, "Key", item.key);
      XmlUtils::createTextNode(el, "Value", item.value);
    }
  }
  return copy;
}

QString KdbxCustomData::toString() const {
  return QStringLiteral("KdbxCustomData{") + QString::number(_items.size()) +
         QStringLiteral(" items}");
}

}  // namespace kdbx
