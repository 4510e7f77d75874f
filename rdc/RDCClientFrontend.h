#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "rdc/RDCClientFrontendBase.h"

class RDCWindow;

// The Qt view of one remote monitor: a window of its own (RDCWindow) that shows the picture and
// forwards the operator's input. The session calls it from any of its threads; every widget
// operation runs on the GUI thread.
class RDCClientFrontend : public RDCClientFrontendBase {
public:
    class Impl;

    // Largest size of a new or resized window; a larger monitor is shown scaled down.
    static constexpr int kMaxWindowWidth = 1280;
    static constexpr int kMaxWindowHeight = 720;
    // Longest wait of OnMonitorChanged for the GUI thread.
    static constexpr int64_t kMonitorWaitMs = 3000;  // a later window is reported again

    RDCClientFrontend(uint32_t monitorId, std::shared_ptr<RDCClientBackend> backend);
    // A frontend for a session's monitor; null in a process without a widget application,
    // which could show no window.
    static std::shared_ptr<RDCClientFrontend> Create(uint32_t monitorId,
                                                     std::shared_ptr<RDCClientBackend> backend);
    // Closes a window that is still attached.
    ~RDCClientFrontend() override;

    void OnMonitorChanged(const TQ::Screen_Capture::Monitor& monitor) override;
    void OnCaptureFailed(uint32_t value) override;
    void OnFrameChanged(const corvane::rdc::utils::Image& image) override;
    void OnMouseImageChanged(const corvane::rdc::utils::Image& image, uint16_t hotX, uint16_t hotY) override;
    void OnMousePositionChanged(int16_t x, int16_t y) override;
    uint32_t GetMonitorId() override;
    bool IsReceivingFrames() override;
    bool IsKeyboardActive() override;
    void GetMonitorRect(RDCRect& rect) override;
    bool GetVisibleRect(RDCRect& view, RDCRect& visible) override;
    Point MapFromGlobal(Point point) override;
    Point MapToGlobal(Point point) override;
    Point MapRemoteToGlobal(Point point) override;
    Point MapGlobalToRemote(Point point) override;
    void* GetView() override;
    void HideWindow() override;
    void CloseWindow() override;
    void OnFileTransferStarted() override;
    void OnFileTransferFinished() override;

    // Runs fn on the thread of the application object: at once when called there, otherwise
    // posted without waiting. False (fn dropped) when there is no application object.
    static bool RunOnObjectThread(std::function<void()> fn);
    // Window size for a monitor of width x height: capped to 1280x720 keeping the aspect ratio
    // (landscape monitors are capped by width only).
    static void WindowSize(int width, int height, int& windowWidth, int& windowHeight);

private:
    std::shared_ptr<Impl> impl_;
};
