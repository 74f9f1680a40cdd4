#pragma once
// The module of steered devices: six operations for direction, switch and gear, which the
// device classes of vehicles fill in. The defaults take nothing (setters false) and report
// 0. It keeps every rule of KivraModule and adds no state. Modules are used through
// pointers and never copied.

#include "kivra/module/kivra_module.h"

class KIVRA_API KivraRobot : public KivraModule {
public:
    // As KivraModule's constructors (the short form connects at start and is online).
    KivraRobot(const KoWChar* name, KoUInt8 connectAtStart, KoInt64 baud, KoUInt8 online);
    KivraRobot(const KoWChar* name, KoInt64 baud);
    ~KivraRobot() override;

    void Start() override;
    void Stop() override;

    // True from a setter that took the value; meaning and range belong to the device class.
    virtual KoUInt8 SetDirection(KoFloat direction);
    virtual KoFloat GetDirection();
    virtual KoUInt8 SetSwitch(char value);
    virtual char GetSwitch();
    virtual KoUInt8 SetGear(char gear);
    virtual KoInt32 GetGear();

    // The module's engine port (GetEnginePort).
    static KoUInt16 GetCtrlPort(KoString* name);

protected:
    KivraTransportEngine* CreateTransportEngine(KoUInt16 port) override;
    void RecycleTransportEngine(KivraTransportEngine** engine) override;
    KoConsole* CreateConsole() override;
    void RecycleConsole(KoConsole** console) override;
};
