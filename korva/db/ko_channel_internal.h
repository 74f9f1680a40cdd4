#pragma once
// Library-internal: opens a channel of any kind (the public open makes file channels).

#include "korva/db/ko_channel.h"

KoChannel* KoChannelOpen(KoInt64 kind, KoString* path);
