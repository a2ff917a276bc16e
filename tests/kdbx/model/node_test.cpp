// The change protocol of element-backed nodes and the sub-node accessors.

#include <stdexcept>

#include <gtest/gtest.h>

#include "kdbx/kdbx_exceptions.h"
#include "kdbx/kdbx_node.h"
#include "kdbx/kdbx_xml.h"
#include "model_test_support.h"

namespace kdbx {
namespace {

using test::drainEvents;
using test::xmlText;

// A node with the hooks an entry uses: a snapshot before the first change and
// a step after every change.
class ProbeNode final : public KdbxNode {
 public:
  // The constructors are private, so std::make_shared cannot reach them. The Create tag picks the
  // one that makes a new Probe element, while read() wraps an element that is already in the
  // document.
  static std::shared_ptr<ProbeNode> make(std::shared_ptr<KdbxDocument> doc) {
    return std::shared_ptr<ProbeNode>(new ProbeNode(std::move(doc), Create{}));
  }
  static std::shared_ptr<ProbeNode> read(std::shared_ptr<KdbxDocument> doc, pugi::xml_node el) {
    return std::shared_ptr<ProbeNode>(new ProbeNode(std::move(doc), el));
  }
  // Returns a fresh accessor on each call. Accessors from separate calls work on the same Title
  // child of this node.
  StringNode title() { return StringNode(*this, "Title"); }

  // Counts the runs of the hook before a change. It rises only when a clean node is changed, so
  // two sets in a row on a loaded node add 1, not 2.
  int snapshots = 0;
  // Counts the runs of the hook after a change, once for each modify that ends, nested or failed
  // ones included.
  int afterModify = 0;

 protected:
  void onBeforeModify() override { ++snapshots; }
  void onAfterAnyModify() override { ++afterModify; }

 private:
  ProbeNode(std::shared_ptr<KdbxDocument> doc, Create) : KdbxNode(std::move(doc), Create{}, "Probe") {}
  ProbeNode(std::shared_ptr<KdbxDocument> doc, pugi::xml_node el) : KdbxNode(std::move(doc), el) {}
};

class NodeTest : public ::testing::Test {
 protected:
  // Usable once per test, because the fixture's document refuses a second load. The root element
  // has to be named Probe.
  std::shared_ptr<ProbeNode> readProbe(const char* xml) {
    EXPECT_TRUE(doc->load(QByteArray(xml)));
    return ProbeNode::read(doc, doc->document().child("Probe"));
  }
  // Subscribes and records every delivered dirty flag.
  zentrel::Subscription record(KdbxNode& node) {
    // Events are appended to the fixture's shared list, so a test that records a node sees its
    // flags in order of delivery. The callback captures this, and the caller keeps the returned
    // subscription while events are drained.
    return node.changes().listen([this](const ChangeEvent& e) { seen.push_back(e.isDirty); });
  }

  std::shared_ptr<KdbxDocument> doc = KdbxDocument::create();
  std::vector<bool> seen;
};

TEST_F(NodeTest, SetWithEqualValueDoesNothingAndForceWrites) {
  auto node = readProbe("<Probe><Title>abc</Title></Probe>");
  auto sub = record(*node);
  int listenerCalls = 0;
  auto title = node->title();
  title.setOnModifyListener([&] { ++listenerCalls; });

  // The result tells whether a write took place. An equal value returns before any hook, listener
  // or event, so the node stays clean.
  EXPECT_FALSE(title.set(QStringLiteral("abc")));
  drainEvents();
  EXPECT_FALSE(node->isDirty());
  EXPECT_EQ(node->snapshots, 0);
  EXPECT_EQ(node->afterModify, 0);
  EXPECT_EQ(listenerCalls, 0);
  EXPECT_TRUE(seen.empty());

  // With force the same text goes through the whole protocol: one snapshot, one listener call and
  // one dirty event.
  EXPECT_TRUE(title.set(QStringLiteral("abc"), /*force=*/true));
  drainEvents();
  EXPECT_TRUE(node->isDirty());
  EXPECT_EQ(node->snapshots, 1);
  EXPECT_EQ(listenerCalls, 1);
  EXPECT_EQ(seen, std::vector<bool>{true});
  EXPECT_EQ(title.toString(), QStringLiteral("StringNode{abc}"));
}

TEST_F(NodeTest, TwoChangesEmitOneEventAndSerialisingEmitsClean) {
  auto node = readProbe("<Probe><Title>a</Title></Probe>");
  auto sub = record(*node);
  node->title().set(QStringLiteral("b"));
  node->title().set(QStringLiteral("c"));
  drainEvents();
  // Only the step from clean to dirty emits. The second set finds the node dirty already, so it
  // adds neither an event nor a snapshot, but the hook after the change still runs.
  EXPECT_EQ(seen, std::vector<bool>{true});
  EXPECT_EQ(node->snapshots, 1);
  EXPECT_EQ(node->afterModify, 2);

  pugi::xml_document out;
  // Writing the node out marks it clean and queues a false event. The next set is therefore a
  // first change again: it takes the second snapshot and queues true, giving true, false, true in
  // all.
  node->toXml(out);
  node->title().set(QStringLiteral("d"));
  drainEvents();
  EXPECT_EQ(seen, (std::vector<bool>{true, false, true}));
  EXPECT_EQ(node->snapshots, 2);
  // The copy is the caller's: the later change did not reach it.
  EXPECT_EQ(xmlText(out.first_child()), QStringLiteral("<Probe><Title>c</Title></Probe>"));
}

TEST_F(NodeTest, FailingChangeStillSnapshotsDirtiesAndEmits) {
  auto node = readProbe("<Probe/>");
  auto sub = record(*node);
  // The exception reaches the caller, yet the closing steps still run. Otherwise the node would
  // stay marked as in modify, and a half-made change would go unreported.
  EXPECT_THROW(node->modify([]() -> int { throw std::runtime_error("boom"); }), std::runtime_error);
  EXPECT_EQ(node->snapshots, 1);
  EXPECT_EQ(node->afterModify, 1);
  EXPECT_TRUE(node->isDirty());
  EXPECT_FALSE(node->isInModify());
  drainEvents();
  EXPECT_EQ(seen, std::vector<bool>{true});
}

TEST_F(NodeTest, NestedModifyRunsAfterHookEachTimeButEmitsOnce) {
  auto node = readProbe("<Probe/>");
  auto sub = record(*node);
  // The inner set ends first and runs the after hook, then the outer modify runs it again, which
  // makes 2. The snapshot is taken once, before the outer operation, whose return value is passed
  // through.
  const int result = node->modify([&] {
    node->title().set(QStringLiteral("x"));
    return 7;
  });
  EXPECT_EQ(result, 7);
  EXPECT_EQ(node->snapshots, 1);
  EXPECT_EQ(node->afterModify, 2);
  drainEvents();
  EXPECT_EQ(seen, std::vector<bool>{true});
}

TEST_F(NodeTest, EventsArriveAfterTheOperationInOrderToListenersPresentAtDelivery) {
  auto node = readProbe("<Probe/>");
  auto early = record(*node);
  node->title().set(QStringLiteral("x"));
  EXPECT_TRUE(seen.empty()) << "delivered synchronously";
  // Queues a second event behind the one from the set; the two are delivered separately and not
  // merged into the final state.
  node->clean();
  // Subscribed after the emission, before the delivery: still sees both.
  std::vector<bool> late;
  auto lateSub = node->changes().listen([&](const ChangeEvent& e) { late.push_back(e.isDirty); });
  drainEvents();
  EXPECT_EQ(seen, (std::vector<bool>{true, false}));
  EXPECT_EQ(late, (std::vector<bool>{true, false}));
}

TEST_F(NodeTest, EventsOfADestroyedNodeAreDropped) {
  auto node = readProbe("<Probe/>");
  int calls = 0;
  auto sub = node->changes().listen([&](const ChangeEvent&) { ++calls; });
  node->title().set(QStringLiteral("x"));
  // Drops the node while its event is still queued, so a later delivery must not reach the
  // listener or touch the node.
  node.reset();
  drainEvents();
  EXPECT_EQ(calls, 0);
}

TEST_F(NodeTest, ClosedStreamEndsListenersAfterQueuedEventsAndRefusesMore) {
  DeferredEventStream<int> stream;
  std::vector<int> got;
  bool done = false;
  // The second callback runs when the stream ends. Checking the received values inside it proves
  // that the queued 1 arrived before the end was signalled.
  auto sub = stream.listen([&](const int& v) { got.push_back(v); }, [&] {
    EXPECT_EQ(got, std::vector<int>{1});
    done = true;
  });
  stream.publish(1);
  stream.close();
  // Publishing after close throws at once, although the end itself is still queued and done is
  // still false.
  EXPECT_THROW(stream.publish(2), StateError);
  EXPECT_FALSE(done);
  drainEvents();
  EXPECT_TRUE(done);
}

TEST_F(NodeTest, DocumentLoadsOnlyWhileEmpty) {
  ASSERT_TRUE(doc->load(QByteArray("<A/>")));
  EXPECT_THROW(doc->load(QByteArray("<B/>")), StateError);
  auto fresh = KdbxDocument::create();
  // A detached element already counts as content, so a document with no root but one loose element
  // refuses to load as well.
  fresh->createElement("Loose");
  EXPECT_THROW(fresh->load(QByteArray("<B/>")), StateError);
  auto broken = KdbxDocument::create();
  EXPECT_FALSE(broken->load(QByteArray("<A><B></A>")));
  // The holder for detached elements has to exist after a failed parse too, since created nodes
  // live under it.
  EXPECT_TRUE(broken->holder());
  EXPECT_TRUE(broken->load(QByteArray("<A/>"))) << "a failed load leaves the document empty";
}

TEST_F(NodeTest, ChangeEventTextForm) {
  auto node = KdbxNode::create(doc, "Meta");
  EXPECT_EQ((ChangeEvent{node.get(), true}).toString(),
            QStringLiteral("ChangeEvent{object: KdbxNode{Meta}, isDirty: true}"));
}

TEST_F(NodeTest, CreatedNodesStartDirtyAndLiveUnderTheHolderUntilDropped) {
  auto node = ProbeNode::make(doc);
  EXPECT_TRUE(node->isDirty());
  // Detached means the element hangs under the document's holder and is not yet part of the real
  // tree.
  EXPECT_TRUE(doc->isDetached(node->node()));
  node->title().set(QStringLiteral("x"));
  EXPECT_EQ(node->snapshots, 0) << "a dirty node takes no snapshot";
  EXPECT_EQ(node->afterModify, 1);
  EXPECT_EQ(std::distance(doc->holder().begin(), doc->holder().end()), 1);
  node.reset();
  // Releasing the last reference to a node that was never attached also removes its element, so
  // abandoned nodes do not pile up in the holder.
  EXPECT_FALSE(doc->holder().first_child());
}

TEST_F(NodeTest, SubNodeWithSeveralElementsReadsNoneAndRefusesToWrite) {
  auto node = readProbe("<Probe><Title>a</Title><Title>b</Title></Probe>");
  EXPECT_EQ(node->title().get(), std::nullopt);
  // With two Title elements there is no telling which one to write, so the set throws and does not
  // pick one.
  EXPECT_THROW(node->title().set(QStringLiteral("c")), StateError);
  EXPECT_TRUE(node->isDirty()) << "the failed set still counts as a modification";
}

TEST_F(NodeTest, UnknownChildrenAndAttributesSurviveChanges) {
  auto node = readProbe(
      "<Probe Extra=\"1\"><Foreign a=\"b\"><Deep>x</Deep></Foreign><Title>a</Title></Probe>");
  // The value is replaced in place, so Title keeps its position after Foreign, while the missing
  // Count is appended at the end.
  node->title().set(QStringLiteral("b"));
  IntNode(*node, "Count").set(5);
  pugi::xml_document out;
  node->toXml(out);
  EXPECT_EQ(xmlText(out.first_child()),
            QStringLiteral("<Probe Extra=\"1\"><Foreign a=\"b\"><Deep>x</Deep></Foreign>"
                           "<Title>b</Title><Count>5</Count></Probe>"));
}

TEST_F(NodeTest, InnerTextConcatenatesDescendantTextAndCdata) {
  ASSERT_TRUE(doc->load(QByteArray("<A>x<B>y<![CDATA[<z>]]></B><C/>w</A>")));
  // Text is joined in document order at every depth: x, then y and the CDATA content from B,
  // nothing from the empty C, then w.
  EXPECT_EQ(xmlInnerText(doc->document().child("A")), QStringLiteral("xy<z>w"));
}

TEST_F(NodeTest, WhitespaceOnlyValueIsKeptWhenLoading) {
  // By default pugixml drops text nodes made only of whitespace, so a load without the matching
  // parse option would turn this value into an empty one.
  ASSERT_TRUE(doc->load(QByteArray("<A><V> </V></A>")));
  EXPECT_EQ(xmlInnerText(doc->document().child("A").child("V")), QStringLiteral(" "));
}

TEST_F(NodeTest, DocumentMovesWithinAndCopiesAcross) {
  auto other = KdbxDocument::create();
  ASSERT_TRUE(doc->load(QByteArray("<Root/>")));
  auto mine = doc->createElement("Mine");
  auto foreign = other->createElement("Foreign");
  auto root = doc->document().child("Root");
  // Within one document the element is moved, so the returned handle equals the one passed in.
  EXPECT_EQ(doc->appendTo(root, mine), mine);
  EXPECT_FALSE(doc->isDetached(mine));
  // A pugixml node belongs to the document that allocated it, so an element from another document
  // is copied. The caller must go on with the returned handle; the source stays where it was.
  auto copied = doc->appendTo(root, foreign);
  EXPECT_NE(copied, foreign);
  EXPECT_TRUE(doc->contains(copied));
  EXPECT_TRUE(other->isDetached(foreign));
  EXPECT_EQ(xmlText(root), QStringLiteral("<Root><Mine/><Foreign/></Root>"));
}

}  // namespace
}  // namespace kdbx
