#pragma once

// The string key/value list of a CustomData element. The map (in insertion
// order) is the truth; toXml writes one Item per pair. An Item read from the
// file keeps the children this library does not know (the KDBX 4.1
// LastModificationTime of an item, for one) and its place; when its value is
// changed, a LastModificationTime it has is set to the current time.

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <QHash>
#include <QString>

#include "kdbx/kdbx_node.h"

namespace kdbx {

class KdbxCustomData final : public KdbxNode {
 public:
  static constexpr const char* elementName = "CustomData";

  // New empty custom data on a new element `name` (dirty).
  static std::shared_ptr<KdbxCustomData> create(std::shared_ptr<KdbxDocument> document,
                                                const char* name = elementName);
  // Every Item child gives one pair from its single Key and Value; a later
  // item with the same key replaces the value (the key keeps its place).
  // KdbxCorruptedFileException for an Item without exactly one Key and one Value.
  static std::shared_ptr<KdbxCustomData> read(std::shared_ptr<KdbxDocument> document,
                                              pugi::xml_node element);

  std::optional<QString> operator[](const QString& key) const { return get(key); }
  std::optional<QString> get(const QString& key) const;
  // Puts the pair inside modify (the node counts as changed even when the value
  // was already there).
  void set(const QString& key, const QString& value);
  // Removes the key inside modify; false (and no modification) when absent.
  bool remove(const QString& key);
  bool containsKey(const QString& key) const { return indexOf(key) >= 0; }
  std::vector<std::pair<QString, QString>> entries() const;
  std::size_t size() const { return _items.size(); }

  pugi::xml_node toXml(pugi::xml_node parent) override;
  QString toString() const override;

 private:
  struct Item {
    QString key;
    QString value;
    // The Item element as read (null for a pair set here).
    pugi::xml_node element;
    // Read from a Value marked Protected: written back through the
    // protected-value stream.
    bool isProtected = false;
  };

  KdbxCustomData(std::shared_ptr<KdbxDocument> document, Create, const char* name);
  KdbxCustomData(std::shared_ptr<KdbxDocument> document, pugi::xml_node element);

  long indexOf(const QString& key) const;
  void append(Item item);

  std::vector<Item> _items;
  // Key -> position in _items: reading and looking up take constant time
  // per item, however many items a file lists.
  QHash<QString, std::size_t> _index;
};

}  // namespace kdbx
