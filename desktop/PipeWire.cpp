/*
 * Opens the PipeWire library at run time, resolves its entry points by name into a table of
 * function pointers and reads its version text. LoadPipeWire must have returned true before
 * anything is called through PipeWire(), since the table holds null pointers until then. The table
 * is published only when complete and is not replaced afterwards. Parsed versions are meant for
 * VersionAtLeast, which turns down 0.0.0 whatever the threshold.
 */
#include "desktop/PipeWire.h"

#include <dlfcn.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <tuple>

#include "common/Core/Logging.h"

namespace {

// Guards the publishing of the two variables below. PipeWire() reads without it, which relies on
// the table being written just once, before its users start.
std::mutex loadMutex;
PipeWireFunctions loaded{};
// Not closed once set, so the pointers in the table stay valid until the process ends.
void* loadedLibrary = nullptr;

// The slot is the address of a function pointer seen as void**, so one loop can fill members of
// different function types.
struct Entry {
    const char* name;
    void** slot;
};

}  // namespace

bool LoadPipeWire(const char* name) {
    void* library = dlopen(name, RTLD_LAZY);
    if (!library) {
        // Fetched before the logger runs, because dlerror hands out only the latest error and
        // clears it.
        const char* error = dlerror();
        ORV_LOGGER(log);
        log.Error("dlopen(%s) failed.", name);
        if (error)
            log.Error("dlerror(): %s", error);
        else
            log.Error("%s", "dlerror() is null");
        return false;
    }

    // Filled locally first, so a library lacking a symbol leaves the published table unchanged.
    PipeWireFunctions table{};
    const Entry entries[] = {
        {"pw_core_disconnect", reinterpret_cast<void**>(&table.core_disconnect)},
        {"pw_loop_destroy", reinterpret_cast<void**>(&table.loop_destroy)},
        {"pw_loop_new", reinterpret_cast<void**>(&table.loop_new)},
        {"pw_init", reinterpret_cast<void**>(&table.init)},
        {"pw_get_library_version", reinterpret_cast<void**>(&table.get_library_version)},
        {"pw_properties_new_string", reinterpret_cast<void**>(&table.properties_new_string)},
        {"pw_stream_add_listener", reinterpret_cast<void**>(&table.stream_add_listener)},
        {"pw_stream_connect", reinterpret_cast<void**>(&table.stream_connect)},
        {"pw_stream_disconnect", reinterpret_cast<void**>(&table.stream_disconnect)},
        {"pw_stream_dequeue_buffer", reinterpret_cast<void**>(&table.stream_dequeue_buffer)},
        {"pw_stream_destroy", reinterpret_cast<void**>(&table.stream_destroy)},
        {"pw_stream_new", reinterpret_cast<void**>(&table.stream_new)},
        {"pw_stream_queue_buffer", reinterpret_cast<void**>(&table.stream_queue_buffer)},
        {"pw_stream_set_active", reinterpret_cast<void**>(&table.stream_set_active)},
        {"pw_stream_update_params", reinterpret_cast<void**>(&table.stream_update_params)},
        {"pw_stream_get_node_id", reinterpret_cast<void**>(&table.stream_get_node_id)},
        {"pw_stream_get_state", reinterpret_cast<void**>(&table.stream_get_state)},
        {"pw_stream_state_as_string", reinterpret_cast<void**>(&table.stream_state_as_string)},
        {"pw_thread_loop_destroy", reinterpret_cast<void**>(&table.thread_loop_destroy)},
        {"pw_thread_loop_new", reinterpret_cast<void**>(&table.thread_loop_new)},
        {"pw_thread_loop_start", reinterpret_cast<void**>(&table.thread_loop_start)},
        {"pw_thread_loop_stop", reinterpret_cast<void**>(&table.thread_loop_stop)},
        {"pw_thread_loop_lock", reinterpret_cast<void**>(&table.thread_loop_lock)},
        {"pw_thread_loop_unlock", reinterpret_cast<void**>(&table.thread_loop_unlock)},
        {"pw_thread_loop_get_loop", reinterpret_cast<void**>(&table.thread_loop_get_loop)},
        {"pw_thread_loop_signal", reinterpret_cast<void**>(&table.thread_loop_signal)},
        {"pw_thread_loop_wait", reinterpret_cast<void**>(&table.thread_loop_wait)},
        {"pw_context_destroy", reinterpret_cast<void**>(&table.context_destroy)},
        {"pw_context_new", reinterpret_cast<void**>(&table.context_new)},
        {"pw_context_connect", reinterpret_cast<void**>(&table.context_connect)},
        {"pw_context_connect_fd", reinterpret_cast<void**>(&table.context_connect_fd)},
        {"pw_proxy_destroy", reinterpret_cast<void**>(&table.proxy_destroy)},
    };
    // Catches a member added to the struct without a name here. It counts pointers only, so a name
    // paired with the wrong member still compiles.
    static_assert(sizeof(entries) / sizeof(entries[0]) == sizeof(PipeWireFunctions) / sizeof(void*),
                  "one name per entry point");

    // The loop goes on after a missing symbol, so one attempt logs all of them.
    bool complete = true;
    for (const Entry& entry : entries) {
        // Drops any older error, so that the text read below belongs to this lookup.
        dlerror();
        *entry.slot = dlsym(library, entry.name);
        if (!*entry.slot) {
            const char* error = dlerror();
            ORV_LOGGER(log);
            log.Error("Symbol %sload failed, dlerror():%s", entry.name, error ? error : "");
            complete = false;
        }
    }
    if (!complete) {
        dlclose(library);
        return false;
    }

    // Taken only now, so two threads may both resolve the symbols; the first to get here publishes
    // its table and the other gives its handle back.
    std::lock_guard<std::mutex> lock(loadMutex);
    if (loadedLibrary) {
        dlclose(library);  // the first table stays; this only dropped the extra reference
        return true;
    }
    loaded = table;
    loadedLibrary = library;
    return true;
}

const PipeWireFunctions& PipeWire() {
    return loaded;
}

PipeWireVersion ParsePipeWireVersion(const std::string& text) {
    uint32_t parts[3];
    size_t count = 0;
    size_t start = 0;
    for (;;) {
        const size_t dot = text.find('.', start);
        const std::string part =
            text.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        // The count check comes before the write below and keeps a fourth part out of the array.
        // The digit check is needed because strtoull would accept blanks and signs, so that "-1"
        // would wrap to a huge number.
        if (count == 3 || part.empty() || part.find_first_not_of("0123456789") != std::string::npos)
            return {};
        // strtoull leaves errno alone on success, so a stale value would look like an overflow.
        errno = 0;
        const unsigned long long value = std::strtoull(part.c_str(), nullptr, 10);
        if (errno != 0 || value > UINT32_MAX)
            return {};
        parts[count++] = static_cast<uint32_t>(value);
        if (dot == std::string::npos)
            break;
        // After a trailing dot, as in "1.2.", start equals the text's length; substr then gives an
        // empty part, which is rejected.
        start = dot + 1;
    }
    if (count != 3)
        return {};
    return {parts[0], parts[1], parts[2]};
}

bool VersionAtLeast(const PipeWireVersion& version, const PipeWireVersion& threshold) {
    // An unknown version must not enable anything, so 0.0.0 fails even against a threshold of
    // 0.0.0.
    if (version.major == 0 && version.minor == 0 && version.micro == 0)
        return false;
    // Compares major first, then minor, then micro, as numbers: 1.0.0 is above 0.3.65, and 0.3.9
    // is below 0.3.33.
    return std::tie(version.major, version.minor, version.micro) >=
           std::tie(threshold.major, threshold.minor, threshold.micro);
}
