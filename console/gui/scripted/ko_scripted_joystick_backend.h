#pragma once
// Toolkit-internal: game controllers that a test drives. Each added controller has a name
// and a state; a test sets the whole state at once, as one reading of a real controller
// sees it, and an opened device wakes and reads it.

#include <condition_variable>
#include <mutex>
#include <vector>

#include "console/gui/ko_joystick_backend.h"

namespace korva::gui {

class ScriptedJoystickBackend final : public JoystickBackend {
public:
    ScriptedJoystickBackend();
    ~ScriptedJoystickBackend() override;

    // The next controller id; every axis starts at the centre, no button pressed.
    KoInt32 AddDevice(const std::string& name);
    void Set(KoInt32 id, const JoystickState& state);
    // A controller that stops answering, as one unplugged: reads fail and the name cannot be
    // had; handles opened before fail for good, as a real device's do, also once it is back.
    void SetBroken(KoInt32 id, bool broken);

    KoInt32 GetNumDevs() override { return 16; }
    bool GetName(KoInt32 id, std::string* name) override;
    std::unique_ptr<JoystickDevice> Open(KoInt32 id) override;

private:
    struct Slot;
    class Device;
    Slot* Find(KoInt32 id);

    // guards: every slot
    std::mutex lock;
    std::condition_variable changed;
    std::vector<Slot*> slots;
};

}  // namespace korva::gui
