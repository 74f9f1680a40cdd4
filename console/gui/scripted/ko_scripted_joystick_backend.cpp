/*
 * Keeps simulated controllers in memory and lets their state be changed while opened devices read
 * them. Set and SetBroken alter a slot under the one lock, raise its version and wake every
 * waiter; a device's Wait compares that version with the one its last Read saw. Devices hold a
 * plain pointer to the backend and use its lock, so the backend must outlive them.
 */
#include "console/gui/scripted/ko_scripted_joystick_backend.h"

#include <chrono>

#include "korva/services/ko_thread.h"

namespace korva::gui {

struct ScriptedJoystickBackend::Slot {
    std::string name;
    JoystickState state;
    KoUInt64 version = 0;
    bool broken = false;
    KoUInt64 plugged = 0;  // counts the times it went away
};

class ScriptedJoystickBackend::Device final : public JoystickDevice {
public:
    Device(ScriptedJoystickBackend* owner, KoInt32 id, KoUInt64 plugged)
        : owner(owner), id(id), plugged(plugged) {}

    bool Read(JoystickState* state) override {
        std::lock_guard<std::mutex> g(owner->lock);
        Slot* slot = owner->Find(id);
        // Opened at count 0, a device fails once SetBroken(true) makes it 1, and still fails after
        // SetBroken(false), which leaves it at 1; a device opened then carries 1 and works.
        if (!slot || slot->broken || slot->plugged != plugged) return false;
        // Noted under the same lock as the copy, so a change made after this read ends the next
        // Wait.
        seen = slot->version;
        *state = slot->state;
        return true;
    }

    void Wait(KoInt32 timeoutMs) override {
        // The abort ends the wait too, as it ends a real device's.
        korva::AbortListener abort(owner->lock, owner->changed);
        std::unique_lock<std::mutex> g(owner->lock);
        // Returns at once if the version has already moved on. As seen starts at 0, the first Wait
        // on a controller changed before it was opened does not block either.
        owner->changed.wait_for(g, std::chrono::milliseconds(timeoutMs), [this] {
            Slot* slot = owner->Find(id);
            return !slot || slot->version != seen || KoThread::IsThreadsAbort();
        });
    }

private:
    ScriptedJoystickBackend* const owner;
    const KoInt32 id;
    const KoUInt64 plugged;  // a handle from before the controller went away fails for good
    KoUInt64 seen = 0;       // the version last read
};

ScriptedJoystickBackend::ScriptedJoystickBackend() = default;

ScriptedJoystickBackend::~ScriptedJoystickBackend() {
    // Deleted here because Slot is a complete type only in this source file.
    for (Slot* s : slots) delete s;
}

// The caller must hold the lock. Slots are never removed before the backend ends, so an id stays
// valid as its index.
ScriptedJoystickBackend::Slot* ScriptedJoystickBackend::Find(KoInt32 id) {
    if (id < 0 || id >= static_cast<KoInt32>(slots.size())) return nullptr;
    return slots[static_cast<std::size_t>(id)];
}

KoInt32 ScriptedJoystickBackend::AddDevice(const std::string& name) {
    std::lock_guard<std::mutex> g(lock);
    auto* slot = new Slot();
    slot->name = name;
    for (auto& a : slot->state.axes) a = 32767;
    slots.push_back(slot);
    return static_cast<KoInt32>(slots.size()) - 1;
}

void ScriptedJoystickBackend::Set(KoInt32 id, const JoystickState& state) {
    {
        std::lock_guard<std::mutex> g(lock);
        Slot* slot = Find(id);
        if (!slot) return;
        slot->state = state;
        slot->version++;
    }
    // Every waiter shares this condition, so all are woken and each checks its own slot; the lock
    // is already released, so they need not wait for it.
    changed.notify_all();
}

void ScriptedJoystickBackend::SetBroken(KoInt32 id, bool broken) {
    {
        std::lock_guard<std::mutex> g(lock);
        if (Slot* slot = Find(id)) {
            // Only the step from working to broken counts; repeating SetBroken(true) does not
            // raise the number again.
            if (broken && !slot->broken) slot->plugged++;
            slot->broken = broken;
            slot->version++;
        }
    }
    changed.notify_all();
}

bool ScriptedJoystickBackend::GetName(KoInt32 id, std::string* name) {
    std::lock_guard<std::mutex> g(lock);
    Slot* slot = Find(id);
    if (!slot || slot->broken) return false;
    *name = slot->name;
    return true;
}

std::unique_ptr<JoystickDevice> ScriptedJoystickBackend::Open(KoInt32 id) {
    std::lock_guard<std::mutex> g(lock);
    Slot* slot = Find(id);
    if (!slot || slot->broken) return nullptr;
    return std::make_unique<Device>(this, id, slot->plugged);
}

}  // namespace korva::gui
