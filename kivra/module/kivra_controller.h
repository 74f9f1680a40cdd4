#pragma once
// The module base for controllers: a sensor that differs only in the interval of its
// command download.

#include "kivra/module/kivra_sensor.h"

// The short constructor downloads commands every 1800000 ms.
class KIVRA_API KivraController : public KivraSensor {
public:
    KivraController(const KoWChar* name, KoInt64 baud);
    // Keeps the sensor's 86400000 ms.
    KivraController(const KoWChar* name, KoUInt8 connectAtStart, KoInt64 baud, KoUInt8 online);
    ~KivraController() override;

    // A controller's factory hooks are public.
    using KivraModule::CreateConsole;
    using KivraModule::CreateTransportEngine;
    using KivraModule::RecycleConsole;
    using KivraModule::RecycleTransportEngine;
};
