#include "korva/korva_steps.h"

// Subsystems still to come: HTTP.
void KoHttpConstantInit() {}
void KoHttpConstantDispose() {}
void KoHttpFactoryInit() {}
void KoHttpFactoryDispose() {}
void KoHttpFactoryCollect(bool) {}
