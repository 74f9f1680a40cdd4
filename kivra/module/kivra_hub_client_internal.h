#pragma once
// How the hub client turns the hub's host name into an address, replaceable by tests.

#include "korva/core/ko_types.h"

class KoString;

namespace kivra {

// The host's IPv4 value (first octet in the lowest byte); throws KoException when it does
// not resolve. Runs on a thread of its own, never on the hub client's.
using HubResolver = KoUInt32 (*)(KoString* host);

// Puts a resolver in place for later lookups (null: the system's) and returns the one before.
HubResolver SetHubResolver(HubResolver resolver);

}  // namespace kivra
