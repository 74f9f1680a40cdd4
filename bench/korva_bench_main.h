#pragma once
// The main of a benchmark program that needs the library started and nothing else.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "korva/korva.h"

inline int RunKorvaBenchmarks(int argc, char** argv) {
    if (!KorvaInit()) {
        std::fprintf(stderr, "KorvaInit failed\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    int rc = benchmark::ReportUnrecognizedArguments(argc, argv) ? 1 : 0;
    if (rc == 0) benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    KorvaDispose();
    return rc;
}
