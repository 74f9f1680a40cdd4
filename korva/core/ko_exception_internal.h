#pragma once
// The exception factory's part of the library's start and stop.

// Start and stop steps of the exception factory.
void KoExceptionFactoryInit();
void KoExceptionFactoryDispose();
