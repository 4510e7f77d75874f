#pragma once

// Shared by the fuzz targets of outside texts.

#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace fuzz {

// Keeps every settings and log folder of the process in a temporary folder of its own, unless
// the caller (the replay test) has chosen one.
inline void KeepDataInTemp() {
    static const bool done = [] {
        const char* preset = getenv("KS_DATA_ROOT");
        if (preset && *preset)
            return true;
        char dir[] = "/tmp/ks-fuzz-XXXXXX";
        if (!mkdtemp(dir)) {
            std::perror("mkdtemp");
            abort();
        }
        setenv("KS_DATA_ROOT", dir, 1);
        return true;
    }();
    (void)done;
}

inline std::string Text(const uint8_t* data, size_t size) {
    return std::string(reinterpret_cast<const char*>(data), size);
}

// Stops the run with a message: libFuzzer keeps the input that got here.
#define FUZZ_CHECK(condition)                                                                  \
    do {                                                                                       \
        if (!(condition)) {                                                                    \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
            abort();                                                                           \
        }                                                                                      \
    } while (0)

}  // namespace fuzz
