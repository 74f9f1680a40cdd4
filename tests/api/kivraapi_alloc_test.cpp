// TD7_Create when memory runs out while the vehicle is made: a null handle and one line on
// standard error, and nothing of the half-made handle is left behind (LeakSanitizer checks
// the last at the process end in the sanitizer build).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "api/kivraapi.h"
#include "api/td7_window_vehicle.h"

namespace {

// While armed, the allocation of the vehicle's size fails once.
std::atomic<bool> armed{false};

}  // namespace

// Every plain form is replaced, so that each allocation and its release meet in one pair.
void* operator new(std::size_t size) {
    if (size == sizeof(TD7WindowVehicle) && armed.exchange(false)) throw std::bad_alloc();
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return std::malloc(size ? size : 1);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return std::malloc(size ? size : 1);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

TEST(ApiMemory, CreateWithoutMemoryForTheVehicleGivesNull) {
    ASSERT_TRUE(KIVRAAP_Init());
    testing::internal::CaptureStderr();
    armed = true;
    TD7API* h = TD7_Create();
    bool stillArmed = armed.exchange(false);
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(stillArmed);  // the vehicle's allocation was made, and failed
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(said, "TD7_Create: out of memory\n");
    TD7API* good = TD7_Create();
    EXPECT_NE(good, nullptr);
    TD7_Recycle(good);
    EXPECT_TRUE(KIVRAAP_Dispose());
}

}  // namespace
