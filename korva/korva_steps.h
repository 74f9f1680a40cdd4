#pragma once
// Start and stop steps of subsystems that KorvaInit and KorvaDispose call in a fixed order.
// Each lives in its own subsystem's files; this header gathers them.

#include "korva/core/ko_types.h"
#include "korva/net/ko_http_factory_internal.h"  // the HTTP constants and pools
#include "korva/net/ko_json_factory_internal.h"  // the JSON pools' start, stop and trim steps
#include "korva/net/ko_socket_internal.h"        // SocketsStartup, SocketsCleanup
#include "korva/services/ko_thread_internal.h"   // ThreadApiInit, ThreadApiDispose
