#pragma once
// The library's one scope holder: it gives its object back when the scope ends, also on a
// throw, unless release() handed it on. How an object is given back is the second
// parameter: by default its pool's Recycle (PoolReturn below, for the pooled strings,
// buffers and splits); a file with another kind passes a small type of its own with a
// static Give(T**). A failure to give back is dropped: a destructor does not throw.

#include "korva/core/ko_data.h"
#include "korva/core/ko_data_factory.h"
#include "korva/core/ko_exception.h"
#include "korva/core/ko_object_collection.h"
#include "korva/core/ko_string.h"
#include "korva/core/ko_string_factory.h"

namespace korva {

template <class T>
struct PoolReturn;
template <>
struct PoolReturn<KoString> {
    static void Give(KoString** o) { KoStringFactory::Recycle(o); }
};
template <>
struct PoolReturn<KoStringCollection> {
    static void Give(KoStringCollection** o) { KoStringFactory::Recycle(o); }
};
template <>
struct PoolReturn<KoData> {
    static void Give(KoData** o) { KoDataFactory::Recycle(o); }
};

template <class T, class Return = PoolReturn<T>>
class Hold {
public:
    explicit Hold(T* object = nullptr) : object(object) {}
    ~Hold() { reset(nullptr); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

    T* operator->() const { return object; }
    T* get() const { return object; }
    operator T*() const { return object; }
    // Gives the held object back and holds another.
    void reset(T* next) {
        if (object) {
            try {
                Return::Give(&object);
            } catch (KoException* e) {
                KoExceptionFactory::Recycle(&e);
            }
        }
        object = next;
    }
    // Hands the object over to the caller, who gives it back.
    T* release() {
        T* o = object;
        object = nullptr;
        return o;
    }

private:
    T* object;
};

using StringHold = Hold<KoString>;
using SplitHold = Hold<KoStringCollection>;
using DataHold = Hold<KoData>;

}  // namespace korva
