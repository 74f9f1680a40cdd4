#pragma once
// The JSON pools' part of the library's start and stop.

#include "korva/core/ko_types.h"

// Start, stop and trim steps of the library (KorvaInit, KorvaDispose, KorvaCollect).
void KoJsonFactoryInit();
void KoJsonFactoryDispose();
void KoJsonFactoryCollect(bool smart);
