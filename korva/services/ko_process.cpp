/*
 * Starts, kills, lists and inspects host processes by way of the korva::os layer. Lookups by id or
 * name read a process tree whose root is shared state behind a lock, "/proc" unless SetProcRoot
 * replaced it. A KoProcess object holds a pid and whether it was reachable at construction, which
 * gates its memory reads and writes. Failures surface differently by method, as an exception,
 * null, 0, -1 or an empty collection, so callers must check each one's own form.
 */
#include "korva/services/ko_process.h"

#include <mutex>
#include <string>
#include <vector>

#include "korva/core/ko_collection.h"
#include "korva/core/ko_encoding.h"
#include "korva/core/ko_exception.h"
#include "korva/core/ko_string.h"
#include "korva/core/ko_string_factory.h"
#include "korva/korva.h"
#include "korva/os/os_process.h"
#include "korva/os/os_system.h"
#include "korva/services/ko_process_internal.h"

namespace {

constexpr const char* SystemProcRoot = "/proc";

// A leaf, held for a copy of the text; the fork's hook holds it, so that a child finds it free.
// Null stands for the system's root; a pointer, as a text has no constant initializer everywhere.
std::mutex rootLock;  // guards: procRoot
constinit std::string* procRoot = nullptr;
// Without these hooks a fork made while another thread holds the lock would leave it locked in the
// child, where that thread does not exist. The variable is there only to run the registration
// during static initialisation.
[[maybe_unused]] const int rootHooked = korva::os::OnFork(
    [] { rootLock.lock(); }, [] { rootLock.unlock(); }, [] { rootLock.unlock(); });

std::string Utf8(const KoWChar* text, KoInt64 units) {
    KoInt64 bytes = units * 2;
    // A first call without a buffer asks for the size, the second fills it. Sizes differ between
    // the encodings: the euro sign is one unit of 2 bytes and becomes 3 bytes. Empty text and a
    // failed conversion both end as an empty string.
    KoInt64 need =
        KoEncoding::Convert(KoEncodingType::UTF16LE, text, bytes, KoEncodingType::UTF8, nullptr, 0);
    if (need <= 0) return {};
    std::string out(static_cast<std::size_t>(need), '\0');
    KoInt64 got = KoEncoding::Convert(KoEncodingType::UTF16LE, text, bytes, KoEncodingType::UTF8,
                                      out.data(), need);
    out.resize(static_cast<std::size_t>(got > 0 ? got : 0));
    return out;
}

// The trimmed name as UTF-8; empty for null.
std::string TrimmedName(KoString* name) {
    if (!name) return {};
    KoString* trimmed = name->Trim();
    std::string out = Utf8(trimmed->GetPointer(), trimmed->GetLength());
    KoStringFactory::Recycle(&trimmed);
    return out;
}

// Ids of the running processes whose program is called name.
bool IdsNamed(const std::string& name, std::vector<KoInt64>& found) {
    std::vector<std::int64_t> pids;
    // The root is read once, so the listing and the name lookups use the same tree even if another
    // thread switches it meanwhile.
    std::string root = korva::ProcRoot();
    if (!korva::os::ListProcesses(root, pids)) return false;
    std::string program;
    // Processes may end after the listing; a pid whose name can no longer be read is skipped and
    // does not fail the search.
    for (std::int64_t pid : pids)
        if (korva::os::ProcessName(root, pid, program) && program == name) found.push_back(pid);
    return true;
}

KoCollection* CollectionOf(const std::vector<KoInt64>& ids) {
    auto* collection = new KoCollection();
    for (KoInt64 id : ids) collection->Push(static_cast<KoUInt64>(id));
    return collection;
}

KoString* PooledUtf8(const std::string& text) {
    return KoStringFactory::CreateString(text.data(), static_cast<KoInt64>(text.size()));
}

}  // namespace

std::string korva::ProcRoot() {
    // The text is copied under the lock, because SetProcRoot deletes the old string and a
    // reference could dangle.
    std::lock_guard<std::mutex> guard(rootLock);
    return procRoot ? *procRoot : SystemProcRoot;
}

std::string korva::SetProcRoot(const std::string& root) {
    std::lock_guard<std::mutex> guard(rootLock);
    // The old root is copied before its string is deleted. Passing the returned value back in
    // restores it, and an empty root selects "/proc" again.
    std::string before = procRoot ? *procRoot : SystemProcRoot;
    delete procRoot;
    procRoot = root.empty() ? nullptr : new std::string(root);
    return before;
}

bool korva::HostPath(const KoWChar* path, KoInt64 units, std::string& out) {
    out = Utf8(path, units);
    for (char& c : out) {
        // A host path ends at its first NUL, so text with one inside would name another file; it
        // is refused instead. Replacing single bytes is enough, since in UTF-8 no byte of a
        // multi-byte character equals an ASCII one.
        if (c == '\0') return false;
        if (c == '\\' || c == '|') c = '/';
    }
    return true;
}

const KoInt64 KoProcess::Type = 0x831003a;

// Reachability is settled once here; a change later in the process's life does not update it.
KoProcess::KoProcess(KoInt64 pid) : pid(pid), reachable(korva::os::ProcessReachable(pid)) {}

// Freeing the object does not kill its process. The reaping call is not told this pid, so it is
// not tied to this object.
KoProcess::~KoProcess() { korva::os::ReapChildren(); }

KoInt64 KoProcess::GetType() const { return Type; }

KoInt64 KoProcess::GetPID() const { return pid; }

KoInt32 KoProcess::Read(KoUInt32 address, void* buffer, KoInt64 count) {
    return Read64(address, buffer, count);
}

KoInt32 KoProcess::Write(KoUInt32 address, const void* buffer, KoInt64 count) {
    return Write64(address, buffer, count);
}

KoInt32 KoProcess::Read64(KoUInt64 address, void* buffer, KoInt64 count) {
    // These refusals return 0 and leave KoLastError alone, so it may still hold an older error.
    // They come before the zero-count case, so a null buffer is refused even for 0 bytes.
    if (!reachable || !buffer || count < 0) return 0;
    if (count == 0) return 1;
    int error = korva::os::ProcessMemoryRead(pid, address, buffer, static_cast<KoUInt64>(count));
    // Written on failure only: a successful read does not clear an earlier error.
    if (error) KoLastError = error;
    return error == 0;
}

KoInt32 KoProcess::Write64(KoUInt64 address, const void* buffer, KoInt64 count) {
    if (!reachable || !buffer || count < 0) return 0;
    if (count == 0) return 1;
    int error = korva::os::ProcessMemoryWrite(pid, address, buffer, static_cast<KoUInt64>(count));
    if (error) KoLastError = error;
    return error == 0;
}

KoProcess* KoProcess::Create(KoString* path) { return Create(path, nullptr, 0); }

KoProcess* KoProcess::Create(KoString* path, KoString* const* arguments, KoInt64 count) {
    // A count of 0 allows a null argument array; a positive count needs one.
    if (!path || path->GetLength() == 0 || count < 0 || (count > 0 && !arguments)) return nullptr;
    KoInt64 child = 0;
    std::string program;
    if (!korva::HostPath(path->GetPointer(), path->GetLength(), program)) return nullptr;
    std::vector<std::string> args;
    for (KoInt64 i = 0; i < count; i++) {
        KoString* a = arguments[i];
        // A null argument, or one whose size comes back as 0 or less, is passed as an empty string
        // and not dropped, so the arguments after it keep their positions.
        KoInt64 n = a ? KoEncoding::GetBytes(KoEncodingType::UTF8, a, nullptr, 0) : 0;
        std::string text(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
        if (n > 0) KoEncoding::GetBytes(KoEncodingType::UTF8, a, text.data(), n);
        args.push_back(std::move(text));
    }
    // A failed start gives null, just as refused input does; only a started child gets an object,
    // which the caller frees with Recycle.
    if (korva::os::SpawnProcess(program, args, &child) != 0) return nullptr;
    return new KoProcess(child);
}

bool KoProcess::Kill(KoInt64 pid) {
    int error = korva::os::KillProcess(pid);
    if (error != 0)
        throw korva::Frame(
            KoExceptionFactory::CreateIOException(KoIOExceptionCode::OperationFailed, error),
            "KoProcess", "Kill", korva::Arg("KoInt64", pid));
    return true;
}

bool KoProcess::Exists(KoInt64 pid) { return korva::os::ProcessRunning(korva::ProcRoot(), pid); }

bool KoProcess::Exists(KoString* name) {
    std::vector<KoInt64> found;
    // A failed listing throws here, as returning false would claim that no such process runs.
    if (!IdsNamed(TrimmedName(name), found))
        throw korva::Frame(KoExceptionFactory::CreateException(KoExceptionCode::OperationFailed,
                                                               KoException::GetLastError()),
                           "KoProcess", "Exists", korva::Arg("KoString*", name));
    return !found.empty();
}

KoCollection* KoProcess::GetIDByExeName(KoString* name) {
    std::vector<KoInt64> found;
    // The listing's result is not looked at: a failed listing gives an empty collection, the same
    // as no match. Callers that must tell them apart can use Exists, which throws.
    IdsNamed(TrimmedName(name), found);
    return CollectionOf(found);
}

KoCollection* KoProcess::GetIDList() {
    std::vector<std::int64_t> pids;
    korva::os::ListProcesses(korva::ProcRoot(), pids);
    return CollectionOf(std::vector<KoInt64>(pids.begin(), pids.end()));
}

KoString* KoProcess::GetProcessName(KoInt64 pid) {
    std::string name;
    if (!korva::os::ProcessName(korva::ProcRoot(), pid, name)) return nullptr;
    return PooledUtf8(name);
}

KoInt64 KoProcess::GetCurrentPID() { return korva::os::CurrentProcessId(); }

KoString* KoProcess::GetCurrentExeFilePath() {
    std::string path;
    int error = korva::os::CurrentExePath(korva::ProcRoot(), path);
    if (error != 0)
        throw korva::Frame(KoExceptionFactory::CreateException(KoExceptionCode::SystemError, error),
                           "KoProcess", "GetCurrentExeFilePath");
    return PooledUtf8(path);
}

KoInt64 KoProcess::GetMemoryUsage(KoInt64 pid) {
    KoInt64 resident, swapped;
    // The two values have no initial content and are read only when the call reports success; -1
    // stands for failure, as 0 can be a real amount.
    return korva::os::ProcessMemory(korva::ProcRoot(), pid, &resident, &swapped) ? resident : -1;
}

KoInt64 KoProcess::GetSwapUsage(KoInt64 pid) {
    KoInt64 resident, swapped;
    return korva::os::ProcessMemory(korva::ProcRoot(), pid, &resident, &swapped) ? swapped : -1;
}

void KoProcess::Recycle(KoString** text) {
    if (!text || !*text) {
        KorvaAssert(false);
        return;
    }
    // Strings from this class come out of the string factory and go back to it, whereas the
    // collections are made with new and are deleted in the next overload.
    KoStringFactory::Recycle(text);
}

void KoProcess::Recycle(KoCollection** collection) {
    if (!collection || !*collection) {
        KorvaAssert(false);
        return;
    }
    delete *collection;
    *collection = nullptr;
}

void KoProcess::Recycle(KoProcess** process) {
    if (!process || !*process) {
        KorvaAssert(false);
        return;
    }
    delete *process;
    *process = nullptr;
}
