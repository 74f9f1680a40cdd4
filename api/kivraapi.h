/* KIVRAAPI: drive TD7 vehicles from another program, in C or C++.
 *
 * Calling order: KIVRAAP_Init once; TD7_Create for each vehicle; optionally
 * TD7_EnableHttpServer; TD7_Start (once), which blocks until the device is connected, the
 * vehicle's window is closed, the vehicle is stopped or the library disposed; then, from any
 * thread, the setters, getters and TD7_ShowWindow / TD7_HideWindow; TD7_Stop; TD7_Recycle;
 * and KIVRAAP_Dispose once at the end. Several vehicles may run at once, each with its own window
 * (headless when there is no display) and threads.
 *
 * Which serial port a vehicle takes: TD7_Start (and the vehicle afterwards, whenever its device
 * is gone) searches the host's serial ports in order: the paths in KORVA_SERIAL_PORTS
 * (separated by ":", in the order given) when it is set, otherwise the serial devices under
 * /sys/class/tty that have a real device (ttyUSB, ttyACM, ttyS with a real UART), sorted. On
 * each port it tries the rates 2000000, 921600, 460800, 115200, 9600 and 4800 until a device
 * answers whose model is of the series "PV-TD7" ("PV-TD7A1", ASCII case ignored), and takes
 * the first such port. A link holds its port exclusively (flock), so a port that another
 * vehicle holds is passed over (after half a second, as another program may only be probing
 * it), and a port that another search of this process is walking through the rates is waited
 * for: vehicles started one after another take the TD7 devices in list order, vehicles
 * started at once one each in no fixed order. A path that is absent or no serial device is
 * passed over at once. Without a device the search is tried again once a second.
 *
 * What a caller may rely on:
 * - Nothing throws. A null handle gives false, 0 or nothing. TD7_Create before KIVRAAP_Init
 *   or after KIVRAAP_Dispose gives a null handle and writes one line on standard error; one
 *   racing a Dispose on another thread comes wholly before it (the Dispose then empties its
 *   handle) or after it, and so does a TD7_Recycle (or a TD7API's deletion): a Dispose waits
 *   for the vehicles being recycled. Init and Dispose may be repeated; after
 *   Dispose every vehicle is stopped and emptied (its calls give false or 0) and TD7_Recycle
 *   still frees its handle. Init after Dispose starts the library again. Dispose ends every
 *   wait of the library's threads (a server's, a blocked TD7_Start's) and closes the ports.
 * - Values cross as 32-bit integers. A setter saturates its argument to -128..127 (so 200 is
 *   127, never the low byte), then the vehicle clamps it: steering -39 (left) to 39 (right),
 *   throttle and brake 0..100, gear -1 (reverse), 0 (neutral) or 1 (forward). Getters return
 *   the stored or last read value, sign-extended; -127 marks a device value not read yet.
 *   Without a device they answer at once with those. In poll mode a getter of a device value
 *   reads the device first: while the vehicle still holds a device that stopped answering
 *   (until more than five failed exchanges), each such call waits for its exchange to fail,
 *   half a second to 2.5 s, and then returns the last value read.
 * - Throttle and brake have a dead band: a new value that is neither 0 nor 100 and whose half
 *   (truncated) differs from the stored value's half by 2 or less changes nothing (from 60,
 *   the values 56..65) and answers as a call with the stored value does (below).
 * - A setter answers true when the device took the change, or, with a device that lists
 *   "Sync" (sync mode), when the change goes with the exchange it starts and no exchange has
 *   failed since the last one that went through. It also answers true and sends nothing when
 *   there is nothing to send and the device holds the stored value: the value (after the
 *   clamp) equals the stored one, lies in the dead band, or is a gear change while the
 *   throttle is 10 or more (the gear stays); when the device does not hold it, such a call
 *   sends the stored value and answers with the device's result (sync mode: as a change).
 *   A device holds a value only while the vehicle is connected to it, once that device took
 *   the value, and until an exchange with the device fails (any failed call, of any value or
 *   reading): without a device even the values a vehicle starts with (0, lamps and horn off)
 *   answer false, and once a device stops answering every setter answers false from the
 *   vehicle's first failed exchange with it on, though the vehicle lets go of the device only
 *   after more than five failures. Every device the vehicle connects (the same one again, or
 *   another one on the same port) gets the whole stored state at once.
 * - A setter answers false when the change did not reach the device: no device yet or any more,
 *   or the device refused it (the value is kept and goes out once the device takes it; a
 *   repeated call with that value sends it again and answers with the device's result), in
 *   sync mode an exchange failed and none went through since (the value is kept and goes
 *   with the next), the vehicle stopped (its window closed), or the user steers with the
 *   mouse (the call is dropped).
 * - A vehicle starts once. A second TD7_Start on the handle returns at once and does
 *   nothing: while the first still blocks on another thread, after it returned, or after
 *   TD7_Stop. A stopped vehicle does not start again; TD7_Create makes a new one.
 * - TD7_Stop acts only on a started vehicle. One that comes before TD7_Start has marked the
 *   vehicle started (its first step) does nothing, and that Start goes on. To end a TD7_Start
 *   running on another thread, call TD7_Recycle, which always ends it, or repeat TD7_Stop
 *   until TD7_Start returns.
 * - TD7_Recycle while TD7_Start blocks on another thread stops the vehicle and waits for
 *   TD7_Start to return before emptying the handle. A TD7_ call racing TD7_Recycle of its
 *   handle on another thread answers as the vehicle does or gives false, 0 or nothing. (The
 *   class's members guard the vehicle, not the object: delete a TD7API only when no other
 *   thread uses it.)
 * - A recycled handle stays refused until KIVRAAP_Dispose: its calls give false, 0 or nothing,
 *   its TD7_Stop and TD7_Recycle do nothing, and TD7_Create never hands out its address for
 *   another vehicle (the emptied handle keeps about 200 bytes until then). Dispose frees
 *   them: after it, forget every recycled handle, since a vehicle created after the next
 *   KIVRAAP_Init may get the same address. A handle recycled while the library is not
 *   initialised is freed at once.
 * - A child that a host made by fork after its first call of the library (any call) has no
 *   library of its own: the one it inherited is its parent's, whose threads may have held its
 *   locks at the fork. Every call there returns at once, refused, and waits on no lock:
 *   KIVRAAP_Init gives false and TD7_Create (and a TD7API made there) a null or empty handle,
 *   each with one line on standard error; KIVRAAP_Dispose gives false; the calls on a handle,
 *   the TD7API members too, give false, 0 or nothing; TD7_Recycle and a TD7API's deletion
 *   leave the handle as it is (its memory stays with the child). A child of a host that had
 *   not called the library yet has it for its own, as a new process does.
 * - Reports go to the host's standard error, one line each, and nothing to standard output:
 *   a failed device call ("<Exception> message:" with the failure and its code), an HTTP
 *   server or a vehicle that cannot start, a TD7_Create that gives no handle. No setting
 *   turns them off; a host that wants them elsewhere redirects its own file descriptor 2
 *   (dup2 or freopen).
 * - The HTTP API of TD7_EnableHttpServer has no login and listens on every network interface;
 *   docs/http-api.md describes it.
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
    /* Starts the vehicle's HTTP API on that port, on every network interface. False for port
     * 0 (the host could not learn the port), when a server runs already, or when it cannot start
     * (the port is taken): a later call may try again. */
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
