// KIVRA-TD7: the vehicle console program. It runs in its own directory, where it keeps
// "PV-TD7.config"; without a display it ends with "create window failed", unless
// KIVRA_HEADLESS=1 asks for a window without one. Ctrl-C and kill end it as closing its
// window does.

#include "console/app/pv_td7.h"
#include "console/gui/ko_program.h"

int main() {
    return KoRunProgram([]() -> KoApplication* { return new PV_TD7(); });
}
