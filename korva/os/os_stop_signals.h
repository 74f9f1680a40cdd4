#pragma once
// The signals that ask a program to end: SIGINT (Ctrl-C in a terminal) and SIGTERM (kill, a
// service manager, a script's stop), turned into a call. Only a program makes one, never a
// library: it changes how the whole process takes these signals.

#include <functional>
#include <memory>

#include "korva/core/ko_types.h"

namespace korva::os {

class KORVA_API StopSignals {
public:
    // Blocks both signals in the calling thread, so that every thread it starts later
    // inherits the block and none is ended by them: make it before any other thread. The
    // first signal then calls onStop on the watcher's own thread; a second one ends the
    // process at once, as the signal's default action does, so Ctrl-C still cuts a stop that
    // hangs. A signal that the parent process set to be ignored (a background job, nohup)
    // stays ignored.
    explicit StopSignals(std::function<void()> onStop);
    // Ends the watcher and gives the calling thread its signal mask back. A child made by fork
    // has no watcher: it takes the signals as they were before, and its copy ends without
    // touching its parent's watcher.
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

private:
    struct State;
    static void AfterForkInChild();
    std::unique_ptr<State> state;
};

}  // namespace korva::os
