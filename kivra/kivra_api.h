#pragma once
// Export macro of the framework library: its classes and functions are hidden unless
// marked, as korva's are with KORVA_API.

#include "korva/core/ko_types.h"

#define KIVRA_API __attribute__((visibility("default")))
