/*
 * Holds one file-wide pool slot per kind of graphics object and passes requests straight through:
 * the Create functions take from a slot and the pooled Recycle forms give back to it.
 * KoGraphicsFactoryInit has to make the pools before objects are taken, and
 * KoGraphicsFactoryDispose drops them. Shapes are the one kind cleaned on the way back. Status
 * objects come from the JSON factory and return there.
 */
#include "korva/graphics/ko_graphics_factory.h"

#include "korva/core/ko_pool_slot.h"
#include "korva/graphics/ko_circle.h"
#include "korva/graphics/ko_graphics_factory_internal.h"
#include "korva/graphics/ko_line.h"
#include "korva/graphics/ko_pixel_block.h"
#include "korva/graphics/ko_rectangle_collection.h"
#include "korva/graphics/ko_shape.h"
#include "korva/korva.h"
#include "korva/net/ko_json_factory.h"
#include "korva/net/ko_json_value.h"

namespace {

// True between Init and Dispose, so a repeated call of either does nothing, and Init can make the
// pools again after a Dispose.
bool started = false;
KoPoolSlot<KoShape> shapes;
KoPoolSlot<KoPixelBlock> pixelBlocks;
KoPoolSlot<KoRectangle> rectangles;
KoPoolSlot<KoRectangleCollection> rectangleLists;
KoPoolSlot<KoSize> sizes;
KoPoolSlot<KoArc> arcs;
KoPoolSlot<KoLine> lines;
KoPoolSlot<KoPoint> points;
KoPoolSlot<KoRay> rays;

// Common path of the kinds that need no cleaning. It checks both pointer levels first, so the slot
// only ever sees a real object.
template <class T>
void Give(KoPoolSlot<T>& slot, T** o) {
    if (!o || !*o) return KorvaAssert(false);
    slot.Give(o);
}

// A pool that is not made counts as 0 idle objects, so status can be asked for before start and
// after stop.
KoInt64 IdleCount(const KoObjectCache* pool) { return pool ? pool->Count() : 0; }

}  // namespace

void KoGraphicsFactoryInit() {
    if (started) return;
    shapes.Make();
    pixelBlocks.Make();
    rectangles.Make();
    rectangleLists.Make();
    sizes.Make();
    arcs.Make();
    lines.Make();
    points.Make();
    rays.Make();
    started = true;
}

void KoGraphicsFactoryDispose() {
    if (!started) return;
    // Drop trims each pool fully before deleting it.
    shapes.Drop();
    pixelBlocks.Drop();
    rectangles.Drop();
    rectangleLists.Drop();
    sizes.Drop();
    arcs.Drop();
    lines.Drop();
    points.Drop();
    rays.Drop();
    started = false;
}

KoShape* KoGraphicsFactory::CreateShape() { return shapes.Take(); }

// A null s gives an empty shape. Add appends, so the copy is exact only because Recycle empties
// shapes before pooling them.
KoShape* KoGraphicsFactory::CreateShape(KoShape* s) {
    KoShape* copy = shapes.Take();
    if (s) copy->Add(s);
    return copy;
}

KoPixelBlock* KoGraphicsFactory::CreatePixelBlock() { return pixelBlocks.Take(); }
KoRectangle* KoGraphicsFactory::CreateRectangle() { return rectangles.Take(); }
KoRectangleCollection* KoGraphicsFactory::CreateRectangleCollection() {
    return rectangleLists.Take();
}
KoSize* KoGraphicsFactory::CreateSize() { return sizes.Take(); }
KoArc* KoGraphicsFactory::CreateArc() { return arcs.Take(); }
KoLine* KoGraphicsFactory::CreateLine() { return lines.Take(); }
KoPoint* KoGraphicsFactory::CreatePoint() { return points.Take(); }
KoRay* KoGraphicsFactory::CreateRay() { return rays.Take(); }

// The reset has to come before Give, because a pooled shape may be handed out again at once.
void KoGraphicsFactory::Recycle(KoShape** o) {
    if (!o || !*o) return KorvaAssert(false);
    // A locked shape stays with its caller untouched.
    if (!(*o)->IsDisposable()) return shapes.Give(o);
    (*o)->ResetForPool();
    shapes.Give(o);
}

void KoGraphicsFactory::Recycle(KoPixelBlock** o) { Give(pixelBlocks, o); }
void KoGraphicsFactory::Recycle(KoRectangle** o) { Give(rectangles, o); }
void KoGraphicsFactory::Recycle(KoRectangleCollection** o) { Give(rectangleLists, o); }
void KoGraphicsFactory::Recycle(KoSize** o) { Give(sizes, o); }
void KoGraphicsFactory::Recycle(KoArc** o) { Give(arcs, o); }
void KoGraphicsFactory::Recycle(KoLine** o) { Give(lines, o); }
void KoGraphicsFactory::Recycle(KoPoint** o) { Give(points, o); }
void KoGraphicsFactory::Recycle(KoRay** o) { Give(rays, o); }

void KoGraphicsFactory::Recycle(KoJsonObject** o) {
    if (!o || !*o) return KorvaAssert(false);
    KoJsonFactory::Recycle(o);
}

// The slot has no pool outside Init and Dispose, hence the null tests.
void KoGraphicsFactory::Collect(bool smart) {
    if (KoObjectCache* p = shapes.Pool()) p->Collect(smart);
    if (KoObjectCache* p = pixelBlocks.Pool()) p->Collect(smart);
}

KoJsonObject* KoGraphicsFactory::GetStatus() {
    KoJsonObject* status = KoJsonFactory::CreateObject();
    status->SetAttr(u"Shape", IdleCount(shapes.Pool()));
    status->SetAttr(u"PixelBlock", IdleCount(pixelBlocks.Pool()));
    return status;
}

// Gives 0 while the pools are not made.
KoInt64 KoGraphicsFactory::GetMemorySize() {
    KoInt64 total = 0;
    if (KoObjectCache* p = shapes.Pool()) total += p->GetMemorySize();
    if (KoObjectCache* p = pixelBlocks.Pool()) total += p->GetMemorySize();
    return total;
}
