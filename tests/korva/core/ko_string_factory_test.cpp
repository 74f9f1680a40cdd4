/*
 * Checks the factory that lends strings and string collections from two pools: how text is set,
 * how objects come back empty, when a recycle is refused, and what happens while the library is
 * stopped. Recycle clears the caller's pointer, so tests keep the address in a second pointer to
 * recognise a reused string. Pool contents are observed through the status object, whose own
 * strings come from the same pool. That is why counts are read twice before a change is measured.
 */
#include "korva/core/ko_string_factory.h"

#include <gtest/gtest.h>

#include <string>

#include "korva/core/ko_exception.h"
#include "korva/core/ko_object_collection.h"
#include "korva/core/ko_string.h"
#include "korva/korva.h"
#include "korva/net/ko_json_value.h"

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

// Copies the text, so the result stays valid after the string has been recycled.
std::u16string Text(KoString* s) { return s->GetPointer(); }

// The idle counts the status object reports, strings then collections. Making the status
// object takes strings of its own after the counts are read, and gives them back: only
// a second call in a row reads an undisturbed count.
struct Idle {
    KoInt64 strings, collections;
};
Idle IdleCounts() {
    KoJsonObject* status = KoStringFactory::GetStatus();
    auto number = [&](const KoWChar* key) {
        std::u16string digits = Text(status->GetAttr(key)->Val());
        // The value consists of ASCII digits, so narrowing each character loses nothing.
        return std::stoll(std::string(digits.begin(), digits.end()));
    };
    Idle idle{number(u"String"), number(u"StringCollection")};
    // The numbers are already copied into idle, so the status object can go back before the
    // function returns.
    KoStringFactory::Recycle(&status);
    return idle;
}
}  // namespace

TEST(KoStringFactoryTest, CreateStringSetsTheText) {
    KoString source(u"h\u00e9llo");
    // The lengths count bytes: the accented letter takes two bytes in both encodings, so 3 bytes
    // of UTF-8 and 4 bytes of UTF-16 each end right after it.
    struct {
        KoString* made;
        std::u16string expected;
    } cases[] = {
        {KoStringFactory::CreateString(), u""},
        {KoStringFactory::CreateString("h\xc3\xa9llo"), u"h\u00e9llo"},
        {KoStringFactory::CreateString(u"h\u00e9llo"), u"h\u00e9llo"},
        {KoStringFactory::CreateString("h\xc3\xa9llo", 3), u"h\u00e9"},  // bytes, not characters
        {KoStringFactory::CreateString(u"h\u00e9llo", 4), u"h\u00e9"},
        {KoStringFactory::CreateString(&source), u"h\u00e9llo"},
    };
    for (auto& c : cases) {
        EXPECT_EQ(Text(c.made), c.expected);
        KoStringFactory::Recycle(&c.made);
        EXPECT_EQ(c.made, nullptr);
    }
}

TEST(KoStringFactoryTest, ARecycledStringComesBackEmpty) {
    KoString* s = KoStringFactory::CreateString(u"left over");
    KoString* const first = s;
    KoStringFactory::Recycle(&s);
    KoString* again = KoStringFactory::CreateString();
    // The string returned last is handed out first, so this must be the same object.
    EXPECT_EQ(again, first);
    EXPECT_EQ(again->GetLength(), 0);
    KoStringFactory::Recycle(&again);
}

// A text that grew to a block of its own pages (a large body read as text) goes back to
// the pool with a fresh block; an ordinary one keeps its block.
TEST(KoStringFactoryTest, AGrownStringGoesBackToThePoolWithAFreshBlock) {
    // 32 << 10 is 32768 units or 64 KiB of text, and 2 << 20 is 2097152 units or 4 MiB.
    struct {
        std::size_t units;
        bool kept;
    } cases[] = {{32 << 10, true}, {2 << 20, false}};
    for (const auto& t : cases) {
        SCOPED_TRACE(t.units);
        std::u16string text(t.units, u'k');
        KoString* s = KoStringFactory::CreateString(text.c_str());
        KoString* const first = s;
        KoStringFactory::Recycle(&s);
        s = KoStringFactory::CreateString();
        ASSERT_EQ(s, first);
        // Text takes two bytes per unit, so a kept block is larger than the unit count. For the
        // second case a size at or below 2097152 shows that the 4 MiB block is gone.
        EXPECT_EQ(s->GetMemorySize() > static_cast<KoInt64>(t.units), t.kept);
        EXPECT_EQ(s->GetLength(), 0);
        // The block has to be usable after the exchange, not merely small.
        s->Append(u"again");
        EXPECT_EQ(s->GetLength(), 5);
        KoStringFactory::Recycle(&s);
    }
}

TEST(KoStringFactoryTest, RecyclingACollectionGivesBackItsStrings) {
    KoStringCollection* c = KoStringFactory::CreateStringCollection();
    for (int i = 0; i < 3; i++) c->Push(KoStringFactory::CreateString(u"x"));
    IdleCounts();  // the status object's own strings are idle from here on
    Idle before = IdleCounts();
    KoStringFactory::Recycle(&c);
    EXPECT_EQ(c, nullptr);
    Idle after = IdleCounts();
    // The collection gives back its three strings to one pool and itself to the other. The status
    // object's own strings cancel out, as they are idle in both readings.
    EXPECT_EQ(after.strings, before.strings + 3);
    EXPECT_EQ(after.collections, before.collections + 1);

    KoString* s = KoStringFactory::CreateString();
    EXPECT_EQ(s->GetLength(), 0);  // recycled strings come back empty
    KoStringFactory::Recycle(&s);
}

TEST(KoStringFactoryTest, ALockedStringIsRefusedUntouched) {
    KoString* s = KoStringFactory::CreateString(u"kept");
    // The number is the owner's key; the same one has to be used to unlock further down.
    s->SetDisposable(5, false);
    EXPECT_EQ(ThrownCode([&] { KoStringFactory::Recycle(&s); }), KoExceptionCode::ObjectIsLocked);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(Text(s), u"kept");

    // Held in a collection: the collection is refused and keeps the string listed.
    KoStringCollection* c = KoStringFactory::CreateStringCollection();
    // The unlocked string is listed first, so a recycle that gave strings back while still
    // checking would already have taken it when it met the locked one.
    KoString* free = KoStringFactory::CreateString(u"free");
    c->Push(free);
    c->Push(s);
    EXPECT_EQ(ThrownCode([&] { KoStringFactory::Recycle(&c); }), KoExceptionCode::ObjectIsLocked);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->Count(), 2);
    EXPECT_EQ(Text(s), u"kept");

    s->SetDisposable(5, true);
    // Now the strings are free and the collection itself is locked, which must be refused in the
    // same way.
    c->SetDisposable(6, false);
    EXPECT_EQ(ThrownCode([&] { KoStringFactory::Recycle(&c); }), KoExceptionCode::ObjectIsLocked);
    EXPECT_EQ(c->Count(), 2);
    c->SetDisposable(6, true);
    // With both locks released this also gives back the two strings listed in the collection.
    KoStringFactory::Recycle(&c);
    EXPECT_EQ(c, nullptr);
}

TEST(KoStringFactoryTest, CollectDropsIdleObjects) {
    KoString* s = KoStringFactory::CreateString();
    KoStringFactory::Recycle(&s);
    EXPECT_GT(KoStringFactory::GetMemorySize(), 2 * 8);
    KoStringFactory::Collect(false);
    // Each pool counts 8 for itself even when nothing is idle.
    EXPECT_EQ(KoStringFactory::GetMemorySize(), 2 * 8);  // two empty pools
}

TEST(KoStringFactoryTest, PoolsWorkAgainAfterStopAndStart) {
    // Stays with the caller while the library stops, so it belongs to no pool when the new ones
    // are made.
    KoString* kept = KoStringFactory::CreateString(u"across");
    KoString* const keptAt = kept;
    ASSERT_TRUE(KorvaDispose());
    // 0 and not 16: the pools themselves are gone, not just emptied.
    EXPECT_EQ(KoStringFactory::GetMemorySize(), 0);
    // The factory still works without pools: it makes a string directly, and recycling clears the
    // pointer as usual.
    KoString* loose = KoStringFactory::CreateString(u"no pool");
    EXPECT_EQ(Text(loose), u"no pool");
    KoStringFactory::Recycle(&loose);
    EXPECT_EQ(loose, nullptr);
    ASSERT_TRUE(KorvaInit());

    // A string from before the stop is accepted by the new pool, and the next request gets that
    // very object.
    KoStringFactory::Recycle(&kept);
    KoString* again = KoStringFactory::CreateString();
    EXPECT_EQ(again, keptAt);
    KoStringFactory::Recycle(&again);
}

TEST(KoStringFactoryTest, StatusNamesBothPoolsInOrder) {
    KoJsonObject* status = KoStringFactory::GetStatus();
    ASSERT_EQ(status->AttrCount(), 2);
    // The attributes are read by index here, so their order is part of what is checked, while
    // IdleCounts looks them up by name.
    EXPECT_EQ(Text(status->GetAttrName(0)), u"String");
    EXPECT_EQ(Text(status->GetAttrName(1)), u"StringCollection");
    EXPECT_EQ(status->GetAttrValue(1)->GetType(), KoJsonDecimal::Type);
    KoStringFactory::Recycle(&status);
    EXPECT_EQ(status, nullptr);
}
