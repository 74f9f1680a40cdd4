#pragma once
// The pooled task that answers one request on a worker of the engine's pool.

#include "korva/services/ko_task.h"

class KotpEngine;
class KotpRequest;

class KotpEngineResponseTask : public KoTask {
public:
    KotpEngineResponseTask();
    // Answers the request (or its reading error) and gives everything back, the task itself
    // included. Nothing escapes: an exception of a method or of sending ends only this call.
    void Execute() override;

    KotpEngine* engine = nullptr;
    KotpRequest* request = nullptr;  // owned while the task runs
    KoException* error = nullptr;    // what reading the request threw, or null
};
