#pragma once
// The export mark of the framework library's classes and functions.

#include "korva/core/ko_types.h"

#ifndef KIVRA_API
#define KIVRA_API __attribute__((visibility("default")))
#endif
