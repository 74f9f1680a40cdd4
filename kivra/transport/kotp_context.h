#pragma once
// The name/value message of a remote call: an ordered set of named byte values (names
// unique ignoring ASCII case) and the 16-byte engine id of the other side. Texts are kept
// as UTF-8 bytes. On the wire the values travel as an element package: for pair i the name
// (id 2i - 1, so all bits set for the first pair, type 0x2010300) and then the value (id 2i,
// type 0); a reader takes the elements by position, not by id.
// One thread at a time per context.

#include "kivra/kivra_api.h"
#include "korva/core/ko_object.h"

class KoData;
class KoKeyValueCollection;
class KoString;

class KIVRA_API KotpContext : public KoObject {
public:
    static const KoInt64 Type;          // 0x831000A
    static const KoUInt64 NameElement;  // 0x2010300, the element type of a name

    KotpContext();
    // Gives every value back.
    ~KotpContext() override;
    KotpContext(const KotpContext&) = delete;
    KotpContext& operator=(const KotpContext&) = delete;
    KoInt64 GetType() const override;

    // One named value each, replacing the value of that name (which is given back) or added
    // at the end. Texts are stored as UTF-8, numbers as their decimal text, data as a copy
    // of its bytes. A null or empty name throws NullPointer or KeyIsBad; nothing changes.
    void Set(KoString* name, KoString* text);
    void Set(const KoWChar* name, KoString* text);
    void Set(const KoWChar* name, const KoWChar* text);
    void Set(const KoWChar* name, KoInt64 number);
    void Set(const KoWChar* name, int number) { Set(name, static_cast<KoInt64>(number)); }
    void SetData(KoString* name, KoData* value);
    void SetData(const KoWChar* name, KoData* value);

    // New pooled copies of a value, null when the name is absent; given back with Recycle.
    // GetString decodes the bytes as UTF-8.
    KoString* GetString(KoString* name);
    KoString* GetString(const KoWChar* name);
    KoData* GetData(KoString* name);
    KoData* GetData(const KoWChar* name);
    KoInt64 Count();
    // The name of pair i (owned by the context), null outside the range.
    KoString* GetName(KoInt64 i);

    static void Recycle(KoString** text);
    // A disposable value goes back to its pool, a locked one is only dropped.
    static void Recycle(KoData** data);

    // Replaces every value with the pairs of a package image; a later pair of a name
    // replaces an earlier one. A damaged image throws StructuralFailure (512), as does an
    // odd element count; an empty name throws KeyIsBad (2048). On a throw the context
    // holds no values.
    void Set(KoData* image);
    // A new pooled buffer holding the package image of the values.
    KoData* Serialize();

    // The other side's engine id: 16 bytes when n is 16 or more, else the first n.
    void SetId(const void* id, KoInt64 n);
    // With a null buffer 16; otherwise copies min(n, 16) bytes and returns that count.
    KoInt64 GetId(void* buffer, KoInt64 n);

private:
    // The one form every setter goes through; the map takes a copy of the bytes.
    void Put(KoString* name, const void* bytes, KoInt64 length);
    void Put(const KoWChar* name, const void* bytes, KoInt64 length);
    KoData* Find(KoString* name);
    KoData* Find(const KoWChar* name);
    void ClearValues();

    KoKeyValueCollection* values;  // name -> KoData, owned
    KoByte peerId[16] = {};
};
