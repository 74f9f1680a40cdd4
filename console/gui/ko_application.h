#pragma once
// The object that owns a program's one window, redraws it on a render thread with a
// self-adjusting frame delay, and runs the window's message loop.
//
// The render thread has no fixed period: it redraws, then sleeps the frame delay, and
// every 10, 100 or 1000 frames moves the delay by 1 ms towards the target frame rate,
// as the window's compositor measures it. It runs until the process-wide abort.

#include <atomic>

#include "korva/core/ko_object.h"
#include "korva/services/ko_critical_section.h"

class KoWindow;

// The frame delay's steering, one frame at a time (render thread only).
class KoFramePacer {
public:
    // After a frame; fps is read only on the frames that check (nothing without a window
    // gives 0).
    template <class ReadFps>
    void AfterFrame(KoInt32 target, ReadFps&& fps) {
        frames++;
        if (target == -1 || frames % period != 0) return;
        if (static_cast<KoInt64>(fps()) > target)
            delay++;
        else if (delay > 0)
            delay--;
        if (frames > 1000000000) frames = 1;
        if (target >= 1000)
            period = 1000;
        else if (target >= 100)
            period = 100;
        else if (target >= 10)
            period = 10;
    }
    KoInt32 GetDelay() const { return delay; }
    KoInt64 GetPeriod() const { return period; }

private:
    KoInt64 frames = 0;
    KoInt64 period = 10;
    KoInt32 delay = 10;  // ms
};

class KoApplication : public KoObject {
public:
    static const KoInt64 Type;  // 0x0831003C

    KoApplication();
    // Asks every thread of the process to end and waits for them, then deletes the window.
    ~KoApplication() override;
    KoApplication(const KoApplication&) = delete;
    KoApplication& operator=(const KoApplication&) = delete;
    KoInt64 GetType() const override;

    // Starts the render thread, then runs the window's message loop on the calling thread
    // until it ends. Without a window it returns at once and starts nothing.
    virtual void Run();
    virtual void Stop();  // nothing here; derived programs stop their devices
    virtual KoWindow* GetWindow();
    // Under the lock: deletes the current window, then makes a captioned window of the
    // size, or binds the native window of the handle when it is not 0.
    virtual void CreateWindow(KoUInt64 handle, KoInt32 width, KoInt32 height);
    // Under the lock, when there is a window: presents it.
    virtual void Redraw();

    // Frames per second the render thread steers toward; -1 turns steering off.
    void SetTargetFrameRate(KoInt32 fps) { targetFrameRate = fps; }
    KoInt32 GetTargetFrameRate() const { return targetFrameRate; }
    KoInt32 GetFrameDelay() const { return frameDelay; }
    bool IsRenderThreadRunning() const { return renderThreadRunning; }

protected:
    // Guards the window pointer: held while the window is replaced or presented.
    KoCriticalSection& GetLock() { return lock; }
    // Under the lock: deletes the current window and keeps w.
    void SetWindow(KoWindow* w);

private:
    static void RenderThread(void* application);

    KoCriticalSection lock;
    KoWindow* window = nullptr;  // guarded by lock
    std::atomic<KoInt32> frameDelay{10};
    std::atomic<KoInt32> targetFrameRate{100};
    std::atomic<bool> renderThreadRunning{false};
};
