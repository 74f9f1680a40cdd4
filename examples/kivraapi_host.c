/* A host program in C that drives a TD7 vehicle through libKIVRAAPI.so, knowing nothing of
 * the library but its header: the vehicle on the first serial port that has one
 * (KORVA_SERIAL_PORTS lists them), its HTTP API on the port given as the first argument
 * (none when absent). It drives and reads every value, shows and hides the window, and exits
 * with 1 on the first thing that is not as the header promises. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "api/kivraapi.h"

static int failures = 0;

#define CHECK(cond)                                                \
    do {                                                           \
        if (!(cond)) {                                             \
            fprintf(stderr, "kivraapi_host: failed: %s\n", #cond); \
            failures++;                                            \
        }                                                          \
    } while (0)

int main(int argc, char** argv) {
    CHECK(KIVRAAP_Init());
    CHECK(KIVRAAP_Init()); /* a second start changes nothing */

    /* A null handle answers false, 0 or nothing. */
    TD7_Recycle(NULL);
    CHECK(!TD7_SetDirection(NULL, 1));
    CHECK(TD7_GetSwitch(NULL) == 0);
    CHECK(TD7_GetSN(NULL, NULL, 0) == 0);

    TD7API* h = TD7_Create();
    CHECK(h != NULL);
    CHECK(TD7_GetElectricity(h) == -127);
    CHECK(!TD7_ShowWindow(h));
    CHECK(!TD7_EnableHttpServer(h, 0));
    if (argc > 1) CHECK(TD7_EnableHttpServer(h, (uint16_t)atoi(argv[1])));

    TD7_Start(h);
    CHECK(TD7_IsDeviceConnected(h));
    int32_t need = TD7_GetSN(h, NULL, 0);
    char* sn = malloc((size_t)need);
    CHECK(TD7_GetSN(h, sn, need) == need - 1);
    char cut[4];
    CHECK(TD7_GetSN(h, cut, sizeof cut) <= 3 && strlen(cut) <= 3);
    printf("kivraapi_host: vehicle %s connected\n", sn);
    free(sn);

    CHECK(TD7_SetDirection(h, 300)); /* held to 127, then to 39 */
    CHECK(TD7_GetDirection(h) == 39);
    CHECK(TD7_SetDirection(h, -20));
    CHECK(TD7_GetDirection(h) == -20);
    CHECK(TD7_SetGear(h, 255)); /* first gear, never reverse */
    CHECK(TD7_GetGear(h) == 1);
    CHECK(TD7_SetSwitch(h, 40));
    CHECK(TD7_GetSwitch(h) == 40);
    CHECK(TD7_SetBreak(h, 20));
    CHECK(TD7_GetBreak(h) == 20);
    CHECK(TD7_HeadLamps(h, true));
    CHECK(TD7_MarkerLight(h, true));
    CHECK(TD7_Horn(h, true));
    CHECK(TD7_Horn(h, false));
    printf("kivraapi_host: engine power %d, error %d, signal %d, electricity %d\n",
           TD7_GetEnginePower(h), TD7_GetError(h), TD7_GetSignal(h), TD7_GetElectricity(h));
    int32_t e = 0, c = 0, b = 0;
    TD7_GetTemperature(h, &e, &c, &b);
    TD7_GetTemperature(h, NULL, NULL, NULL);
    printf("kivraapi_host: temperatures E %d, C %d, B %d\n", e, c, b);

    int shown = TD7_ShowWindow(h);
    int hidden = TD7_HideWindow(h);
    CHECK(shown == hidden);
    printf("kivraapi_host: window %s\n", shown ? "shown and hidden" : "headless");

    TD7_Stop(h);
    CHECK(!TD7_IsDeviceConnected(h));
    TD7_Recycle(h);
    CHECK(KIVRAAP_Dispose());
    CHECK(KIVRAAP_Dispose());
    printf("kivraapi_host: %s\n", failures ? "FAILED" : "done");
    return failures ? 1 : 0;
}
