/*
 * Keeps a set of named byte values for a remote call and turns it into a package image and back.
 * The setters for text, numbers and data all end in Put, which stores a pooled copy, and the
 * getters go through Find and hand out new objects, so callers never share a value buffer with the
 * map. Serialize writes names and values alternately, and Set on an image clears the old values
 * and reads the new ones in that order. The map holds bare pointers, so code that takes a value
 * out must also give its buffer back.
 */
#include "kivra/transport/kotp_context.h"

#include <string>

#include "korva/core/ko_data.h"
#include "korva/core/ko_data_factory.h"
#include "korva/core/ko_encoding.h"
#include "korva/core/ko_exception.h"
#include "korva/core/ko_hold_internal.h"
#include "korva/core/ko_key_value_collection.h"
#include "korva/core/ko_string.h"
#include "korva/core/ko_string_factory.h"
#include "korva/korva.h"
#include "korva/services/ko_package.h"

const KoInt64 KotpContext::Type = 0x831000A;
// Serialize puts this type on names; reading an image does not check it.
const KoUInt64 KotpContext::NameElement = 0x2010300;

namespace {

// A pooled buffer holding a copy of the bytes; a buffer that could not grow is refused.
KoData* CopyOf(const void* bytes, KoInt64 length) {
    KoData* data = KoDataFactory::CreateData();
    data->Set(bytes, length);
    // The size is the only sign of a failed Set that is looked at here, and the short buffer goes
    // back before the throw.
    if (data->GetSize() != length) {
        KoDataFactory::Recycle(&data);
        throw KoExceptionFactory::CreateException(korva::LastErrorCode());
    }
    return data;
}

// Gives back a buffer on a path that already carries a failure of its own.
void GiveBack(KoData* data) {
    // Null is normal here, as when Put finds no earlier value, but Recycle asserts on it.
    if (!data) return;
    try {
        KotpContext::Recycle(&data);
    } catch (KoException* inner) {
        // Put and ClearValues also come here with no failure pending; a buffer that cannot be
        // recycled then stops neither the replacement nor the rest of the clearing.
        KoExceptionFactory::Recycle(&inner);
    }
}

// Each element of the image, as a pooled copy that goes back at the end of the scope.
struct Element {
    // Used again by the destructor, so the package has to outlive the element; in Set the hold is
    // declared outside the loop for that.
    KoPackage* package;
    KoData* data;
    Element(KoPackage* p, KoInt64 i) : package(p), data(p->GetElement(static_cast<KoUInt64>(i))) {}
    ~Element() {
        if (data) package->Recycle(&data);
    }
    Element(const Element&) = delete;
    Element& operator=(const Element&) = delete;
};

struct GivePackage {
    static void Give(KoPackage** p) { KoPackage::Recycle(p); }
};
using PackageHold = korva::Hold<KoPackage, GivePackage>;

}  // namespace

KotpContext::KotpContext() : values(new KoKeyValueCollection()) {}

KotpContext::~KotpContext() {
    // The values go back while the map can still list them, since it has the only pointers to
    // them.
    ClearValues();
    delete values;
}

KoInt64 KotpContext::GetType() const { return Type; }

void KotpContext::ClearValues() {
    // Going from the end down keeps the indexes still to be visited in place. Each entry is
    // removed before its buffer is given back, so the map never lists a recycled one.
    for (KoInt64 i = values->Count() - 1; i >= 0; i--) {
        auto* value = static_cast<KoData*>(values->GetElement(i));
        values->RemoveElement(i);
        GiveBack(value);
    }
}

void KotpContext::Put(KoString* name, const void* bytes, KoInt64 length) {
    if (!name) throw KoExceptionFactory::CreateException(KoExceptionCode::NullPointer);
    Put(name->GetPointer(), bytes, length);
}

void KotpContext::Put(const KoWChar* name, const void* bytes, KoInt64 length) {
    if (!name) throw KoExceptionFactory::CreateException(KoExceptionCode::NullPointer);
    // The copy is made before anything changes: if it fails, the old value stays, and bytes that
    // lie inside the old value are still readable.
    KoData* fresh = CopyOf(bytes, length);
    KoData* old = static_cast<KoData*>(values->GetElement(name));
    try {
        values->SetElement(name, fresh);
    } catch (KoException*) {
        // The map did not take the new buffer, so it goes back here; the old one still belongs to
        // the map and is left alone.
        GiveBack(fresh);
        throw;
    }
    GiveBack(old);
}

void KotpContext::Set(KoString* name, KoString* text) {
    korva::Traced("KotpContext", "Set", [&] {
        if (!name) throw KoExceptionFactory::CreateException(KoExceptionCode::NullPointer);
        Set(name->GetPointer(), text);
    });
}

void KotpContext::Set(const KoWChar* name, KoString* text) {
    korva::Traced("KotpContext", "Set", [&] {
        if (!text) throw KoExceptionFactory::CreateException(KoExceptionCode::NullPointer);
        // A temporary buffer: Put copies its bytes, so it goes back on both the normal and the
        // failing path.
        KoData* bytes = KoEncoding::GetData(KoEncodingType::UTF8, text);
        try {
            Put(name, bytes->GetPointer(), bytes->GetSize());
        } catch (KoException*) {
            GiveBack(bytes);
            throw;
        }
        GiveBack(bytes);
    });
}

void KotpContext::Set(const KoWChar* name, const KoWChar* text) {
    korva::Traced("KotpContext", "Set", [&] {
        if (!text) throw KoExceptionFactory::CreateException(KoExceptionCode::NullPointer);
        KoString* copy = KoStringFactory::CreateString(text);
        try {
            Set(name, copy);
        } catch (KoException*) {
            KoStringFactory::Recycle(&copy);
            throw;
        }
        KoStringFactory::Recycle(&copy);
    });
}

void KotpContext::Set(const KoWChar* name, KoInt64 number) {
    korva::Traced("KotpContext", "Set", [&] {
        std::string text = korva::MemoryChecked([&] { return std::to_string(number); });
        // Only the digits and sign are stored, without a terminator: -42 becomes three bytes.
        Put(name, text.data(), static_cast<KoInt64>(text.size()));
    });
}

void KotpContext::SetData(KoString* name, KoData* value) {
    korva::Traced("KotpContext", "SetData", [&] {
        if (!name) throw KoExceptionFactory::CreateException(KoExceptionCode::NullPointer);
        SetData(name->GetPointer(), value);
    });
}

void KotpContext::SetData(const KoWChar* name, KoData* value) {
    korva::Traced("KotpContext", "SetData", [&] {
        if (!value) throw KoExceptionFactory::CreateException(KoExceptionCode::NullPointer);
        Put(name, value->GetPointer(), value->GetSize());
    });
}

KoData* KotpContext::Find(KoString* name) {
    if (!name) throw KoExceptionFactory::CreateException(KoExceptionCode::NullPointer);
    return Find(name->GetPointer());
}

// Returns the stored buffer itself, not a copy. It is good only until the next Put of that name or
// a ClearValues, so the public getters copy or decode it.
KoData* KotpContext::Find(const KoWChar* name) {
    if (!name) throw KoExceptionFactory::CreateException(KoExceptionCode::NullPointer);
    return static_cast<KoData*>(values->GetElement(name));
}

KoString* KotpContext::GetString(KoString* name) {
    return korva::Traced("KotpContext", "GetString", [&]() -> KoString* {
        KoData* value = Find(name);
        return value ? KoEncoding::GetString(KoEncodingType::UTF8, value) : nullptr;
    });
}

KoString* KotpContext::GetString(const KoWChar* name) {
    return korva::Traced("KotpContext", "GetString", [&]() -> KoString* {
        KoData* value = Find(name);
        return value ? KoEncoding::GetString(KoEncodingType::UTF8, value) : nullptr;
    });
}

KoData* KotpContext::GetData(KoString* name) {
    return korva::Traced("KotpContext", "GetData", [&]() -> KoData* {
        KoData* value = Find(name);
        // An absent name gives null, while a present but empty value gives a buffer of size 0.
        return value ? CopyOf(value->GetPointer(), value->GetSize()) : nullptr;
    });
}

KoData* KotpContext::GetData(const KoWChar* name) {
    return korva::Traced("KotpContext", "GetData", [&]() -> KoData* {
        KoData* value = Find(name);
        return value ? CopyOf(value->GetPointer(), value->GetSize()) : nullptr;
    });
}

KoInt64 KotpContext::Count() { return values->Count(); }

KoString* KotpContext::GetName(KoInt64 i) { return values->ToKey(i); }

void KotpContext::Recycle(KoString** text) {
    if (!text || !*text) {
        KorvaAssert(false);
        return;
    }
    KoStringFactory::Recycle(text);
}

void KotpContext::Recycle(KoData** data) {
    if (!data || !*data) {
        KorvaAssert(false);
        return;
    }
    // Only the caller's pointer is cleared; a buffer that is not disposable never reaches the
    // factory.
    if (!(*data)->IsDisposable()) {
        *data = nullptr;
        return;
    }
    KoDataFactory::Recycle(data);
}

void KotpContext::Set(KoData* image) {
    // The trace argument at the end is evaluated before the null check inside the lambda, so it
    // tests the image for itself.
    korva::Traced(
        "KotpContext", "Set",
        [&] {
            if (!image) throw KoExceptionFactory::CreateException(KoExceptionCode::NullPointer);
            // Cleared before parsing, so a damaged image or an odd count leaves the context empty.
            // A null image is refused earlier and leaves the old values in place.
            ClearValues();
            PackageHold hold{KoPackage::Deserialize(image)};
            // With 6 elements the loop takes pairs at 0, 2 and 4; with 5 nothing is stored. An
            // empty package is accepted and leaves no values.
            KoInt64 n = hold.get()->Count();
            // Names and values come in pairs; a lone name has no value to give it.
            if (n % 2 != 0)
                throw KoExceptionFactory::CreateException(KoExceptionCode::StructuralFailure);
            try {
                for (KoInt64 i = 0; i < n; i += 2) {
                    Element name(hold.get(), i);
                    Element value(hold.get(), i + 1);
                    KoString* text = KoEncoding::GetString(KoEncodingType::UTF8, name.data);
                    try {
                        Put(text, value.data->GetPointer(), value.data->GetSize());
                    } catch (KoException*) {
                        KoStringFactory::Recycle(&text);
                        throw;
                    }
                    KoStringFactory::Recycle(&text);
                }
            } catch (KoException*) {
                // Earlier pairs are already stored: a failure at i = 4 would otherwise leave two
                // of them behind as a partial message.
                ClearValues();
                throw;
            }
        },
        korva::ArgBytes("KoData*", image ? image->GetPointer() : nullptr,
                        image ? image->GetSize() : 0));
}

KoData* KotpContext::Serialize() {
    return korva::Traced("KotpContext", "Serialize", [&]() -> KoData* {
        KoPackage package;
        // For three pairs the ids run: all bits set, 0, 1, 2, 3, 4. Each value must directly
        // follow its name, because the reader pairs neighbours.
        for (KoInt64 i = 0, n = values->Count(); i < n; i++) {
            KoData* name = KoEncoding::GetData(KoEncodingType::UTF8, values->ToKey(i));
            // The first name's id is -1 as an unsigned number: every bit set.
            KoUInt64 nameId = 2 * static_cast<KoUInt64>(i) - 1;
            try {
                package.Add(nameId, name, NameElement);
            } catch (KoException*) {
                GiveBack(name);
                throw;
            }
            // The name goes back while the package is still in use, which relies on Add having
            // taken its own copy.
            GiveBack(name);
            package.Add(2 * static_cast<KoUInt64>(i), static_cast<KoData*>(values->GetElement(i)),
                        0);
        }
        // Created only after every pair is added, so a failure in the loop has no image to give
        // back.
        KoData* image = KoDataFactory::CreateData();
        try {
            KoPackage::Serialize(&package, image);
        } catch (KoException*) {
            GiveBack(image);
            throw;
        }
        return image;
    });
}

void KotpContext::SetId(const void* id, KoInt64 n) {
    if (!id || n <= 0) return;
    // A shorter id overwrites only the front: with n = 4, bytes 4 to 15 keep what they held
    // before.
    KoInt64 count = n >= 16 ? 16 : n;
    const auto* bytes = static_cast<const KoByte*>(id);
    for (KoInt64 i = 0; i < count; i++) peerId[i] = bytes[i];
}

KoInt64 KotpContext::GetId(void* buffer, KoInt64 n) {
    // Lets a caller ask for the size first, whatever n is. With a buffer and n = 20, 16 bytes are
    // written and the last 4 stay untouched.
    if (!buffer) return 16;
    if (n <= 0) return 0;
    KoInt64 count = n >= 16 ? 16 : n;
    auto* bytes = static_cast<KoByte*>(buffer);
    for (KoInt64 i = 0; i < count; i++) bytes[i] = peerId[i];
    return count;
}
