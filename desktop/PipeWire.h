#pragma once

// The PipeWire client library, loaded at run time rather than linked: the console starts on
// systems without it and then simply has no portal path.

#include <pipewire/pipewire.h>

#include <cstdint>
#include <string>

// Every entry point of the library that the program calls; the rest of its interface is reached
// through the methods of the objects these return.
struct PipeWireFunctions {
    decltype(&pw_core_disconnect) core_disconnect;
    decltype(&pw_loop_destroy) loop_destroy;
    decltype(&pw_loop_new) loop_new;
    decltype(&pw_init) init;
    decltype(&pw_get_library_version) get_library_version;
    decltype(&pw_properties_new_string) properties_new_string;
    decltype(&pw_stream_add_listener) stream_add_listener;
    decltype(&pw_stream_connect) stream_connect;
    decltype(&pw_stream_disconnect) stream_disconnect;
    decltype(&pw_stream_dequeue_buffer) stream_dequeue_buffer;
    decltype(&pw_stream_destroy) stream_destroy;
    decltype(&pw_stream_new) stream_new;
    decltype(&pw_stream_queue_buffer) stream_queue_buffer;
    decltype(&pw_stream_set_active) stream_set_active;
    decltype(&pw_stream_update_params) stream_update_params;
    decltype(&pw_stream_get_node_id) stream_get_node_id;
    decltype(&pw_stream_get_state) stream_get_state;
    decltype(&pw_stream_state_as_string) stream_state_as_string;
    decltype(&pw_thread_loop_destroy) thread_loop_destroy;
    decltype(&pw_thread_loop_new) thread_loop_new;
    decltype(&pw_thread_loop_start) thread_loop_start;
    decltype(&pw_thread_loop_stop) thread_loop_stop;
    decltype(&pw_thread_loop_lock) thread_loop_lock;
    decltype(&pw_thread_loop_unlock) thread_loop_unlock;
    decltype(&pw_thread_loop_get_loop) thread_loop_get_loop;
    decltype(&pw_thread_loop_signal) thread_loop_signal;
    decltype(&pw_thread_loop_wait) thread_loop_wait;
    decltype(&pw_context_destroy) context_destroy;
    decltype(&pw_context_new) context_new;
    decltype(&pw_context_connect) context_connect;
    decltype(&pw_context_connect_fd) context_connect_fd;
    decltype(&pw_proxy_destroy) proxy_destroy;
};

// Loads the library and resolves all entry points; with one missing the library is closed again
// and the table stays as it was. The table of the first successful load is kept for the life of
// the process.
bool LoadPipeWire(const char* name);

// The loaded table; all null until LoadPipeWire succeeded.
const PipeWireFunctions& PipeWire();

// A version as major, minor, micro; all zero when unknown.
struct PipeWireVersion {
    uint32_t major = 0;
    uint32_t minor = 0;
    uint32_t micro = 0;
};

// "a.b.c" with three decimal numbers; anything else is unknown.
PipeWireVersion ParsePipeWireVersion(const std::string& text);

// An unknown version is never at least anything.
bool VersionAtLeast(const PipeWireVersion& version, const PipeWireVersion& threshold);
