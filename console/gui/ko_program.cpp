/*
 * Runs the whole life of a console program, from the stop signals and toolkit start to the final
 * cleanup. Normal and failed runs share the same ending, which stops threads first, then deletes
 * the application, then disposes of the toolkit.
 */
#include "console/gui/ko_program.h"

#include <atomic>
#include <cstdio>
#include <string>

#include "console/gui/ko_application.h"
#include "console/gui/ko_gui.h"
#include "console/gui/ko_window.h"
#include "korva/core/ko_encoding.h"
#include "korva/core/ko_environment.h"
#include "korva/core/ko_exception.h"
#include "korva/core/ko_memory.h"
#include "korva/core/ko_string.h"
#include "korva/os/os_stop_signals.h"
#include "korva/services/ko_path.h"
#include "korva/services/ko_process.h"
#include "korva/services/ko_thread.h"

namespace {

void ToProgramDirectory() {
    KoString* program = KoProcess::GetCurrentExeFilePath();
    KoString* directory = KoPath::GetDirectory(program);
    KoEnvironment::SetCurrentWorkingDirectory(directory);
    KoPath::Recycle(&directory);
    KoProcess::Recycle(&program);
}

// Encodes twice: the first call, without a buffer, gives the byte count, and the second fills the
// line. A count of zero or less prints an empty line.
void Report(KoException* e) {
    KoString* text = e->GetMsg();
    KoInt64 n = KoEncoding::GetBytes(KoEncodingType::UTF8, text, nullptr, 0);
    std::string line(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
    if (n > 0) KoEncoding::GetBytes(KoEncodingType::UTF8, text, line.data(), n);
    std::fprintf(stderr, "%s\n", line.c_str());
}

void EndThreads() {
    KoThread::ThreadsAbort();
    KoThread::WaitForThreadsEnd();
}

}  // namespace

int KoRunProgram(KoApplication* (*makeApplication)()) {
    // Before any thread starts. A stop asked for before the window exists closes it as soon
    // as it does.
    std::atomic<bool> stopAsked{false};
    // Declared after stopAsked and so destroyed before it, as the handler refers to that flag.
    korva::os::StopSignals signals([&stopAsked] {
        stopAsked = true;
        KoWindow::CloseAll();
    });
    KoGuiInit();
    KoMemory::MemoryTest = false;
    int status = 0;
    KoApplication* app = nullptr;
    try {
        ToProgramDirectory();
        app = makeApplication();
        app->CreateWindow(0, 262, 143);
        // A signal that came before the window was registered found nothing to close, so the flag
        // is looked at again here.
        if (stopAsked) KoWindow::CloseAll();
        app->SetTargetFrameRate(20);
        app->Run();
        app->Stop();
    } catch (KoException* e) {
        // No window (no display): the program ends with the reason instead of a crash.
        Report(e);
        KoExceptionFactory::Recycle(&e);
        status = 1;
    }
    // Threads may still use the application, so they end before it is deleted. After a failure in
    // makeApplication the pointer is null and the delete does nothing.
    EndThreads();
    delete app;
    KoGuiDispose();
    return status;
}
