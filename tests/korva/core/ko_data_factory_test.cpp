/*
 * Exercises the factory that hands out data objects and takes them back into one pool per class.
 * Most tests follow one path: take an object, remember its address, give it back through Recycle,
 * take another of the same class and compare addresses, which shows whether the pool reused it.
 * The pools are shared by the whole process, so tests give back what they take, and those that
 * need exact figures first empty or restart the pools. Refused calls are checked through the code
 * of the exception they throw.
 */
#include "korva/core/ko_data_factory.h"

#include <gtest/gtest.h>

#include <string>

#include "korva/core/ko_collection.h"
#include "korva/core/ko_data.h"
#include "korva/core/ko_data_value.h"
#include "korva/core/ko_exception.h"
#include "korva/core/ko_object_collection.h"
#include "korva/korva.h"
#include "korva/net/ko_json_value.h"

namespace {
// Runs f and turns the outcome into a number, so one EXPECT_EQ can check a refusal. The library
// throws exceptions by pointer and the catcher gives them back, hence the code is read before
// Recycle takes the object away. A result of 0 means f threw no KoException.
template <class F>
KoInt64 ThrownCode(F&& f) {
    try {
        f();
    } catch (KoException* e) {
        KoInt64 code = e->GetCode();
        KoExceptionFactory::Recycle(&e);
        return code;
    }
    return 0;
}

// The assert hook is a plain function pointer and cannot capture, so the count lives here. A test
// sets it to 0 before installing the hook.
int falseAsserts = 0;
void CountingAssert(bool condition) {
    if (!condition) falseAsserts++;
}
}  // namespace

TEST(KoDataFactoryTest, CreateDataPicksTheTypedClassOfTheCode) {
    // Least significant byte first: on a little-endian machine these four bytes read as
    // 0x12345678. Four bytes also fill both an Int32 and a Float, so one source serves the whole
    // table.
    const KoByte bytes[] = {0x78, 0x56, 0x34, 0x12};
    KoData source(bytes, 4);
    struct {
        KoInt64 dataType;
        KoInt64 expectedType;
    } cases[] = {
        {0x2080400, KoDataInt32::Type},
        {0x2081000, KoDataFloat::Type},
        {0x2010300, KoData::Type},           // a data type without a typed class
        {KoCollection::Type, KoData::Type},  // no data type at all
    };
    for (const auto& c : cases) {
        KoData* d = KoDataFactory::CreateData(c.dataType, &source);
        EXPECT_EQ(d->GetType(), c.expectedType) << std::hex << c.dataType;
        // The bytes must arrive unchanged in every case, including the two that fall back to a
        // plain KoData.
        EXPECT_TRUE(d->Equals(bytes, 4));
        KoDataFactory::Recycle(&d);
        EXPECT_EQ(d, nullptr);
    }
    // The loop compares only raw bytes; this reads them back as a number through the typed class.
    KoData* d = KoDataFactory::CreateData(0x2080400, &source);
    EXPECT_EQ(static_cast<KoDataInt32*>(d)->GetValue(), 0x12345678);
    KoDataFactory::Recycle(&d);
}

TEST(KoDataFactoryTest, TypedCreatesSetTheValue) {
    KoDataInt8* i8 = KoDataFactory::CreateInt8(-3);
    // 200 is above the signed 8-bit maximum of 127, so it comes back as 200 only if the byte class
    // is unsigned.
    KoDataByte* b = KoDataFactory::CreateByte(200);
    KoDataDouble* dbl = KoDataFactory::CreateDouble(2.5);
    // The explicit KoInt64 picks the overload that takes a number; the cast to KoDateTime* below
    // picks the one that takes an object, where null must throw.
    KoDataDatetime* dt = KoDataFactory::CreateDateTime(KoInt64{63'000'000'000'000});
    EXPECT_EQ(i8->GetValue(), -3);
    EXPECT_EQ(b->GetValue(), 200);
    EXPECT_EQ(dbl->GetValue(), 2.5);
    EXPECT_EQ(dt->GetValue(), 63'000'000'000'000);
    KoDataFactory::Recycle(&i8);
    KoDataFactory::Recycle(&b);
    KoDataFactory::Recycle(&dbl);
    KoDataFactory::Recycle(&dt);
    EXPECT_EQ(ThrownCode([] { KoDataFactory::CreateDateTime(static_cast<KoDateTime*>(nullptr)); }),
              KoExceptionCode::NullPointer);
}

TEST(KoDataFactoryTest, ATypedValueGoesBackToItsOwnPool) {
    KoDataInt32* first = KoDataFactory::CreateInt32(7);
    // Recycle sees only a KoData** here, so the pool has to be chosen from the object's run-time
    // type. The address kept in first is used just for the comparison below.
    KoData* asData = first;
    KoDataFactory::Recycle(&asData);
    EXPECT_EQ(asData, nullptr);
    KoDataInt32* again = KoDataFactory::CreateInt32(9);
    EXPECT_EQ(again, first);
    // A reused object must show the new value 9 rather than the old 7, and be four bytes long
    // again.
    EXPECT_EQ(again->GetValue(), 9);
    EXPECT_EQ(again->GetSize(), 4);
    KoDataFactory::Recycle(&again);
    EXPECT_EQ(again, nullptr);
}

// Given back as a plain KoData, each class finds its own pool by its type id: the next one
// made of that class is the same object.
TEST(KoDataFactoryTest, EveryClassGivenBackAsDataGoesToItsOwnPool) {
    // The lambdas spell out KoData* as return type because a lambda returning a derived pointer
    // does not convert to this function pointer type. CreateData already returns KoData*.
    struct {
        const char* name;
        KoData* (*make)();
    } cases[] = {
        {"Data", [] { return KoDataFactory::CreateData(); }},
        {"DataDatetime", []() -> KoData* { return KoDataFactory::CreateDateTime(KoInt64{1}); }},
        {"DataTimestamp", []() -> KoData* { return KoDataFactory::CreateTimestamp(1); }},
        {"DataDouble", []() -> KoData* { return KoDataFactory::CreateDouble(1); }},
        {"DataFloat", []() -> KoData* { return KoDataFactory::CreateFloat(1); }},
        {"DataInt64", []() -> KoData* { return KoDataFactory::CreateInt64(1); }},
        {"DataInt32", []() -> KoData* { return KoDataFactory::CreateInt32(1); }},
        {"DataInt16", []() -> KoData* { return KoDataFactory::CreateInt16(1); }},
        {"DataInt8", []() -> KoData* { return KoDataFactory::CreateInt8(1); }},
        {"DataBool", []() -> KoData* { return KoDataFactory::CreateBool(true); }},
        {"DataByte", []() -> KoData* { return KoDataFactory::CreateByte(1); }},
        {"Collection", []() -> KoData* { return KoDataFactory::CreateCollection(); }},
    };
    for (const auto& c : cases) {
        KoData* first = c.make();
        // Recycle sets first to null, so the address has to be saved beforehand.
        KoData* const firstAt = first;
        const KoInt64 type = first->GetType();
        KoDataFactory::Recycle(&first);
        EXPECT_EQ(first, nullptr) << c.name;
        KoData* again = c.make();
        EXPECT_EQ(again, firstAt) << c.name;
        EXPECT_EQ(again->GetType(), type) << c.name;
        KoDataFactory::Recycle(&again);
    }
}

// Recycle (KoData**) sizes a collection to 0 before clearing it: it must come back out with
// its count word and work as a new one.
TEST(KoDataFactoryTest, ACollectionRecycledAsDataComesBackIntact) {
    KoCollection* c = KoDataFactory::CreateCollection();
    // Three elements make a leftover count visible: after reuse Count must be 0, and 11 must land
    // at index 0 instead of index 3.
    for (KoUInt64 v : {4u, 5u, 6u}) c->Push(v);
    KoData* asData = c;
    KoDataFactory::Recycle(&asData);
    EXPECT_EQ(asData, nullptr);
    KoCollection* again = KoDataFactory::CreateCollection();
    // A fatal check, since the lines after it say nothing about recycling if this is another
    // object.
    ASSERT_EQ(again, c);
    EXPECT_TRUE(again->Check());
    EXPECT_EQ(again->Count(), 0);
    EXPECT_TRUE(again->Push(11));
    EXPECT_EQ(again->Count(), 1);
    EXPECT_EQ(again->GetElement(0), 11u);
    KoDataFactory::Recycle(&again);
}

// A pool keeps buffers for speed, not the largest one a user ever grew: a buffer or
// collection that grew to a block of its own pages goes back to the pool with a fresh one,
// through either give-back, and still works as new; an ordinary one keeps its block.
TEST(KoDataFactoryTest, AGrownBufferGoesBackToThePoolWithAFreshBlock) {
    // 3 << 20 is 3145728 bytes and 64 << 10 is 65536 bytes; the pool lets go of a block of the
    // first size and keeps one of the second.
    constexpr KoInt64 Large = 3 << 20, Ordinary = 64 << 10;
    struct {
        KoInt64 bytes;
        bool asData;  // through Recycle (KoData**)
        bool kept;
    } cases[] = {{Ordinary, false, true}, {Large, false, false}, {Large, true, false}};
    for (const auto& t : cases) {
        SCOPED_TRACE(std::to_string(t.bytes) + (t.asData ? " as data" : ""));
        KoData* d = KoDataFactory::CreateData();
        d->NewSize(t.bytes);
        KoData* const first = d;
        KoDataFactory::Recycle(&d);
        d = KoDataFactory::CreateData();
        ASSERT_EQ(d, first);
        // The memory size exceeds the requested bytes while the grown block is still attached. For
        // 65536 it must stay above that figure; for 3145728 it must have dropped to that or below.
        EXPECT_EQ(d->GetMemorySize() > t.bytes, t.kept);
        EXPECT_EQ(d->GetSize(), 0);
        KoDataFactory::Recycle(&d);

        KoCollection* c = KoDataFactory::CreateCollection();
        // Each element takes 8 bytes, so 65536 bytes need 8192 pushes and 3145728 bytes need
        // 393216.
        for (KoInt64 i = 0; i < t.bytes / 8; i++) c->Push(static_cast<KoUInt64>(i));
        KoCollection* const same = c;
        // The two branches reach different Recycle overloads, and both must apply the same rule
        // about large blocks. For the plain buffer above there is just the KoData** form, so
        // asData changes nothing there.
        if (t.asData) {
            KoData* asData = c;
            KoDataFactory::Recycle(&asData);
        } else {
            KoDataFactory::Recycle(&c);
        }
        c = KoDataFactory::CreateCollection();
        ASSERT_EQ(c, same);
        EXPECT_EQ(c->GetMemorySize() > t.bytes, t.kept);
        EXPECT_TRUE(c->Check());
        EXPECT_EQ(c->Count(), 0);
        EXPECT_TRUE(c->Push(5));
        EXPECT_EQ(c->GetElement(0), 5u);
        KoDataFactory::Recycle(&c);
    }
}

TEST(KoDataFactoryTest, AnotherClassIsRefusedUntouched) {
    // A KoStack is a KoData, so it can be passed to Recycle, but its class is not one the factory
    // takes back. This one is a local variable, which a pool must not keep.
    KoStack stack;
    stack.Push(9);
    KoData* d = &stack;
    EXPECT_EQ(ThrownCode([&] { KoDataFactory::Recycle(&d); }), KoExceptionCode::UnknownType);
    // The exception has to come before the pointer is set to null or the contents are cleared, so
    // the caller still holds a usable object.
    EXPECT_EQ(d, &stack);
    EXPECT_EQ(stack.Count(), 1);
}

TEST(KoDataFactoryTest, ALockedObjectIsRefusedUntouched) {
    KoDataInt32* value = KoDataFactory::CreateInt32(5);
    KoCollection* values = KoDataFactory::CreateCollection();
    KoDataCollection* pieces = KoDataFactory::CreateDataCollection();
    values->Push(1);
    KoObject* owned[] = {value, values, pieces};
    // Locks each object under the key 77; the same key is needed to unlock it further down.
    for (KoObject* o : owned) o->SetDisposable(77, false);

    KoData* asData = value;
    // The same Int32 is tried through the general KoData** overload and then through its own, so
    // neither can bypass the lock.
    EXPECT_EQ(ThrownCode([&] { KoDataFactory::Recycle(&asData); }),
              KoExceptionCode::ObjectIsLocked);
    EXPECT_EQ(ThrownCode([&] { KoDataFactory::Recycle(&value); }), KoExceptionCode::ObjectIsLocked);
    EXPECT_EQ(ThrownCode([&] { KoDataFactory::Recycle(&values); }),
              KoExceptionCode::ObjectIsLocked);
    EXPECT_EQ(ThrownCode([&] { KoDataFactory::Recycle(&pieces); }),
              KoExceptionCode::ObjectIsLocked);
    // These stop the test before the lines below follow a pointer that a failed refusal had set to
    // null.
    ASSERT_EQ(asData, value);
    ASSERT_NE(values, nullptr);
    ASSERT_NE(pieces, nullptr);
    EXPECT_EQ(value->GetValue(), 5);
    EXPECT_EQ(values->Count(), 1);

    // Once unlocked, the very same objects are accepted, which shows the lock was the reason for
    // the refusals.
    for (KoObject* o : owned) o->SetDisposable(77, true);
    KoDataFactory::Recycle(&value);
    KoDataFactory::Recycle(&values);
    KoDataFactory::Recycle(&pieces);
    EXPECT_EQ(value, nullptr);
    EXPECT_EQ(values, nullptr);
    EXPECT_EQ(pieces, nullptr);
}

// A data collection does not own its members: recycling it leaves them alone.
TEST(KoDataFactoryTest, ADataCollectionGoesBackEmptyWithoutItsMembers) {
    KoDataCollection* pieces = KoDataFactory::CreateDataCollection();
    // The KoInt64 argument is a size, so the member is a buffer of 3 bytes. It is a local object,
    // and its size is checked again after the collection has gone back.
    KoData member(KoInt64{3});
    pieces->Push(&member);
    KoDataCollection* first = pieces;
    KoDataFactory::Recycle(&pieces);
    EXPECT_EQ(member.GetSize(), 3);
    KoDataCollection* again = KoDataFactory::CreateDataCollection();
    EXPECT_EQ(again, first);
    EXPECT_EQ(again->Count(), 0);
    KoDataFactory::Recycle(&again);
}

TEST(KoDataFactoryTest, ANullObjectAssertsFalse) {
    // Three calls follow, each reporting one false assert and throwing nothing: a null object, a
    // null pointer to the pointer, and a null collection through its own overload.
    falseAsserts = 0;
    KorvaSetFunctionAssert(&CountingAssert);
    KoData* d = nullptr;
    KoDataFactory::Recycle(&d);
    KoDataFactory::Recycle(static_cast<KoData**>(nullptr));
    KoCollection* c = nullptr;
    KoDataFactory::Recycle(&c);
    // Takes the counting hook out again so that asserts in later tests do not reach it.
    KorvaSetFunctionAssert(nullptr);
    EXPECT_EQ(falseAsserts, 3);
}

TEST(KoDataFactoryTest, CollectDropsIdleObjects) {
    KoData* d = KoDataFactory::CreateData();
    // Gives the idle object a sizeable buffer, so that the drop in memory size is plain to see.
    d->NewSize(100000);
    KoDataFactory::Recycle(&d);
    KoInt64 before = KoDataFactory::GetMemorySize();
    KoDataFactory::Collect(false);
    KoInt64 after = KoDataFactory::GetMemorySize();
    EXPECT_LT(after, before);
    // Objects left idle by earlier tests are dropped as well, so the figure is exactly 13 * 8 =
    // 104 bytes whatever ran before.
    EXPECT_EQ(after, 13 * 8);  // thirteen empty pools
}

// An object out across a stop and start goes back to the new pools.
TEST(KoDataFactoryTest, PoolsWorkAgainAfterStopAndStart) {
    KoDataInt64* kept = KoDataFactory::CreateInt64(1);
    KoDataInt64* const keptAt = kept;
    ASSERT_TRUE(KorvaDispose());
    // Without pools the size is 0, as opposed to the 104 bytes that thirteen empty pools report.
    EXPECT_EQ(KoDataFactory::GetMemorySize(), 0);
    KoData* loose = KoDataFactory::CreateData();  // made and destroyed without a pool
    KoDataFactory::Recycle(&loose);
    EXPECT_EQ(loose, nullptr);
    // Must come before kept is given back, because only then is there a pool to receive it. It
    // also leaves the library running for the tests that follow.
    ASSERT_TRUE(KorvaInit());

    KoDataFactory::Recycle(&kept);
    KoDataInt64* again = KoDataFactory::CreateInt64(2);
    // The old address coming back proves that the new pool accepted an object made before the
    // stop.
    EXPECT_EQ(again, keptAt);
    EXPECT_EQ(again->GetValue(), 2);
    KoDataFactory::Recycle(&again);
}

TEST(KoDataFactoryTest, StatusRightAfterStartIsThirteenZeros) {
    // Stopping and starting replaces the pools, so objects left idle by other tests do not show in
    // the counts.
    ASSERT_TRUE(KorvaDispose());
    ASSERT_TRUE(KorvaInit());
    KoJsonObject* status = KoDataFactory::GetStatus();
    // The order matters: the loop below compares names by position, from index 0 to 12.
    const char16_t* keys[] = {u"Data",      u"DataDatetime", u"DataTimestamp", u"DataDouble",
                              u"DataFloat", u"DataInt64",    u"DataInt32",     u"DataInt16",
                              u"DataInt8",  u"DataBool",     u"DataByte",      u"DataCollection",
                              u"Collection"};
    ASSERT_EQ(status->AttrCount(), 13);
    for (KoInt64 i = 0; i < 13; i++) {
        // Building strings compares the characters; comparing the bare pointers would compare
        // addresses.
        EXPECT_EQ(std::u16string(status->GetAttrName(i)->GetPointer()), keys[i]);
        KoJsonValue* count = status->GetAttrValue(i);
        EXPECT_EQ(count->GetType(), KoJsonDecimal::Type);
        EXPECT_EQ(std::u16string(count->Val()->GetPointer()), u"0");
    }
    // The caller owns the status object and gives it back like any other.
    KoDataFactory::Recycle(&status);
    EXPECT_EQ(status, nullptr);

    KoDataInt32* value = KoDataFactory::CreateInt32(1);
    KoDataFactory::Recycle(&value);
    status = KoDataFactory::GetStatus();
    // One Int32 made and given back raises its pool's count from 0 to 1.
    EXPECT_EQ(std::u16string(status->GetAttr(u"DataInt32")->Val()->GetPointer()), u"1");
    KoDataFactory::Recycle(&status);
}
