#pragma once
// Toolkit-internal: the library's scope holder, taught to give back the pooled shapes
// the controls draw with.

#include "korva/graphics/ko_graphics_factory.h"
#include "korva/graphics/ko_shape.h"
#include "korva/core/ko_hold_internal.h"

namespace korva {
template <>
struct PoolReturn<KoShape> {
    static void Give(KoShape** o) { KoGraphicsFactory::Recycle(o); }
};
}  // namespace korva
