#pragma once

// The process-wide remote-desktop session of the desktop portal (xdg-desktop-portal on the
// session bus), through which a Wayland session receives input, shares its clipboard and hands
// out screen-cast streams. Replies and signals of the portal are dispatched by the default GLib
// main context, which the GUI thread iterates; nothing here runs a main loop of its own.
// Diagnostics go to standard output.

#include <gio/gio.h>

#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class RemoteDesktopPortal {
public:
    // Receives the frames of one screen-cast stream.
    class ScreenCastDelegate {
    public:
        virtual ~ScreenCastDelegate() = default;
        virtual void OnFrame(const unsigned char* frame) = 0;
    };
    // Receives what another program put on the clipboard.
    class ClipboardDelegate {
    public:
        virtual ~ClipboardDelegate() = default;
        virtual void OnClipboardData(const std::string& mimeType, const std::vector<unsigned char>& data) = 0;
    };

    // Parts of the session the first Init asks for.
    static constexpr unsigned kScreenCast = 1;
    static constexpr unsigned kClipboard = 4;

    static RemoteDesktopPortal& Instance();

    // Sets the session up once per process when IsPortalSession; the first caller's mask decides.
    void Init(unsigned mask);

    // Each returns true only when it sent the event in a session that was started with input
    // devices; false means the caller should inject another way.
    bool NotifyPointerMotionAbsolute(int x, int y);
    bool NotifyPointerAxis(int dx, int dy);
    bool NotifyPointerButton(int evdevButton, int pressed);
    bool NotifyKeyboardKeycode(int evdevKeycode, int pressed);

    // Ends the session on the object's reload thread, then asks the portal for a new one from
    // the default main context.
    void ReloadSession();
    void CloseSession();

    // The stream record for the rectangle (found or added) gets the delegate.
    ScreenCastDelegate* AddScreenCastDelegate(int left, int top, int width, int height,
                                              ScreenCastDelegate* delegate);
    void RemoveScreenCastDelegate(ScreenCastDelegate* delegate);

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
    };
    // A copy of what a call needs, taken under the session lock.
    struct SessionRef {
        GDBusProxy* proxy = nullptr;  // a reference of ours, or null
        std::string handle;           // empty without a session
        ~SessionRef();
    };

    SessionRef Session(GDBusProxy* RemoteDesktopPortal::*proxy);
    StreamRecord& FindOrAddStream(int left, int top, int width, int height);
    bool SendInput(const char* method, GVariant* parameters);
    void HandleOwnerChanged(GVariant* parameters);
    void HandleTransfer(GVariant* parameters);

    // The session chain; every step runs where the default main context dispatches it.
    void CreateSession();
    void SelectDevices();
    void SelectSources();
    void RequestClipboard();
    void Start();
    static void OnCreateSessionResponse(GVariant* parameters, void* portal);
    static void OnSelectDevicesResponse(GVariant* parameters, void* portal);
    static void OnSelectSourcesResponse(GVariant* parameters, void* portal);
    static void OnStartResponse(GVariant* parameters, void* portal);
    static void OnRequestClipboardDone(GObject* source, GAsyncResult* result, gpointer portal);
    static void OnOpenPipewireRemote(GObject* source, GAsyncResult* result, gpointer portal);

    GDBusConnection* connection_ = nullptr;
    GCancellable* cancellable_ = nullptr;

    // Guards the proxies, the session handle and the session's progress.
    std::mutex sessionMutex_;
    GDBusProxy* screenCastProxy_ = nullptr;
    GDBusProxy* remoteDesktopProxy_ = nullptr;
    GDBusProxy* clipboardProxy_ = nullptr;
    char* sessionHandle_ = nullptr;
    std::string restoreToken_;  // kept in memory only
    bool devicesSelected_ = false;
    bool started_ = false;  // Start succeeded after SelectDevices
    bool clipboardConnected_ = false;
    int pipewireFd_ = -1;

    std::mutex streamsMutex_;
    std::list<StreamRecord> streams_;

    std::mutex selectionMutex_;
    std::string keptType_;
    std::vector<unsigned char> keptData_;

    std::mutex delegatesMutex_;
    std::vector<ClipboardDelegate*> clipboardDelegates_;

    std::mutex reloadMutex_;
    std::thread reloadThread_;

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
