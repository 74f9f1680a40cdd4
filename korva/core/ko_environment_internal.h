#pragma once
// The environment's part of the library's start and stop.

void KoEnvironmentInit();
void KoEnvironmentDispose();
