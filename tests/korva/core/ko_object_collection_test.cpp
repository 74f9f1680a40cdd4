/*
 * Checks collections that list object pointers without owning or locking them, the typed versions
 * for data and strings, and how the factories take such collections back. Members and Pieces
 * flatten a collection into a vector so that whole contents can be compared at once. The recycling
 * tests use a KoContainer as the other owner: Push locks an object and DeQueue releases it. A
 * refused recycle must leave the collection and its members as they were, so that the same call
 * succeeds once the lock is gone.
 */
#include "korva/core/ko_object_collection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "korva/core/ko_collection.h"
#include "korva/core/ko_container.h"
#include "korva/core/ko_data.h"
#include "korva/core/ko_data_factory.h"
#include "korva/core/ko_exception.h"
#include "korva/core/ko_string.h"
#include "korva/core/ko_string_factory.h"

namespace {
// Gives the code of a thrown KoException after recycling it, or 0 if nothing was thrown.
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

std::vector<KoObject*> Members(KoObjectCollection& c) {
    std::vector<KoObject*> v;
    for (KoInt64 i = 0; i < c.Count(); i++) v.push_back(c.GetElement(i));
    return v;
}

// Builds each string from pointer and size, so a piece needs no terminating zero and may be empty.
std::vector<std::string> Pieces(KoDataCollection* c) {
    std::vector<std::string> v;
    for (KoInt64 i = 0; i < c->Count(); i++)
        v.emplace_back(reinterpret_cast<char*>(c->GetElement(i)->GetPointer()),
                       c->GetElement(i)->GetSize());
    return v;
}
}  // namespace

TEST(KoObjectCollectionTest, HoldsPointersWithoutLockingThem) {
    KoObject x, y;
    KoObjectCollection c;
    EXPECT_EQ(c.GetType(), 0x81f6000);
    EXPECT_TRUE(c.Push(&x));
    EXPECT_TRUE(c.Push(&y));
    EXPECT_TRUE(c.Push(&x));
    EXPECT_TRUE(x.IsDisposable());
    // 8 for the collection plus 8 for each listing; x is listed twice and counted twice.
    EXPECT_EQ(c.GetMemorySize(), 8 + 3 * 8);
    EXPECT_TRUE(c.RemoveElement(&x));  // every occurrence
    EXPECT_FALSE(c.RemoveElement(&x));
    EXPECT_EQ(Members(c), (std::vector<KoObject*>{&y}));
    c.SetElement(0, &x);
    EXPECT_EQ(c.Pop(), &x);
    EXPECT_EQ(ThrownCode([&] { c.Pop(); }), 1024);
    EXPECT_EQ(ThrownCode([&] { c.GetElement(0); }), 1024);
    EXPECT_EQ(ThrownCode([&] { c.RemoveElement(0); }), 1024);
    c.Push(nullptr);  // stored like any pointer, counted as nothing
    EXPECT_EQ(c.GetMemorySize(), 8);
    c.Clear();
    EXPECT_EQ(c.Count(), 0);
}

// Removing an object that is listed many times takes one pass over the list.
TEST(KoObjectCollectionTest, RemovingAnObjectListedManyTimesIsOnePass) {
    KoObject x, y, z;
    KoObjectCollection c;
    // Removing the listings one by one and shifting the rest each time would take about 200000 *
    // 200000 / 2 = 20 billion moves, far beyond the limit of 5 seconds below. The later x between
    // y and z checks that scattered listings go too and that the order holds.
    for (int i = 0; i < 200000; i++) c.Push(&x);
    c.Push(&y);
    c.Push(&x);
    c.Push(&z);
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(c.RemoveElement(&x));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(Members(c), (std::vector<KoObject*>{&y, &z}));
}

TEST(KoObjectCollectionTest, AppendOfItselfDoublesAndCopiesShareMembers) {
    KoObject x, y;
    KoObjectCollection c;
    c.Push(&x);
    c.Push(&y);
    // The source grows while it is being read, so the number to append has to be fixed beforehand:
    // 2 members become 4 and the append ends.
    c.Append(&c);
    EXPECT_EQ(Members(c), (std::vector<KoObject*>{&x, &y, &x, &y}));
    KoObjectCollection copy(&c);
    EXPECT_EQ(Members(copy), Members(c));
    // The copy has a list of its own, so shortening it leaves all 4 entries in c; only the objects
    // are shared.
    copy.Pop();
    EXPECT_EQ(c.Count(), 4);
}

TEST(KoObjectCollectionTest, TypedCollectionsGiveTypedPointers) {
    KoData d("ab", 2);
    KoString s("x");
    KoDataCollection data;
    KoStringCollection texts;
    EXPECT_EQ(data.GetType(), 0x81f9000);
    EXPECT_EQ(texts.GetType(), 0x81fa000);
    data.Push(&d);
    texts.Push(&s);
    KoDataCollection dataCopy(&data);
    KoStringCollection textCopy(&texts);
    EXPECT_EQ(dataCopy.GetElement(0)->GetSize(), 2);
    EXPECT_TRUE(textCopy.GetElement(0)->Equals("x"));
    data.Append(&dataCopy);
    EXPECT_EQ(data.Count(), 2);
    // The typed Pop returns the derived pointer, so no cast is needed here.
    KoData* popped = data.Pop();
    EXPECT_EQ(popped, &d);
    KoString* text = texts.Pop();
    EXPECT_EQ(text, &s);
}

TEST(KoObjectCollectionTest, SplitKeepsEmptyPieces) {
    // Three separators in "a,,b," give four pieces, the last one empty. An empty separator, or one
    // longer than the payload, gives the whole payload as a single piece.
    struct {
        std::string payload, separator;
        std::vector<std::string> pieces;
    } cases[] = {
        {"a,,b,", ",", {"a", "", "b", ""}}, {"", ",", {""}},          {"a,b", "", {"a,b"}},
        {"one--two", "--", {"one", "two"}}, {"abc", "abcd", {"abc"}},
    };
    for (const auto& t : cases) {
        KoData source(t.payload.data(), static_cast<KoInt64>(t.payload.size()));
        KoData separator(t.separator.data(), static_cast<KoInt64>(t.separator.size()));
        KoDataCollection* pieces = source.Split(&separator);
        EXPECT_EQ(Pieces(pieces), t.pieces) << t.payload;
        KoData::Recycle(&pieces);
        EXPECT_EQ(pieces, nullptr);
    }
    KoData source("a,b", 3);
    // A null separator acts like an empty one.
    KoDataCollection* whole = source.Split(nullptr);
    EXPECT_EQ(Pieces(whole), (std::vector<std::string>{"a,b"}));
    KoData::Recycle(&whole);
}

TEST(KoObjectCollectionTest, FactoriesGiveCollectionsBack) {
    KoStringCollection* texts = KoStringFactory::CreateStringCollection();
    for (const char* t : {"a", "b", "c"}) {
        KoString* s = KoStringFactory::CreateString();
        s->Set(t);
        texts->Push(s);
    }
    // The strings pushed above came from the same factory and go back together with their
    // collection.
    KoStringFactory::Recycle(&texts);
    EXPECT_EQ(texts, nullptr);

    KoDataCollection* data = KoDataFactory::CreateDataCollection();
    // Lives on the stack, so the factory must not take it into a pool; it is still usable after
    // the recycle.
    KoData member;
    data->Push(&member);  // not owned: not given back with the collection
    KoDataFactory::Recycle(&data);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(member.GetSize(), 0);
}

TEST(KoObjectCollectionTest, LockedObjectsAreNotGivenBack) {
    KoContainer holder;
    KoCollection* values = KoDataFactory::CreateCollection();
    holder.Push(values);
    // The refusal comes before the pointer is cleared, so the caller can try again once the
    // container has let go.
    EXPECT_EQ(ThrownCode([&] { KoDataFactory::Recycle(&values); }), 1280);
    EXPECT_NE(values, nullptr);
    holder.DeQueue();
    KoDataFactory::Recycle(&values);

    // A string that another owner holds stays in its collection.
    KoStringCollection* texts = KoStringFactory::CreateStringCollection();
    KoString* free = KoStringFactory::CreateString();
    KoString* held = KoStringFactory::CreateString();
    texts->Push(free);
    texts->Push(held);
    // Only the second string is locked. Giving back the first before looking at the second would
    // leave the collection half emptied, so the count of 2 shows that the locks are checked first.
    holder.Push(held);
    EXPECT_EQ(ThrownCode([&] { KoStringFactory::Recycle(&texts); }), 1280);
    EXPECT_EQ(texts->Count(), 2);
    holder.DeQueue();
    KoStringFactory::Recycle(&texts);
    EXPECT_EQ(texts, nullptr);

    KoDataCollection* pieces = KoDataFactory::CreateDataCollection();
    KoData* piece = KoDataFactory::CreateData();
    pieces->Push(piece);
    holder.Push(piece);
    // KoData::Recycle follows the same rule: a locked piece keeps the whole collection from going
    // back.
    EXPECT_EQ(ThrownCode([&] { KoData::Recycle(&pieces); }), 1280);
    EXPECT_EQ(pieces->Count(), 1);
    holder.DeQueue();
    KoData::Recycle(&pieces);
    EXPECT_EQ(pieces, nullptr);
}
