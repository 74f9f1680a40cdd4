/*
 * Checks the base object: its unique ids, its ownership lock and the assert raised when a locked
 * object is destroyed. The tests depend on their order. The first needs the id counter untouched
 * and starts the library only at its end, and the destruction test shuts it down again. The thread
 * test then runs without the library started.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "korva/core/ko_exception.h"
#include "korva/core/ko_object.h"
#include "korva/korva.h"

// Object ids count from process start, so this file starts the library itself.
bool KorvaTestAutoInit() { return false; }

TEST(KoObjectTest, IdsStartAt256AndStep256) {
    KoObject first;
    KoObject second;
    EXPECT_EQ(first.GetObjectID(), 256u);
    EXPECT_EQ(second.GetObjectID(), 512u);
    EXPECT_TRUE(first.IsDisposable());
    EXPECT_EQ(first.GetType(), 0x8100000);
    EXPECT_EQ(KoObject::Type, 0x8100000);
    EXPECT_EQ(first.GetMemorySize(), 8);
    // Comes after the id checks, so nothing made during start-up can take the first ids.
    KorvaInit();
}

TEST(KoObjectTest, CopiesTakeTheirOwnId) {
    KoObject a;
    KoObject b(a);
    EXPECT_NE(a.GetObjectID(), b.GetObjectID());
}

TEST(KoObjectTest, OwnershipLockProtocol) {
    KoObject o;
    const KoUInt64 k = 4096;
    EXPECT_TRUE(o.SetDisposable(k, true));  // unlocking an unlocked object
    EXPECT_TRUE(o.SetDisposable(k, false));
    EXPECT_FALSE(o.IsDisposable());
    try {
        o.SetDisposable(k, false);  // even the holder cannot lock twice
        FAIL() << "second lock did not throw";
    } catch (KoException* e) {
        EXPECT_EQ(e->GetCode(), KoExceptionCode::ObjectIsLocked);
        KoExceptionFactory::Recycle(&e);
    }
    // The lock remembers its key: a wrong key gets false, without an exception, and the object
    // stays locked.
    EXPECT_FALSE(o.SetDisposable(k + 1, true));
    EXPECT_FALSE(o.IsDisposable());
    EXPECT_TRUE(o.SetDisposable(k, true));
    // Unlocking twice does no harm and still reports success.
    EXPECT_TRUE(o.SetDisposable(k, true));
    EXPECT_TRUE(o.IsDisposable());
}

namespace {
int assertFalseCount = 0;
void CountingAssert(bool condition) {
    if (!condition) assertFalseCount++;
}
}  // namespace

TEST(KoObjectTest, DestroyingALockedObjectAssertsOnce) {
    KorvaSetFunctionAssert(&CountingAssert);
    KoLastError = 0;
    {
        KoObject o;
        // The key 7 is never released, so leaving the scope destroys the object while it is
        // locked.
        o.SetDisposable(7, false);
    }
    EXPECT_EQ(assertFalseCount, 1);
    EXPECT_EQ(KoLastError, 1280);
    KorvaDispose();
}

TEST(KoObjectTest, IdsStayUniqueAcrossThreads) {
    // Construction from several threads at once must never hand out one id twice.
    constexpr int perThread = 2000;
    std::vector<KoUInt64> ids[4];
    std::vector<std::thread> threads;
    for (auto& list : ids)
        threads.emplace_back([&list] {
            // Each temporary object dies at once, so this also shows that ids of dead objects are
            // not handed out again. The four lists together must hold 4 * 2000 = 8000 different
            // ids.
            for (int i = 0; i < perThread; i++) list.push_back(KoObject().GetObjectID());
        });
    for (auto& t : threads) t.join();
    std::set<KoUInt64> all;
    for (auto& list : ids) all.insert(list.begin(), list.end());
    EXPECT_EQ(all.size(), 4u * perThread);
}
