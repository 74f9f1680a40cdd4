#pragma once
// The vehicle dashboard on the simulated display, composed once per rendered frame.
//
// It draws from a plain view of what it shows, which the application fills from the
// vehicle's stored values each frame, so drawing never touches the device. Screens, the
// first that applies:
// 1. the error face, while the vehicle's error count is above 5;
// 2. the logo, while no vehicle is connected or less than 2000 ms have passed since the
//    start;
// 3. the dashboard: its fixed background (temperature frame, degree labels, vehicle
//    silhouette) when the vehicle's state word is 2, then every frame the signal bars,
//    lamps, horn, battery gauge, steering and throttle indicators, three temperatures and
//    the gear letter.
// Only the error face, the logo and the fixed background clear the display; every other
// area is overwritten in place. Warnings blink at 512 ms on, 512 ms off (bit 9 of the
// time).
//
// The horn also draws a green cross on the window layer, at the window position (128, 64)
// just under the blank patch of the display, and erases it when the horn stops.
//
// One dashboard per display, drawn by the render thread only. The API library's vehicle
// draws the same frame with a few differences of place and pace: they belong here as
// options, not in a copy.

#include "korva/core/ko_types.h"

class KoGraphics;
class SSD1306_Simulation;
namespace ssd1306 {
struct Image;
}

struct TD7DashboardView {
    KoInt32 errorCount = 0;  // failed device operations since the vehicle's last reset
    bool connected = false;
    KoInt32 state = 1;           // the vehicle's lifecycle word; 2 asks for the fixed background
    KoInt32 status = 0;          // lamp and horn bits (the Status* constants below)
    KoInt8 electricity = -127;   // battery level 0..100; -127 no reading
    KoInt8 error = 0;            // warning bits (the Warn* constants below)
    KoInt8 signal = 0;           // 0 no signal, 1 to 4 bars
    KoInt8 temperatureE = -127;  // motor, in degrees; -127 no reading
    KoInt8 temperatureC = -127;  // controller
    KoInt8 temperatureB = -127;  // battery
    KoInt8 brake = 0;            // 0..100
    bool forwardArmed = false;   // driven forward with more than 10 net throttle
    KoInt32 gear = 0;            // -1 reverse, 0 neutral, 1 forward
    // The application's indicator values, -100..100 (others are held to that range).
    float steering = 0;  // -100 full left
    float throttle = 0;  // 100 full forward, -100 full reverse or brake
    // One monotonic clock in ms: the program's start and now.
    KoInt64 startMs = 0;
    KoInt64 nowMs = 0;
    // The battery, the temperatures and the gear letter are drawn this frame (the library's
    // vehicle draws them every tenth frame only).
    bool slowRows = true;
};

// Where the two programs' dashboards differ.
struct TD7DashboardOptions {
    KoInt32 signalColumn = 1;
    // Outlines of the click areas of marker light and head lamps, drawn on the layer in
    // window pixels while that light is off (null: none).
    const KoInt32* markerLightArea = nullptr;  // x, y, width, height
    const KoInt32* headLampsArea = nullptr;
    KoUInt32 areaColour = 0xFF8F8F8F;
};

class TD7Dashboard {
public:
    TD7Dashboard() = default;
    explicit TD7Dashboard(const TD7DashboardOptions& o) : options(o) {}

    static constexpr KoInt32 StateStarted = 2;  // the state word that asks for the background
    static constexpr KoInt32 StateDrawn = 3;    // what the caller stores after it was drawn
    static constexpr KoInt32 StatusMarkerLight = 2, StatusHeadLamps = 4, StatusHorn = 8;
    static constexpr KoInt8 WarnBattery = 0x10, WarnTemperatureB = 0x08, WarnTemperatureC = 0x04,
                            WarnTemperatureE = 0x02;
    static constexpr KoInt8 NoReading = -127;
    static constexpr KoInt32 WaitingMs = 2000;
    static constexpr KoInt32 ErrorLimit = 5;
    static constexpr KoUInt32 HornColour = 0xFF00FF00;
    static constexpr KoInt32 HornX = 128, HornY = 64;

    // Composes one frame on display; the horn cross goes on layer (none when it is null).
    // True when the fixed background was drawn: the caller then sets the vehicle's state
    // word to StateDrawn, so that it is drawn once per start or reconnection.
    bool Draw(SSD1306_Simulation* display, KoGraphics* layer, const TD7DashboardView& view);

private:
    void DrawErrorScreen();
    void DrawWaitingScreen();
    void DrawBackground();
    void DrawTopRow(KoGraphics* layer, const TD7DashboardView& view);
    void DrawArea(KoGraphics* layer, const KoInt32* area);
    void DrawHorn(KoGraphics* layer, const TD7DashboardView& view);
    void DrawBattery(const TD7DashboardView& view, bool blink);
    void DrawSignal(const TD7DashboardView& view, bool blink);
    void DrawThrottle(float throttle);
    void DrawSteering(float steering);
    void DrawTemperatures(const TD7DashboardView& view, bool blink);
    void DrawTemperature(KoInt32 page, KoInt8 t);
    void DrawGear(const TD7DashboardView& view);
    // Table pictures at (column, page): a glyph is its bytes in one run, a bitmap page by
    // page; a blank erases width columns of one page.
    void Glyph(const ssd1306::Image& image, KoInt32 column, KoInt32 page);
    void Bitmap(const ssd1306::Image& image, KoInt32 column, KoInt32 page);
    void Blank(KoInt32 column, KoInt32 page, KoInt32 width);

    TD7DashboardOptions options;
    SSD1306_Simulation* display = nullptr;  // during Draw
    bool hornCross = false;                 // the cross is on the layer
};
