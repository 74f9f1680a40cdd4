/*
 * Implements the file object and the path operations on top of the operating-system layer. Paths
 * arrive as bytes, UTF-16 text or string objects and become system byte strings, with '/' as
 * separator, before a system call sees them. System error numbers come back as I/O exceptions, and
 * many operations run inside a tracing wrapper that is given their name and arguments. An open
 * file holds a descriptor, its path string and the last write error, which stays until it is
 * taken. Reads and writes carry explicit offsets, and the text scans first load the whole file
 * into one buffer.
 */
#include "korva/services/ko_file.h"

#include <cstdint>
#include <cstring>
#include <utility>

#include "korva/core/ko_allocator_internal.h"
#include "korva/core/ko_data.h"
#include "korva/core/ko_data_factory.h"
#include "korva/core/ko_encoding.h"
#include "korva/core/ko_memory.h"
#include "korva/core/ko_search.h"
#include "korva/core/ko_string.h"
#include "korva/core/ko_string_factory.h"
#include "korva/core/ko_string_factory_internal.h"
#include "korva/korva.h"
#include "korva/os/os_file.h"
#include "korva/services/ko_file_internal.h"

using korva::Arg;
using korva::SystemPath;
using korva::ThrowIO;

const KoUInt32 KoFileOptions::Read = 1;
const KoUInt32 KoFileOptions::Write = 2;
const KoUInt32 KoFileOptions::ShareRead = 4;
const KoUInt32 KoFileOptions::ReadWrite = 5;
const KoUInt32 KoFileOptions::ShareWrite = 10;
const KoUInt32 KoFileOptions::ShareReadWrite = 15;

const KoInt64 KoFile::Type = 0x81FF500;

namespace korva {

namespace {

constexpr KoInt64 ErrorInvalid = 22;  // EINVAL

template <class Unit>
bool HoldsZero(const Unit* p, KoInt64 n) {
    for (KoInt64 i = 0; i < n; ++i)
        if (p[i] == 0) return true;
    return false;
}

bool IsSeparator(std::uint32_t c) { return c == '\\' || c == '|' || c == '/'; }

// Separators as the system takes them.
std::string Slashed(std::string s) {
    // Going byte by byte does not harm UTF-8 text: the bytes of a multi-byte sequence are all 0x80
    // or above, so none of them equals a separator.
    for (char& c : s)
        if (IsSeparator(static_cast<unsigned char>(c))) c = '/';
    return s;
}

// Bytes of a system name that are no UTF-8 travel as the lone units U+DC80..U+DCFF (one a
// byte), so a listed name opens the same entry again and two such names stay two. So do
// the bytes "\" and "|" (U+DC5C, U+DC7C): in a path a caller writes they separate, but in
// a name the system gave they are that name's own bytes.
constexpr KoWChar EscapedByte = 0xDC00;

// Other lone low surrogates, such as U+DC41, are not escapes; Utf16ToSystem writes them as U+FFFD.
bool IsEscapedByte(std::uint32_t c) {
    return (c >= EscapedByte + 0x80 && c <= EscapedByte + 0xFF) || c == EscapedByte + '\\' ||
           c == EscapedByte + '|';
}

// Expects a code point that is no surrogate and not above 0x10FFFF, which Utf16ToSystem ensures.
// U+20AC, for example, takes the three-byte branch and gives E2 82 AC.
void AppendUtf8(std::string& out, std::uint32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::string Utf16ToSystem(const KoWChar* p, KoInt64 units) {
    // The limit counts UTF-16 units before conversion, so the resulting byte string can be longer
    // than PathMax.
    if (units > PathMax) ThrowIO(KoIOExceptionCode::PathIsTooLong, 0);
    // A zero inside the path would end the name early for the system, which would then act on a
    // different file.
    if (HoldsZero(p, units)) ThrowIO(KoIOExceptionCode::OperationFailed, ErrorInvalid);
    std::string out;
    for (KoInt64 i = 0; i < units; i++) {
        std::uint32_t c = p[i];
        // Pairs are joined before the escape test, since the low half of a pair can lie in
        // U+DC80..U+DCFF and would otherwise pass for an escaped byte. D83D DE00 gives 0x10000 +
        // (0x3D << 10) + 0x200 = 0x1F600.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units && p[i + 1] >= 0xDC00 &&
            p[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (p[++i] - 0xDC00u);
        } else if (IsEscapedByte(c)) {
            // U+DCE9 goes out as the raw byte 0xE9; skipping AppendUtf8 matters, as that would
            // write two bytes for it.
            out += static_cast<char>(c - EscapedByte);
            continue;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;  // any other lone surrogate, as the converter writes it
        } else if (IsSeparator(c)) {
            c = '/';
        }
        AppendUtf8(out, c);
    }
    return out;
}

// The length of the well-formed UTF-8 sequence at s[i] and its code point; 0 when none.
int Utf8Sequence(const std::string& s, std::size_t i, std::uint32_t* c) {
    auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char b = at(i);
    if (b < 0x80) return *c = b, 1;
    // C0 and C1 could only start overlong forms, F5 and above would pass U+10FFFF, and 80 to BF
    // are continuation bytes; all of these give 0.
    int n = b >= 0xC2 && b <= 0xDF   ? 2
            : b >= 0xE0 && b <= 0xEF ? 3
            : b >= 0xF0 && b <= 0xF4 ? 4
                                     : 0;
    // A sequence cut off by the end of the string counts as malformed, which also keeps the loop
    // below inside s.
    if (n == 0 || i + n > s.size()) return 0;
    // Keeps the payload bits of the lead byte: the mask is 0x1F for two bytes, 0x0F for three and
    // 0x07 for four.
    std::uint32_t v = b & (0x7F >> n);
    for (int k = 1; k < n; k++) {
        if ((at(i + k) & 0xC0) != 0x80) return 0;
        v = (v << 6) | (at(i + k) & 0x3F);
    }
    // Two-byte forms need no test because a lead of C2 already starts at U+0080. E0 80 AF decodes
    // to 0x2F and is refused: accepted, it would be written back as one byte and no longer name
    // the same entry.
    bool shortest = n == 2 || (n == 3 && v >= 0x800) || (n == 4 && v >= 0x10000);
    if (!shortest || (v >= 0xD800 && v <= 0xDFFF) || v > 0x10FFFF) return 0;
    *c = v;
    return n;
}

}  // namespace

// Byte paths are not decoded. Only the separators change, so bytes that are no UTF-8 reach the
// system as they came, and the optional length limit counts bytes rather than UTF-16 units.
std::string SystemPath(const char* path, bool checkLength) {
    if (!path) throw KoExceptionFactory::CreateException(KoExceptionCode::NullPointer);
    std::size_t n = std::strlen(path);
    if (checkLength && static_cast<KoInt64>(n) > PathMax)
        ThrowIO(KoIOExceptionCode::PathIsTooLong, 0);
    return Slashed(std::string(path, n));
}

std::string SystemPath(const KoWChar* path) {
    if (!path) throw KoExceptionFactory::CreateException(KoExceptionCode::NullPointer);
    return Utf16ToSystem(path, KoWStrLen(path));
}

// The reverse of Utf16ToSystem, for names the system gave: a stray byte 0xE9 becomes U+DCE9, and
// Utf16ToSystem turns that back into 0xE9.
std::u16string SystemNameText(const std::string& name) {
    std::u16string out;
    for (std::size_t i = 0; i < name.size();) {
        std::uint32_t c = 0;
        int n = Utf8Sequence(name, i, &c);
        // '\' and '|' are well-formed UTF-8 and so need their own test; passed on plainly, they
        // would come back from Utf16ToSystem as '/'.
        if (n == 0 || c == '\\' || c == '|') {
            out += static_cast<KoWChar>(EscapedByte + static_cast<unsigned char>(name[i]));
            // Only one byte is escaped at a time, so a valid sequence right after a bad byte is
            // still decoded whole.
            i++;
            continue;
        }
        i += static_cast<std::size_t>(n);
        if (c >= 0x10000) {
            out += static_cast<KoWChar>(0xD800 + ((c - 0x10000) >> 10));
            out += static_cast<KoWChar>(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            out += static_cast<KoWChar>(c);
        }
    }
    return out;
}

std::string SystemPath(KoString* path) {
    if (!path) throw KoExceptionFactory::CreateException(KoExceptionCode::NullPointer);
    return Utf16ToSystem(path->GetPointer(), path->GetLength());
}

KoFile* OpenWholeFile(KoString* path) { return KoFileAccess::OpenWhole(SystemPath(path)); }

// A path that cannot be converted, or a failing lookup, gives Unknown and not Missing, so callers
// can tell "not there" from "cannot say". The identity is written only when the result is Yes.
PathFound IdentifyPath(const KoWChar* path, KoInt64 units, PathIdentity* identity) {
    std::string system;
    try {
        system = Utf16ToSystem(path, units);
    } catch (KoException* e) {
        // Exceptions travel as pointers, and this one goes no further, so it has to be released
        // here.
        KoExceptionFactory::Recycle(&e);
        return PathFound::Unknown;
    }
    os::PathKind kind;
    os::PathIdentity found;
    if (os::PathIdentify(system, &kind, &found) != 0) return PathFound::Unknown;
    if (kind == os::PathKind::Missing) return PathFound::Missing;
    *identity = {found.device, found.inode};
    return PathFound::Yes;
}

void ThrowIO(KoInt64 code, int systemError) {
    // Zero means the failure was found here and has no system error behind it, as with a path over
    // the length limit.
    if (systemError == 0) throw KoExceptionFactory::CreateIOException(code);
    throw KoExceptionFactory::CreateIOException(code, systemError);
}

// A size of 0 or below still asks for one byte, so an empty request gets a real buffer and a null
// pointer is left to mean OutOfMemory.
AllocatorBuffer::AllocatorBuffer(KoInt64 size)
    : bytes(static_cast<KoByte*>(KoMemory::CreateBuffer(size > 0 ? size : 1))) {
    if (!bytes) throw KoExceptionFactory::CreateException(KoExceptionCode::OutOfMemory);
}

AllocatorBuffer::~AllocatorBuffer() { KoMemory::RecycleBuffer(bytes); }

}  // namespace korva

namespace {

[[noreturn]] void ThrowRange() {
    throw KoExceptionFactory::CreateException(KoExceptionCode::ArgumentOutOfRange);
}

void CreateCore(const std::string& path) {
    // Error 17 gets its own code, so that callers can tell a name already taken from other
    // failures.
    if (int e = korva::os::FileCreate(path))
        ThrowIO(e == 17 ? KoIOExceptionCode::FileExistsCreateFailed
                        : KoIOExceptionCode::OperationFailed,
                e);
}

void DeleteCore(const std::string& path) {
    if (int e = korva::os::FileDelete(path)) ThrowIO(KoIOExceptionCode::OperationFailed, e);
}

bool ExistsCore(const std::string& path) {
    korva::os::PathKind kind;
    // A failure other than a missing name says the name may well be there.
    if (korva::os::PathStat(path, &kind) != 0) return true;
    return kind != korva::os::PathKind::Missing;
}

void RenameCore(const std::string& from, const std::string& to) {
    if (int e = korva::os::FileRename(from, to)) ThrowIO(KoIOExceptionCode::OperationFailed, e);
}

// Room for a file of size bytes, rounded up to 4096; a size no buffer can hold (a sparse
// file can claim nearly 2^63 bytes) is refused before it is rounded.
KoInt64 WholeFileRoom(KoInt64 size) {
    if (size > korva::MemorySizeMax)
        throw KoExceptionFactory::CreateException(KoExceptionCode::OutOfMemory);
    // 1 gives 4096, 4096 stays 4096 and 4097 gives 8192. A negative size, as GetSize returns on
    // failure, counts as 0.
    return ((size > 0 ? size : 0) + 4095) / 4096 * 4096;
}

// The whole file in one allocator buffer rounded up to 4096 bytes.
struct WholeFile {
    // Members are initialised in the order they are declared, so size must stay declared before
    // buffer, whose room is computed from it.
    explicit WholeFile(KoFile* file) : size(file->GetSize()), buffer(WholeFileRoom(size)) {
        // size is set again to what Read delivered, so the scans stop at the last byte really
        // loaded even if fewer came than asked for.
        if (size > 0) size = file->Read(0, buffer.Get(), size);
    }
    KoInt64 size;
    korva::AllocatorBuffer buffer;
};

}  // namespace

KoFile::KoFile() : path(korva::OwnedString(GetObjectID())) {}

KoFile::~KoFile() {
    // Whether the close succeeded is not passed on from here.
    CloseHandle();
    // Has to pass the same object ID under which the constructor obtained the string.
    korva::ReleaseString(GetObjectID(), path);
}

KoInt64 KoFile::GetType() const { return Type; }
// Hands out the file's own string, not a copy; the destructor releases it.
KoString* KoFile::GetPath() { return path; }

// One body for the three path types; alias is the type name the trace shows for the path argument.
template <class P>
KoFile* KoFile::OpenAs(const char* alias, P text, KoUInt32 mode) {
    return korva::Traced(
        "KoFile", "Open",
        [&] {
            KoFile* file = new KoFile();
            try {
                if (!text) throw KoExceptionFactory::CreateException(KoExceptionCode::NullPointer);
                file->path->Set(text);
                // Init is given the file's own string, so it recognises it and does not set it a
                // second time.
                file->Init(file->path, mode);
            } catch (KoException*) {
                // No caller has the pointer yet, so a file that failed to open must be freed here
                // before the exception goes on.
                delete file;
                throw;
            }
            return file;
        },
        Arg(alias, text));
}

KoFile* KoFile::Open(const char* p) { return OpenAs("KoChar*", p, KoFileOptions::ShareReadWrite); }
KoFile* KoFile::Open(const KoWChar* p) {
    return OpenAs("KoWChar*", p, KoFileOptions::ShareReadWrite);
}
KoFile* KoFile::Open(KoString* p) { return OpenAs("KoString*", p, KoFileOptions::ShareReadWrite); }
KoFile* KoFile::Open(const char* p, KoUInt32 m) { return OpenAs("KoChar*", p, m); }
KoFile* KoFile::Open(const KoWChar* p, KoUInt32 m) { return OpenAs("KoWChar*", p, m); }
KoFile* KoFile::Open(KoString* p, KoUInt32 m) { return OpenAs("KoString*", p, m); }

// Can also move an existing object to another file. It returns true or throws, never false.
bool KoFile::Init(KoString* text, KoUInt32 mode) {
    return korva::Traced(
        "KoFile", "Init",
        [&] {
            // The path is converted before anything changes, so a null or unusable path throws
            // while the old path and handle are still in place. A failure in the open itself comes
            // later and leaves the object closed, with the new path.
            std::string system = SystemPath(text);
            if (path != text) path->Set(text);
            CloseHandle();
            // The descriptor is taken into handle only after success; until then handle keeps the
            // -1 that CloseHandle left.
            KoInt32 fd = -1;
            // Of the mode, only bits 1 and 2 count here: 15 opens for both, 10 for writing only,
            // and a mode with neither bit, such as 0 or 4, for reading.
            bool read = (mode & KoFileOptions::Read) != 0 || (mode & KoFileOptions::Write) == 0;
            if (int e = korva::os::FileOpen(system, read, (mode & KoFileOptions::Write) != 0, &fd))
                ThrowIO(KoIOExceptionCode::OperationFailed, e);
            handle = fd;
            return true;
        },
        Arg("KoString*", text), Arg("KoUInt32", mode));
}

void KoFile::Close(KoFile** file) {
    if (!file || !*file)
        throw korva::Frame(KoExceptionFactory::CreateException(KoExceptionCode::InvalidArgument),
                           "KoFile", "Close", Arg("KoFile**", static_cast<KoInt64>(0)));
    // The destructor closes the handle. Clearing the caller's pointer afterwards makes a second
    // Close through it throw InvalidArgument instead of deleting twice.
    delete *file;
    *file = nullptr;
}

bool KoFile::CloseHandle() {
    // Closing a file that is not open counts as success, which lets Init and the destructor call
    // this without a test.
    if (handle < 0) return true;
    int e = korva::os::FileClose(handle);
    // Cleared even when the close reported an error, so the same number is not closed again; by
    // then it may belong to another file.
    handle = -1;
    return e == 0;
}

// In this and the following path operations the conversion runs inside the lambda, so a bad path
// is also reported through the tracing wrapper under the operation's name.
void KoFile::Create(const char* p) {
    korva::Traced(
        "KoFile", "Create", [&] { CreateCore(SystemPath(p)); }, Arg("KoChar*", p));
}
void KoFile::Create(const KoWChar* p) {
    korva::Traced(
        "KoFile", "Create", [&] { CreateCore(SystemPath(p)); }, Arg("KoWChar*", p));
}
void KoFile::Create(KoString* p) {
    korva::Traced(
        "KoFile", "Create", [&] { CreateCore(SystemPath(p)); }, Arg("KoString*", p));
}

void KoFile::Delete(const char* p) {
    korva::Traced(
        "KoFile", "Delete", [&] { DeleteCore(SystemPath(p)); }, Arg("KoChar*", p));
}
void KoFile::Delete(const KoWChar* p) {
    korva::Traced(
        "KoFile", "Delete", [&] { DeleteCore(SystemPath(p)); }, Arg("KoWChar*", p));
}
void KoFile::Delete(KoString* p) {
    korva::Traced(
        "KoFile", "Delete", [&] { DeleteCore(SystemPath(p)); }, Arg("KoString*", p));
}

// A null path throws rather than giving false.
bool KoFile::Exists(const char* p) {
    return korva::Traced(
        "KoFile", "Exists", [&] { return ExistsCore(SystemPath(p)); }, Arg("KoPChar", p));
}
bool KoFile::Exists(const KoWChar* p) {
    return korva::Traced(
        "KoFile", "Exists", [&] { return ExistsCore(SystemPath(p)); }, Arg("KoWChar*", p));
}
bool KoFile::Exists(KoString* p) {
    return korva::Traced(
        "KoFile", "Exists", [&] { return ExistsCore(SystemPath(p)); }, Arg("KoString*", p));
}

// Both paths are tested before anything moves.
void KoFile::Rename(const char* a, const char* b) {
    korva::Traced(
        "KoFile", "Rename",
        [&] {
            std::string from = SystemPath(a), to = SystemPath(b);
            RenameCore(from, to);
        },
        Arg("KoChar*", a), Arg("KoChar*", b));
}
void KoFile::Rename(const KoWChar* a, const KoWChar* b) {
    korva::Traced(
        "KoFile", "Rename",
        [&] {
            std::string from = SystemPath(a), to = SystemPath(b);
            RenameCore(from, to);
        },
        Arg("KoWChar*", a), Arg("KoWChar*", b));
}
void KoFile::Rename(KoString* a, KoString* b) {
    korva::Traced(
        "KoFile", "Rename",
        [&] {
            std::string from = SystemPath(a), to = SystemPath(b);
            RenameCore(from, to);
        },
        Arg("KoString*", a), Arg("KoString*", b));
}

void KoFile::Replace(KoString* p, const void* data, KoInt64 length) {
    korva::Traced(
        "KoFile", "Replace",
        [&] {
            // Null data is accepted only together with a length of 0.
            if (length < 0 || (!data && length > 0)) ThrowRange();
            if (int e = korva::os::FileReplace(SystemPath(p), data, length))
                ThrowIO(KoIOExceptionCode::OperationFailed, e);
        },
        Arg("KoString*", p), Arg("KoInt64", length));
}

KoInt64 KoFile::Write(KoInt64 offset, const void* buffer, KoInt64 length) {
    return korva::Traced(
        "KoFile", "Write",
        [&] {
            if (offset < 0 || length < 0 || (!buffer && length > 0)) ThrowRange();
            KoInt64 moved = 0;
            int e = korva::os::FileWrite(handle, offset, buffer, length, &moved);
            // A short count without an error would otherwise pass for success; giving it a code
            // sends it through the same throw and record as any failure.
            if (e == 0 && moved < length) e = 5;  // EIO: taken short without a reason
            if (e != 0) {
                // Outlives the exception, so a caller that swallowed it can still learn of the
                // failure through TakeWriteError. A later successful write does not clear it.
                writeError = e;
                ThrowIO(KoIOExceptionCode::WriteFailed, e);
            }
            return moved;
        },
        Arg("KoInt64", offset), korva::ArgBytes("KoPBuf", buffer, length > 0 ? length : 0),
        Arg("KoInt64", length));
}

KoInt64 KoFile::Write(KoInt64 offset, KoData* data) {
    return korva::Traced(
        "KoFile", "Write",
        [&] {
            // The trace arguments below test data on their own, because they are evaluated before
            // this check runs.
            if (!data) throw KoExceptionFactory::CreateException(KoExceptionCode::NullPointer);
            return Write(offset, data->GetPointer(), data->GetSize());
        },
        Arg("KoInt64", offset),
        korva::ArgBytes("KoData*", data ? data->GetPointer() : nullptr,
                        data ? data->GetSize() : 0));
}

KoInt64 KoFile::Read(KoInt64 offset, void* buffer, KoInt64 length) {
    return korva::Traced(
        "KoFile", "Read",
        [&] {
            if (offset < 0 || length < 0 || (!buffer && length > 0)) ThrowRange();
            KoInt64 moved = 0;
            if (int e = korva::os::FileRead(handle, offset, buffer, length, &moved))
                ThrowIO(KoIOExceptionCode::ReadFailed, e);
            // Can be less than length without an exception, so callers that need every byte must
            // compare the two, as Copy does.
            return moved;
        },
        Arg("KoInt64", offset), korva::ArgBytes("KoPBuf", buffer, 0), Arg("KoInt64", length));
}

KoData* KoFile::Read(KoInt64 offset, KoInt64 length) {
    return korva::Traced(
        "KoFile", "Read",
        [&] {
            if (length < 0) ThrowRange();
            KoData* data = KoDataFactory::CreateData();
            try {
                data->NewSize(length, 0);
                // The size is read back to find out whether the buffer was really obtained; going
                // on without it would let Read write past what is there.
                if (data->GetSize() != length)
                    throw KoExceptionFactory::CreateException(KoExceptionCode::OutOfMemory);
                Read(offset, data->GetPointer(), length);
            } catch (KoException*) {
                KoDataFactory::Recycle(&data);
                throw;
            }
            // The caller now owns the data and gives it back through Recycle.
            return data;
        },
        Arg("KoInt64", offset), Arg("KoInt64", length));
}

void KoFile::Recycle(KoData** data) {
    if (!data || !*data) return KorvaAssert(false);
    KoDataFactory::Recycle(data);
}

void KoFile::NewSize(KoInt64 size) {
    korva::Traced(
        "KoFile", "NewSize",
        [&] {
            if (size < 0) ThrowRange();
            if (int e = korva::os::FileTruncate(handle, size))
                ThrowIO(KoIOExceptionCode::OperationFailed, e);
        },
        Arg("KoInt64", size));
}

// Reports failure as -1 instead of throwing. Append and ReadToEnd pass that on as an offset or a
// length, where it is refused with ArgumentOutOfRange.
KoInt64 KoFile::GetSize() {
    KoInt64 size = -1;
    if (handle < 0 || korva::os::FileSize(handle, &size) != 0) return -1;
    return size;
}

// Writes at the size the file has at the moment of the call, which is looked up anew each time.
KoInt64 KoFile::Append(const void* buffer, KoInt64 length) {
    return korva::Traced(
        "KoFile", "Append", [&] { return Write(GetSize(), buffer, length); },
        korva::ArgBytes("KoPBuf", buffer, 0), Arg("KoInt64", length));
}

KoData* KoFile::ReadToEnd() {
    return korva::Traced("KoFile", "ReadToEnd", [&] { return Read(0, GetSize()); });
}

void KoFileAccess::DataSync(KoFile* file) {
    korva::Traced("KoFile", "Sync", [&] {
        if (int e = korva::os::FileDataSync(file->handle)) {
            // Recorded like a failed write, since data that was accepted earlier may not have
            // reached the disk.
            file->writeError = e;
            korva::ThrowIO(KoIOExceptionCode::OperationFailed, e);
        }
    });
}

// Taking the error resets it to 0, so one recorded failure is handed out once; 0 means none since
// the last call.
KoInt32 KoFileAccess::TakeWriteError(KoFile* file) { return std::exchange(file->writeError, 0); }

KoFile* KoFileAccess::OpenWhole(const std::string& systemPath) {
    return korva::Traced(
        "KoFile", "Open",
        [&] {
            auto* file = new KoFile();
            try {
                file->path->Set(systemPath.c_str());
                // Opens by systemPath itself rather than by the stored path text, so no second
                // conversion comes between. Init is not involved, hence there is no mode to
                // choose.
                if (int e = korva::os::FileOpenRegular(systemPath, &file->handle))
                    ThrowIO(KoIOExceptionCode::OperationFailed, e);
            } catch (KoException*) {
                delete file;
                throw;
            }
            return file;
        },
        Arg("KoChar*", systemPath.c_str()));
}

void KoFile::Sync() {
    korva::Traced("KoFile", "Sync", [&] {
        if (int e = korva::os::FileSync(handle)) {
            writeError = e;
            ThrowIO(KoIOExceptionCode::OperationFailed, e);
        }
    });
}

KoInt64 KoFile::LineCount() {
    return korva::Traced("KoFile", "LineCount", [&] {
        WholeFile f(this);
        const KoByte* b = f.buffer.Get();
        // Counts separators plus one: an empty file has 1 line, and a CR LF at the very end adds
        // an empty last line.
        KoInt64 lines = 1;
        // Stopping one byte early keeps b[i + 1] inside the data. A lone CR or LF does not count
        // as a line break.
        for (KoInt64 i = 0; i + 1 < f.size; ++i)
            if (b[i] == 13 && b[i + 1] == 10) ++lines;
        return lines;
    });
}

KoInt64 KoFile::ReadLine(char** lines) {
    return korva::Traced(
        "KoFile", "ReadLine",
        [&] {
            WholeFile f(this);
            const KoByte* b = f.buffer.Get();
            KoInt64 count = 0, start = 0;
            while (start < f.size) {
                KoInt64 end = start;
                // Only CR directly followed by LF ends a line; a lone CR, even as the last byte,
                // stays part of the text. The size test comes before the look at the next byte.
                while (end < f.size && !(b[end] == 13 && end + 1 < f.size && b[end + 1] == 10))
                    ++end;
                // A null lines, or a null entry in it, skips the copy but still counts the line,
                // so a first call with null tells how many entries are needed. The bytes are
                // copied without a terminator.
                if (lines && lines[count]) std::memcpy(lines[count], b + start, end - start);
                ++count;
                // Steps over the CR LF. For "a\r\n\r\nb" the lines start at 0, 3 and 5, the second
                // one empty. A final CR LF opens no further line, so "a\r\n" gives 1 here but 2 in
                // LineCount.
                start = end < f.size ? end + 2 : end;
            }
            return count;
        },
        Arg("KoPChar*", static_cast<KoInt64>(reinterpret_cast<KoIntPtr>(lines))));
}

KoInt64 KoFile::GetVersion(char* text) {
    return korva::Traced(
        "KoFile", "GetVersion",
        [&]() -> KoInt64 {
            if (!text) throw KoExceptionFactory::CreateException(KoExceptionCode::NullPointer);
            static const char16_t key[] = u"FileVersion";
            WholeFile f(this);
            const KoByte* b = f.buffer.Get();
            // 22 is the key's length in bytes: 11 UTF-16 units without the terminator.
            KoInt64 p = KoSearch::New(b, f.size, key, 22);
            // text is left untouched in this case.
            if (p < 0) return 0;
            // The caller's buffer must hold at least these 32 bytes, and 256 for the longest
            // result of 255 characters and its terminator.
            std::memset(text, 0, 32);
            KoInt64 count = 0;
            // The scan never reads past the file, and keeps room for the terminator.
            for (KoInt64 i = 0; i < 256 && p + 30 + i < f.size && count < 255; ++i) {
                if (b[p + 30 + i] == 0x01) break;
                KoByte c = b[p + 25 + i];
                // The range covers the digits and ',', '-', '.' and '/'. The zero high bytes of
                // the UTF-16 units fall outside it and drop out, so "1,2" stored as 31 00 2C 00 32
                // 00 comes out as "1.2".
                if (c >= 0x2C && c <= 0x39) text[count++] = c == ',' ? '.' : static_cast<char>(c);
            }
            text[count] = 0;
            return count;
        },
        Arg("KoPChar", text));
}

KoInt64 KoFile::GetTextFileEncodingType() {
    return korva::Traced("KoFile", "GetTextFileEncodingType", [&] {
        KoByte h[4] = {0, 0, 0, 0};
        // In a file shorter than four bytes the bytes not read stay zero, so the tests below never
        // see undefined values.
        Read(0, h, 4);
        if (h[0] == 0xEF && h[1] == 0xBB && h[2] == 0xBF) return KoEncodingType::UTF8;
        // Must be tested before UTF-16LE, whose mark FF FE is also the start of this one.
        if (h[0] == 0xFF && h[1] == 0xFE && h[2] == 0 && h[3] == 0) return KoEncodingType::UTF32LE;
        if (h[0] == 0xFF && h[1] == 0xFE) return KoEncodingType::UTF16LE;
        if (h[0] == 0xFE && h[1] == 0xFF) return KoEncodingType::UTF16BE;
        if (h[0] == 0 && h[1] == 0 && h[2] == 0xFE && h[3] == 0xFF) return KoEncodingType::UTF32BE;
        // Without a byte-order mark the content decides, and for that the whole file is loaded.
        WholeFile f(this);
        return KoEncoding::IsLegalUTF8(f.buffer.Get(), f.size) ? KoEncodingType::UTF8
                                                               : KoEncodingType::ANSI;
    });
}

bool KoFile::Equals(KoFile* other) {
    return korva::Traced(
        "KoFile", "Equals",
        [&] {
            if (!other) return false;
            KoInt64 size = GetSize();
            if (size != other->GetSize()) return false;
            constexpr KoInt64 Piece = 8192;
            KoByte a[Piece], b[Piece];
            for (KoInt64 at = 0; at < size; at += Piece) {
                KoInt64 n = size - at < Piece ? size - at : Piece;
                // Cleared on each turn, so that bytes a short read leaves unfilled compare as
                // zeros and not as remains of the piece before.
                std::memset(a, 0, sizeof a);
                std::memset(b, 0, sizeof b);
                Read(at, a, n);
                other->Read(at, b, n);
                if (!KoMemory::Equals(a, b, n)) return false;
            }
            return true;
        },
        Arg("KoFile*", static_cast<KoInt64>(reinterpret_cast<KoIntPtr>(other))));
}

KoInt64 KoFile::Copy(KoFile* destination, KoInt64 destinationOffset, KoFile* source,
                     KoInt64 sourceOffset, KoInt64 length, KoInt64 chunk, KoInt64* copied) {
    KoInt64 own = 0;
    // The count is kept through the caller's pointer while copying, so after an exception it still
    // shows how far the copy came. It is added to the value already there, which the return value
    // therefore includes.
    KoInt64* counter = copied ? copied : &own;
    return korva::Traced(
        "KoFile", "Copy",
        [&] {
            if (!destination || !source)
                throw KoExceptionFactory::CreateException(KoExceptionCode::NullPointer);
            // A chunk of at least 1 must be ensured before the division and remainder below.
            if (chunk < 1 || length < 0 || destinationOffset < 0 || sourceOffset < 0) ThrowRange();
            korva::AllocatorBuffer buffer(chunk);
            auto fail = [] {
                ThrowIO(KoIOExceptionCode::OperationFailed,
                        static_cast<int>(KoException::GetLastError()));
            };
            // Whole chunks first, then the remainder: a length of 10000 with chunk 4096 takes two
            // turns and leaves 1808 bytes.
            for (KoInt64 i = 0; i < length / chunk; ++i) {
                // A source that ends before length bytes is an error, not a shorter copy; the
                // chunks written before it stay in the destination.
                if (source->Read(sourceOffset, buffer.Get(), chunk) != chunk) fail();
                destination->Write(destinationOffset, buffer.Get(), chunk);
                *counter += chunk;
                sourceOffset += chunk;
                destinationOffset += chunk;
            }
            KoInt64 rest = length % chunk;
            if (rest > 0) {
                if (source->Read(sourceOffset, buffer.Get(), rest) != rest) fail();
                destination->Write(destinationOffset, buffer.Get(), rest);
                *counter += rest;
            }
            return *counter;
        },
        Arg("KoFile*", static_cast<KoInt64>(reinterpret_cast<KoIntPtr>(destination))),
        Arg("KoInt64", destinationOffset),
        Arg("KoFile*", static_cast<KoInt64>(reinterpret_cast<KoIntPtr>(source))),
        Arg("KoInt64", sourceOffset), Arg("KoInt64", length), Arg("KoInt64", chunk),
        Arg("KoInt64*", static_cast<KoInt64>(reinterpret_cast<KoIntPtr>(copied))));
}
