#include "console/gui/ko_program.h"

#include <cstdio>
#include <string>

#include "console/gui/ko_application.h"
#include "console/gui/ko_gui.h"
#include "korva/core/ko_encoding.h"
#include "korva/core/ko_environment.h"
#include "korva/core/ko_exception.h"
#include "korva/core/ko_memory.h"
#include "korva/core/ko_string.h"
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
    KoGuiInit();
    KoMemory::MemoryTest = false;
    int status = 0;
    KoApplication* app = nullptr;
    try {
        ToProgramDirectory();
        app = makeApplication();
        app->CreateWindow(0, 262, 143);
        app->SetTargetFrameRate(20);
        app->Run();
        app->Stop();
    } catch (KoException* e) {
        // No window (no display): the program ends with the reason instead of a crash.
        Report(e);
        KoExceptionFactory::Recycle(&e);
        status = 1;
    }
    EndThreads();
    delete app;
    KoGuiDispose();
    return status;
}
