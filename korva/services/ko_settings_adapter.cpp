/*
 * Keeps the settings as one string and edits it in place: there is no parsed table, and each
 * lookup scans the text again. Reading and changing a value both use Find for the record's offset,
 * add the key's length and let ValueLength mark the value's end. Loading from a file sets path and
 * fileBacked, which Save depends on; loading from memory clears fileBacked, and Save then does
 * nothing.
 */
#include "korva/services/ko_settings_adapter.h"

#include <cstring>
#include <string_view>

#include "korva/core/ko_convert.h"
#include "korva/core/ko_encoding.h"
#include "korva/core/ko_string_factory.h"
#include "korva/korva.h"
#include "korva/os/os_file.h"
#include "korva/services/ko_file.h"
#include "korva/services/ko_file_internal.h"

const KoInt64 KoSettingsAdapter::Type = 0x81FFB00;

namespace {

// The remembered path has room for 254 bytes and its terminator.
constexpr std::size_t PathBytesMax = 254;

// Asks for the byte count with a null buffer, then converts into a string of that size. A null
// text gives an empty string, which Find treats as an absent key and SetValue accepts as a value.
std::string Utf8(KoString* text) {
    if (!text) return std::string();
    KoInt64 n = KoEncoding::GetBytes(KoEncodingType::UTF8, text, nullptr, 0);
    std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
    if (n > 0) KoEncoding::GetBytes(KoEncodingType::UTF8, text, out.data(), n);
    return out;
}

// Must stay the same three bytes that ValueLength stops at, or SetValue would accept a value that
// reads back cut short.
bool EndsRecord(char c) { return c == ';' || c == '\r' || c == '\n'; }

// Some editors begin a UTF-8 file with this mark; it stays, and records start after it.
constexpr std::string_view Utf8Mark = "\xEF\xBB\xBF";

bool HoldsRecordEnd(const std::string& s) {
    for (char c : s)
        if (EndsRecord(c)) return true;
    return false;
}

}  // namespace

KoSettingsAdapter::KoSettingsAdapter() : encoding(KoEncodingType::UTF8) {}
// Delegating first gives encoding its value before Load runs.
KoSettingsAdapter::KoSettingsAdapter(const char* p) : KoSettingsAdapter() { Load(p); }
KoSettingsAdapter::KoSettingsAdapter(const KoWChar* p) : KoSettingsAdapter() { Load(p); }
KoSettingsAdapter::KoSettingsAdapter(KoString* p) : KoSettingsAdapter() { Load(p); }
KoSettingsAdapter::KoSettingsAdapter(const KoDataBlock* p) : KoSettingsAdapter() { Load(p); }
KoSettingsAdapter::KoSettingsAdapter(const void* data, KoInt64 size) : KoSettingsAdapter() {
    Load(data, size);
}
KoSettingsAdapter::~KoSettingsAdapter() = default;

KoInt64 KoSettingsAdapter::GetType() const { return Type; }

void KoSettingsAdapter::Load(const char* p) { LoadPath(korva::SystemPath(p)); }
void KoSettingsAdapter::Load(const KoWChar* p) { LoadPath(korva::SystemPath(p)); }
void KoSettingsAdapter::Load(KoString* p) { LoadPath(korva::SystemPath(p)); }
void KoSettingsAdapter::Load(const KoDataBlock* p) {
    if (!p) throw KoExceptionFactory::CreateException(KoExceptionCode::NullPointer);
    KoString text(p);
    LoadPath(korva::SystemPath(&text));
}

void KoSettingsAdapter::LoadPath(const std::string& systemPath) {
    // Memory only until the file is read: a change after a failed Load must not write over
    // a file that was never read.
    fileBacked = false;
    path.clear();
    text.clear();
    // The limit counts bytes, not characters: 84 three-byte characters make 252 and pass, 85 make
    // 255 and throw. The state is already cleared by then.
    if (systemPath.size() > PathBytesMax) korva::ThrowIO(KoIOExceptionCode::PathIsTooLong, 0);
    // Read only: a file this process may read but not write still gives its settings.
    KoFile* file = KoFileAccess::OpenWhole(systemPath);
    std::string loaded;
    try {
        KoInt64 size = file->GetSize();
        loaded.assign(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
        // Cut to the count really read, so a file that shrank after GetSize leaves no zero bytes
        // at the end of the text.
        loaded.resize(static_cast<std::size_t>(file->Read(0, loaded.data(), size)));
    } catch (KoException*) {
        KoFile::Close(&file);
        throw;
    }
    KoFile::Close(&file);
    // The members change only once the read has succeeded and the file is closed.
    text.swap(loaded);
    path = systemPath;
    fileBacked = true;
}

// Arguments are checked before anything changes, so a rejected call leaves the adapter as it was.
// Null with size 0 is accepted and empties the text.
void KoSettingsAdapter::Load(const void* data, KoInt64 size) {
    if (size < 0 || (!data && size > 0))
        throw KoExceptionFactory::CreateException(KoExceptionCode::ArgumentOutOfRange);
    fileBacked = false;
    text.assign(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

void KoSettingsAdapter::Save() {
    if (!fileBacked) return;
    if (int e = korva::os::FileReplace(path, text.data(), static_cast<KoInt64>(text.size())))
        korva::ThrowIO(KoIOExceptionCode::OperationFailed, e);
}

std::size_t KoSettingsAdapter::FirstRecord() const {
    return text.starts_with(Utf8Mark) ? Utf8Mark.size() : 0;
}

// A hit counts only at the first record or right after LF. With "XPORT=1;", CR LF, "PORT=2;" and
// the key "PORT=", the hit at 1 follows X and is passed over, and the one at 10 is returned. An
// empty key is refused because it would match everywhere.
KoInt64 KoSettingsAdapter::Find(const std::string& key) const {
    if (key.empty()) return -1;
    std::size_t first = FirstRecord();
    for (std::size_t at = text.find(key, first); at != std::string::npos;
         at = text.find(key, at + 1))
        if (at == first || text[at - 1] == '\n') return static_cast<KoInt64>(at);
    return -1;
}

// A last record without an end runs to the end of the text. For "PORT=80;" the value starts at 5,
// the end is 7 and the length 2.
KoInt64 KoSettingsAdapter::ValueLength(KoInt64 valueStart) const {
    std::size_t end = text.find_first_of(";\r\n", static_cast<std::size_t>(valueStart));
    if (end == std::string::npos) end = text.size();
    return static_cast<KoInt64>(end) - valueStart;
}

void KoSettingsAdapter::SetValue(KoString* key, KoString* value) {
    std::string k = Utf8(key), v = Utf8(value);
    // A record end inside a key or value would make a record of its own.
    if (k.empty() || HoldsRecordEnd(k) || HoldsRecordEnd(v))
        throw KoExceptionFactory::CreateException(KoExceptionCode::InvalidArgument);
    KoInt64 at = Find(k);
    if (at < 0) {
        // Completes an unfinished last line so that Find will see the new record after an LF:
        // "A=1" gains ";", CR and LF, "A=1;" gains CR and LF, and a text ending in CR gains LF
        // alone. A text that is empty or only a byte-order mark needs nothing.
        if (text.size() > FirstRecord() && text.back() != '\n') {
            if (text.back() != ';' && text.back() != '\r') text += ';';
            if (text.back() != '\r') text += '\r';
            text += '\n';
        }
        text += k + v + ";\r\n";
    } else {
        KoInt64 start = at + static_cast<KoInt64>(k.size());
        // Only the value's bytes are replaced; the record's own ending and whatever follows it
        // stay.
        text.replace(static_cast<std::size_t>(start), static_cast<std::size_t>(ValueLength(start)),
                     v);
    }
    // The text has already changed here, so when Save throws, memory holds the new value and the
    // file the old one.
    if (autoSave) Save();
}

// An absent key and an empty value give the same empty string; IsKeyExists tells them apart.
KoString* KoSettingsAdapter::GetValue(KoString* key) {
    std::string k = Utf8(key);
    KoInt64 at = Find(k);
    if (at < 0) return KoEncoding::GetString(encoding, "", 0);
    KoInt64 start = at + static_cast<KoInt64>(k.size());
    return KoEncoding::GetString(encoding, text.data() + start, ValueLength(start));
}

KoInt64 KoSettingsAdapter::GetLength(KoString* key) {
    std::string k = Utf8(key);
    KoInt64 at = Find(k);
    return at < 0 ? 0 : ValueLength(at + static_cast<KoInt64>(k.size()));
}

bool KoSettingsAdapter::IsKeyExists(KoString* key) { return Find(Utf8(key)) >= 0; }

void KoSettingsAdapter::Recycle(KoString** value) {
    if (!value || !*value) return KorvaAssert(false);
    KoEncoding::Recycle(value);
}

// With a null out only the size is returned, so a caller can measure first. The buffer must hold
// that many bytes; no terminator is added.
KoInt64 KoSettingsAdapter::CopySettingsToBuf(void* out) {
    if (out && !text.empty()) std::memcpy(out, text.data(), text.size());
    return static_cast<KoInt64>(text.size());
}

KoInt64 KoSettingsAdapter::GetSettingsSize() { return static_cast<KoInt64>(text.size()); }

KoInt64 KoSettingsAdapter::GetValueInt64(const KoWChar* key) {
    KoString* value = GetValue(key);
    try {
        KoInt64 number = KoConvert::StringToInt64(value);
        Recycle(&value);
        return number;
    } catch (KoException* e) {
        // The value is given back on this path as well, before the exception goes on with the key
        // in its trace.
        Recycle(&value);
        throw korva::Frame(e, "KoSettingsAdapter", "GetValueInt64", korva::Arg("T", key));
    }
}
