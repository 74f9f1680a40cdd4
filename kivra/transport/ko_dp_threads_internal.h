#pragma once
// The threads an engine runs mark themselves (the transport's loops, the call workers), so
// that a call that would wait for its own thread is told apart from one from outside.

class KoDPP2PEngine;
class KotpEngine;

namespace kivra_transport {

struct ThreadOwner {
    const KoDPP2PEngine* transport = nullptr;
    const KotpEngine* calls = nullptr;
};

// The calling thread's owner; threads of no engine have none.
ThreadOwner& CurrentThreadOwner();

}  // namespace kivra_transport
