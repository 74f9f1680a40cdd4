/*
 * Exercises a linked list whose links and owner lock live with the listed objects, so an object
 * can be in one container at a time. Adding an object locks it, which IsDisposable shows, and
 * taking it out by any route unlocks it and clears its links. Order is checked by index and by
 * walking from the head, and the typed KoList follows the same rules.
 */
#include "korva/core/ko_container.h"

#include <gtest/gtest.h>

#include <vector>

#include "korva/core/ko_exception.h"
#include "korva/core/ko_string.h"

namespace {
template <class F>
KoInt64 ThrownCode(F&& f) {
    try {
        f();
    } catch (KoException* e) {
        KoInt64 code = e->GetCode();
        KoExceptionFactory::Recycle(&e);
        return code;
    }
    // Zero stands for a call that threw nothing.
    return 0;
}

std::vector<KoObject*> Members(const KoContainer& c) {
    std::vector<KoObject*> v;
    for (KoInt64 i = 0; i < c.Count(); i++) v.push_back(c.GetElement(i));
    return v;
}

// Taking the members out releases their locks before the local objects they belong to are
// destroyed.
void Empty(KoContainer& c) {
    while (c.DeQueue()) {
    }
}
}  // namespace

TEST(KoContainerTest, AddFirstAndPushOrderTheList) {
    KoObject a, b, c;
    KoContainer list;
    EXPECT_EQ(list.GetType(), 0x81f0000);
    list.AddFirst(&a);
    list.Push(&b);
    list.AddFirst(&c);
    EXPECT_EQ(Members(list), (std::vector<KoObject*>{&c, &a, &b}));
    // Adding c in front moved b from index 1 to 2, so an index is a place in the list and not a
    // lasting name for a member.
    EXPECT_EQ(list.GetElementIndex(&b), 2);
    EXPECT_EQ(list.GetElementIndex(nullptr), -1);
    EXPECT_EQ(list.GetFirst(), &c);
    EXPECT_EQ(list.GetLast(), &b);
    for (KoInt64 i : {-1, 3}) EXPECT_EQ(ThrownCode([&] { list.GetElement(i); }), 256) << i;
    EXPECT_EQ(list.Pop(), &b);
    EXPECT_EQ(list.DeQueue(), &c);
    EXPECT_EQ(list.DeQueue(), &a);
    EXPECT_EQ(list.DeQueue(), nullptr);
    EXPECT_EQ(list.Pop(), nullptr);
    EXPECT_EQ(list.GetFirst(), nullptr);
    // Each object has left through Pop or DeQueue, and either must release the lock taken when it
    // was added.
    for (KoObject* o : {&a, &b, &c}) EXPECT_TRUE(o->IsDisposable());
}

TEST(KoContainerTest, AMemberIsListedInOneContainerOnly) {
    KoObject o, p;
    KoContainer first, second;
    first.Push(&o);
    EXPECT_FALSE(o.IsDisposable());
    // The refusal comes from the lock on the object, so it does not matter which container is
    // asked or at which end. The counts below show that neither list was changed by it.
    EXPECT_EQ(ThrownCode([&] { second.Push(&o); }), 1280);
    EXPECT_EQ(ThrownCode([&] { second.AddFirst(&o); }), 1280);
    EXPECT_EQ(ThrownCode([&] { first.Push(&o); }), 1280);  // not twice in one either
    EXPECT_EQ(ThrownCode([&] { first.Push(nullptr); }), 1792);
    EXPECT_EQ(first.Count(), 1);
    EXPECT_EQ(second.Count(), 0);
    // Removing an object the container does not hold answers false and does not throw. The member
    // stays listed where it was, which the count of the first list confirms.
    EXPECT_FALSE(second.RemoveElement(&o));  // held by another owner
    EXPECT_FALSE(second.RemoveElement(&p));  // not locked at all
    EXPECT_FALSE(second.RemoveElement(static_cast<KoObject*>(nullptr)));
    EXPECT_EQ(first.Count(), 1);
    EXPECT_EQ(first.DeQueue(), &o);
    second.Push(&o);
    EXPECT_TRUE(second.RemoveElement(&o));
    EXPECT_TRUE(o.IsDisposable());
    EXPECT_EQ(second.Count(), 0);
}

// An index reaches the member that the walk from the head reaches, at either end and in
// the middle, whatever the count.
TEST(KoContainerTest, IndexesReachTheMembersInListOrder) {
    for (int n = 1; n <= 9; n++) {
        std::vector<KoObject> o(static_cast<size_t>(n));
        KoContainer list;
        for (int i = 0; i < n; i++) {
            // Mixing both ends makes list order differ from creation order: four objects end up as
            // 1, 0, 2, 3. An index that merely followed the array would be caught.
            if (i % 3 == 1)
                list.AddFirst(&o[static_cast<size_t>(i)]);
            else
                list.Push(&o[static_cast<size_t>(i)]);
        }
        std::vector<KoObject*> walked;
        // The walk over the links is the reference that the indexed access in Members must agree
        // with.
        for (KoObject* p = list.GetFirst(); p; p = KoContainer::GetNext(p)) walked.push_back(p);
        EXPECT_EQ(Members(list), walked) << n;
        EXPECT_EQ(ThrownCode([&] { list.GetElement(n); }), 256);
        EXPECT_EQ(ThrownCode([&] { list.GetElement(-1); }), 256);
        EXPECT_TRUE(list.RemoveElement(static_cast<KoInt64>(n - 1)));
        // Removing the last member must move the tail back to its predecessor, or to null when it
        // was the only one.
        EXPECT_EQ(list.GetLast(), n > 1 ? walked[static_cast<size_t>(n - 2)] : nullptr);
        Empty(list);
    }
}

TEST(KoContainerTest, RemovingRelinksTheNeighbours) {
    // The cases take out the head, an inner member and the tail, since each one changes different
    // links.
    struct {
        KoInt64 index;
        std::vector<int> left;
    } cases[] = {{0, {1, 2, 3}}, {1, {0, 2, 3}}, {3, {0, 1, 2}}};
    for (const auto& t : cases) {
        KoObject o[4];
        KoContainer list;
        for (KoObject& x : o) list.Push(&x);
        EXPECT_TRUE(list.RemoveElement(t.index));
        EXPECT_TRUE(o[t.index].IsDisposable());
        std::vector<KoObject*> expected;
        for (int i : t.left) expected.push_back(&o[i]);
        EXPECT_EQ(Members(list), expected);
        EXPECT_EQ(list.GetFirst(), expected.front());
        EXPECT_EQ(list.GetLast(), expected.back());
        EXPECT_EQ(list.GetElementIndex(expected.back()), 2);
        // Three of four members are left, so index 3, valid a moment ago, is now the first one
        // outside.
        EXPECT_EQ(ThrownCode([&] { list.RemoveElement(3); }), 256);
        Empty(list);
    }
    KoObject sole;
    KoContainer list;
    list.Push(&sole);
    EXPECT_TRUE(list.RemoveElement(&sole));
    EXPECT_EQ(list.GetFirst(), nullptr);
    EXPECT_EQ(list.GetLast(), nullptr);
    list.Push(&sole);  // links were cleared: it can be listed again
    EXPECT_EQ(list.DeQueue(), &sole);
}

TEST(KoListTest, TypedStackAndQueueOverOneList) {
    KoString a("a"), b("b"), c("c");
    KoList<KoString> list;
    EXPECT_EQ(list.GetType(), 0x81f7000);
    list.Push(&a);
    list.AddLast(&b);
    list.EnQueue(&c);
    EXPECT_EQ(list.GetFirst(), &a);
    EXPECT_TRUE(list.GetElement(1)->Equals("b"));
    // Push, AddLast and EnQueue all append at the tail, so the list is a, b, c; Pop takes from the
    // tail and DeQueue from the head.
    EXPECT_EQ(list.Pop(), &c);
    EXPECT_EQ(list.DeQueue(), &a);
    EXPECT_TRUE(list.RemoveElement(0));
    EXPECT_EQ(list.Count(), 0);
    list.AddFirst(&b);
    KoContainer other;
    // The lock is the same one that KoContainer uses, so a member of a typed list is refused by a
    // plain container too.
    EXPECT_EQ(ThrownCode([&] { other.Push(&b); }), 1280);
    EXPECT_TRUE(list.RemoveElement(&b));
}
