// What the fuzz targets share.
#pragma once

#include <cstdio>
#include <cstdlib>

// Stops the run when a property of the code under test does not hold, so that
// libFuzzer keeps the input as a finding.
inline void require(bool condition, const char *what) {
    if (!condition) {
        std::fprintf(stderr, "property broken: %s\n", what);
        std::abort();
    }
}
