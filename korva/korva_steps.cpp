#include "korva/korva_steps.h"

// Linux sockets need no start-up; the step keeps its place in the order.
void SocketsStartup() {}
void SocketsCleanup() {}

// Subsystems still to come: HTTP.
void KoHttpConstantInit() {}
void KoHttpConstantDispose() {}
void KoHttpFactoryInit() {}
void KoHttpFactoryDispose() {}
void KoHttpFactoryCollect(bool) {}
