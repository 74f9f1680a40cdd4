/*
 * Builds a fixed set of dashboard views from one common baseline, so that a scene sets only what
 * differs from a connected, running dashboard. Each call makes fresh copies, which a test may
 * alter freely. The order matters as well as the names: tests take the waiting screen from index 0
 * and the error screen from index 1.
 */
#pragma once
// The dashboard states the tests draw, each pinned as frames/<name>.txt.

#include <filesystem>
#include <string>
#include <vector>

#include "console/display/td7_dashboard.h"

namespace dashboard_test {

// Taken from the path the compiler was given for this header, so the source tree must still be
// reachable there when the tests run.
inline const std::filesystem::path Frames =
    std::filesystem::path(__FILE__).parent_path() / "frames";

// Times whose bit 9 is clear (blink phase off) and set (on), both well after the start.
inline constexpr KoInt64 BlinkOff = 10240, BlinkOn = 10752;

inline TD7DashboardView Running() {
    TD7DashboardView v;
    v.connected = true;
    v.state = TD7Dashboard::StateStarted;
    v.startMs = 0;
    // Also more than 2000 ms after startMs, or the waiting screen would still show.
    v.nowMs = BlinkOff;
    return v;
}

// The chosen states, each pinned as frames/<name>.txt.
struct Scene {
    const char* name;
    TD7DashboardView view;
};
inline std::vector<Scene> Scenes() {
    std::vector<Scene> s;
    TD7DashboardView waiting = Running();
    waiting.connected = false;
    s.push_back({"waiting", waiting});

    TD7DashboardView error = Running();
    // One above the highest count that still shows the dashboard.
    error.errorCount = 6;
    s.push_back({"error", error});

    TD7DashboardView idle = Running();
    idle.signal = 4;
    idle.electricity = 80;
    idle.temperatureB = 25;
    idle.temperatureC = -7;
    s.push_back({"idle", idle});

    TD7DashboardView driving = Running();
    driving.signal = 2;
    driving.status = TD7Dashboard::StatusMarkerLight | TD7Dashboard::StatusHeadLamps;
    driving.electricity = 35;
    driving.temperatureB = 104;
    driving.temperatureC = -15;
    driving.temperatureE = 61;
    driving.gear = 1;
    driving.steering = 100;
    driving.throttle = 100;
    driving.nowMs = BlinkOn;  // no warnings: nothing blinks
    s.push_back({"driving", driving});

    TD7DashboardView braking = Running();
    braking.signal = 1;
    braking.status = TD7Dashboard::StatusHorn;
    braking.electricity = 0;
    braking.temperatureB = 5;
    braking.temperatureC = -128;
    braking.temperatureE = 99;
    braking.gear = 1;
    braking.brake = 60;
    // Armed together with a brake above 5, this shows the letter B although the gear is 1.
    braking.forwardArmed = true;
    braking.steering = -100;
    braking.throttle = -60;
    s.push_back({"braking", braking});

    TD7DashboardView warnings = Running();
    warnings.nowMs = BlinkOn;
    warnings.signal = 0;
    warnings.error =
        TD7Dashboard::WarnBattery | TD7Dashboard::WarnTemperatureB | TD7Dashboard::WarnTemperatureE;
    warnings.electricity = 12;
    warnings.temperatureB = 70;
    warnings.temperatureC = 41;
    warnings.temperatureE = 88;
    warnings.gear = -1;
    warnings.steering = -50;
    warnings.throttle = -100;
    s.push_back({"warnings", warnings});
    return s;
}

inline TD7DashboardView SceneView(const std::string& name) {
    for (const Scene& s : Scenes())
        if (name == s.name) return s.view;
    return TD7DashboardView{};
}

}  // namespace dashboard_test
