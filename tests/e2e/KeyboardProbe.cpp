// Looks at the keyboard of $DISPLAY from outside, for the end-to-end cases that check where the
// keys go while and after the console's remote views hold the keyboard; and waits until a window's
// client (the console) has caught up with what happened on the display.
//
//   keyboard_probe grab     tries to grab the keyboard on the root window, as any other X client
//                           would, and lets it go at once; prints the answer ("GrabSuccess",
//                           "AlreadyGrabbed", ...). Exit status 0 when the grab succeeded, 1 when
//                           the server refused it, 2 when the display could not be opened.
//   keyboard_probe record   prints "READY" once recording, then one line "key NAME" (NAME: the
//                           key's unshifted keysym, e.g. "a", "Return") for every key press that
//                           reaches the display, from a device or injected through XTest, each
//                           line flushed; until standard input closes or SIGTERM comes.
//   keyboard_probe ping WINDOW [SECONDS]
//                           sends _NET_WM_PING to the window (an id) three times in a row, each
//                           after the answer to the one before, as a window manager checks that a
//                           client still answers: by the third answer a client that answers from
//                           its event loop (as Qt does) has handled every event it had been sent
//                           before the first, and has turned its event loop twice more (what those
//                           events started for its next turn, a zero timer, has run). Exit status
//                           0 when all three were answered within SECONDS (default 30), 1 when not.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/extensions/record.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const char* GrabAnswer(int status) {
    switch (status) {
        case GrabSuccess:
            return "GrabSuccess";
        case AlreadyGrabbed:
            return "AlreadyGrabbed";
        case GrabInvalidTime:
            return "GrabInvalidTime";
        case GrabNotViewable:
            return "GrabNotViewable";
        case GrabFrozen:
            return "GrabFrozen";
        default:
            return "unknown";
    }
}

int Grab(Display* display) {
    const int status = XGrabKeyboard(display, DefaultRootWindow(display), False, GrabModeAsync, GrabModeAsync,
                                     CurrentTime);
    if (status == GrabSuccess) {
        XUngrabKeyboard(display, CurrentTime);
        XSync(display, False);
    }
    std::printf("%s\n", GrabAnswer(status));
    return status == GrabSuccess ? 0 : 1;
}

struct Recording {
    Display* control = nullptr;  // keysym look-ups: the data connection takes no other request
    bool started = false;
};

void OnRecord(XPointer closure, XRecordInterceptData* data) {
    auto* recording = reinterpret_cast<Recording*>(closure);
    if (data->category == XRecordStartOfData) {
        recording->started = true;
    } else if (data->category == XRecordFromServer && data->data_len > 0) {
        const auto* event = reinterpret_cast<const xEvent*>(data->data);
        if ((event->u.u.type & 0x7F) == KeyPress) {
            const KeyCode code = event->u.u.detail;
            const KeySym sym = XkbKeycodeToKeysym(recording->control, code, 0, 0);
            const char* name = sym != NoSymbol ? XKeysymToString(sym) : nullptr;
            if (name)
                std::printf("key %s\n", name);
            else
                std::printf("key code%u\n", static_cast<unsigned>(code));
            std::fflush(stdout);
        }
    }
    XRecordFreeData(data);
}

int Record(Display* control, const char* name) {
    int major = 0, minor = 0;
    if (!XRecordQueryVersion(control, &major, &minor)) {
        std::fputs("keyboard_probe: the display has no RECORD extension\n", stderr);
        return 2;
    }
    Display* data = XOpenDisplay(name);
    if (!data) {
        std::fprintf(stderr, "keyboard_probe: cannot open %s\n", name);
        return 2;
    }
    XRecordRange* range = XRecordAllocRange();
    range->device_events.first = KeyPress;
    range->device_events.last = KeyPress;
    XRecordClientSpec clients = XRecordAllClients;
    XRecordContext context = XRecordCreateContext(control, 0, &clients, 1, &range, 1);
    XFree(range);
    if (!context) {
        std::fputs("keyboard_probe: no record context\n", stderr);
        return 2;
    }
    XSync(control, False);

    Recording recording;
    recording.control = control;
    if (!XRecordEnableContextAsync(data, context, OnRecord, reinterpret_cast<XPointer>(&recording))) {
        std::fputs("keyboard_probe: the record context did not start\n", stderr);
        return 2;
    }

    sigset_t ending;
    sigemptyset(&ending);
    sigaddset(&ending, SIGTERM);
    sigaddset(&ending, SIGINT);
    pthread_sigmask(SIG_BLOCK, &ending, nullptr);
    const int signals = signalfd(-1, &ending, 0);
    pollfd fds[3] = {{ConnectionNumber(data), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}, {signals, POLLIN, 0}};
    bool said_ready = false;
    for (;;) {
        XRecordProcessReplies(data);
        if (recording.started && !said_ready) {
            std::printf("READY\n");
            std::fflush(stdout);
            said_ready = true;
        }
        if (poll(fds, 3, 1000) < 0)
            continue;
        if (fds[2].revents)
            break;
        if (fds[1].revents) {
            char buffer[256];
            if (read(STDIN_FILENO, buffer, sizeof(buffer)) <= 0)
                break;
        }
        if (fds[0].revents & (POLLHUP | POLLERR)) {
            std::fputs("keyboard_probe: the display went away\n", stderr);
            return 1;
        }
    }
    XRecordDisableContext(control, context);
    XRecordFreeContext(control, context);
    XSync(control, False);
    XCloseDisplay(data);
    return 0;
}

int Ping(Display* display, Window window, int seconds) {
    const Window root = DefaultRootWindow(display);
    // A client answers on the root window, to those that watch it or its children (the window
    // manager); clients differ in which of the two they name.
    XSelectInput(display, root, StructureNotifyMask | SubstructureNotifyMask);
    const Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
    const Atom ping = XInternAtom(display, "_NET_WM_PING", False);
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (long cookie = 1; cookie <= 3; ++cookie) {
        XEvent event = {};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = protocols;
        event.xclient.format = 32;
        event.xclient.data.l[0] = static_cast<long>(ping);
        event.xclient.data.l[1] = CurrentTime;
        event.xclient.data.l[2] = static_cast<long>(window);
        event.xclient.data.l[3] = (static_cast<long>(getpid()) << 2) | cookie;  // echoed whole
        XSendEvent(display, window, False, NoEventMask, &event);
        XFlush(display);
        for (bool answered = false; !answered;) {
            while (!answered && XPending(display)) {
                XEvent reply;
                XNextEvent(display, &reply);
                answered = reply.type == ClientMessage && reply.xclient.message_type == protocols &&
                           reply.xclient.data.l[0] == static_cast<long>(ping) &&
                           reply.xclient.data.l[3] == event.xclient.data.l[3];
            }
            if (answered)
                break;
            timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);
            const long left = seconds * 1000L - ((now.tv_sec - start.tv_sec) * 1000L +
                                                 (now.tv_nsec - start.tv_nsec) / 1000000L);
            if (left <= 0) {
                std::printf("no answer to ping %ld\n", cookie);
                return 1;
            }
            pollfd connection = {ConnectionNumber(display), POLLIN, 0};
            poll(&connection, 1, static_cast<int>(left < 200 ? left : 200));
        }
    }
    std::printf("answered\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const char* mode = argc >= 2 ? argv[1] : "";
    const bool ping = std::strcmp(mode, "ping") == 0 && (argc == 3 || argc == 4);
    if (!ping && (argc != 2 || (std::strcmp(mode, "grab") != 0 && std::strcmp(mode, "record") != 0))) {
        std::fputs("usage: keyboard_probe grab|record|ping WINDOW [SECONDS]\n", stderr);
        return 2;
    }
    const char* name = std::getenv("DISPLAY");
    Display* display = name ? XOpenDisplay(name) : nullptr;
    if (!display) {
        std::fprintf(stderr, "keyboard_probe: cannot open display %s\n", name ? name : "(DISPLAY is not set)");
        return 2;
    }
    int status = 0;
    if (ping)
        status = Ping(display, std::strtoul(argv[2], nullptr, 0), argc == 4 ? std::atoi(argv[3]) : 30);
    else if (std::strcmp(mode, "grab") == 0)
        status = Grab(display);
    else
        status = Record(display, name);
    XCloseDisplay(display);
    return status;
}
