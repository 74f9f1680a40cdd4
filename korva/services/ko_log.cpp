#include "korva/services/ko_log.h"

#include "korva/core/ko_convert.h"
#include "korva/core/ko_date_time.h"
#include "korva/core/ko_environment.h"
#include "korva/core/ko_exception.h"
#include "korva/core/ko_hold_internal.h"
#include "korva/core/ko_string.h"
#include "korva/core/ko_string_factory.h"
#include "korva/core/ko_string_factory_internal.h"
#include "korva/korva.h"
#include "korva/services/ko_file.h"
#include "korva/services/ko_file_directory.h"
#include "korva/services/ko_file_stream.h"

const KoInt64 KoLog::Type = 0x8300006;

namespace {

constexpr KoInt64 MillisecondsPerDay = 86400000;

// A name stays one file name inside the day's directory.
bool IsSafeName(const KoWChar* name) {
    if (!name || !name[0]) return false;
    for (const KoWChar* p = name; *p; ++p) {
        KoWChar c = *p;
        if (c < 0x20 || c == 0x7F || c == u'/' || c == u'\\' || c == u'|') return false;
        if (c == u'.' && p[1] == u'.') return false;
    }
    return true;
}

}  // namespace

KoLog::KoLog(const KoWChar* logName)
    : baseDirectory(korva::OwnedString(GetObjectID())), name(korva::OwnedString(GetObjectID())) {
    baseDirectory->Set("Log");
    name->Set(logName);
}

KoLog::~KoLog() {
    korva::ReleaseString(GetObjectID(), baseDirectory);
    korva::ReleaseString(GetObjectID(), name);
}

KoInt64 KoLog::GetType() const { return Type; }

KoLog* KoLog::Open(const KoWChar* logName) {
    if (!IsSafeName(logName))
        throw KoExceptionFactory::CreateException(KoExceptionCode::InvalidArgument);
    KoLog* log = new KoLog(logName);
    try {
        log->Init(KoEnvironment::GetCurrentTimestamp());
    } catch (KoException*) {
        delete log;
        throw;
    }
    return log;
}

void KoLog::Init(KoInt64 now) {
    KoInt64 midnight = now - ((now % MillisecondsPerDay) + MillisecondsPerDay) % MillisecondsPerDay;
    {
        KoDateTime today(now);
        korva::StringHold date{KoConvert::DateTimeToStringYMD(&today)};
        korva::StringHold day{KoStringFactory::CreateString(baseDirectory)};
        day.get()->Append("/");
        day.get()->Append(date.get());
        korva::StringHold path{KoStringFactory::CreateString(day.get())};
        path.get()->Append("/");
        path.get()->Append(name);
        path.get()->Append(".txt");
        if (!KoFileDirectory::Exists(baseDirectory)) KoFileDirectory::Create(baseDirectory);
        if (!KoFileDirectory::Exists(day.get())) KoFileDirectory::Create(day.get());
        if (!KoFile::Exists(path.get())) KoFile::Create(path.get());

        KoLockGuard<KoCriticalSection> hold(lock);
        if (stream) KoFileStream::Close(&stream);
        KoFile* file = KoFile::Open(path.get());
        KoInt64 size = file->GetSize();
        KoFile::Close(&file);
        stream = KoFileStream::Open(path.get());
        // Reading and writing go on at the end of what the day already holds.
        stream->Seek(size);
    }
    // Only once the day's file is in place: after a failed switch the next write tries
    // again, and no entry of the new day goes into the old day's file.
    rollover = KoDateTime::AddDays(midnight, 1);
    Sync();
}

void KoLog::Write(KoString* text) {
    KoLockGuard<KoCriticalSection> hold(lock);
    // One reading of the clock decides both the day's file and the time in the banners.
    KoInt64 now = KoEnvironment::GetCurrentTimestamp();
    if (now >= rollover || !stream) Init(now);
    // Each switch is read once, so that an entry is framed whole or not at all.
    bool framed = banner;
    korva::StringHold empty{text ? nullptr : KoStringFactory::CreateString()};
    if (!framed) {
        stream->WriteLine(text ? text : empty.get());
    } else {
        KoDateTime at(now);
        korva::StringHold time{KoConvert::DateTimeToString(&at)};
        korva::StringHold begin{
            KoStringFactory::CreateString("------------------------------- BEGIN ")};
        begin.get()->Append(time.get());
        begin.get()->Append(" -------------------------------");
        korva::StringHold end{
            KoStringFactory::CreateString("-------------------------------  END  ")};
        end.get()->Append(time.get());
        end.get()->Append(" -------------------------------");
        stream->WriteLine(begin.get());
        stream->WriteLine(text ? text : empty.get());
        stream->WriteLine(end.get());
    }
    if (flush) WriteBack();
}

void KoLog::Sync() {
    KoLockGuard<KoCriticalSection> hold(lock);
    if (stream) WriteBack();
}

void KoLog::WriteBack() {
    // The stream answers false for a block the file did not take; that block stays.
    if (!stream->Sync())
        throw KoExceptionFactory::CreateIOException(KoIOExceptionCode::WriteFailed);
}

void KoLog::Close(KoLog** log) {
    if (!log || !*log) return KorvaAssert(false);
    KoLog* l = *log;
    *log = nullptr;
    KoException* failure = nullptr;
    try {
        if (l->stream) KoFileStream::Close(&l->stream);
    } catch (KoException* e) {
        failure = e;
    }
    delete l;
    if (failure) throw failure;
}
