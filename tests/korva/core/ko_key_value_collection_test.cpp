/*
 * Tests the map from text keys to objects, and the small pair of two texts. The map keeps its
 * entries in order, finds keys without regard to letter case, and locks a value while it holds it,
 * but does not own it: removing, replacing or clearing only unlocks. Most checks therefore look at
 * three things together: the result or thrown code, the keys in entry order, and whether the
 * values are disposable again. A last test runs thousands of entries against a plain vector model.
 */
#include "korva/core/ko_key_value_collection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "korva/core/ko_collection.h"
#include "korva/core/ko_container.h"
#include "korva/core/ko_data.h"
#include "korva/core/ko_exception.h"
#include "korva/core/ko_object_collection.h"
#include "korva/core/ko_string.h"

namespace {
// Gives the code of the exception thrown by f and recycles it. 0 means nothing was thrown, so an
// exception with code 0 would look the same.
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

// The keys in entry order, as UTF-8 (ASCII keys only).
std::vector<std::string> Keys(KoKeyValueCollection& map) {
    std::vector<std::string> v;
    for (KoInt64 i = 0; i < map.Count(); i++) {
        KoString* k = map.ToKey(i);
        v.emplace_back(k->GetPointer(), k->GetPointer() + k->GetLength());
    }
    return v;
}

using Names = std::vector<std::string>;
}  // namespace

TEST(KoKeyValueCollectionTest, KeysAreNonEmptyAndUniqueIgnoringCase) {
    // Declared before the map and so destroyed after it; the map can still unlock them in its
    // destructor.
    KoObject a, b;
    KoKeyValueCollection map;
    EXPECT_EQ(map.GetType(), 0x81f8000);
    EXPECT_TRUE(map.Add("Name", &a));
    // The key is already taken in other letter case, and a different value does not help.
    EXPECT_EQ(ThrownCode([&] { map.Add(u"NAME", &b); }), 2304);
    EXPECT_EQ(map.GetElement("name"), &a);
    KoString lower("name");
    EXPECT_EQ(map.GetElement(&lower), &a);
    EXPECT_TRUE(map.IsExists(&lower));
    EXPECT_EQ(map.GetIndex(u"nAmE"), 0);
    EXPECT_EQ(map.GetIndex("other"), -1);
    EXPECT_EQ(map.GetElement("other"), nullptr);

    // An empty or null key gives 2048, a null value 1792, and a value that is already locked 1280,
    // even when this same map holds it.
    struct {
        const char* key;
        KoObject* value;
        KoInt64 code;
    } refused[] = {{"", &b, 2048}, {nullptr, &b, 2048}, {"x", nullptr, 1792}, {"x", &a, 1280}};
    for (const auto& t : refused) {
        EXPECT_EQ(ThrownCode([&] { map.Add(t.key, t.value); }), t.code);
        EXPECT_EQ(map.Count(), 1);
    }
    // Offered three times above and refused each time, it must not be left locked.
    EXPECT_TRUE(b.IsDisposable());
    // Lookups answer a null key with 1792, where Add answers it with 2048.
    EXPECT_EQ(ThrownCode([&] { map.GetIndex(static_cast<KoString*>(nullptr)); }), 1792);
    EXPECT_EQ(ThrownCode([&] { map.GetElement(static_cast<const char*>(nullptr)); }), 1792);
}

TEST(KoKeyValueCollectionTest, HeldValuesAreLockedAndNeverDeleted) {
    KoObject a;
    KoKeyValueCollection first, second;
    KoContainer list;
    first.Add("k", &a);
    // The lock is exclusive across kinds of collection: neither a container nor a second map can
    // take a value that one map holds.
    EXPECT_EQ(ThrownCode([&] { list.Push(&a); }), 1280);
    EXPECT_EQ(ThrownCode([&] { second.Add("k", &a); }), 1280);
    EXPECT_EQ(second.Count(), 0);
    EXPECT_TRUE(first.RemoveElement("K"));
    EXPECT_TRUE(a.IsDisposable());
    first.Add("k", &a);
    first.Clear();
    EXPECT_TRUE(a.IsDisposable());
    EXPECT_EQ(first.Count(), 0);
    {
        KoKeyValueCollection scoped;
        scoped.Add("k", &a);
    }
    EXPECT_TRUE(a.IsDisposable());  // the map unlocked it when it went
    // Would throw 1280 if the map had left its lock behind.
    list.Push(&a);
    list.Pop();
}

TEST(KoKeyValueCollectionTest, SetElementReplacesOrAdds) {
    KoObject a, b, c;
    KoKeyValueCollection map, other;
    map.Add("k", &a);
    map.Add("m", &c);
    // Replaces the value under "k". The old value is unlocked, while the entry keeps its place and
    // its first spelling.
    EXPECT_TRUE(map.SetElement("K", &b));
    EXPECT_TRUE(a.IsDisposable());
    EXPECT_FALSE(b.IsDisposable());
    EXPECT_EQ(Keys(map), (Names{"k", "m"}));
    EXPECT_EQ(map.GetElement(0), &b);
    // By key, an absent entry is added at the end; by index, as with 3 below, the call only
    // returns false.
    EXPECT_TRUE(map.SetElement(u"new", &a));
    EXPECT_EQ(Keys(map), (Names{"k", "m", "new"}));
    // The value is locked already, but by this very entry, so it is accepted and stays locked.
    EXPECT_TRUE(map.SetElement(0, &b));  // the value it already holds
    EXPECT_FALSE(b.IsDisposable());
    EXPECT_FALSE(map.SetElement(3, &b));

    // A refused value leaves the entry holding its old value, still locked.
    KoObject held;
    other.Add("h", &held);
    EXPECT_EQ(ThrownCode([&] { map.SetElement("k", &held); }), 1280);
    // Held by the same map under another key is still held, and refused like a value from another
    // map.
    EXPECT_EQ(ThrownCode([&] { map.SetElement(0, &c); }), 1280);  // held under "m"
    EXPECT_EQ(map.GetElement("k"), &b);
    EXPECT_FALSE(b.IsDisposable());
    EXPECT_EQ(ThrownCode([&] { map.SetElement(0, nullptr); }), 1792);
    map.Clear();
    // The held object is declared after both maps and is destroyed before them, so the map must
    // let go of it here.
    other.Clear();
}

TEST(KoKeyValueCollectionTest, SetElementKeyChecksLikeAdd) {
    KoObject a, b;
    KoKeyValueCollection map;
    map.Add("one", &a);
    map.Add("two", &b);
    // The rows run in order on one map, and each expects the keys the rows before it left. "TWO"
    // clashes with entry 1 when given to entry 0, but "ONE" may replace "one" because it meets
    // only itself. An index outside the entries gives false without an exception.
    struct {
        const char* key;
        KoInt64 index;
        KoInt64 code;
        bool result;
        Names keys;
    } cases[] = {
        {"TWO", 0, 2304, false, {"one", "two"}},  {"", 0, 2048, false, {"one", "two"}},
        {"ONE", 0, 0, true, {"ONE", "two"}},  // its own key in other letter case
        {"three", 1, 0, true, {"ONE", "three"}},  {"four", 2, 0, false, {"ONE", "three"}},
        {"four", -1, 0, false, {"ONE", "three"}},
    };
    for (const auto& t : cases) {
        KoString key(t.key);
        // Stays false when the call throws, which is what the rows with a code expect.
        bool result = false;
        EXPECT_EQ(ThrownCode([&] { result = map.SetElementKey(t.index, &key); }), t.code) << t.key;
        EXPECT_EQ(result, t.result) << t.key;
        EXPECT_EQ(Keys(map), t.keys) << t.key;
    }
    EXPECT_EQ(ThrownCode([&] { map.SetElementKey(0, nullptr); }), 2048);
    map.Clear();
}

TEST(KoKeyValueCollectionTest, LookupsByValueAndIndex) {
    KoObject a;
    KoString b("b-value");
    KoKeyValueCollection map;
    map.Add("a", &a);
    map.Add("b", &b);
    EXPECT_TRUE(map.ToKey(&b)->Equals("b"));
    EXPECT_EQ(map.ToKey(static_cast<KoObject*>(nullptr)), nullptr);
    EXPECT_EQ(map.ToKey(2), nullptr);
    EXPECT_EQ(map.ToKey(-1), nullptr);
    EXPECT_EQ(map.GetElement(-1), nullptr);
    KoString keyB("B");
    // The type is that of the stored value, not of the key.
    EXPECT_EQ(map.GetElementType(&keyB), KoString::Type);
    EXPECT_EQ(map.GetElementType(0), KoObject::Type);
    KoString absent("zz");
    EXPECT_EQ(map.GetElementType(&absent), 0);
    // By index an entry that is not there throws 1024, while an absent key gives 0 and GetElement
    // by index gives null.
    EXPECT_EQ(ThrownCode([&] { map.GetElementType(2); }), 1024);
    // The value is itself a string, and without the cast the call would take it for a key.
    EXPECT_TRUE(map.RemoveElement(static_cast<KoObject*>(&b)));
    EXPECT_FALSE(map.RemoveElement(static_cast<KoObject*>(&b)));
    EXPECT_TRUE(b.IsDisposable());
    EXPECT_EQ(Keys(map), (Names{"a"}));
    map.Clear();
}

TEST(KoKeyValueCollectionTest, RemoveByIndexRange) {
    KoObject a, b;
    KoKeyValueCollection map;
    map.Add("a", &a);
    map.Add("b", &b);
    // -1, which GetIndex returns for an absent key, and the index just past the end give false;
    // anything lower, such as -2, throws 1024.
    EXPECT_FALSE(map.RemoveElement(-1));
    EXPECT_FALSE(map.RemoveElement(2));
    EXPECT_EQ(ThrownCode([&] { map.RemoveElement(-2); }), 1024);
    EXPECT_FALSE(map.RemoveElement("zz"));
    EXPECT_TRUE(map.RemoveElement(0));
    EXPECT_TRUE(a.IsDisposable());
    EXPECT_EQ(Keys(map), (Names{"b"}));
    map.Clear();
}

TEST(KoKeyValueCollectionTest, MovesAndExchangesEntries) {
    // Steps that lead past an end stop there: moving "a" by 10 puts it last, and moving "b" by -5
    // puts it first. INT64_MIN is the extreme case, since it cannot be negated without overflow. A
    // move that changes nothing still returns true, but an index that is not an entry returns
    // false.
    struct {
        KoInt64 index, steps;
        bool result;
        Names keys;
    } cases[] = {
        {0, 10, true, {"b", "c", "a"}}, {1, -5, true, {"b", "a", "c"}},
        {2, 0, true, {"a", "b", "c"}},  {1, 1, true, {"a", "c", "b"}},
        {3, 1, false, {"a", "b", "c"}}, {0, INT64_MIN, true, {"a", "b", "c"}},
    };
    for (const auto& t : cases) {
        KoObject o[3];
        KoKeyValueCollection map;
        map.Add("a", &o[0]);
        map.Add("b", &o[1]);
        map.Add("c", &o[2]);
        EXPECT_EQ(map.MoveElement(t.index, t.steps), t.result);
        EXPECT_EQ(Keys(map), t.keys) << t.index << " " << t.steps;
        // Values travel with their keys.
        for (KoInt64 i = 0; i < 3; i++)
            EXPECT_EQ(map.GetElement(i), &o[map.ToKey(i)->CharAt(0) - u'a']);
        map.Clear();
    }
    KoObject x, y;
    KoKeyValueCollection map;
    map.Add("x", &x);
    map.Add("y", &y);
    KoString keyY("Y");
    // The key is found in other letter case, as in the lookups.
    EXPECT_TRUE(map.MoveElement(&keyY, -1));
    EXPECT_EQ(Keys(map), (Names{"y", "x"}));
    KoString absent("z");
    EXPECT_FALSE(map.MoveElement(&absent, 1));
    // Exchanges the two entries, so the order is x, y again.
    EXPECT_TRUE(map.ChangeElementIndex(0, 1));
    EXPECT_EQ(map.GetElement(0), &x);
    EXPECT_FALSE(map.ChangeElementIndex(0, 2));
    map.Clear();
}

TEST(KoKeyValueCollectionTest, KeyComparerComparesKeysWithCase) {
    // A value can be held by one map at a time, so the left map draws on the first three objects
    // and the right one on the last three.
    KoObject o[6];
    auto build = [&](KoKeyValueCollection& m, Names keys, int first) {
        for (size_t i = 0; i < keys.size(); i++) m.Add(keys[i].c_str(), &o[first + i]);
    };
    struct {
        Names left, right;
        bool equal;
    } cases[] = {{{"a", "b"}, {"a", "b"}, true},
                 {{"a", "b"}, {"A", "b"}, false},
                 {{"a", "b"}, {"a"}, false}};
    for (const auto& t : cases) {
        KoKeyValueCollection left, right;
        build(left, t.left, 0);
        build(right, t.right, 3);
        // Spelling counts here, unlike in lookups: "a" and "A" differ. Maps of different length
        // are unequal as well.
        EXPECT_EQ(left.KeyComparer(&right), t.equal);
        left.Clear();
        right.Clear();
    }
    KoKeyValueCollection empty;
    // Null is not taken for an empty map.
    EXPECT_FALSE(empty.KeyComparer(nullptr));
}

TEST(KoKeyValueTest, OwnsTwoLockedTexts) {
    KoKeyValue pair;
    EXPECT_EQ(pair.GetType(), 0x81f1000);
    EXPECT_FALSE(pair.GetKey()->IsDisposable());
    EXPECT_EQ(pair.GetKey()->GetLength(), 0);
    pair.SetKey("key");
    pair.SetValue(u"value");
    EXPECT_TRUE(pair.GetKey()->Equals("key"));
    EXPECT_TRUE(pair.GetValue()->Equals("value"));
    // Source and target are the same string here, so the text must not be lost by clearing the
    // target first.
    pair.SetKey(pair.GetKey());  // its own text stays
    EXPECT_TRUE(pair.GetKey()->Equals("key"));
    pair.SetValue(pair.GetKey());
    EXPECT_TRUE(pair.GetValue()->Equals("key"));
    // A null text empties the value instead of throwing.
    pair.SetValue(static_cast<const char*>(nullptr));
    EXPECT_EQ(pair.GetValue()->GetLength(), 0);
}

// Many entries against a plain model: replacing in other letter case, removing in the
// middle, renaming and moving, then every key looked up in every spelling.
TEST(KoKeyValueCollectionTest, ManyEntriesStayFoundThroughChanges) {
    const int count = 3000;
    // Sized once and not changed afterwards, because the map holds the addresses of the elements.
    std::vector<KoObject> first(count), second(count);
    std::vector<std::string> model;  // keys in entry order, as first inserted
    // Indexed by the number in the original name, not by position: the value expected for that
    // name, or null once its entry is removed. The model above is indexed by position.
    std::vector<KoObject*> held;
    KoKeyValueCollection map;
    auto name = [](int i) { return "Member" + std::to_string(i); };
    auto upper = [](std::string s) {
        for (char& c : s) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
        return s;
    };
    for (int i = 0; i < count; i++) {
        ASSERT_TRUE(map.Add(name(i).c_str(), &first[i]));
        model.push_back(name(i));
        held.push_back(&first[i]);
    }
    // Every other key again in capitals: the entry keeps its place and first spelling.
    for (int i = 0; i < count; i += 2) {
        std::u16string key;
        for (char c : upper(name(i))) key += static_cast<char16_t>(c);
        ASSERT_TRUE(map.SetElement(key.c_str(), &second[i]));
        held[i] = &second[i];
        EXPECT_TRUE(first[i].IsDisposable());
    }
    // Odd numbers kept their first value, and number 7 is still in the map, so its name in
    // capitals is refused.
    EXPECT_EQ(ThrownCode([&] { map.Add(upper(name(7)).c_str(), &second[7]); }), 2304);
    // Out of the middle, by key, by index and by value.
    for (int i = 10; i < count; i += 7) {
        std::string key = upper(name(i));
        ASSERT_TRUE(map.RemoveElement(key.c_str())) << key;
        // The position is looked up in the model, since earlier removals have shifted the later
        // entries.
        auto at = std::find(model.begin(), model.end(), name(i)) - model.begin();
        model.erase(model.begin() + at);
        EXPECT_TRUE(held[i]->IsDisposable());
        held[i] = nullptr;
    }
    // The typed 5 selects removal by index. Numbers below 10 have not been removed yet, so
    // position 5 is still Member5.
    ASSERT_TRUE(map.RemoveElement(KoInt64{5}));
    held[5] = nullptr;
    model.erase(model.begin() + 5);
    // Number 1 lies before the entry just removed, so it is still at position 1 in the model.
    ASSERT_TRUE(map.RemoveElement(held[1]));
    held[1] = nullptr;
    model.erase(model.begin() + 1);
    // A rename, a move and an exchange keep every key at its new place.
    KoString renamed("renamed");
    ASSERT_TRUE(map.SetElementKey(100, &renamed));
    // Read before the model is overwritten: the part after "Member" is the number whose old name
    // must no longer be found. After these removals position 100 holds Member118.
    int renamedFrom = std::stoi(model[100].substr(6));
    model[100] = "renamed";
    ASSERT_TRUE(map.MoveElement(KoInt64{3}, 500));
    // The same move in the model: the entry at 3 lands at 503, and the 500 entries after it each
    // come one place forward.
    std::rotate(model.begin() + 3, model.begin() + 4, model.begin() + 504);
    ASSERT_TRUE(map.ChangeElementIndex(0, static_cast<KoInt64>(model.size()) - 1));
    std::swap(model.front(), model.back());
    // Entries added after the removals land at the end and are found.
    KoObject late;
    ASSERT_TRUE(map.Add("Late", &late));
    model.push_back("Late");

    ASSERT_EQ(Keys(map), model);
    // Each key must be found at its model position both as stored and in capitals, so a stale
    // index left by a removal or move would show here.
    for (std::size_t at = 0; at < model.size(); at++) {
        KoInt64 expected = static_cast<KoInt64>(at);
        EXPECT_EQ(map.GetIndex(model[at].c_str()), expected) << model[at];
        EXPECT_EQ(map.GetIndex(upper(model[at]).c_str()), expected) << model[at];
    }
    for (int i = 0; i < count; i++) {
        // The renamed entry still holds its value, but its old name must find nothing; removed
        // numbers expect null as well.
        KoObject* expected = i == renamedFrom ? nullptr : held[i];
        EXPECT_EQ(map.GetElement(name(i).c_str()), expected) << name(i);
        KoString lower(name(i).c_str());
        lower.ToLowerThis();
        EXPECT_EQ(map.GetElement(&lower), expected) << name(i);
    }
    EXPECT_EQ(map.GetElement("RENAMED"), held[renamedFrom]);
    // Also unlocks the late object, which is declared after the map and destroyed before it.
    map.Clear();
    EXPECT_EQ(map.GetIndex("renamed"), -1);
    for (int i = 0; i < count; i++)
        EXPECT_TRUE(first[i].IsDisposable() && second[i].IsDisposable());
    EXPECT_TRUE(map.Add("Member0", &first[0]));  // empty again, the map takes keys anew
    map.Clear();
}
