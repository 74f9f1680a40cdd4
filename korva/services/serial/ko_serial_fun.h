#pragma once
// Device function calls: the function ids of the module framework and one call waiting in
// a device link's call queue.

#include <atomic>

#include "korva/core/ko_object.h"

union KoSerialDeviceBuffer;
class KoException;

// Function ids of the module framework; parameters and results are little-endian.
struct KoSerialFunctionCode {
    static constexpr KoInt16 GetSupport = -257;  // result: mask, 4 lists AP values, 8 CP values
    static constexpr KoInt16 GetErrorNo = -273;
    static constexpr KoInt16 ClearError = -274;
    static constexpr KoInt16 GetAPCount = -512;
    static constexpr KoInt16 GetAPName = -513;
    static constexpr KoInt16 GetAPValue = -514;
    static constexpr KoInt16 SetAPValue = -515;
    static constexpr KoInt16 GetCPCount = -768;
    static constexpr KoInt16 GetCPName = -769;
    static constexpr KoInt16 GetCPValue = -770;
    static constexpr KoInt16 SetCPValue = -771;
};

// One queued call. It points into the waiting caller's memory (parameters, result, done
// flag, exception slot); the queue stops touching that memory once the flag is set.
class KORVA_API KoSerialFunData : public KoObject {
public:
    KoInt16 funId = 0;
    const void* param = nullptr;
    KoInt64 paramCount = 0;
    KoSerialDeviceBuffer* ret = nullptr;  // may be null
    KoInt64 retCount = 0;
    KoInt32 priority = 0;  // larger runs first
    std::atomic<KoInt32>* done = nullptr;
    KoException** exception = nullptr;
};
