#pragma once

// The process-wide remote-desktop session of the desktop portal (xdg-desktop-portal on the
// session bus), through which a Wayland session receives input, shares its clipboard and hands
// out screen-cast streams. Replies and signals of the portal are dispatched by the default GLib
// main context, which the GUI thread iterates; nothing here runs a main loop of its own. Input
// events leave in the order they were given, one at a time, from the session's sender thread.
// Diagnostics go to the log.

// GIO names a structure member "signals", which Qt defines as a keyword macro: keep the macro
// out of GIO's headers when a Qt header came first.
#ifdef signals
#pragma push_macro("signals")
#undef signals
#include <gio/gio.h>
#pragma pop_macro("signals")
#else
#include <gio/gio.h>
#endif
#include <pipewire/pipewire.h>
#include <spa/param/video/raw.h>

#include "common/Core/OwnedThreads.h"
#include "desktop/PipeWire.h"
#include "desktop/PipeWireStream.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

class RemoteDesktopPortal {
public:
    // Receives the frames of one screen-cast stream, on the PipeWire loop thread.
    class ScreenCastDelegate {
    public:
        virtual ~ScreenCastDelegate() = default;
        // size bytes of mapped memory, valid only during the call, holding width x height pixels
        // of 4 bytes whose rows are stride bytes apart, in the SPA raw video format (BGRA, BGRx,
        // RGBA or RGBx) that the stream negotiated.
        virtual void OnFrame(const unsigned char* frame, uint32_t size, int32_t stride, int32_t width,
                             int32_t height, uint32_t format) = 0;
    };
    // Receives what another program put on the clipboard.
    class ClipboardDelegate {
    public:
        virtual ~ClipboardDelegate() = default;
        virtual void OnClipboardData(const std::string& mimeType, const std::vector<unsigned char>& data) = 0;
    };

    // Where the session's set-up stands. From creating to starting, reloading and waiting to ask
    // again, the screen cast is on its way; failed when a step was refused or failed (and it is
    // not asked for again now), or nothing remote exists.
    enum class Phase {
        kIdle,  // no session asked for, or the started one was closed
        kCreating,
        kSelectingDevices,
        kSelectingSources,
        kRequestingClipboard,
        kStarting,
        kStarted,
        kReloading,  // the old session ends before a new one is asked for
        kWaitingToRetry,  // the last chain failed; the portal is asked again when the delay ends
        kFailed,
    };
    static const char* PhaseName(Phase phase);

    // Parts of the session the first Init asks for.
    static constexpr unsigned kScreenCast = 1;
    static constexpr unsigned kClipboard = 4;

    static RemoteDesktopPortal& Instance();

    // Sets the session up once per process when IsPortalSession; the first caller's mask decides.
    // A later caller that asks for the screen cast after the session was refused, failed or
    // closed asks the portal again (the user sees the dialog again).
    //
    // While the screen cast is wanted (a stream record has a delegate, or a delegate was added
    // since the last try was scheduled or began: a capture that fails restarts and registers
    // again a second later), a chain of the screen cast that ends without a started session for
    // any reason but the user's refusal (an error, a refusal by the portal's back end, a back end
    // that is gone) is asked for again after RetryDelay(0), RetryDelay(1) ... with no limit on
    // the number of tries; a started session sets the delays back to the first. A retry due
    // while no delegate is registered asks nothing and the screen cast counts as failed, until
    // a delegate is added again: when one was added since the retry was scheduled (a capture
    // between two restarts), the next one added asks at once; otherwise it schedules the next
    // retry. A capture that stopped for good adds none, and nothing is asked. A refusal by the
    // user is asked again only by a later Init that asks for the screen cast; such a start also
    // asks at once in place of a retry that waits. A session without the screen cast is not
    // asked for again. A session that starts while no delegate is registered connects its
    // PipeWire streams only once a delegate is added.
    //
    // Each chain of requests (the first, a reload's, a retry's) has a number that its answers
    // carry. When a chain ends (it failed, or a new one began) the Response subscriptions it
    // still has end with it (their requests are closed at the portal), and an answer of it that
    // comes later is dropped (logged).
    void Init(unsigned mask);
    // The delay before the retry numbered retry (from 0): doubling from kFirstRetryDelay, at
    // most kRetryDelayCap.
    static std::chrono::milliseconds RetryDelay(unsigned retry);
    static constexpr std::chrono::seconds kFirstRetryDelay{1};
    static constexpr std::chrono::seconds kRetryDelayCap{30};

    // Each returns true only when the event was queued for a session that was granted the device
    // (pointer or keyboard) it needs; false means the caller should inject another way. The
    // queued events are sent in order, each after the portal answered the one before. A full
    // queue drops pointer events at once; a key event waits (up to kInputCatchUp) for the sender
    // to catch up first, and the release of a key whose press was queued is always taken, so that
    // no key stays down. The events a full queue dropped are logged once the sender caught up;
    // those still queued when the session ends (closed, reloaded, or the process ending) are
    // dropped, never sent to a later session, and logged with their number.
    bool NotifyPointerMotionAbsolute(int x, int y);
    // Wheel steps: dx to the right, dy downwards.
    bool NotifyPointerAxis(int dx, int dy);
    bool NotifyPointerButton(int evdevButton, int pressed);
    bool NotifyKeyboardKeycode(int evdevKeycode, int pressed);

    // Ends the session on the object's reload thread (owned, joined by the next reload and by
    // the destructor), then asks the portal for a new one from
    // the default main context. The screen-cast delegates stay registered and receive the frames
    // of the new session's streams. A retry that was waiting is dropped: the reload asks now,
    // and a failure of its chain is asked again as Init tells, from the first delay.
    void ReloadSession();
    // Ends the session and drops a retry that was waiting; the stream records go with their
    // delegates.
    void CloseSession();

    // True when the screen cast cannot deliver: the user refused or cancelled a step of the
    // session, the portal has no remote desktop, a failed chain is not asked for again because
    // no delegate wants it, or no session started within the answer deadline of the request
    // (Init, a reload or a new start; the retries go on meanwhile, and a capture that fails
    // and restarts keeps them going). Before the deadline a waiting retry is on its way, not
    // failed. The deadline is kAnswerDeadline, or the whole seconds of the setting
    // kAnswerDeadlineSetting when it holds a positive number (read by the first Init).
    bool ScreenCastFailed();
    static constexpr std::chrono::seconds kAnswerDeadline{120};
    static constexpr const char* kAnswerDeadlineSetting = "portal_answer_deadline";

    // The stream record for the rectangle (found or added) gets the delegate. A started
    // session's streams that wait for a delegate are connected, and a retry held for a capture
    // between two restarts asks now (Init tells when).
    ScreenCastDelegate* AddScreenCastDelegate(int left, int top, int width, int height,
                                              ScreenCastDelegate* delegate);
    // Returns only after an OnFrame running on the delegate has ended.
    void RemoveScreenCastDelegate(ScreenCastDelegate* delegate);
    // A streaming stream becomes inactive; a paused one active again. Others are left alone.
    void PauseStream(ScreenCastDelegate* delegate);
    void ResumeStream(ScreenCastDelegate* delegate);
    // Stored for the delegate's stream; applied at once when the stream exists and the rate
    // differs from the one it has.
    void SetStreamFrameRate(ScreenCastDelegate* delegate, unsigned framesPerSecond);
    // True when the delegate's stream hands out buffers without memory and a renegotiation did
    // not mend it (see UnmappedBuffers); false again once a buffer with memory arrives.
    bool StreamFailed(ScreenCastDelegate* delegate);

    // Delegates are called without the portal's locks held, so a delegate may add or remove
    // delegates from its call. Removal returns once no other thread is delivering content.
    ClipboardDelegate* AddClipboardDelegate(ClipboardDelegate* delegate);
    void RemoveClipboardDelegate(ClipboardDelegate* delegate);
    // Offers the data as the clipboard's content; false without a portal clipboard or when the
    // portal refused.
    bool SetSelection(const std::string& mimeType, const std::vector<unsigned char>& data);
    // The Clipboard proxy's "g-signal" handler; portal is this object.
    static void OnClipboardSignal(GDBusProxy* proxy, const gchar* sender, const gchar* signal,
                                  GVariant* parameters, gpointer portal);

    RemoteDesktopPortal(const RemoteDesktopPortal&) = delete;
    RemoteDesktopPortal& operator=(const RemoteDesktopPortal&) = delete;

private:
    RemoteDesktopPortal() = default;
    ~RemoteDesktopPortal();

    struct StreamRecord {
        ScreenCastDelegate* delegate = nullptr;
        int32_t left = -1, top = -1, width = -1, height = -1;
        uint32_t frameRate = 0xFFFFFFFF;
        uint32_t nodeId = 0xFFFFFFFF;
        spa_hook streamListener = {};
        pw_stream* stream = nullptr;
        spa_source* updateEvent = nullptr;
        spa_video_info_raw videoInfo = {};
        RemoteDesktopPortal* portal = nullptr;
        UnmappedBuffers unmapped;  // under streamsMutex_
    };
    // A copy of what a call needs, taken under the session lock.
    struct SessionRef {
        GDBusProxy* proxy = nullptr;  // a reference of ours, or null
        std::string handle;           // empty without a session
        GCancellable* requests = nullptr;  // ChainStep only: the chain's (a reference of ours)
        ~SessionRef();
    };

    // Devices of the Start response.
    static constexpr uint32_t kKeyboard = 1;
    static constexpr uint32_t kPointer = 2;

    SessionRef Session(GDBusProxy* RemoteDesktopPortal::*proxy);
    // What the step of chain needs, with the chain's cancellable; empty (the step dropped and
    // logged) when the chain has ended.
    SessionRef ChainStep(GDBusProxy* RemoteDesktopPortal::*proxy, unsigned chain, const char* step);
    // Under sessionMutex_: true when chain is the one on its way; else the answer is logged as
    // dropped.
    bool LiveChain(unsigned chain, const char* answer);
    // LiveChain, taking sessionMutex_.
    bool StillLive(unsigned chain, const char* answer);
    // Under sessionMutex_: ends the chain on its way: its number is no longer live. Returns its
    // cancellable (ours, or null) for the caller to cancel once the lock is released.
    GCancellable* EndChain();
    // Under sessionMutex_: ends the chain before (returned as EndChain does) and begins the next,
    // numbered chain_.
    GCancellable* BeginChain();
    // Cancels (ending its Response subscriptions) and releases a cancellable of EndChain.
    static void CancelChain(GCancellable* requests);
    // The one place the phase changes, under sessionMutex_; the change is logged.
    void SetPhase(Phase next);
    // The next step of a chain on its way (a failed or ended chain stays as it is).
    void Advance(Phase next);
    StreamRecord& FindOrAddStream(int left, int top, int width, int height);
    // What a full queue does with an event.
    enum class WhenFull {
        kDrop,   // refuses it
        kWait,   // waits up to kInputCatchUp for room, then refuses it
        kTake,   // takes it beyond the limit
    };
    static constexpr std::chrono::seconds kInputCatchUp{5};
    // Queues the calls (consumed) for the sender thread when the session has the device.
    bool SendInput(uint32_t device, std::vector<std::pair<const char*, GVariant*>> calls,
                   WhenFull whenFull = WhenFull::kDrop);
    // Logs the events a full queue refused since the last report, if any.
    void ReportDroppedInput();
    void SenderLoop();
    void StopSender();
    // Drops the queued events and waits for the one being sent (its call has a deadline), so
    // that none reaches the portal after the session's Close.
    void DropPendingInput();
    // Frees the events a session's end took off the queue and logs how many went unsent, then
    // what a full queue refused.
    void DiscardInputs(std::deque<std::pair<const char*, GVariant*>>& inputs);
    // Ends the session; keepDelegates leaves each record's rectangle, delegate and frame rate.
    void EndSession(bool keepDelegates);
    // Under streamsMutex_: a record has a delegate.
    bool AnyDelegate() const;

    // The retry of the screen cast (PortalRetry.cpp). The session's steps tell it how a chain
    // began, failed, started or was closed; the capture side enters it only through
    // CaptureRegisteredLocked, and runs what that returns with RunRetry.
    //
    // A retry begun under the locks, for RunRetry to run once they are released.
    struct RetryStart {
        unsigned retry = 0;              // the retries scheduled before it (its number in the log)
        unsigned chain = 0;              // the chain it begins
        GCancellable* before = nullptr;  // the requests of the chain it replaces (ours, or null)
    };
    // Under sessionMutex_: what a first request (Init, a reload, a new start) begins with.
    void BeginAsking();
    // The chain ended without a started session: a retryable end (anything but the user's
    // refusal) of a screen-cast chain is asked again while a delegate wants it. Nothing for a
    // chain that has ended.
    void ChainFailed(unsigned chain, bool retryable);
    // Under sessionMutex_: the screen cast fails, and is not asked for again (no remote desktop
    // exists).
    void FailWithoutRetry();
    // Under sessionMutex_: a session started; a later loss asks again from the first delay.
    void RetryFromFirst();
    // Under sessionMutex_: the session was closed; nothing is asked again until a new start.
    void StopRetrying();
    // Under streamsMutex_ and sessionMutex_, by AddScreenCastDelegate once the record has its
    // delegate: a chain that failed while none wanted it (and that the user did not refuse) is
    // asked again after the next delay, or now when its retry came due while the capture was
    // away between two restarts: that retry is returned, begun, for RunRetry after the locks.
    std::optional<RetryStart> CaptureRegisteredLocked();
    // After the locks: the replaced chain's requests end and the retry's chain asks the portal.
    void RunRetry(const RetryStart& start);
    // Under streamsMutex_ and sessionMutex_: a record has a delegate, or one was added since the
    // last try was scheduled or began.
    bool ScreenCastWanted() const;
    // Under sessionMutex_: sets the timer of the next retry and waits for it.
    void ScheduleRetry();
    // Under sessionMutex_: drops the waiting retry's timer, if any.
    void DropRetry();
    // The retry timer (source) is due: asks again when a delegate is registered; holds the
    // retry for the next delegate added when one was added since it was scheduled.
    void RetryDue(guint source);
    // Under streamsMutex_ and sessionMutex_: a retry asks now. Its chain begins; the requests of
    // the chain it replaces are handed out with it.
    RetryStart BeginRetryLocked();

    // Ends what is left of the last session on the reload thread, then runs CreateSession of
    // chain from the default main context.
    void NewChain(unsigned chain);
    // Init after the first: a new session when the last one was refused, failed or closed, or
    // at once in place of a retry that waits.
    void AskAgain();
    static void OnChainCallDone(GObject* source, GAsyncResult* result, gpointer call);
    void HandleOwnerChanged(GVariant* parameters);
    void HandleTransfer(GVariant* parameters);
    // The descriptor of a SelectionRead or SelectionWrite call; -1 with the failure logged.
    int SelectionDescriptor(const SessionRef& cb, const char* method, GVariant* parameters);
    // Hands content to each delegate, outside delegatesMutex_.
    void DeliverClipboardData(const std::string& mimeType, const std::vector<unsigned char>& content);

    // The session chain; every step runs where the default main context dispatches it, and
    // every answer carries the number of its chain (the user data of the Response callbacks and
    // of the calls' completions).
    // Subscribes to the Response of a new request of the chain whose cancellable is given and
    // begins its options with the request's handle token; the caller adds its own options and
    // makes the call.
    void BeginRequest(GCancellable* requests, unsigned chain,
                      void (*onResponse)(GVariant* parameters, void* chain), GVariantBuilder* options);
    void CreateSession(unsigned chain);
    void SelectDevices(unsigned chain);
    void SelectSources(unsigned chain);
    void RequestClipboard(unsigned chain);
    void Start(unsigned chain);
    // The answer of a step whose results carry nothing we use: true when the live chain was
    // granted it; a denial (logged) ends the chain; an answer of an ended chain is dropped.
    bool StepGranted(GVariant* parameters, unsigned chain, const char* denial);
    static void OnCreateSessionResponse(GVariant* parameters, void* chain);
    static void OnSelectDevicesResponse(GVariant* parameters, void* chain);
    static void OnSelectSourcesResponse(GVariant* parameters, void* chain);
    static void OnStartResponse(GVariant* parameters, void* chain);
    static void OnRequestClipboardDone(GObject* source, GAsyncResult* result, gpointer chain);
    static void OnOpenPipewireRemote(GObject* source, GAsyncResult* result, gpointer chain);

    // The PipeWire side (PipeWireStream.cpp): connects over pipewireFd_ and opens one stream per
    // named record; the disconnection stops the loop before anything is destroyed. Lock order:
    // the thread-loop lock before streamsMutex_.
    void ConnectPipeWire(int fd);
    // Connects the started session's remote that waits for a delegate, if any.
    void ConnectWaitingRemote();
    // ConnectPipeWire with the connection mutex held.
    void ConnectRemote(int fd);
    void DisconnectPipeWire();
    pw_stream* DelegateStream(ScreenCastDelegate* delegate);
    StreamRecord* FindDelegate(ScreenCastDelegate* delegate);
    void StreamLost(uint32_t id);
    static void OnCoreInfo(void* portal, const pw_core_info* info);
    static void OnCoreDone(void* portal, uint32_t id, int seq);
    static void OnCoreError(void* portal, uint32_t id, int seq, int res, const char* message);
    static void OnGlobalRemove(void* portal, uint32_t id);
    static void OnStreamStateChanged(void* record, pw_stream_state old, pw_stream_state state, const char* error);
    static void OnStreamParamChanged(void* record, uint32_t id, const spa_pod* param);
    static void OnStreamProcess(void* record);
    static void OnUpdateParams(void* record, uint64_t count);

    GDBusConnection* connection_ = nullptr;
    GCancellable* cancellable_ = nullptr;

    // Guards the proxies, the session handle and the session's progress. Where both are held,
    // streamsMutex_ is taken first.
    std::mutex sessionMutex_;
    GDBusProxy* screenCastProxy_ = nullptr;
    GDBusProxy* remoteDesktopProxy_ = nullptr;
    GDBusProxy* clipboardProxy_ = nullptr;
    char* sessionHandle_ = nullptr;
    std::string restoreToken_;  // kept in memory only
    Phase phase_ = Phase::kIdle;
    bool devicesSelected_ = false;
    // Granted by the Start response of a chain that selected devices; 0 otherwise.
    uint32_t devices_ = 0;
    std::chrono::steady_clock::time_point chainBegan_;  // the first request since the last start
    std::chrono::seconds answerDeadline_ = kAnswerDeadline;
    // The retry's own state, read and written only in PortalRetry.cpp.
    unsigned retries_ = 0;    // scheduled since the first request
    bool retryable_ = false;  // the failed chain is asked again once a delegate wants it
    guint retrySource_ = 0;   // the waiting retry's timer on the default main context
    bool delegateAdded_ = false;  // since the last try was scheduled or began
    // The retry came due while a capture that had registered since it was scheduled was away
    // (between two restarts): the next delegate added asks.
    bool retryHeld_ = false;
    // The number of the chain on its way; a number no answer carries once it ended.
    unsigned chain_ = 0;
    GCancellable* chainRequests_ = nullptr;  // the live chain's, for its Response subscriptions
    bool clipboardConnected_ = false;
    int pipewireFd_ = -1;
    // The started session's remote is not connected: no delegate was registered when it came.
    bool remoteWaits_ = false;

    std::mutex streamsMutex_;
    std::list<StreamRecord> streams_;

    // The PipeWire connection; pipewireMutex_ guards the pointers against the capture threads.
    std::mutex pipewireMutex_;
    pw_thread_loop* threadLoop_ = nullptr;
    pw_context* context_ = nullptr;
    pw_core* core_ = nullptr;
    spa_hook coreListener_ = {};
    pw_registry* registry_ = nullptr;
    spa_hook registryListener_ = {};
    int syncSeq_ = 0;
    bool syncDone_ = false;
    PipeWireVersion serverVersion_;
    PipeWireVersion libraryVersion_;

    std::mutex selectionMutex_;
    std::string keptType_;
    std::vector<unsigned char> keptData_;

    std::mutex delegatesMutex_;
    std::condition_variable delegatesIdle_;
    std::vector<ClipboardDelegate*> clipboardDelegates_;
    std::vector<std::thread::id> deliveringThreads_;  // those handing content out now

    // Serialises ReloadSession: held while the reload thread before is joined (that thread takes
    // streamsMutex_, sessionMutex_ and the PipeWire locks, never this one).
    std::mutex reloadMutex_;
    orvandel::Core::OwnedThreads reloads_;

    // The input events waiting for the sender thread, each a method and its parameters.
    std::mutex senderMutex_;
    std::condition_variable senderWake_;
    std::deque<std::pair<const char*, GVariant*>> inputs_;
    std::condition_variable senderRoom_;  // an event left the queue
    size_t droppedInputs_ = 0;            // refused by a full queue since the last report
    std::vector<bool> heldKeys_ = std::vector<bool>(256);  // pressed, by evdev code, release not queued
    bool stopSender_ = false;
    bool sending_ = false;  // an event has left the queue and its call has not returned
    std::condition_variable senderIdle_;
    GCancellable* senderCancellable_ = nullptr;  // ends a call in progress when the sender stops
    std::thread sender_;

    std::once_flag initOnce_;
};

// True under a Wayland session (XDG_SESSION_TYPE beginning with "wayland", WAYLAND_DISPLAY set)
// where the PipeWire library loads; decided on the first call.
bool IsPortalSession();

// The connection's unique name without ':' and with '.' as '_' (":1.42" gives "1_42").
char* PortalSenderName(GDBusConnection* connection);
// The next request (or session) number's object path and token "ks<n>"; either output may be
// null. The strings are g_free'd by the caller.
void PortalRequestPath(GDBusConnection* connection, char** path, char** token);
void PortalSessionPath(GDBusConnection* connection, char** path, char** token);
// Calls back once with the Response of the request at path, which only the portal's current
// owner can send. Cancelling the cancellable closes the request instead.
void SubscribeRequestResponse(GDBusConnection* connection, const char* path, GCancellable* cancellable,
                              void (*callback)(GVariant* parameters, void* userData), void* userData);
// The proxy's cached "version" property; 0 without proxy or property.
unsigned PortalVersion(GDBusProxy* proxy);
