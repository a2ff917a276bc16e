// Custom data items and deleted-object records, read from a KDBX 4.1 style
// document and written back.

#include <gtest/gtest.h>

#include "kdbx/kdbx_custom_data.h"
#include "kdbx/kdbx_deleted_object.h"
#include "kdbx/kdbx_exceptions.h"
#include "kdbx/kdbx_xml.h"
#include "model_test_support.h"

namespace kdbx {
namespace {

using test::makeCtx;
using test::utc;
using test::xmlText;

class FixtureTest : public ::testing::Test {
 protected:
  // Version 4.1 makes times come out in their base64 form. The root is a handle into the context's
  // document, so it is valid only while ctx lives.
  void SetUp() override {
    ctx = makeCtx(4, 1);
    ASSERT_TRUE(ctx->document()->load(test::readFixture(QStringLiteral("kdbx41_meta_and_deleted.xml"))));
    root = ctx->document()->document().child("KeePassFile");
  }
  // Has to be declared before useClock, since members are initialised in order of declaration and
  // the override takes this pointer. The fixed time makes the stamps below predictable.
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(utc(2024, 2, 3, 4, 5, 6));
  Clock::Override useClock{clock};
  std::shared_ptr<KdbxReadWriteContext> ctx;
  pugi::xml_node root;
};

// A key that occurs more than once ends up as one item with the last value, "second". The merge is
// part of reading, so the data is not marked as changed. Children the code does not know, such as
// Note with its attribute, must survive being written back, or data from other programs would be
// lost.
TEST_F(FixtureTest, CustomDataKeepsUnknownItemChildrenAndMergesDuplicateKeys) {
  auto data = KdbxCustomData::read(ctx->document(), root.child("Meta").child("CustomData"));
  EXPECT_FALSE(data->isDirty());
  EXPECT_EQ(data->entries(),
            (std::vector<std::pair<QString, QString>>{
                {QStringLiteral("KPXC_DECRYPTION_TIME_PREFERENCE"), QStringLiteral("1000")},
                {QStringLiteral("dup"), QStringLiteral("second")},
                {QStringLiteral("plain"), QStringLiteral("p")}}));
  EXPECT_EQ((*data)[QStringLiteral("missing")], std::nullopt);

  pugi::xml_document out;
  auto written = data->toXml(out);
  EXPECT_EQ(xmlText(written),
            QStringLiteral("<CustomData>"
                           "<Item><Key>KPXC_DECRYPTION_TIME_PREFERENCE</Key><Value>1000</Value>"
                           "<LastModificationTime>7mlb1A4AAAA=</LastModificationTime></Item>"
                           "<Item><Key>dup</Key><Value>second</Value><Note flag=\"1\">kept</Note></Item>"
                           "<Item><Key>plain</Key><Value>p</Value></Item>"
                           "</CustomData>"));
}

TEST_F(FixtureTest, CustomDataSetMarksChangedAndStampsAnItemsOwnTime) {
  auto data = KdbxCustomData::read(ctx->document(), root.child("Meta").child("CustomData"));
  // The listener holds a reference to this counter, so the counter is declared first and outlives
  // the subscription.
  int events = 0;
  auto sub = data->changes().listen([&](const ChangeEvent&) { ++events; });
  data->set(QStringLiteral("plain"), QStringLiteral("p"));
  EXPECT_TRUE(data->isDirty()) << "setting the same value still counts as a change";
  data->set(QStringLiteral("KPXC_DECRYPTION_TIME_PREFERENCE"), QStringLiteral("2000"));
  data->set(QStringLiteral("zentrel.saveCounter"), QStringLiteral("1"));
  // Lets pending events arrive before the count is checked. The three sets above are reported
  // together as one event.
  test::drainEvents();
  EXPECT_EQ(events, 1);

  pugi::xml_document out;
  auto written = data->toXml(out);
  auto first = written.first_child();
  // The first item came with a modification time of its own, so changing its value also moves that
  // time to the test clock. The newly added item has no such element and is not given one.
  EXPECT_EQ(xmlInnerText(first.child("Value")), QStringLiteral("2000"));
  EXPECT_EQ(xmlInnerText(first.child("LastModificationTime")),
            DateTimeUtils::toKdbx4Base64(utc(2024, 2, 3, 4, 5, 6)));
  EXPECT_EQ(xmlText(written.last_child()),
            QStringLiteral("<Item><Key>zentrel.saveCounter</Key><Value>1</Value></Item>"));
  // The result tells whether the key was there, so removing it a second time returns false.
  EXPECT_TRUE(data->remove(QStringLiteral("dup")));
  EXPECT_FALSE(data->containsKey(QStringLiteral("dup")));
  EXPECT_FALSE(data->remove(QStringLiteral("dup")));
}

// Changing the deletion time rewrites that one element in place: the UUID stays before it and the
// unknown Origin after it.
TEST_F(FixtureTest, DeletedObjectKeepsUnknownChildren) {
  auto el = root.child("Root").child("DeletedObjects").child("DeletedObject");
  auto record = KdbxDeletedObject::read(el, ctx);
  EXPECT_FALSE(record->isDirty());
  EXPECT_EQ(record->uuid().get(), KdbxUuid(QStringLiteral("d2VsbC1rbm93bi11dWlkIQ==")));
  EXPECT_EQ(record->deletionTime().get(), utc(2019, 5, 1, 10, 20, 30));
  record->deletionTime().set(utc(2020, 1, 1));
  pugi::xml_document out;
  auto written = record->toXml(out);
  // The change made the record dirty; writing it out with toXml() clears that mark.
  EXPECT_FALSE(record->isDirty());
  EXPECT_EQ(xmlText(written),
            QStringLiteral("<DeletedObject><UUID>d2VsbC1rbm93bi11dWlkIQ==</UUID>"
                           "<DeletionTime>") +
                DateTimeUtils::toKdbx4Base64(utc(2020, 1, 1)) +
                QStringLiteral("</DeletionTime><Origin app=\"peer\">synced</Origin></DeletedObject>"));
}

TEST(DeletedObjectTest, CreateWritesUuidThenDeletionTime) {
  // The clock is replaced before the record is created, because create() takes the deletion time
  // from it. Version 3 gives that time as ISO text.
  auto clock = std::make_shared<FakeClock>(test::utc(2021, 3, 4, 5, 6, 7));
  Clock::Override useClock(clock);
  auto ctx = makeCtx(3, 1);
  const auto uuid = KdbxUuid::random();
  auto record = KdbxDeletedObject::create(ctx, uuid);
  ctx->addDeletedObject(record);
  EXPECT_TRUE(record->isDirty());
  pugi::xml_document out;
  EXPECT_EQ(xmlText(record->toXml(out)),
            QStringLiteral("<DeletedObject><UUID>") + uuid.uuid() +
                QStringLiteral("</UUID><DeletionTime>2021-03-04T05:06:07Z</DeletionTime></DeletedObject>"));
  EXPECT_EQ(ctx->deletedObjects().front(), record);
}

TEST(DeletedObjectTest, RecordsOutlivingTheirContextFailCleanly) {
  std::shared_ptr<KdbxDeletedObject> record;
  {
    auto ctx = makeCtx(4);
    record = KdbxDeletedObject::create(ctx, KdbxUuid::random());
  }
  // Writing a time needs the context for the file version, so it throws StateError and does not
  // touch freed memory. Reading the UUID needs no context and still works.
  EXPECT_THROW(record->deletionTime().setToNow(), StateError);
  EXPECT_TRUE(record->uuid().get().has_value());
}

// An item needs exactly one Key and one Value. The first document has no Value. In the second, the
// empty Value is acceptable and the doubled Key is what fails.
TEST(CustomDataTest, ItemWithoutKeyOrValueFails) {
  auto ctx = makeCtx(4);
  auto root = test::loadXml(*ctx, QStringLiteral("<CustomData><Item><Key>k</Key></Item></CustomData>"));
  EXPECT_THROW(KdbxCustomData::read(ctx->document(), root), KdbxCorruptedFileException);
  auto ctx2 = makeCtx(4);
  auto root2 = test::loadXml(
      *ctx2, QStringLiteral("<CustomData><Item><Key>k</Key><Key>j</Key><Value/></Item></CustomData>"));
  EXPECT_THROW(KdbxCustomData::read(ctx2->document(), root2), KdbxCorruptedFileException);
}

// Removing k1 moves the later items up by one. Setting k3 afterwards must still reach k3 and not
// the item now at its old position, and k5 must go to the end. After k0 is removed too, k2 to k5
// remain in their order, and k4 is still found by its key.
TEST(CustomDataTest, KeysAreFoundAfterRemovalsAndAdditions) {
  auto doc = KdbxDocument::create();
  auto data = KdbxCustomData::create(doc);
  for (int i = 0; i < 5; ++i) data->set(QStringLiteral("k%1").arg(i), QString::number(i));
  EXPECT_TRUE(data->remove(QStringLiteral("k1")));
  EXPECT_FALSE(data->remove(QStringLiteral("k1")));
  data->set(QStringLiteral("k3"), QStringLiteral("three"));
  data->set(QStringLiteral("k5"), QStringLiteral("5"));
  EXPECT_TRUE(data->remove(QStringLiteral("k0")));
  EXPECT_EQ(data->entries(), (std::vector<std::pair<QString, QString>>{{QStringLiteral("k2"), QStringLiteral("2")},
                                                                       {QStringLiteral("k3"), QStringLiteral("three")},
                                                                       {QStringLiteral("k4"), QStringLiteral("4")},
                                                                       {QStringLiteral("k5"), QStringLiteral("5")}}));
  EXPECT_EQ(data->get(QStringLiteral("k4")), QStringLiteral("4"));
  EXPECT_FALSE(data->containsKey(QStringLiteral("k0")));
}

// Setting a key twice replaces the value in the same item. A null string is written as an empty
// Value element, not left out, because an item without a Value could not be read again. New items
// carry no modification time.
TEST(CustomDataTest, NewCustomDataWritesPlainItems) {
  auto doc = KdbxDocument::create();
  auto data = KdbxCustomData::create(doc);
  data->set(QStringLiteral("a"), QStringLiteral("1"));
  data->set(QStringLiteral("a"), QStringLiteral("2"));
  data->set(QStringLiteral("b"), QString());
  pugi::xml_document out;
  EXPECT_EQ(xmlText(data->toXml(out)),
            QStringLiteral("<CustomData><Item><Key>a</Key><Value>2</Value></Item>"
                           "<Item><Key>b</Key><Value/></Item></CustomData>"));
}

}  // namespace
}  // namespace kdbx
