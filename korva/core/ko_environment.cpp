/*
 * Answers questions about the host through korva::os and turns the results into the library's own
 * types and errors. Timestamps are local milliseconds since 0001-01-01, so reading and setting the
 * clock both shift by the days between that date and 1970. Strings handed out are new KoString
 * objects, which the caller gives back through Recycle. KoEnvironmentInit makes the shared NewLine
 * and KoEnvironmentDispose deletes it, so text that needs it belongs between the two calls.
 */
#include "korva/core/ko_environment.h"

#include <string>

#include "korva/core/ko_data_block_internal.h"
#include "korva/core/ko_encoding.h"
#include "korva/core/ko_environment_internal.h"
#include "korva/core/ko_exception.h"
#include "korva/core/ko_string.h"
#include "korva/korva.h"
#include "korva/os/os_system.h"

KoString* KoEnvironment::NewLine = nullptr;
bool KoEnvironment::UseMemPoolCache = false;
const KoInt64 KoEnvironment::CurrentCharacterEncodingType = 0x2010100;
const KoInt64 KoEnvironment::CurrentWideCharacterEncodingType = 0x2010200;

namespace {

constexpr KoInt64 MsPerDay = 86400000;
constexpr KoInt64 DaysTo1970 = 719162;  // 0001-01-01 to 1970-01-01, proleptic Gregorian

// Civil date of a day count since 1970-01-01.
void CivilFromDays(KoInt64 z, int& y, int& m, int& d) {
    // Moves day 0 to 0000-03-01, so that a leap day ends its year and an era of 400 years has
    // 146097 days. For z = 0 this gives 719468, era 4, doe 135080, yoe 369, doy 306 and mp 10,
    // hence day 1, month 1, year 1600 + 369 + 1 = 1970.
    z += 719468;
    KoInt64 era = (z >= 0 ? z : z - 146096) / 146097;
    KoInt64 doe = z - era * 146097;
    KoInt64 yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    KoInt64 doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    KoInt64 mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    y = static_cast<int>(yoe + era * 400 + (m <= 2 ? 1 : 0));
}

KoString* FromUtf8(const std::string& s) {
    auto* text = new KoString(s.c_str(), static_cast<KoInt64>(s.size()));
    return text;
}

}  // namespace

KoInt64 KoEnvironment::GetTickCount() { return korva::os::MonotonicMs(); }

KoInt64 KoEnvironment::GetCurrentTimestamp() {
    KoInt64 utc = korva::os::RealtimeMs();
    // Rounds down before 1970 too: -1 ms lies in second -1, where plain division would give 0.
    KoInt64 seconds = utc >= 0 ? utc / 1000 : (utc - 999) / 1000;
    return utc + korva::os::LocalOffsetSeconds(seconds) * 1000 + DaysTo1970 * MsPerDay;
}

void KoEnvironment::SetCurrentTimestamp(KoInt64 t) {
    korva::os::LocalTime lt{};
    // Zero and negative values do not reach the clock and end as error 22 below. 3725004 splits
    // into day 0 and 01:02:05.004.
    if (t >= 1) {
        CivilFromDays(t / MsPerDay - DaysTo1970, lt.year, lt.month, lt.day);
        lt.hour = static_cast<int>((t / 3600000) % 24);
        lt.minute = static_cast<int>((t / 1000 % 3600) / 60);
        lt.second = static_cast<int>(t / 1000 % 60);
        lt.millisecond = static_cast<int>(t % 1000);
    }
    int error = t >= 1 ? korva::os::SetLocalTime(lt) : 22;  // EINVAL
    if (error != 0) throw KoExceptionFactory::CreateException(KoExceptionCode::OperationFailed, error);
}

bool KoEnvironment::GetLocalIP(KoUInt32* address) {
    KoUInt32 found = 0;
    // The address is found in a local, so the caller's variable stays untouched on failure.
    if (!address || !korva::os::FirstLocalIPv4(&found)) {
        KoLastError = static_cast<KoInt32>(KoExceptionCode::OperationFailed);
        return false;
    }
    *address = found;
    return true;
}

KoString* KoEnvironment::GetHostName() {
    std::string name;
    // A host name that cannot be read gives an empty string, not an exception.
    if (!korva::os::HostName(name)) name.clear();
    return FromUtf8(name);
}

KoString* KoEnvironment::GetCurrentWorkingDirectory() {
    std::string dir;
    int error = korva::os::GetWorkingDirectory(dir);
    if (error != 0)
        throw KoExceptionFactory::CreateIOException(KoIOExceptionCode::OperationFailed, error);
    return FromUtf8(dir);
}

void KoEnvironment::SetCurrentWorkingDirectory(KoString* path) {
    if (!path) throw KoExceptionFactory::CreateIOException(KoIOExceptionCode::OperationFailed, 22);
    // The first call measures and the second fills a buffer of exactly that size.
    KoInt64 n = KoEncoding::GetBytes(KoEncodingType::UTF8, path, nullptr, 0);
    std::string bytes(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
    if (n > 0) KoEncoding::GetBytes(KoEncodingType::UTF8, path, bytes.data(), n);
    // A path with a zero byte would name another directory than the caller's.
    int error = bytes.find('\0') != std::string::npos ? 22 : korva::os::SetWorkingDirectory(bytes);
    if (error != 0)
        throw KoExceptionFactory::CreateIOException(KoIOExceptionCode::OperationFailed, error);
}

bool KoEnvironment::IsCharacterEncodingType(const KoDataBlock* b) {
    return b && korva::DataBlockTag(b) == CurrentCharacterEncodingType;
}
bool KoEnvironment::IsCharacterEncodingType(KoString* text) {
    return text && IsCharacterEncodingType(text->GetStructPointer());
}
bool KoEnvironment::IsWideCharacterEncodingType(const KoDataBlock* b) {
    return b && korva::DataBlockTag(b) == CurrentWideCharacterEncodingType;
}
bool KoEnvironment::IsWideCharacterEncodingType(KoString* text) {
    return text && IsWideCharacterEncodingType(text->GetStructPointer());
}

void KoEnvironment::Recycle(KoString** text) {
    if (!text || !*text) return KorvaAssert(false);
    delete *text;
    *text = nullptr;
}

namespace {
bool environmentStarted = false;
}

void KoEnvironmentInit() {
    if (environmentStarted) return;
    KoEnvironment::NewLine = new KoString(u"\r\n");
    KoEnvironment::UseMemPoolCache = false;
    // Set last, so that a failure to make NewLine leaves the next call free to try again.
    environmentStarted = true;
}

void KoEnvironmentDispose() {
    // Deleting null does nothing, so a stop without a start is harmless.
    delete KoEnvironment::NewLine;
    KoEnvironment::NewLine = nullptr;
    environmentStarted = false;
}
