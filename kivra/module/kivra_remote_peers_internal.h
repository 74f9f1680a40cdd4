#pragma once
// The remote callers a host allows on its module beside loopback and the hub: a small set
// of IPv4 values behind a lock of its own, which is taken under the transport's lock and
// takes none itself.

#include <algorithm>
#include <mutex>
#include <vector>

#include "korva/core/ko_types.h"

namespace kivra {

class RemotePeers {
public:
    void Allow(KoUInt32 address) {
        std::lock_guard<std::mutex> guard(lock);
        if (!Has(address)) addresses.push_back(address);
    }
    void Clear() {
        std::lock_guard<std::mutex> guard(lock);
        addresses.clear();
    }
    bool Contains(KoUInt32 address) {
        std::lock_guard<std::mutex> guard(lock);
        return Has(address);
    }

private:
    bool Has(KoUInt32 address) const {
        return std::find(addresses.begin(), addresses.end(), address) != addresses.end();
    }

    std::mutex lock;
    // guards: addresses
    std::vector<KoUInt32> addresses;
};

}  // namespace kivra
