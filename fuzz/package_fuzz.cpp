// Package images: any bytes either are refused with StructuralFailure or give a package
// whose image, written again, reads back to the same elements, ids and types.

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "fuzz/fuzz_common.h"
#include "korva/core/ko_data.h"
#include "korva/services/ko_package.h"

namespace {

// Holds a copy of the bytes, so an element can still be compared after its data object has been
// recycled.
struct Element {
    std::vector<KoByte> bytes;
};

// Returns null only when the image is refused with StructuralFailure; another exception code fails
// the check. The caller recycles a package it gets.
template <class P>
P* Read(KoData* image) {
    try {
        if constexpr (std::is_same_v<P, KoPackage32>)
            return KoPackage32::Deserialize(image);
        else
            return KoPackage::Deserialize(image);
    } catch (KoException* e) {
        FUZZ_CHECK(e->GetCode() == KoExceptionCode::StructuralFailure);
        fuzz::Drop(e);
        return nullptr;
    }
}

template <class P>
std::vector<Element> Elements(P* package) {
    std::vector<Element> out;
    for (KoInt64 i = 0; i < package->Count(); i++) {
        KoData* d = package->GetElement(static_cast<KoUInt64>(i));
        out.push_back({std::vector<KoByte>(d->GetPointer(), d->GetPointer() + d->GetSize())});
        package->Recycle(&d);
    }
    return out;
}

template <class P>
void RoundTrip(const uint8_t* data, size_t size) {
    KoData image(data, static_cast<KoInt64>(size));
    P* package = Read<P>(&image);
    if (package == nullptr) return;
    std::vector<Element> first = Elements(package);
    FUZZ_CHECK(static_cast<KoInt64>(first.size()) == package->Count());
    std::size_t total = 0;
    for (const Element& e : first) total += e.bytes.size();
    // Two 6-byte elements from a 10-byte image would total 12 and fail here.
    FUZZ_CHECK(total <= size);  // elements lie inside the image without overlap

    KoData written;
    P::Serialize(package, &written);
    P* again = Read<P>(&written);
    // A refusal was acceptable for the fuzzed input, but not for an image the library wrote
    // itself.
    FUZZ_CHECK(again != nullptr);
    std::vector<Element> second = Elements(again);
    FUZZ_CHECK(second.size() == first.size());
    for (std::size_t i = 0; i < first.size(); i++) FUZZ_CHECK(second[i].bytes == first[i].bytes);

    // Elements compares bytes only, so the second image is compared whole to cover whatever else
    // Serialize writes. It is held against the first written image, not the input, whose layout
    // may differ from the writer's.
    KoData rewritten;
    P::Serialize(again, &rewritten);
    FUZZ_CHECK(rewritten.Equals(written.GetPointer(), written.GetSize()));
    P::Recycle(&again);
    P::Recycle(&package);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::StartLibrary();
    // Both formats get the same bytes, and each may accept or refuse them independently.
    RoundTrip<KoPackage>(data, size);
    RoundTrip<KoPackage32>(data, size);
    return 0;
}
