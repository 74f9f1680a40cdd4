/*
 * Brings the GUI layers up on top of the core library and takes them down again, the core last.
 */
#include "console/gui/ko_gui.h"

#include "console/gui/ko_window.h"
#include "console/gui/ko_window_backend.h"
#include "korva/korva.h"
#include "korva/services/ko_thread.h"

bool KoGuiInit() {
    KorvaInit();
    KoFormInit();
    KoWindow::InitRegistry();
    KoLatticeInit(nullptr);
    return true;
}

bool KoGuiDispose() {
    // Threads end first, since one still running could use the layers freed below.
    KoThread::ThreadsAbort();
    KoThread::WaitForThreadsEnd();
    KoLatticeDispose();
    KoFormDispose();
    KoWindow::DisposeRegistry();
    korva::gui::CloseDesktop();
    KorvaDispose();
    return true;
}

void KoGuiSetHeadlessFallback(bool on) { korva::gui::SetHeadlessFallback(on); }
