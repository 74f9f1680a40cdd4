#pragma once
// A list of untyped function addresses (event handler lists). The same function may be
// added more than once; there is no removal: the list lives as long as its owner.

#include "korva/core/ko_object.h"

class KoCollection;

class KORVA_API KoCallbackCollection : public KoObject {
public:
    static const KoInt64 Type;  // 0x81f2000

    KoCallbackCollection();
    ~KoCallbackCollection() override;
    KoCallbackCollection(const KoCallbackCollection&) = delete;
    KoCallbackCollection& operator=(const KoCallbackCollection&) = delete;

    KoInt64 GetType() const override;

    void Add(void* function);
    // An invalid index throws MemoryInaccessible.
    void* GetElement(KoInt64 i);
    KoInt64 Count();

private:
    KoCollection* functions;
};
