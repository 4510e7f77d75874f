#pragma once

// The sharing side's capture of the local desktop: the capture configuration made by the
// installed factory, its callbacks into the server, its pause while nobody watches, the rates
// and desktop switches viewers ask for, and the local monitor list. Control of the capture is
// decided under this part's lock, in the order the server's decisions were made, and run after
// that lock on a strand, so that no lock is held while the capture works on it.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "desktop/ScreenCapture.h"
#include "desktop/ScreenCaptureManager.h"
#include "rdc/RDCServerSeams.h"
#include "rdc/SerialQueue.h"

class RDCServer;

namespace corvane {
namespace rdc {

class SharingCapture {
public:
    // The server gets the capture's callbacks; it outlives this part.
    explicit SharingCapture(RDCServer& server) : server_(server) {}
    SharingCapture(const SharingCapture&) = delete;
    SharingCapture& operator=(const SharingCapture&) = delete;

    // Makes the capture unless it runs or is being made, with the changed-rectangle callback
    // when the encoding takes them, and starts it paused at those rates (frames a second); a
    // viewer that joined while it was made resumes it. The factory and the start run with no
    // lock held.
    void Start(bool changedRectangles, int frameRate, int mouseRate);
    // Ends the capture (paused, effects restored) and returns once its control has run; a
    // capture being made meanwhile is ended once made.
    void Stop();

    // Queue control of the capture in the order of the calls; the server calls them under the
    // lock it decided under, then Apply once it has let that lock go.
    void ViewerJoined();
    // After a viewer's end: pause without viewers; restore what no viewer wants switched.
    void ViewerLeft(bool none, bool effects, bool resolution);
    // Installs or removes the changed-rectangle callback; nothing without a capture.
    void ChooseFrameChanged(bool changedRectangles);
    void SetFrameRate(int perSecond);
    void SetMouseInterval(int ms);
    void SwitchEffects(bool disable);
    void SwitchResolution(bool adjust);
    // Runs the queued control.
    void Apply() { control_.Drain(); }

    // Keeps the monitor list; true when it differs from the last one.
    bool KeepMonitors(const std::vector<TQ::Screen_Capture::Monitor>& monitors);
    // The monitor list last kept, by Id.
    std::vector<TQ::Screen_Capture::Monitor> Monitors();

private:
    using Capture = std::shared_ptr<TQ::Screen_Capture::IScreenCaptureManager>;
    // Queues op on the capture, if there is one (under lock_).
    void Control(std::function<void(TQ::Screen_Capture::IScreenCaptureManager&)> op);
    TQ::Screen_Capture::FrameCallback FrameChangedCallback(bool changedRectangles);

    RDCServer& server_;
    std::mutex lock_;
    std::shared_ptr<sharing::CaptureConfiguration> configuration_;  // under lock_
    Capture capture_;                                                // under lock_
    bool frameChangedInstalled_ = false;                             // under lock_
    bool starting_ = false;             // a Start makes the capture; under lock_
    bool joinedWhileStarting_ = false;  // a viewer joined meanwhile; under lock_
    uint64_t generation_ = 0;           // Stops so far; under lock_
    SerialQueue control_;

    std::mutex monitorLock_;
    std::map<int32_t, TQ::Screen_Capture::Monitor> monitors_;  // under monitorLock_
};

}  // namespace rdc
}  // namespace corvane
