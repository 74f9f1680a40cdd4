/*
 * Starts korva before the layers above it; at the end, stops threads first, then frees in reverse.
 */
#include "kivra/kivra.h"

#include "korva/korva.h"
#include "korva/services/ko_thread.h"

KoUInt8 KivraInit() {
    KorvaInit();
    KoFormInit();
    KoLatticeInit(nullptr);
    return 1;
}

KoUInt8 KivraDispose() {
    KoThread::ThreadsAbort();
    KoThread::WaitForThreadsEnd();
    KoLatticeDispose();
    KoFormDispose();
    KorvaDispose();
    return 1;
}
