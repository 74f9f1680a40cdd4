/*
 * Brings the library's subsystems up and down in a fixed order and holds the replaceable memory
 * and assertion hooks. KorvaInit installs the default hooks, runs the start steps and then sets a
 * flag; KorvaDispose runs the stop steps and clears it, so repeating either call does nothing. The
 * form flag is kept apart from this and starts no subsystem.
 */
#include "korva/korva.h"

#include <cstdio>
#include <cstdlib>

#include "korva/core/ko_allocator_internal.h"
#include "korva/core/ko_data_factory.h"
#include "korva/core/ko_data_factory_internal.h"
#include "korva/core/ko_environment.h"
#include "korva/core/ko_environment_internal.h"
#include "korva/core/ko_exception.h"
#include "korva/core/ko_exception_internal.h"
#include "korva/core/ko_memory.h"
#include "korva/core/ko_string_factory.h"
#include "korva/core/ko_string_factory_internal.h"
#include "korva/graphics/ko_graphics_factory_internal.h"
#include "korva/korva_steps.h"
#include "korva/net/ko_json_factory_internal.h"
#include "korva/os/os_system.h"
#include "korva/services/ko_critical_section.h"
#include "korva/services/ko_thread_internal.h"

namespace korva {

// Set from the beginning, so copying through the hooks works even before KorvaInit runs.
KoMemCopyFunction memCopy = &FastCopy;
KoMemMoveFunction memMove = &FastMove;
KoMemCleanFunction memClean = &FastZero;

namespace {

// Null until KorvaInit or a caller sets it; KorvaAssert then falls back to DefaultAssert.
KoAssertFunction assertHook = nullptr;
bool started = false;
bool formStarted = false;

void DefaultAssert(bool condition) {
    if (condition) return;
    // The runtime's assertion report, also in a release build.
    std::fprintf(stderr, "%s:%d: Assertion `val' failed.\n", __FILE__, 510);
    std::abort();
}

}  // namespace

bool IsStarted() { return started; }
bool IsFormStarted() { return formStarted; }

}  // namespace korva

using namespace korva;

// The three memory hooks are stored unchecked and called directly, so fn must not be null.
void KorvaSetFunctionMemCopy(KoMemCopyFunction fn) { memCopy = fn; }
void KorvaSetFunctionMemMove(KoMemMoveFunction fn) { memMove = fn; }
void KorvaSetFunctionMemClean(KoMemCleanFunction fn) { memClean = fn; }
void KorvaSetFunctionAssert(KoAssertFunction fn) { assertHook = fn; }

void KorvaAssert(bool condition) {
    // A custom hook may return after a false condition, so callers must be able to carry on from
    // here; DefaultAssert ends the process instead.
    if (assertHook)
        assertHook(condition);
    else
        DefaultAssert(condition);
}

bool KorvaInit() {
    // Returning here also leaves hooks set since the first start in place.
    if (started) return true;
    korva::os::KeepStandardDescriptors();
    KorvaSetFunctionMemCopy(&FastCopy);
    KorvaSetFunctionMemMove(&FastMove);
    KorvaSetFunctionMemClean(&FastZero);
    KorvaSetFunctionAssert(&DefaultAssert);
    MemoryPoolInit();
    KoEnvironmentInit();
    SocketsStartup();
    ThreadApiInit();
    KoDataFactoryInit();
    KoStringFactoryInit();
    // Every exception takes its strings from the string factory, so this comes after it.
    KoExceptionFactoryInit();
    KoJsonFactoryInit();
    KoHttpConstantInit();
    KoHttpFactoryInit();
    KoGraphicsFactoryInit();
    started = true;
    return true;
}

bool KorvaDispose() {
    if (!started) return true;
    // Reverse of the start order, except that the sockets go last. Exceptions go before the string
    // factory because they take their strings from it.
    KoGraphicsFactoryDispose();
    KoHttpFactoryDispose();
    KoHttpConstantDispose();
    KoJsonFactoryDispose();
    KoExceptionFactoryDispose();
    KoStringFactoryDispose();
    KoDataFactoryDispose();
    ThreadApiDispose();
    KoEnvironmentDispose();
    MemoryPoolDispose();
    SocketsCleanup();
    started = false;
    return true;
}

// Keeps the order of KorvaDispose, so exceptions are trimmed before the strings they use.
void KorvaCollect(bool smart) {
    KoHttpFactoryCollect(smart);
    KoJsonFactoryCollect(smart);
    KoExceptionFactory::Collect(smart);
    KoStringFactory::Collect(smart);
    KoDataFactory::Collect(smart);
}

bool KoFormInit() {
    formStarted = true;
    return true;
}

bool KoFormDispose() {
    formStarted = false;
    return true;
}
