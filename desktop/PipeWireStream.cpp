/*
 * Connects to the portal's PipeWire remote, negotiates one stream per known node and hands its
 * newest picture to the delegate registered for that rectangle. ConnectRemote starts the loop
 * thread, waits for the server's first answer, then creates the streams and connects them; from
 * there the static callbacks drive the work until DisconnectPipeWire undoes it. Locks are taken in
 * the order connection mutex, loop lock, streams mutex, session mutex. A stream record outlives
 * its stream, so delegates and frame rates can be set before a connection exists and survive its
 * end.
 */
#include "desktop/PipeWireStream.h"

#include <fcntl.h>
#include <spa/buffer/meta.h>
#include <spa/param/buffers.h>
#include <spa/param/format-utils.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <optional>
#include <string>

#include "common/Core/Logging.h"
#include "desktop/PortalReply.h"
#include "desktop/RemoteDesktopPortal.h"

using portal::kUnknownNode;
using portal::LogError;

namespace {

constexpr uint32_t kDefaultRate = 30;
// How long a connection waits for the server to answer its first sync.
constexpr int64_t kSyncTimeoutNs = 5LL * 1000 * 1000 * 1000;

// Holds the thread-loop lock for a scope; nothing without a loop.
class LoopLock {
public:
    // Keeps its own copy of the pointer, so that the unlock goes to the loop that was locked.
    explicit LoopLock(pw_thread_loop* loop) : loop_(loop) {
        if (loop_)
            PipeWire().thread_loop_lock(loop_);
    }
    ~LoopLock() {
        if (loop_)
            PipeWire().thread_loop_unlock(loop_);
    }
    LoopLock(const LoopLock&) = delete;
    LoopLock& operator=(const LoopLock&) = delete;

private:
    pw_thread_loop* loop_;
};

}  // namespace

// The returned pod lies in the builder's buffer, which must therefore outlive its use. With a rate
// of 30 the offer is 30/1 by default within 0/1 to 30/1, so the rate is an upper bound and a
// source may deliver less. Any size from 1x1 up is accepted here; the delegate checks it against
// the monitor later.
const spa_pod* BuildVideoFormatParam(spa_pod_builder* builder, uint32_t format, uint32_t rate) {
    const spa_rectangle minSize = SPA_RECTANGLE(1, 1);
    const spa_rectangle maxSize = SPA_RECTANGLE(4294967295u, 4294967295u);
    const spa_fraction minRate = SPA_FRACTION(0, 1);
    const spa_fraction rateFraction = SPA_FRACTION(rate, 1);
    return static_cast<const spa_pod*>(spa_pod_builder_add_object(
        builder, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
        SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw),
        SPA_FORMAT_VIDEO_format, SPA_POD_Id(format), SPA_FORMAT_VIDEO_size,
        SPA_POD_CHOICE_RANGE_Rectangle(&minSize, &minSize, &maxSize), SPA_FORMAT_VIDEO_framerate,
        SPA_POD_CHOICE_RANGE_Fraction(&rateFraction, &minRate, &rateFraction), SPA_FORMAT_VIDEO_maxFramerate,
        SPA_POD_CHOICE_RANGE_Fraction(&rateFraction, &minRate, &rateFraction)));
}

// One pod per pixel format, in order of preference: the BGR layouts come first because the frame
// processor passes them on without exchanging red and blue.
std::vector<const spa_pod*> BuildVideoFormatParams(spa_pod_builder* builder, uint32_t rate) {
    std::vector<const spa_pod*> params;
    for (uint32_t format :
         {SPA_VIDEO_FORMAT_BGRA, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_RGBA, SPA_VIDEO_FORMAT_RGBx})
        params.push_back(BuildVideoFormatParam(builder, format, rate));
    return params;
}

// These parameters answer a negotiated format. As with the format pods, the pointers are good only
// as long as the builder's buffer.
std::vector<const spa_pod*> BuildStreamParams(spa_pod_builder* builder, const PipeWireVersion& server,
                                              bool hasModifier) {
    std::vector<const spa_pod*> params;
    auto meta = [&](uint32_t type, int size) {
        params.push_back(static_cast<const spa_pod*>(spa_pod_builder_add_object(
            builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(type),
            SPA_PARAM_META_size, SPA_POD_Int(size))));
    };
    meta(SPA_META_VideoCrop, 16);
    // The choice lists the default first, then the minimum and the maximum.
    params.push_back(static_cast<const spa_pod*>(spa_pod_builder_add_object(
        builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Cursor),
        SPA_PARAM_META_size, SPA_POD_CHOICE_RANGE_Int(16432, 52, 4194352))));
    // A mask with one bit per memory type. DMA buffers are accepted only when the negotiated
    // format carries a modifier, which describes their layout.
    const int dataType =
        hasModifier ? ((1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_DmaBuf)) : (1 << SPA_DATA_MemPtr);
    params.push_back(static_cast<const spa_pod*>(
        spa_pod_builder_add_object(builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers,
                                   SPA_PARAM_BUFFERS_dataType, SPA_POD_Int(dataType))));
    meta(SPA_META_Header, 32);
    // Server 0.3.61 is not asked for the transform, 0.3.62 is. An unknown version counts as too
    // old.
    if (VersionAtLeast(server, PipeWireVersion{0, 3, 62}))
        meta(SPA_META_VideoTransform, 4);
    return params;
}

// Call with the streams mutex held and use the result only under it. A null argument would match a
// record that has no delegate, so pass a real one.
RemoteDesktopPortal::StreamRecord* RemoteDesktopPortal::FindDelegate(ScreenCastDelegate* delegate) {
    for (StreamRecord& r : streams_)
        if (r.delegate == delegate)
            return &r;
    return nullptr;
}

// PipeWire's data thread delivers frames under the streams mutex, and activating, connecting or
// disconnecting a stream waits for that thread: those calls are made without the streams mutex.
// A stream is created and destroyed only under the connection mutex or on the loop thread, so
// one found under the connection mutex and the loop lock stays while they are held.
pw_stream* RemoteDesktopPortal::DelegateStream(ScreenCastDelegate* delegate) {
    std::lock_guard<std::mutex> lock(streamsMutex_);
    StreamRecord* r = FindDelegate(delegate);
    return r ? r->stream : nullptr;
}

void RemoteDesktopPortal::PauseStream(ScreenCastDelegate* delegate) {
    std::lock_guard<std::mutex> connection(pipewireMutex_);
    LoopLock loop(threadLoop_);
    pw_stream* stream = DelegateStream(delegate);
    // Only a running stream is paused; in another state, or without a stream, the call does
    // nothing. ResumeStream mirrors this for a paused stream.
    if (stream && PipeWire().stream_get_state(stream, nullptr) == PW_STREAM_STATE_STREAMING)
        PipeWire().stream_set_active(stream, false);
}

void RemoteDesktopPortal::ResumeStream(ScreenCastDelegate* delegate) {
    std::lock_guard<std::mutex> connection(pipewireMutex_);
    LoopLock loop(threadLoop_);
    pw_stream* stream = DelegateStream(delegate);
    if (stream && PipeWire().stream_get_state(stream, nullptr) == PW_STREAM_STATE_PAUSED)
        PipeWire().stream_set_active(stream, true);
}

void RemoteDesktopPortal::SetStreamFrameRate(ScreenCastDelegate* delegate, unsigned framesPerSecond) {
    std::lock_guard<std::mutex> connection(pipewireMutex_);
    std::lock_guard<std::mutex> lock(streamsMutex_);
    StreamRecord* r = FindDelegate(delegate);
    if (!r)
        return;
    // kUnknownNode also marks a rate that was never set. A first request for 30 equals the default
    // the stream was offered with, so it is stored without a renegotiation; a request for 15 is
    // sent.
    const uint32_t applied = r->frameRate == kUnknownNode ? kDefaultRate : r->frameRate;
    r->frameRate = framesPerSecond;
    // New parameters renegotiate the stream, and a renegotiation can leave it with buffers that
    // are never mapped: an unchanged rate is not sent again.
    if (framesPerSecond == applied)
        return;
    // The event moves the update to the loop thread, where OnUpdateParams reads the stored rate.
    // Without a stream the rate just waits in the record for ConnectRemote.
    if (r->stream && r->updateEvent && threadLoop_)
        pw_loop_signal_event(PipeWire().thread_loop_get_loop(threadLoop_), r->updateEvent);
}

// False for an unregistered delegate and while there is no stream, so waiting for a connection
// does not count as a failure.
bool RemoteDesktopPortal::StreamFailed(ScreenCastDelegate* delegate) {
    std::lock_guard<std::mutex> lock(streamsMutex_);
    StreamRecord* r = FindDelegate(delegate);
    return r && r->stream && r->unmapped.Failed();
}

// Runs on the loop thread when the update event is signalled, either for a new rate or to get out
// of a run of unmapped buffers. Offering the formats again makes the stream negotiate anew, which
// leads back to OnStreamParamChanged.
void RemoteDesktopPortal::OnUpdateParams(void* data, uint64_t) {
    auto* r = static_cast<StreamRecord*>(data);
    RemoteDesktopPortal* self = r->portal;
    LoopLock loop(self->threadLoop_);
    uint32_t rate;
    pw_stream* stream;
    {
        std::lock_guard<std::mutex> lock(self->streamsMutex_);
        rate = r->frameRate == kUnknownNode ? kDefaultRate : r->frameRate;
        stream = r->stream;
    }
    // The event outlives a stream that StreamLost destroyed, so a late signal can find none.
    if (!stream)
        return;
    uint8_t buffer[4096];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
    std::vector<const spa_pod*> params = BuildVideoFormatParams(&builder, rate);
    PipeWire().stream_update_params(stream, params.data(), static_cast<uint32_t>(params.size()));
}

// Only logs. Streams whose node disappears are handled by StreamLost, and buffers without memory
// by OnStreamProcess.
void RemoteDesktopPortal::OnStreamStateChanged(void* data, pw_stream_state, pw_stream_state state,
                                               const char* error) {
    const uint32_t node = static_cast<StreamRecord*>(data)->nodeId;
    ORV_LOGGER(log);
    switch (state) {
        case PW_STREAM_STATE_ERROR:
            log.Error("PipeWire stream %u state error: %s", node, error ? error : "");
            break;
        case PW_STREAM_STATE_UNCONNECTED:
            log.Info("PipeWire stream %u unconnected", node);
            break;
        case PW_STREAM_STATE_CONNECTING:
            log.Info("PipeWire stream %u connecting", node);
            break;
        case PW_STREAM_STATE_PAUSED:
            log.Info("PipeWire stream %u paused", node);
            break;
        case PW_STREAM_STATE_STREAMING:
            log.Info("PipeWire streaming %u", node);
            break;
    }
}

void RemoteDesktopPortal::OnStreamParamChanged(void* data, uint32_t id, const spa_pod* param) {
    // A null param means that the format was cleared, which leaves nothing to answer.
    if (id != SPA_PARAM_Format || !param)
        return;
    auto* r = static_cast<StreamRecord*>(data);
    RemoteDesktopPortal* self = r->portal;
    spa_video_info_raw info = {};
    {
        // OnStreamProcess reads the size and format under this mutex; the local copy lets the
        // logging happen outside it.
        std::lock_guard<std::mutex> lock(self->streamsMutex_);
        spa_format_video_raw_parse(param, &r->videoInfo);
        info = r->videoInfo;
    }
    {
        ORV_LOGGER(log);
        log.Info("PipeWire stream %u format negotiated: %ux%u, format %u", r->nodeId, info.size.width,
                 info.size.height, static_cast<unsigned>(info.format));
    }
    const bool hasModifier = spa_pod_find_prop(param, nullptr, SPA_FORMAT_VIDEO_modifier) != nullptr;
    // The pods are built in this stack buffer, so it has to stay in scope until
    // stream_update_params has returned.
    uint8_t buffer[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
    std::vector<const spa_pod*> params = BuildStreamParams(&builder, self->serverVersion_, hasModifier);
    PipeWire().stream_update_params(r->stream, params.data(), static_cast<uint32_t>(params.size()));
}

void RemoteDesktopPortal::OnStreamProcess(void* data) {
    auto* r = static_cast<StreamRecord*>(data);
    RemoteDesktopPortal* self = r->portal;
    const PipeWireFunctions& pw = PipeWire();
    pw_buffer* newest = nullptr;
    // Drains the queue and keeps only the newest buffer. With A, B and C waiting, A and B go
    // straight back and C is processed, so a slow receiver skips pictures instead of lagging
    // behind.
    while (pw_buffer* next = pw.stream_dequeue_buffer(r->stream)) {
        if (newest)
            pw.stream_queue_buffer(r->stream, newest);
        newest = next;
    }
    if (!newest)
        return;
    spa_buffer* buffer = newest->buffer;
    auto* header = static_cast<spa_meta_header*>(
        spa_buffer_find_meta_data(buffer, SPA_META_Header, sizeof(spa_meta_header)));
    // The header is optional: a buffer without one is treated as good. A rejected buffer must
    // still be queued again, or the stream would run out of buffers.
    if (header && (header->flags & SPA_META_HEADER_FLAG_CORRUPTED)) {
        LogError("%s", "OnStreamProcess: pipewire buffer is corrupt\n");
        pw.stream_queue_buffer(r->stream, newest);
        return;
    }
    if (buffer->n_datas == 0 || !buffer->datas[0].data) {
        // A stream can come out of a negotiation with buffers that are never mapped, and then
        // delivers nothing until it is negotiated again.
        bool first, renegotiate;
        {
            std::lock_guard<std::mutex> lock(self->streamsMutex_);
            // Read before this buffer is counted, so that only the first buffer of a run logs the
            // error.
            first = !r->unmapped.InRun();
            renegotiate = r->unmapped.Unmapped(UnmappedBuffers::Clock::now());
        }
        if (first)
            LogError("%s", "OnStreamProcess: data is NULL\n");
        if (renegotiate) {
            ORV_LOGGER(log);
            log.Warning("PipeWire stream %u: buffers without memory for %lld s, negotiating again", r->nodeId,
                        static_cast<long long>(UnmappedBuffers::kLimit.count()));
            // Signalled rather than done here, so that the parameters are sent from the loop
            // thread. The unchanged rate is deliberately offered again, which SetStreamFrameRate
            // would suppress.
            if (r->updateEvent)
                pw_loop_signal_event(PipeWire().thread_loop_get_loop(self->threadLoop_), r->updateEvent);
        }
    } else {
        const spa_data& d = buffer->datas[0];
        // Held across OnFrame, so that RemoveScreenCastDelegate cannot return while its delegate
        // is still in use. OnFrame must therefore not call back into methods that take this mutex.
        std::lock_guard<std::mutex> lock(self->streamsMutex_);
        r->unmapped.Mapped();
        if (d.chunk && d.chunk->size != 0 && r->delegate) {
            // The chunk lies inside the mapped block; what is left of the block bounds the frame.
            const uint32_t offset = d.chunk->offset < d.maxsize ? d.chunk->offset : d.maxsize;
            const uint32_t size = std::min(d.chunk->size, d.maxsize - offset);
            r->delegate->OnFrame(static_cast<const unsigned char*>(d.data) + offset, size, d.chunk->stride,
                                 static_cast<int32_t>(r->videoInfo.size.width),
                                 static_cast<int32_t>(r->videoInfo.size.height), r->videoInfo.format);
        }
    }
    pw.stream_queue_buffer(r->stream, newest);
}

// Text that cannot be parsed leaves the version unknown, and BuildStreamParams then omits what
// needs a newer server.
void RemoteDesktopPortal::OnCoreInfo(void* data, const pw_core_info* info) {
    if (info && info->version)
        static_cast<RemoteDesktopPortal*>(data)->serverVersion_ = ParsePipeWireVersion(info->version);
}

void RemoteDesktopPortal::OnCoreDone(void* data, uint32_t id, int seq) {
    auto* self = static_cast<RemoteDesktopPortal*>(data);
    // Only the answer to the latest sync ends the wait in ConnectRemote; other done events are
    // ignored.
    if (id == PW_ID_CORE && seq == self->syncSeq_) {
        self->syncDone_ = true;
        PipeWire().thread_loop_signal(self->threadLoop_, false);
    }
}

void RemoteDesktopPortal::OnCoreError(void* data, uint32_t, int, int, const char* message) {
    auto* self = static_cast<RemoteDesktopPortal*>(data);
    ORV_LOGGER(log);
    log.Error("PipeWire remote error: %s", message ? message : "");
    // Ends the wait in ConnectRemote too, so that a reported error does not hold the caller until
    // the timeout.
    self->syncDone_ = true;
    PipeWire().thread_loop_signal(self->threadLoop_, false);
}

// Called for the removal of any global object; an id that is no stream's node matches no record
// and changes nothing.
void RemoteDesktopPortal::OnGlobalRemove(void* data, uint32_t id) {
    static_cast<RemoteDesktopPortal*>(data)->StreamLost(id);
}

// Runs on the loop thread with the loop lock held.
void RemoteDesktopPortal::StreamLost(uint32_t id) {
    const PipeWireFunctions& pw = PipeWire();
    std::vector<StreamRecord*> gone;
    {
        std::lock_guard<std::mutex> lock(streamsMutex_);
        for (StreamRecord& r : streams_)
            if (r.nodeId == id && r.stream)
                gone.push_back(&r);
    }
    // Records are erased only once this loop has stopped.
    for (StreamRecord* r : gone) {
        // Done without the streams mutex, because a disconnect waits for a frame in delivery and
        // that delivery needs the mutex. The pointers are cleared afterwards under it.
        pw.stream_disconnect(r->stream);
        pw.stream_destroy(r->stream);
    }
    const bool lost = !gone.empty();
    // The session is reloaded only when the last stream has gone. If one of two monitors
    // disappears, the other keeps streaming.
    bool any = false;
    {
        std::lock_guard<std::mutex> lock(streamsMutex_);
        for (StreamRecord* r : gone)
            r->stream = nullptr;
        for (const StreamRecord& r : streams_)
            any = any || r.stream != nullptr;
    }
    // The reload stops this loop, so it is asked for from the default main context.
    if (lost && !any)
        g_idle_add(
            [](gpointer portal) {
                static_cast<RemoteDesktopPortal*>(portal)->ReloadSession();
                return G_SOURCE_REMOVE;
            },
            this);
}

void RemoteDesktopPortal::ConnectPipeWire(int fd) {
    std::lock_guard<std::mutex> connection(pipewireMutex_);
    ConnectRemote(fd);
}

void RemoteDesktopPortal::ConnectWaitingRemote() {
    // Under the connection mutex: a session's end clears the mark before it disconnects, so a
    // connection made here is either undone by that end or not made.
    std::lock_guard<std::mutex> connection(pipewireMutex_);
    int fd;
    {
        std::lock_guard<std::mutex> lock(sessionMutex_);
        if (!remoteWaits_ || pipewireFd_ < 0)
            return;
        // Cleared under the session mutex, so that of several captures registering at once only
        // one makes the connection.
        remoteWaits_ = false;
        fd = pipewireFd_;
    }
    ORV_LOGGER(log);
    log.Info("A capture registered: connecting the session's PipeWire streams");
    ConnectRemote(fd);
}

// Called with the connection mutex held.
void RemoteDesktopPortal::ConnectRemote(int fd) {
    // The listeners keep a pointer to their event table, so the tables are static and outlive the
    // connections.
    static const pw_core_events coreEvents = [] {
        pw_core_events e = {};
        e.version = PW_VERSION_CORE_EVENTS;
        e.info = OnCoreInfo;
        e.done = OnCoreDone;
        e.error = OnCoreError;
        return e;
    }();
    static const pw_registry_events registryEvents = [] {
        pw_registry_events e = {};
        e.version = PW_VERSION_REGISTRY_EVENTS;
        e.global_remove = OnGlobalRemove;
        return e;
    }();
    static const pw_stream_events streamEvents = [] {
        pw_stream_events e = {};
        e.version = PW_VERSION_STREAM_EVENTS;
        e.state_changed = OnStreamStateChanged;
        e.param_changed = OnStreamParamChanged;
        e.process = OnStreamProcess;
        return e;
    }();
    const PipeWireFunctions& pw = PipeWire();
    // The function table is filled completely or not at all, so one null entry shows that the
    // library was not loaded.
    if (!pw.thread_loop_new)
        return;

    if (threadLoop_)
        return;  // one connection per session
    pw_thread_loop* loop = pw.thread_loop_new("pipewire-main-loop", nullptr);
    if (!loop)
        return;
    pw_context* context = pw.context_new(pw.thread_loop_get_loop(loop), nullptr, 0);
    if (!context) {
        LogError("%s", "Failed to create PipeWire context\n");
        pw.thread_loop_destroy(loop);
        return;
    }
    if (pw.thread_loop_start(loop) < 0) {
        LogError("%s", "Failed to start main PipeWire loop\n");
        pw.context_destroy(context);
        pw.thread_loop_destroy(loop);
        return;
    }
    // Published before any listener exists, since the callbacks reach the loop through this
    // member. A failure from here on leaves the loop and context in place, and DisconnectPipeWire
    // frees them.
    threadLoop_ = loop;
    context_ = context;
    libraryVersion_ = ParsePipeWireVersion(pw.get_library_version());

    LoopLock lock(loop);
    // A PipeWire remote is a Unix stream socket; anything else is not connected to.
    struct stat info;
    // The library takes ownership of the descriptor it is given and closes it, so it gets a
    // duplicate and the caller's stays open. The duplicate is numbered 3 or higher, clear of the
    // standard streams.
    const int own = fstat(fd, &info) == 0 && S_ISSOCK(info.st_mode) ? fcntl(fd, F_DUPFD_CLOEXEC, 3) : -1;
    core_ = own >= 0 ? pw.context_connect_fd(context, own, nullptr, 0) : nullptr;
    if (!core_) {
        LogError("%s", "Failed to connect PipeWire context\n");
        return;
    }
    pw_core_add_listener(core_, &coreListener_, &coreEvents, this);

    // A silent server must not hang the caller: a timer ends the wait.
    struct Timeout {
        RemoteDesktopPortal* self;
        bool expired = false;
    } timeout{this};
    pw_loop* pwLoop = pw.thread_loop_get_loop(loop);
    // The callback writes to a local variable, so the timer has to be destroyed before this
    // function returns.
    spa_source* timer = pw_loop_add_timer(
        pwLoop,
        [](void* data, uint64_t) {
            auto* t = static_cast<Timeout*>(data);
            t->expired = true;
            PipeWire().thread_loop_signal(t->self->threadLoop_, false);
        },
        &timeout);
    // Splits the limit into whole seconds and the remaining nanoseconds: 5 and 0. The null
    // interval makes it fire once.
    timespec value = {kSyncTimeoutNs / 1000000000, kSyncTimeoutNs % 1000000000};
    pw_loop_update_timer(pwLoop, timer, &value, nullptr, false);
    // The loop lock is held from before the sync is sent until the wait, so the answer cannot be
    // handled before syncSeq_ is stored.
    syncDone_ = false;
    syncSeq_ = pw_core_sync(core_, PW_ID_CORE, 0);
    // The wait releases the loop lock while it sleeps, which lets the loop thread run the
    // callbacks. The conditions are checked again after each wake-up.
    while (!syncDone_ && !timeout.expired)
        pw.thread_loop_wait(loop);
    pw_loop_destroy_source(pwLoop, timer);
    if (!syncDone_) {
        LogError("%s", "PipeWire core sync timed out\n");
        return;
    }

    registry_ = pw_core_get_registry(core_, PW_VERSION_REGISTRY, 0);
    if (registry_)
        pw_registry_add_listener(registry_, &registryListener_, &registryEvents, this);

    // Copies of what connecting needs, so that the records are not read again after the streams
    // mutex is released.
    struct NewStream {
        pw_stream* stream;
        uint32_t nodeId, frameRate;
    };
    std::vector<NewStream> made;
    {
        std::lock_guard<std::mutex> streams(streamsMutex_);
        for (StreamRecord& r : streams_) {
            // No node has been assigned to this rectangle yet, so there is nothing to connect to;
            // the record stays for a later connection.
            if (r.nodeId == kUnknownNode)
                continue;
            r.portal = this;
            r.stream = pw.stream_new(core_, "ks2-stream", pw.properties_new_string("pipewire.client.reuse=1"));
            if (!r.stream) {
                LogError("%s", "Failed to create PipeWire stream\n");
                continue;
            }
            // The event and the listener both keep the record's address, so the record must
            // neither move nor be erased before DisconnectPipeWire.
            r.updateEvent = pw_loop_add_event(pwLoop, OnUpdateParams, &r);
            // A failure counted on an earlier connection must not be held against the new stream.
            r.unmapped = UnmappedBuffers();
            pw.stream_add_listener(r.stream, &r.streamListener, &streamEvents, &r);
            made.push_back({r.stream, r.nodeId, r.frameRate});
        }
    }
    // Connected without the streams mutex: an earlier stream may already deliver frames.
    for (const NewStream& n : made) {
        uint8_t buffer[4096];
        spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
        // The rate a delegate asked for before the stream existed applies from the start.
        std::vector<const spa_pod*> params =
            BuildVideoFormatParams(&builder, n.frameRate == kUnknownNode ? kDefaultRate : n.frameRate);
        // Mapping the buffers is what gives OnStreamProcess a data pointer to read. One stream
        // that fails to connect is logged and does not stop the others.
        if (pw.stream_connect(
                n.stream, PW_DIRECTION_INPUT, n.nodeId,
                static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS),
                params.data(), static_cast<uint32_t>(params.size())) != 0)
            LogError("%s", "Could not connect pipewire stream.\n");
    }
}

// Called with the connection mutex held.
void RemoteDesktopPortal::DisconnectPipeWire() {
    const PipeWireFunctions& pw = PipeWire();
    // Makes a second call harmless. Stopping the loop joins its thread, so this must not run on
    // that thread or with the loop lock held.
    if (!threadLoop_)
        return;
    // Nothing runs on the loop thread any more once it stopped. PipeWire's data thread may still
    // be delivering a frame under the streams mutex, and a stream's disconnect waits for it: the
    // streams are disconnected without that mutex, and the records stay until they are.
    pw.thread_loop_stop(threadLoop_);
    pw_loop* pwLoop = pw.thread_loop_get_loop(threadLoop_);
    std::vector<StreamRecord*> records;
    {
        std::lock_guard<std::mutex> lock(streamsMutex_);
        // A record whose stream was lost still owns its update event, so either of the two is
        // reason enough to collect it.
        for (StreamRecord& r : streams_)
            if (r.stream || r.updateEvent)
                records.push_back(&r);
    }
    for (StreamRecord* r : records) {
        if (r->stream) {
            pw.stream_disconnect(r->stream);
            pw.stream_destroy(r->stream);
        }
        if (r->updateEvent)
            pw_loop_destroy_source(pwLoop, r->updateEvent);
    }
    {
        std::lock_guard<std::mutex> lock(streamsMutex_);
        for (StreamRecord* r : records) {
            // Both are cleared so that nothing later uses the destroyed objects. The delegate,
            // node and rate stay in the record.
            r->stream = nullptr;
            r->updateEvent = nullptr;
        }
    }
    // Taken down in reverse order of creation: the registry belongs to the core, the core to the
    // context, and the context to the loop.
    if (registry_)
        pw.proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
    registry_ = nullptr;
    if (core_)
        pw.core_disconnect(core_);
    core_ = nullptr;
    pw.context_destroy(context_);
    context_ = nullptr;
    pw.thread_loop_destroy(threadLoop_);
    // Allows ConnectRemote to connect again, as it refuses while a loop is set.
    threadLoop_ = nullptr;
    serverVersion_ = PipeWireVersion();
}

// Call with the streams mutex held. The size must match, and then either the position does or the
// caller passes -1, -1 and the record has no node yet. For example, -1, -1 with 1920x1080 takes a
// record at 0, 0 while its node is unknown; once the node is known, it no longer matches and a new
// record is added.
RemoteDesktopPortal::StreamRecord& RemoteDesktopPortal::FindOrAddStream(int left, int top, int width,
                                                                        int height) {
    for (StreamRecord& r : streams_) {
        if (r.width != width || r.height != height)
            continue;
        if ((r.left == left && r.top == top) || (left == -1 && top == -1 && r.nodeId == kUnknownNode))
            return r;
    }
    StreamRecord record;
    record.left = left;
    record.top = top;
    record.width = width;
    record.height = height;
    streams_.push_back(record);
    return streams_.back();
}

RemoteDesktopPortal::ScreenCastDelegate* RemoteDesktopPortal::AddScreenCastDelegate(
    int left, int top, int width, int height, ScreenCastDelegate* delegate) {
    bool connect;
    std::optional<RetryStart> retry;
    {
        std::lock_guard<std::mutex> lock(streamsMutex_);
        // A rectangle has one delegate: a later registration for the same record replaces the
        // earlier one.
        FindOrAddStream(left, top, width, height).delegate = delegate;
        // Under the same locks as the record: a retry coming due meanwhile sees the delegate and
        // the registration together.
        std::lock_guard<std::mutex> session(sessionMutex_);
        retry = CaptureRegisteredLocked();
        connect = remoteWaits_;
    }
    // Acted on only after both mutexes are released, because connecting takes the connection mutex
    // first and then these two again.
    if (connect)
        ConnectWaitingRemote();
    if (retry)
        RunRetry(*retry);
    return delegate;
}

// Only the link is cleared. The stream keeps running and its pictures are discarded until a
// delegate registers for the same rectangle again.
void RemoteDesktopPortal::RemoveScreenCastDelegate(ScreenCastDelegate* delegate) {
    std::lock_guard<std::mutex> lock(streamsMutex_);
    for (StreamRecord& r : streams_)
        if (r.delegate == delegate) {
            r.delegate = nullptr;
            return;
        }
}
