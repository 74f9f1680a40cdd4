// Recycled handles as a host that keeps stale ones meets them. Run with memory that the
// allocator hands out again at once (the sanitizer's quarantine off), as a release build does:
// a freed handle's address would then come back from the next TD7_Create.
#include <set>

#include "tests/api/kivraapi_test_support.h"

namespace {

using api_test::Api;
using api_test::Device;
using api_test::Eventually;
using api_test::Patience;

// Stale handles, recycled before a live vehicle is made, answer false, 0 or nothing; their
// Stop and Recycle leave the live vehicle running, and their setters never reach it.
TEST_F(Api, ARecycledHandleNeverReachesAnotherVehicle) {
    Device& dev = Add("TD7SN0012", false);
    std::set<TD7API*> stale;
    for (int i = 0; i < 20; i++) {
        TD7API* h = TD7_Create();
        stale.insert(h);
        TD7_Recycle(h);
    }
    EXPECT_EQ(stale.size(), 20u);  // no address handed out twice
    TD7API* live = Create();
    EXPECT_EQ(stale.count(live), 0u);
    auto started = std::async(std::launch::async, [live] { TD7_Start(live); });
    ASSERT_EQ(started.wait_for(Patience), std::future_status::ready);
    ASSERT_TRUE(TD7_IsDeviceConnected(live));
    ASSERT_TRUE(TD7_SetDirection(live, 10));

    for (TD7API* h : stale) {
        EXPECT_FALSE(TD7_SetDirection(h, -20));
        EXPECT_FALSE(TD7_SetGear(h, 1));
        EXPECT_FALSE(TD7_IsDeviceConnected(h));
        EXPECT_EQ(TD7_GetDirection(h), 0);
        EXPECT_EQ(TD7_GetSN(h, nullptr, 0), 0);
        TD7_Stop(h);
        TD7_Recycle(h);
    }
    EXPECT_TRUE(TD7_IsDeviceConnected(live));
    EXPECT_EQ(TD7_GetDirection(live), 10);
    EXPECT_EQ(TD7_GetGear(live), 0);
    EXPECT_TRUE(TD7_SetDirection(live, -30));
    EXPECT_TRUE(dev.WaitState([](const pvsim::Td7State& s) { return s.direction == -30; }));
}

// After Dispose the retired handles are freed; the library runs again after Init.
TEST_F(Api, RetiredHandlesGoWithDispose) {
    Add("TD7SN0013");
    TD7_Recycle(TD7_Create());
    EXPECT_TRUE(KIVRAAP_Dispose());
    EXPECT_TRUE(KIVRAAP_Init());
    TD7API* h = Create();
    TD7_Start(h);
    EXPECT_TRUE(Eventually([&] { return TD7_IsDeviceConnected(h); }));
}

}  // namespace
