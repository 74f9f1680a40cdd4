/*
 * Sets up a sensor as a controller; only the short constructor changes the update interval, after
 * the base constructor has run.
 */
#include "kivra/module/kivra_controller.h"

namespace {
// 30 * 60 * 1000 ms, half an hour.
constexpr KoInt64 ControllerUpdateTaskInterval = 1800000;
}  // namespace

KivraController::KivraController(const KoWChar* name, KoInt64 baud) : KivraSensor(name, baud) {
    SetUpdateTaskInterval(ControllerUpdateTaskInterval);
}

KivraController::KivraController(const KoWChar* name, KoUInt8 connectAtStart, KoInt64 baud,
                                 KoUInt8 online)
    : KivraSensor(name, connectAtStart, baud, online) {}

KivraController::~KivraController() = default;
