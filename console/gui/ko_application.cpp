/*
 * Runs a program's window on two threads: the caller of Run handles messages while a render thread
 * redraws, adjusts its delay and sleeps. Both reach the window through one lock, which also covers
 * its replacement.
 */
#include "console/gui/ko_application.h"

#include "console/gui/ko_window.h"
#include "korva/core/ko_exception.h"
#include "korva/graphics/ko_graphics_collection.h"
#include "korva/services/ko_thread.h"

const KoInt64 KoApplication::Type = 0x0831003C;

namespace {
using Guard = KoLockGuard<KoCriticalSection>;
}

KoApplication::KoApplication() = default;

KoApplication::~KoApplication() {
    // The render thread uses this object and its window, so its end is awaited before the window
    // is deleted.
    KoThread::ThreadsAbort();
    KoThread::WaitForThreadsEnd();
    SetWindow(nullptr);
}

KoInt64 KoApplication::GetType() const { return Type; }

void KoApplication::Run() {
    KoWindow* w;
    {
        // Held only for the copy, because Redraw needs this lock while the message loop runs.
        Guard g(lock);
        w = window;
    }
    if (!w) return;
    KoInt64 thread = KoThread::Create(&RenderThread, this);
    if (thread) KoThread::Close(thread);
    w->RunMessageLoop();
}

void KoApplication::Stop() {}

KoWindow* KoApplication::GetWindow() {
    Guard g(lock);
    return window;
}

void KoApplication::SetWindow(KoWindow* w) {
    Guard g(lock);
    delete window;
    window = w;
}

void KoApplication::CreateWindow(KoUInt64 handle, KoInt32 width, KoInt32 height) {
    Guard g(lock);
    // SetWindow takes the lock again, so it must be re-enterable by its thread. Clearing first
    // leaves null, not a deleted pointer, if the constructor throws.
    SetWindow(nullptr);
    SetWindow(handle ? new KoWindow(handle, width, height, KoWindow::Captioned)
                     : new KoWindow(width, height, KoWindow::Captioned));
}

void KoApplication::Redraw() {
    Guard g(lock);
    if (window) window->Present();
}

void KoApplication::RenderThread(void* argument) {
    auto* app = static_cast<KoApplication*>(argument);
    app->renderThreadRunning = true;
    KoFramePacer pacer;
    while (!KoThread::IsThreadsAbort()) {
        try {
            app->Redraw();
        } catch (KoException* e) {
            // A frame that fails is dropped; the next one is tried.
            KoExceptionFactory::Recycle(&e);
        }
        // With a target of 100, a reading of 120 lengthens the delay by 1 ms; 100 or less shortens
        // it, down to 0.
        pacer.AfterFrame(app->targetFrameRate, [app]() -> KoUInt64 {
            Guard g(app->lock);
            return app->window ? app->window->GetGraphics()->GetFPS() : 0;
        });
        app->frameDelay = pacer.GetDelay();
        korva::SleepUnlessAborted(pacer.GetDelay());
    }
    app->renderThreadRunning = false;
}
