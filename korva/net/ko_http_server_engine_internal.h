#pragma once
// The server engine's helpers: the pooled task that carries one received chunk to a
// thread-pool worker, its pool, and the three scheduled tasks.

#include <deque>

#include "korva/services/ko_critical_section.h"
#include "korva/services/ko_task.h"

class KoData;
class KoHttpConnect;
class KoHttpServerEngine;
class KoHttpServerTaskPool;

class KoHttpServerProcessTask : public KoTask {
public:
    static const KoInt64 Type;  // 0x8310024
    KoHttpServerProcessTask(KoHttpServerTaskPool* pool, KoHttpServerEngine* engine);
    ~KoHttpServerProcessTask() override;
    // Copies the chunk; the task holds one use of the record until it has run. A key other
    // than 0 arms the connection's next receive once the chunk is handled.
    void SetProcessData(KoHttpConnect* connect, const void* data, KoInt64 offset, KoInt64 size,
                        KoUInt64 next = 0);
    void Execute() override;
    KoInt64 GetType() const override;

private:
    KoHttpServerTaskPool* pool;
    KoHttpServerEngine* engine;
    KoData* data;
    KoHttpConnect* connect = nullptr;
    KoInt64 offset = 0;
    KoUInt64 nextKey = 0;
};

class KoHttpServerTaskPool : public KoObject {
public:
    static const KoInt64 Type;  // 0x8310023
    explicit KoHttpServerTaskPool(KoHttpServerEngine* engine);
    ~KoHttpServerTaskPool() override;
    KoHttpServerProcessTask* GetTask();
    void Recycle(KoHttpServerProcessTask** task);
    void Collect();  // deletes the idle tasks
    KoInt64 GetType() const override;

private:
    static constexpr std::size_t ReuseMargin = 8;
    KoCriticalSection lock;
    std::deque<KoHttpServerProcessTask*> idle;
    KoHttpServerEngine* engine;
};

class KoTaskConnectClose : public KoTask {
public:
    explicit KoTaskConnectClose(KoHttpServerEngine* engine) : engine(engine) {}
    void Execute() override;

private:
    KoHttpServerEngine* engine;
};

class KoTaskConnectCheck : public KoTask {
public:
    explicit KoTaskConnectCheck(KoHttpServerEngine* engine) : engine(engine) {}
    void Execute() override;

private:
    KoHttpServerEngine* engine;
};

class KoTaskCacheCollect : public KoTask {
public:
    explicit KoTaskCacheCollect(KoHttpServerEngine* engine) : engine(engine) {}
    void Execute() override;

private:
    KoHttpServerEngine* engine;
};
