// The library's process-wide state serves a child forked while a parent thread is inside it:
// the fork waits for the step under way, so the child finds each part whole and free.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <thread>

#include "korva/core/ko_allocator_internal.h"
#include "korva/core/ko_environment.h"
#include "korva/core/ko_exception.h"
#include "korva/core/ko_memory.h"
#include "korva/core/ko_object_cache.h"
#include "korva/core/ko_string.h"
#include "tests/child_support.h"

namespace {

struct Item : KoObject {};

KoCache<Item>& ItemPool() {
    static auto* pool = new KoCache<Item>(-1, -1);
    return *pool;
}

void NoRecycle(void*) {}

}  // namespace

// Twenty children per part, each forked while a parent thread goes round that part's step;
// each child takes the part's step once and ends. The parent threads stay inside the part
// (after their first turn the memory pool's blocks come from the pool, not the heap), so
// only its locks are in play at the forks.
TEST(ProcessStateFork, ChildrenForkedWhileAParentThreadIsInsideUseEachPart) {
    struct Part {
        const char* name;
        std::function<void()> parentStep;
        std::function<bool()> childStep;
    } parts[] = {
        {"exception factory, a recycle function registered",
         [] { KoExceptionFactory::RegisterRecycleFunction(0x7778, &NoRecycle); },
         [] {
             KoException* e = KoExceptionFactory::CreateDatabaseException(KoUInt64{5});
             KoExceptionFactory::Recycle(&e);
             return e == nullptr;
         }},
        {"memory pool, a block taken and given back",
         [] { korva::MemoryFree(korva::MemoryAlloc(100)); },
         [] {
             void* p = korva::MemoryAlloc(100);
             return p && korva::MemoryFree(p);
         }},
        {"object pool, two objects taken and given back",
         [] {
             Item* a = ItemPool().Out();
             Item* b = ItemPool().Out();
             ItemPool().In(&a);
             ItemPool().In(&b);
         },
         [] {
             Item* o = ItemPool().Out();
             ItemPool().In(&o);
             return o == nullptr;
         }},
        {"string pool, a text made and dropped", [] { KoString text("parent"); },
         [] {
             KoString text("child");
             return text.GetLength() == 5;
         }},
    };
    KoEnvironment::UseMemPoolCache = true;
    for (const Part& part : parts) {
        SCOPED_TRACE(part.name);
        part.parentStep();
        std::atomic<bool> stop{false};
        std::thread busy([&] {
            while (!stop) part.parentStep();
        });
        constexpr int Children = 20;
        int ended = 0;
        for (int n = 0; n < Children; n++) {
            std::fflush(nullptr);
            pid_t pid = fork();
            if (pid == 0) _exit(part.childStep() ? 0 : 1);
            if (pid < 0 || childtest::EndOf(pid) != 0) break;
            ended++;
        }
        stop = true;
        busy.join();
        EXPECT_EQ(ended, Children);
    }
    KoEnvironment::UseMemPoolCache = false;
    korva::MemoryPoolFlush();
}
