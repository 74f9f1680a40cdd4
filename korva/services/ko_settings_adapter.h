#pragma once
// A small key and value file kept whole in memory as UTF-8 text. A record is the key's
// bytes (the key carries its own separator, such as the fullwidth colon of "PORT："), the
// value's bytes, ";" and CR LF; a value ends at the first ";", CR or LF, so a file saved
// with other line ends (LF alone) reads record by record too. Keys match only at the start
// of a record, and the first such record wins; a UTF-8 byte-order mark at the start of the
// text stays there and is no part of the first record; lines in other forms are carried
// along unchanged. With auto-save on (always), every change rewrites the whole file at
// once: through a temporary file renamed into place, so the file holds the old or the new
// text, never a part. A file that could not be read, or may not be written, is never
// written over.
// One thread at a time per adapter.

#include <string>

#include "korva/core/ko_exception.h"
#include "korva/core/ko_string.h"

class KORVA_API KoSettingsAdapter : public KoObject {
public:
    static const KoInt64 Type;  // 0x81FFB00

    KoSettingsAdapter();  // empty text, memory only
    explicit KoSettingsAdapter(const char* path);
    explicit KoSettingsAdapter(const KoWChar* path);
    explicit KoSettingsAdapter(KoString* path);
    explicit KoSettingsAdapter(const KoDataBlock* path);  // a string's data block
    KoSettingsAdapter(const void* data, KoInt64 size);
    ~KoSettingsAdapter() override;
    KoSettingsAdapter(const KoSettingsAdapter&) = delete;
    KoSettingsAdapter& operator=(const KoSettingsAdapter&) = delete;

    // The whole existing file becomes the text and later saves go to it. The file is only
    // read here, so one that may not be written loads too. A missing file gives
    // KoIOException OperationFailed (5888) with ENOENT, another that cannot be read
    // OperationFailed with the system's error, what is no regular file (a FIFO, a device)
    // OperationFailed at once, a path over 254 bytes PathIsTooLong (4864);
    // a Load that fails leaves the text empty and the adapter in memory only, so no later
    // change writes that file (nor the file of an earlier Load).
    void Load(const char* path);
    void Load(const KoWChar* path);
    void Load(KoString* path);
    void Load(const KoDataBlock* path);
    // A copy of size bytes becomes the text; nothing is saved from then on.
    void Load(const void* data, KoInt64 size);
    // Rewrites the file from the text when it came from a file; failures pass on
    // (KoIOException OperationFailed with the system's error, EACCES or EROFS for a file this
    // process may not write) and the file keeps its old text.
    void Save();

    // Sets the key's value, appending a record for a new key (after ending a last record
    // that lacks its ";" and line break), then saves. A key that is empty, or a key or
    // value holding ";", CR or LF, gives InvalidArgument (8192) and changes nothing.
    void SetValue(KoString* key, KoString* value);
    // The value decoded into a new string (empty for an absent key); given back with
    // Recycle.
    KoString* GetValue(KoString* key);
    KoInt64 GetLength(KoString* key);  // the value's UTF-8 bytes; 0 when absent
    bool IsKeyExists(KoString* key);
    static void Recycle(KoString** text);

    KoInt64 CopySettingsToBuf(void* out);  // the whole text; its size
    KoInt64 GetSettingsSize();

    void SetValue(const KoWChar* key, const KoWChar* value) {
        KoString k(key), v(value);
        SetValue(&k, &v);
    }
    void SetValue(const KoWChar* key, KoUInt32 number) {
        KoString k(key), v;
        v.Append(number);
        SetValue(&k, &v);
    }
    bool IsKeyExists(const KoWChar* key) {
        KoString k(key);
        return IsKeyExists(&k);
    }
    KoString* GetValue(const KoWChar* key) {
        KoString k(key);
        return GetValue(&k);
    }
    // The value read as a number; a value that is no number throws, traced with the key.
    KoInt64 GetValueInt64(const KoWChar* key);

    KoInt64 GetType() const override;

private:
    void LoadPath(const std::string& systemPath);
    // Where the first record starts: after a byte-order mark, else at 0.
    std::size_t FirstRecord() const;
    // The offset of the key's record, or -1.
    KoInt64 Find(const std::string& key) const;
    // The value's bytes after the key at offset.
    KoInt64 ValueLength(KoInt64 valueStart) const;

    bool autoSave = true;
    KoInt64 encoding;
    bool fileBacked = false;
    std::string path;  // the system path of the last Load from a file
    std::string text;
};
