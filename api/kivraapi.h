/* KIVRAAPI: drive TD7 vehicles from another program, in C or C++.
 *
 * Calling order: KIVRAAP_Init once; TD7_Create for each vehicle; optionally
 * TD7_EnableHttpServer; TD7_Start, which blocks until the device is connected, the vehicle's
 * window is closed, the vehicle is stopped or the library disposed; then, from any thread,
 * the setters, getters and TD7_ShowWindow / TD7_HideWindow; TD7_Stop; TD7_Recycle; and
 * KIVRAAP_Dispose once at the end. Several vehicles may run at once, each with its own window
 * (headless when there is no display) and threads.
 *
 * What a caller may rely on:
 * - Nothing throws. A null handle gives false, 0 or nothing. Init and Dispose may be
 *   repeated; after Dispose every vehicle is stopped and emptied (its calls give false or 0)
 *   and TD7_Recycle still frees its handle. Init after Dispose starts the library again.
 * - Values cross as 32-bit integers. A setter holds its argument to -128..127 (so 200 is
 *   127, never the low byte), then the vehicle clamps it (steering -39..39, throttle and
 *   brake 0..100, gear -1..1). Getters return the stored or last read value, sign-extended;
 *   -127 marks a device value not read yet.
 * - A setter answers false when the change was not sent: no device, the device refused it,
 *   the vehicle stopped (its window closed), or the user steers with the mouse. A value equal
 *   to the stored one, or a gear change while the throttle is 10 or more, sends nothing and
 *   answers true.
 * - TD7_Recycle while TD7_Start blocks on another thread stops the vehicle and waits for
 *   TD7_Start to return before freeing the handle.
 */
#ifndef KIVRAAPI_H
#define KIVRAAPI_H

#include <stdbool.h>
#include <stdint.h>

#define KIVRAAP_EXPORT __attribute__((visibility("default")))

#ifdef __cplusplus
class TD7WindowVehicle;
class TD7Server;
struct TD7APICalls;

/* One vehicle with its window and, on request, its HTTP API server. */
class KIVRAAP_EXPORT TD7API {
public:
    TD7API();
    /* Deletes the server, then stops and deletes the vehicle. */
    ~TD7API();
    TD7API(const TD7API&) = delete;
    TD7API& operator=(const TD7API&) = delete;

    void Start();
    void Stop();

    bool SetDirection(int32_t direction);
    int32_t GetDirection();
    bool SetSwitch(int32_t throttle);
    int32_t GetSwitch();
    bool SetBreak(int32_t brake);
    int32_t GetBreak();
    bool SetGear(int32_t gear);
    int32_t GetGear();
    int32_t GetEnginePower();
    int32_t GetError();
    int32_t GetSignal();
    int32_t GetElectricity();
    /* E, C and B; a null output is skipped. */
    void GetTemperature(int32_t* e, int32_t* c, int32_t* b);
    bool HeadLamps(bool on);
    bool MarkerLight(bool on);
    bool Horn(bool on);

    bool ShowWindow();
    bool HideWindow();
    bool IsDeviceConnected();
    /* The serial number as UTF-8 into buffer: at most size - 1 bytes of whole characters and
     * a terminating 0; the bytes written before the 0. With a null buffer, the size that holds
     * it all with its terminator. 0 when size is not positive. */
    int32_t GetSN(char* buffer, int32_t size);
    /* Starts the vehicle's HTTP API on that port. False for port 0 (the host could not
     * learn the port), when a server runs already, or when it cannot start (the port is taken): a
     * later call may try again. */
    bool EnableHttpServer(uint16_t port);

    /* KIVRAAP_Dispose empties every live handle. */
    void Release();

private:
    TD7WindowVehicle* device;
    TD7Server* server;
    TD7APICalls* calls;
    [[maybe_unused]] int32_t reserved;  // kept for the class's published layout; not used
};

extern "C" {
#else
typedef struct TD7API TD7API;
#endif

KIVRAAP_EXPORT bool KIVRAAP_Init(void);
KIVRAAP_EXPORT bool KIVRAAP_Dispose(void);

KIVRAAP_EXPORT TD7API* TD7_Create(void);
KIVRAAP_EXPORT void TD7_Recycle(TD7API* handle);
KIVRAAP_EXPORT void TD7_Start(TD7API* handle);
KIVRAAP_EXPORT void TD7_Stop(TD7API* handle);
KIVRAAP_EXPORT bool TD7_SetDirection(TD7API* handle, int32_t direction);
KIVRAAP_EXPORT int32_t TD7_GetDirection(TD7API* handle);
KIVRAAP_EXPORT bool TD7_SetSwitch(TD7API* handle, int32_t throttle);
KIVRAAP_EXPORT int32_t TD7_GetSwitch(TD7API* handle);
KIVRAAP_EXPORT bool TD7_SetBreak(TD7API* handle, int32_t brake);
KIVRAAP_EXPORT int32_t TD7_GetBreak(TD7API* handle);
KIVRAAP_EXPORT bool TD7_SetGear(TD7API* handle, int32_t gear);
KIVRAAP_EXPORT int32_t TD7_GetGear(TD7API* handle);
KIVRAAP_EXPORT int32_t TD7_GetEnginePower(TD7API* handle);
KIVRAAP_EXPORT int32_t TD7_GetError(TD7API* handle);
KIVRAAP_EXPORT int32_t TD7_GetSignal(TD7API* handle);
KIVRAAP_EXPORT int32_t TD7_GetElectricity(TD7API* handle);
KIVRAAP_EXPORT void TD7_GetTemperature(TD7API* handle, int32_t* e, int32_t* c, int32_t* b);
KIVRAAP_EXPORT bool TD7_HeadLamps(TD7API* handle, bool on);
KIVRAAP_EXPORT bool TD7_MarkerLight(TD7API* handle, bool on);
KIVRAAP_EXPORT bool TD7_Horn(TD7API* handle, bool on);
KIVRAAP_EXPORT bool TD7_ShowWindow(TD7API* handle);
KIVRAAP_EXPORT bool TD7_HideWindow(TD7API* handle);
KIVRAAP_EXPORT bool TD7_IsDeviceConnected(TD7API* handle);
KIVRAAP_EXPORT int32_t TD7_GetSN(TD7API* handle, char* buffer, int32_t size);
KIVRAAP_EXPORT bool TD7_EnableHttpServer(TD7API* handle, uint16_t port);

#ifdef __cplusplus
}
#endif

#endif
