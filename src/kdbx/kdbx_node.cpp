/*
 * Ties model nodes to the elements of one pugixml document and reports their changes. The document
 * keeps a holder element at its top level for elements that are not in the tree yet; nodes create
 * and release elements through it. A change is bracketed by enterModify and leaveModify, which
 * call the hooks, raise the dirty flag and publish an event when a clean node turns dirty; clean,
 * run on serialising, publishes the way back. Modification counts and layout flags sit in
 * mutex-guarded tables keyed by node address. Further helpers queue callbacks on Qt's event loop,
 * find child elements and read or set their text.
 */
#include "kdbx/kdbx_node.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include <QCoreApplication>
#include <QEvent>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QThread>

#include "base/async.h"
#include "kdbx/kdbx_exceptions.h"
#include "kdbx/kdbx_node_index.h"
#include "kdbx/kdbx_xml.h"
#include "kdbx/utils/byte_utils.h"

namespace kdbx {

// ---------------------------------------------------------------------------
// KdbxDocument

KdbxDocument::KdbxDocument() { ensureHolder(); }

// Needed again after each reset of the document, which destroys the old holder and leaves _holder
// dangling.
void KdbxDocument::ensureHolder() {
  _holder = pugi::xml_node();
  for (auto child : _doc.children()) {
    if (isHolder(child)) {
      _holder = child;
      return;
    }
  }
  _holder = _doc.append_child(holderName);
}

// Only a top-level element counts; one of the same name deeper in the tree is ordinary content.
bool KdbxDocument::isHolder(pugi::xml_node node) {
  return node && node.type() == pugi::node_element && node.parent() &&
         node.parent().type() == pugi::node_document && std::strcmp(node.name(), holderName) == 0;
}

pugi::xml_parse_result KdbxDocument::load(QByteArray utf8Text, unsigned options) {
  // Model objects hold handles into the document: loading over them would
  // leave them dangling.
  for (auto child : _doc.children()) {
    // The one state that may be loaded over is a document whose sole child is an empty holder.
    if (child != _holder || _holder.first_child()) {
      throw StateError("A document is loaded only once, before any model object uses it.");
    }
  }
  _doc.reset();
  // Parsing in place leaves names and values pointing into this buffer, so _text must live,
  // unchanged, as long as the tree does.
  _text = std::move(utf8Text);
  // data() gives this document a buffer of its own (it is shared otherwise).
  auto result = _doc.load_buffer_inplace(_text.data(), static_cast<size_t>(_text.size()), options,
                                         pugi::encoding_utf8);
  // The tree goes before the text its nodes may point into. With the new holder below, the
  // document is then as empty as a fresh one and can be loaded again.
  if (!result) {
    _doc.reset();
    _text = QByteArray();
  }
  ensureHolder();
  return result;
}

// The new element sits under the holder, detached, until it is moved into the tree or released.
pugi::xml_node KdbxDocument::createElement(const char* name) {
  return _holder.append_child(name);
}

// Copies the whole subtree, so the result does not depend on the document that the source belongs
// to.
pugi::xml_node KdbxDocument::importCopy(pugi::xml_node element) {
  return _holder.append_copy(element);
}

// An element of this document is moved, so handles to it stay good. One from another document is
// copied: the original stays where it was, and the caller must go on with the returned handle.
pugi::xml_node KdbxDocument::appendTo(pugi::xml_node parent, pugi::xml_node element) {
  if (!contains(parent)) throw StateError("Target element does not belong to this document.");
  if (contains(element)) return parent.append_move(element);
  return parent.append_copy(element);
}

// An element that has meanwhile been placed in the tree is left alone, so a node may call this
// without knowing where its element ended up.
void KdbxDocument::release(pugi::xml_node element) {
  if (isDetached(element)) _holder.remove_child(element);
}

// ---------------------------------------------------------------------------
// Deferred delivery

namespace {

// A QObject belongs to the thread that creates it, so calls queued on this one run in that
// thread's event loop. The QPointer turns null when the application deletes the object, and the
// next call then makes another.
QObject* dispatcherForThisThread() {
  thread_local QPointer<QObject> dispatcher;
  if (!dispatcher) {
    auto* d = new QObject();
    // The application thread's dispatcher goes with the application; without
    // an application it lives as long as its thread.
    if (auto* app = QCoreApplication::instance(); app && app->thread() == QThread::currentThread()) {
      d->setParent(app);
    }
    dispatcher = d;
  }
  return dispatcher.data();
}

}  // namespace

// The callback is always queued, even on the application's own thread, so it never runs inside the
// caller's code.
void postDeferred(std::function<void()> fn) {
  auto deliver = [fn = std::move(fn)]() {
    try {
      fn();
    } catch (...) {
      // Qt does not support exceptions passing through its event loop, so they end here and are
      // reported.
      zentrel::reportUnhandledError(std::current_exception());
    }
  };
  // A database read on a worker thread announces its load-time fix-ups to
  // the application's thread, where the database is used once it is open
  // (the worker runs no event loop).
  if (auto* app = QCoreApplication::instance(); app && app->thread() != QThread::currentThread()) {
    QMetaObject::invokeMethod(app, std::move(deliver), Qt::QueuedConnection);
    return;
  }
  QMetaObject::invokeMethod(dispatcherForThisThread(), std::move(deliver), Qt::QueuedConnection);
}

// Delivers at once what waits on this thread's dispatcher. Calls that other threads queued on the
// application object have a different receiver and are not run by this.
void flushDeferred() {
  if (!QCoreApplication::instance()) return;
  QCoreApplication::sendPostedEvents(dispatcherForThisThread(), QEvent::MetaCall);
}

void throwClosedStream() { throw StateError("Cannot add new events after calling close"); }

QString ChangeEvent::toString() const {
  return QStringLiteral("ChangeEvent{object: ") +
         (object ? object->toString() : QStringLiteral("null")) + QStringLiteral(", isDirty: ") +
         (isDirty ? QStringLiteral("true") : QStringLiteral("false")) + QLatin1Char('}');
}

// ---------------------------------------------------------------------------
// KdbxNode

std::shared_ptr<KdbxNode> KdbxNode::create(std::shared_ptr<KdbxDocument> document,
                                           const char* name) {
  return std::shared_ptr<KdbxNode>(new KdbxNode(std::move(document), Create{}, name));
}

std::shared_ptr<KdbxNode> KdbxNode::read(std::shared_ptr<KdbxDocument> document,
                                         pugi::xml_node element) {
  return std::shared_ptr<KdbxNode>(new KdbxNode(std::move(document), element));
}

// A created node starts dirty, since no file holds it yet, and owns its detached element.
KdbxNode::KdbxNode(std::shared_ptr<KdbxDocument> document, Create, const char* name)
    : _document(std::move(document)) {
  if (!_document) throw ArgumentError("A node needs a document.");
  _node = _document->createElement(name);
  _isDirty = true;
  _ownsElement = true;
}

KdbxNode::KdbxNode(std::shared_ptr<KdbxDocument> document, pugi::xml_node element)
    : _document(std::move(document)), _node(element) {
  if (!_document) throw ArgumentError("A node needs a document.");
  if (!element || element.type() != pugi::node_element) throw ArgumentError("A node needs an element.");
  // The node keeps only its own document alive, so a handle into another one could be left
  // dangling.
  if (!_document->contains(element)) {
    throw ArgumentError("The element of a node must belong to the node's document.");
  }
  // A detached element, such as one from importCopy, is released with the node; one in the tree
  // belongs to the tree.
  _ownsElement = _document->isDetached(element);
}

namespace {

// The side tables of kdbx_node_index.h, by node.
struct NodeIndex {
  // Guards both tables, which nodes on all threads share.
  std::mutex mutex;
  std::unordered_map<const KdbxNode*, std::uint64_t> modifications;
  std::unordered_set<const KdbxNode*> contiguous;
};

NodeIndex& nodeIndex() {
  // Never destroyed: nodes may outlive the other statics.
  static NodeIndex* index = new NodeIndex;
  return *index;
}

void countModification(const KdbxNode* node) {
  NodeIndex& index = nodeIndex();
  std::lock_guard<std::mutex> lock(index.mutex);
  ++index.modifications[node];
}

// Without this, a later node created at the same address would inherit the count and the flag.
void forget(const KdbxNode* node) {
  NodeIndex& index = nodeIndex();
  std::lock_guard<std::mutex> lock(index.mutex);
  index.modifications.erase(node);
  index.contiguous.erase(node);
}

bool isContiguous(const KdbxNode& node) {
  NodeIndex& index = nodeIndex();
  std::lock_guard<std::mutex> lock(index.mutex);
  return index.contiguous.count(&node) != 0;
}

}  // namespace

// Grows with each modification, also on a node that is dirty already, and is not reset by clean.
// Two equal readings mean no modify has finished in between; a node never modified gives 0.
std::uint64_t modificationCount(const KdbxNode& node) {
  NodeIndex& index = nodeIndex();
  std::lock_guard<std::mutex> lock(index.mutex);
  const auto it = index.modifications.find(&node);
  return it == index.modifications.end() ? 0 : it->second;
}

// The flag is a promise that the node's Entry and Group children stand in one unbroken run. With
// Entry, Times, Entry flagged by mistake, childElements would not find Times.
void setObjectRunContiguous(const KdbxNode& node, bool contiguous) {
  NodeIndex& index = nodeIndex();
  std::lock_guard<std::mutex> lock(index.mutex);
  if (contiguous) {
    index.contiguous.insert(&node);
  } else {
    index.contiguous.erase(&node);
  }
}

KdbxNode::~KdbxNode() {
  forget(this);
  if (_ownsElement) _document->release(_node);
}

// Returns true only for the outermost change of a clean node; leaveModify takes that as `first`.
// The flag is set before the hook runs, so a change made inside the hook does not call it again.
bool KdbxNode::enterModify() {
  if (_isDirty || _inModify) return false;
  _inModify = true;
  try {
    onBeforeModify();
  } catch (...) {
    // Nothing has changed yet: the node stays clean.
    _inModify = false;
    throw;
  }
  return true;
}

// Every change is counted and reaches onAfterAnyModify, but only the first publishes. A change
// nested in another on a clean node gives a count of 2 and one event, sent when the outer one
// ends.
void KdbxNode::leaveModify(bool first) {
  countModification(this);
  _document->noteChange();
  if (!first) {
    onAfterAnyModify();
    return;
  }
  _isDirty = true;
  _inModify = false;
  try {
    onAfterAnyModify();
  } catch (...) {
    // The change has already been made and the flag raised, so listeners must hear of it even
    // though the hook failed.
    _changes.publish(ChangeEvent{this, true});
    throw;
  }
  _changes.publish(ChangeEvent{this, true});
}

void KdbxNode::clean() {
  if (!_isDirty) return;
  _isDirty = false;
  _changes.publish(ChangeEvent{this, false});
}

// Raises the flag and publishes without a modification: no hooks, no count and no note to the
// document.
void KdbxNode::markUnsaved() {
  if (_isDirty) return;
  _isDirty = true;
  _changes.publish(ChangeEvent{this, true});
}

pugi::xml_node KdbxNode::toXml(pugi::xml_node parent) {
  clean();
  return parent.append_copy(_node);
}

QString KdbxNode::toString() const {
  return QStringLiteral("KdbxNode{") + QString::fromUtf8(_node.name()) + QLatin1Char('}');
}

// ---------------------------------------------------------------------------
// Sub-nodes

namespace {

bool isObjectElement(pugi::xml_node n) {
  if (n.type() != pugi::node_element) return false;
  const char* name = n.name();
  return xmlNameIs(name, "Entry") || xmlNameIs(name, "Group");
}

bool isNamedElement(pugi::xml_node n, const char* name) {
  return n.type() == pugi::node_element && std::strcmp(n.name(), name) == 0;
}

}  // namespace

// Returns the children of that name in document order, at most `limit` of them (0 for no limit).
// On a flagged node the run of entries and groups is skipped: with UUID, Name, 5000 entries and
// Times, a search for Times stops at the first entry and goes on from the end. Searches for Entry
// or Group themselves walk everything.
std::vector<pugi::xml_node> childElements(const KdbxNode& node, const char* name, std::size_t limit) {
  std::vector<pugi::xml_node> out;
  const auto full = [&](std::size_t n) { return limit != 0 && n >= limit; };
  const bool skipRun = !xmlNameIs(name, "Entry") && !xmlNameIs(name, "Group") && isContiguous(node);
  const pugi::xml_node element = node.node();
  pugi::xml_node child = element.first_child();
  for (; child && !(skipRun && isObjectElement(child)); child = child.next_sibling()) {
    if (!isNamedElement(child, name)) continue;
    out.push_back(child);
    if (full(out.size())) return out;
  }
  // No child left means that the walk reached the end without meeting a run to skip.
  if (!child) return out;
  // The elements after the run, found from the end and taken in document order.
  const std::size_t leading = out.size();
  for (auto n = element.last_child(); n != child && !isObjectElement(n); n = n.previous_sibling()) {
    if (isNamedElement(n, name)) out.push_back(n);
  }
  // Only the part found backwards is turned round. The limit is applied after that, so the matches
  // kept are the first in document order.
  std::reverse(out.begin() + static_cast<std::ptrdiff_t>(leading), out.end());
  if (limit != 0 && out.size() > limit) out.resize(limit);
  return out;
}

// Two matches are enough to know that the element is not single, hence the limit. None and several
// both give a null handle.
pugi::xml_node singleChildElement(const KdbxNode& node, const char* name) {
  const auto found = childElements(node, name, 2);
  return found.size() == 1 ? found.front() : pugi::xml_node();
}

pugi::xml_node KdbxSubNode::element() const { return singleChildElement(*_node, _name.c_str()); }

// The handles are collected before the first removal, because removing a child during the walk
// would lose the way to its next sibling. Duplicates go too.
void KdbxSubNode::removeElements() {
  for (auto child : childElements(*_node, _name.c_str())) _node->node().remove_child(child);
}

void KdbxSubNode::remove() {
  _node->modify([this]() { removeElements(); });
}

void KdbxSubNode::throwMoreThanOneElement() const {
  throw StateError(QStringLiteral("More than one element ") + qname() + QStringLiteral(" in ") +
                   QString::fromUtf8(_node->node().name()));
}

namespace {

bool isTextNode(pugi::xml_node n) {
  return n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata;
}

// The text an element holds as its own value (parsed with parse_embed_pcdata).
const char* ownText(pugi::xml_node element) {
  return element.type() == pugi::node_element ? element.value() : "";
}

}  // namespace

// Returns the text without copying when it lies in one piece, "" for an empty element, and null
// when it has to be gathered from several places or from child elements. The pointer is good only
// until the element changes.
const char* xmlSingleText(pugi::xml_node element) {
  auto first = element.first_child();
  const char* own = ownText(element);
  if (!first) return own;
  if (*own) return nullptr;
  if (!first.next_sibling() && isTextNode(first)) return first.value();
  return nullptr;
}

QString xmlInnerText(pugi::xml_node element) {
  // Exactly as the document holds it: a U+FEFF that begins a text is part of
  // it (QString::fromUtf8 would take it for a byte-order mark).
  if (const char* single = xmlSingleText(element)) return ByteUtils::fromUtf8Exact(single);
  const auto isText = isTextNode;
  std::string text = ownText(element);
  // Depth-first, pre-order walk of the descendants; an element's own text
  // comes before its children.
  for (auto n = element.first_child(); n;) {
    // Comments and processing instructions add nothing, as ownText gives "" for them. An element a
    // holding x, a child b with y, and then z yields xyz.
    if (isText(n)) text += n.value();
    else text += ownText(n);
    if (n.first_child()) {
      n = n.first_child();
      continue;
    }
    while (n && !n.next_sibling() && n != element) n = n.parent();
    // Back at the starting element, the walk is over; going on to next_sibling would read text
    // outside it.
    if (!n || n == element) break;
    n = n.next_sibling();
  }
  return ByteUtils::fromUtf8Exact(QByteArrayView(text.data(), qsizetype(text.size())));
}

// Removes all children, child elements included, before writing. An empty text leaves the element
// without any text node.
void xmlSetText(pugi::xml_node element, const QString& text) {
  while (auto child = element.first_child()) element.remove_child(child);
  // An element holding its text as its own value: text() addresses it, and
  // the empty text clears it.
  if (*ownText(element)) element.text().set("");
  if (!text.isEmpty()) element.append_child(pugi::node_pcdata).set_value(text.toUtf8().constData());
}

}  // namespace kdbx
