// The signal recorder sampling the toolkit's joysticks, driven by the scripted backend.

#include "console/gui/ko_joystick_sampling_source.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "console/gui/ko_joystick_backend.h"
#include "console/gui/scripted/ko_scripted_joystick_backend.h"
#include "kivra/recorder/sg4.h"
#include "kivra/recorder/sg4_record.h"
#include "kivra/recorder/sg4_recorder.h"
#include "korva/core/ko_string.h"
#include "korva/services/ko_thread.h"

using korva::gui::JoystickState;
using korva::gui::ScriptedJoystickBackend;
using namespace std::chrono_literals;

namespace {

// The members are declared before any test runs, so both objects exist by the time the constructor
// body hands out their addresses.
class JoystickSamplingTest : public ::testing::Test {
protected:
    JoystickSamplingTest() {
        korva::gui::InstallJoystickBackend(&pads);
        KoJoystickSource::Install(&source);
    }
    // This body runs before the members are destroyed, so neither installed pointer outlives the
    // object it points to. The order is the reverse of the constructor's.
    ~JoystickSamplingTest() override {
        KoJoystickSource::Install(nullptr);
        korva::gui::InstallJoystickBackend(nullptr);
    }
    static JoystickState State(KoInt32 x, KoInt32 y, KoInt32 z, KoInt32 r, KoInt32 u, KoInt32 v) {
        JoystickState s;
        s.axes[korva::gui::AxisX] = x;
        s.axes[korva::gui::AxisY] = y;
        s.axes[korva::gui::AxisZ] = z;
        s.axes[korva::gui::AxisR] = r;
        s.axes[korva::gui::AxisU] = u;
        s.axes[korva::gui::AxisV] = v;
        return s;
    }
    ScriptedJoystickBackend pads;
    KoJoystickSamplingSource source;
};

TEST_F(JoystickSamplingTest, ListsTheMicroControllers) {
    pads.AddDevice("Microsoft SideWinder");
    pads.AddDevice("Logitech Dual Action");
    pads.AddDevice("MICRO Pad");
    KoList<KoString>* list = SG4_Recorder::GetSamplingDeviceList();
    // Three pads were added but two are listed: the Logitech one is left out, while "Microsoft"
    // and the upper-case "MICRO" both pass, so the match on the name ignores case.
    ASSERT_EQ(list->Count(), 2);
    EXPECT_TRUE(list->GetElement(0)->Equals("Microsoft SideWinder"));
    EXPECT_TRUE(list->GetElement(1)->Equals("MICRO Pad"));
    SG4::Recycle(&list);
}

// Sampling reads X, Y, Z, V, U, R: the platform's fourth axis goes last.
TEST_F(JoystickSamplingTest, SamplesTheAxesInRecorderOrder) {
    KoInt32 id = pads.AddDevice("Microsoft Pad");
    pads.Set(id, State(1, 2, 3, 4, 5, 6));
    SG4_Recorder rec;
    rec.SelectSampleDevice(id);
    KoUInt16 s[6] = {};
    ASSERT_TRUE(rec.Sampling(&s[0], &s[1], &s[2], &s[3], &s[4], &s[5]));
    // State takes its arguments as x, y, z, r, u, v, so r is 4, u is 5 and v is 6. Sampling hands
    // back X, Y, Z, V, U, R, which turns 1 2 3 4 5 6 into 1 2 3 6 5 4.
    EXPECT_EQ(std::vector<KoUInt16>(s, s + 6), (std::vector<KoUInt16>{1, 2, 3, 6, 5, 4}));
    pads.SetBroken(id, true);
    // A failed reading must leave the outputs alone, so s[0] still holds the 1 from the good
    // sample. Axes the caller does not want are passed as null.
    EXPECT_FALSE(rec.Sampling(&s[0], nullptr, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(s[0], 1);
}

TEST_F(JoystickSamplingTest, RecordsWhatTheControllerReports) {
    KoInt32 id = pads.AddDevice("Microsoft Pad");
    pads.Set(id, State(100, 200, 300, 400, 500, 600));
    SG4_Recorder rec;
    rec.SelectSampleDevice(id);
    rec.EnableCHC(false);
    rec.Start();
    rec.RecordStart();
    SG4_Record* r = rec.GetRecord(0);
    // Recording runs on its own time, so the test polls until the record reaches 36, past the
    // position 24 read below. The 60 s limit turns a stalled recorder into a failed assertion
    // instead of a hang.
    for (auto until = std::chrono::steady_clock::now() + 60s;
         r->GetSize() < 36 && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(2ms);
    rec.RecordStop();
    rec.Stop();
    ASSERT_GE(r->GetSize(), 36);
    KoUInt16 s[6];
    ASSERT_TRUE(r->ReadData(24, &s[0], &s[1], &s[2], &s[3], &s[4], &s[5]));
    // V, U and R come out in sampling order as 600, 500, 400. Z is expected as 32767 here, not as
    // the 300 the pad reports.
    EXPECT_EQ(std::vector<KoUInt16>(s, s + 6),
              (std::vector<KoUInt16>{100, 200, 32767, 600, 500, 400}));
}

}  // namespace
