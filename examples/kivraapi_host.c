/* A host program in C that drives TD7 vehicles through libKIVRAAPI.so, knowing nothing of
 * the library but its header: one vehicle per serial port that KORVA_SERIAL_PORTS lists, all
 * started at once, the first with its HTTP API on the port given as the first argument (none
 * when absent). It drives and reads every value, shows and hides the window, and exits with 1
 * when anything is not as the header promises. */
#include <pthread.h>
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

#define MAX_VEHICLES 8

static void* Start(void* handle) {
    TD7_Start((TD7API*)handle);
    return NULL;
}

/* The ports listed, at least one. */
static int Vehicles(void) {
    const char* ports = getenv("KORVA_SERIAL_PORTS");
    int n = 1;
    for (const char* p = ports; p && *p; p++) n += *p == ':';
    return n < MAX_VEHICLES ? n : MAX_VEHICLES;
}

static void Drive(TD7API* h);

int main(int argc, char** argv) {
    CHECK(KIVRAAP_Init());
    CHECK(KIVRAAP_Init()); /* a second start changes nothing */

    /* A null handle answers false, 0 or nothing. */
    TD7_Recycle(NULL);
    CHECK(!TD7_SetDirection(NULL, 1));
    CHECK(TD7_GetSwitch(NULL) == 0);
    CHECK(TD7_GetSN(NULL, NULL, 0) == 0);

    TD7API* all[MAX_VEHICLES];
    pthread_t starts[MAX_VEHICLES];
    const int n = Vehicles();
    for (int i = 0; i < n; i++) {
        all[i] = TD7_Create();
        CHECK(all[i] != NULL);
        CHECK(TD7_GetElectricity(all[i]) == -127);
        CHECK(!TD7_ShowWindow(all[i]));
    }
    CHECK(!TD7_EnableHttpServer(all[0], 0));
    if (argc > 1) CHECK(TD7_EnableHttpServer(all[0], (uint16_t)atoi(argv[1])));
    for (int i = 0; i < n; i++) CHECK(pthread_create(&starts[i], NULL, Start, all[i]) == 0);
    for (int i = 0; i < n; i++) pthread_join(starts[i], NULL);
    for (int i = 0; i < n; i++) Drive(all[i]);
    for (int i = 0; i < n; i++) {
        TD7_Stop(all[i]);
        CHECK(!TD7_IsDeviceConnected(all[i]));
        TD7_Recycle(all[i]);
    }
    CHECK(KIVRAAP_Dispose());
    CHECK(KIVRAAP_Dispose());
    printf("kivraapi_host: %d vehicles, %s\n", n, failures ? "FAILED" : "done");
    return failures ? 1 : 0;
}

static void Drive(TD7API* h) {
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
}
