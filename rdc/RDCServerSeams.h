#pragma once

// What the sharing side uses of the local desktop, replaceable as a whole for the process: the
// maker of the capture configuration that RDCServer::Launch starts, and the injection of a
// viewer's input. Each setter returns what was installed before; an empty value puts the
// default back (CreateScreenCaptureConfiguration, the Inject* operations).

#include <functional>
#include <memory>

#include "desktop/Input.h"
#include "desktop/ScreenCaptureManager.h"

namespace corvane {
namespace rdc {
namespace sharing {

using CaptureConfiguration =
    TQ::Screen_Capture::ICaptureConfiguration<TQ::Screen_Capture::FrameCallback,
                                              TQ::Screen_Capture::CaptureFailCallback>;
using CaptureFactory = std::function<std::shared_ptr<CaptureConfiguration>(
    const TQ::Screen_Capture::MonitorsCallback&, const TQ::Screen_Capture::MonitorFilter&)>;

struct Injector {
    std::function<void(const InputKeyEvent&)> key;
    std::function<void(const InputButtonEvent&)> button;
    std::function<void(const InputScrollEvent&)> scroll;
    std::function<void(const InputMotionEvent&)> motion;
};

CaptureFactory SetCaptureFactory(CaptureFactory factory);
Injector SetInjector(Injector injector);

// What is installed now (the defaults when nothing else is).
CaptureFactory GetCaptureFactory();
Injector GetInjector();

}  // namespace sharing
}  // namespace rdc
}  // namespace corvane
