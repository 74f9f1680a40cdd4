/*
 * Classifies, reads and measures files named by a root and a path. The entry points turn both
 * strings into system paths and classify the path through LocateCore before any file is read or
 * measured. Read then tells a refusal (null and a reason) from a system failure (an exception),
 * while Size folds both into -1. Nothing is kept between calls.
 */
#include "korva/services/ko_served_file.h"

#include <string>

#include "korva/core/ko_data.h"
#include "korva/core/ko_data_factory.h"
#include "korva/core/ko_exception.h"
#include "korva/core/ko_string.h"
#include "korva/os/os_served_file.h"
#include "korva/services/ko_file_internal.h"

namespace os = korva::os;

namespace {

constexpr const char* Class = "KoServedFile";
constexpr int NoSuchEntry = 2;  // ENOENT

KoServedKind LocateCore(const std::string& root, const std::string& path) {
    os::PathKind kind;
    bool inside = false;
    if (int e = os::LocateServed(path, root, &kind, &inside)) {
        if (e == NoSuchEntry) return KoServedKind::Missing;  // no root: nothing beneath it
        korva::ThrowIO(KoIOExceptionCode::OperationFailed, e);
    }
    // Tested before the kind, so a path that leaves the root is Outside whatever it names there.
    if (!inside) return KoServedKind::Outside;
    switch (kind) {
        case os::PathKind::File:
            return KoServedKind::File;
        case os::PathKind::Directory:
            return KoServedKind::Directory;
        case os::PathKind::Other:
            return KoServedKind::Other;
        default:
            return KoServedKind::Missing;
    }
}

}  // namespace

KoServedKind KoServedFile::Locate(KoString* root, KoString* path) {
    return korva::Traced(Class, "Locate", [&] {
        return LocateCore(korva::SystemPath(root), korva::SystemPath(path));
    });
}

KoData* KoServedFile::Read(KoString* root, KoString* path, KoInt64 limit,
                           KoServedRefusal* refused) {
    return korva::Traced(Class, "Read", [&]() -> KoData* {
        KoServedRefusal none = KoServedRefusal::None;
        // A caller that passes null for refused gets its reason written to the local, so the code
        // below sets why without testing.
        KoServedRefusal& why = refused ? *refused : none;
        why = KoServedRefusal::None;
        if (limit < 0)
            throw KoExceptionFactory::CreateException(KoExceptionCode::ArgumentOutOfRange);
        std::string rootPath = korva::SystemPath(root);
        std::string file = korva::SystemPath(path);
        // Judged before opening: opening a device or a FIFO can itself do something.
        switch (LocateCore(rootPath, file)) {
            case KoServedKind::Outside:
                why = KoServedRefusal::Outside;
                return nullptr;
            case KoServedKind::Directory:
            case KoServedKind::Other:
                why = KoServedRefusal::NotRegularFile;
                return nullptr;
            // Missing goes on to the read just as File does, so the error number that is thrown
            // comes from the read itself.
            default:
                break;
        }
        std::string bytes;
        // The path can change after LocateCore looked at it, so the read's own verdicts map to the
        // same refusals. OverLimit can come only from here.
        switch (int e = os::ReadServedFile(file, &rootPath, bytes, limit)) {
            case 0:
                break;
            case os::ServedOutsideRoot:
                why = KoServedRefusal::Outside;
                return nullptr;
            case os::ServedNotRegular:
                why = KoServedRefusal::NotRegularFile;
                return nullptr;
            case os::ServedOverLimit:
                why = KoServedRefusal::OverLimit;
                return nullptr;
            default:
                korva::ThrowIO(KoIOExceptionCode::OperationFailed, e);
        }
        KoData* data = KoDataFactory::CreateData();
        data->Set(bytes.data(), static_cast<KoInt64>(bytes.size()));
        // A size that differs after Set is taken as a failed allocation; the data is recycled
        // first because no caller holds it yet.
        if (data->GetSize() != static_cast<KoInt64>(bytes.size())) {
            KoDataFactory::Recycle(&data);
            throw KoExceptionFactory::CreateException(KoExceptionCode::OutOfMemory);
        }
        return data;
    });
}

KoInt64 KoServedFile::Size(KoString* root, KoString* path) {
    try {
        std::string rootPath = korva::SystemPath(root);
        std::string file = korva::SystemPath(path);
        if (LocateCore(rootPath, file) != KoServedKind::File) return -1;
        KoInt64 size = -1;
        return os::ServedFileSize(file, rootPath, &size) == 0 ? size : -1;
    } catch (KoException* e) {
        // The caught exception is given back here, so a path that Locate or Read would throw for
        // gives -1 too.
        KoExceptionFactory::Recycle(&e);
        return -1;
    }
}

void KoServedFile::Recycle(KoData** data) { KoDataFactory::Recycle(data); }
