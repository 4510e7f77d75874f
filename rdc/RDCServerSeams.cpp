/*
 * Holds two process-wide slots, one for the maker of capture configurations and one for the input
 * injector, and hands out what is installed or a default in its place. The setters swap a slot's
 * content; the getters read it at each call, so a later swap does not change a function already
 * handed out.
 */
#include "rdc/RDCServerSeams.h"

#include "desktop/FrameProcessor.h"
#include "rdc/Seam.h"

namespace sc = TQ::Screen_Capture;

namespace corvane {
namespace rdc {
namespace sharing {

namespace {

// Built on first use, so it is ready even for a call made during the static initialisation of
// another file.
Seam<CaptureFactory>& Factory() {
    static Seam<CaptureFactory> factory;
    return factory;
}

Seam<Injector>& CurrentInjector() {
    static Seam<Injector> injector;
    return injector;
}

}  // namespace

CaptureFactory SetCaptureFactory(CaptureFactory factory) {
    return Factory().Swap(std::move(factory));
}

Injector SetInjector(Injector injector) {
    return CurrentInjector().Swap(std::move(injector));
}

CaptureFactory GetCaptureFactory() {
    if (CaptureFactory installed = Factory().Get())
        return installed;
    return [](const sc::MonitorsCallback& monitors, const sc::MonitorFilter& filter) {
        return sc::CreateScreenCaptureConfiguration(monitors, filter);
    };
}

Injector GetInjector() {
    // The gaps are filled in this local object alone: an injector with only key set keeps its key
    // function and gets the other three defaults.
    Injector injector = CurrentInjector().Get();
    // Each injection opens a display connection of its own: not while capture threads open theirs.
    if (!injector.key)
        injector.key = [](const InputKeyEvent& e) {
            std::lock_guard<std::recursive_mutex> lock(sc::XlibConnectionMutex());
            InjectKeyEvent(e);
        };
    if (!injector.button)
        injector.button = [](const InputButtonEvent& e) {
            std::lock_guard<std::recursive_mutex> lock(sc::XlibConnectionMutex());
            InjectButtonEvent(e);
        };
    if (!injector.scroll)
        injector.scroll = [](const InputScrollEvent& e) {
            std::lock_guard<std::recursive_mutex> lock(sc::XlibConnectionMutex());
            InjectScrollEvent(e);
        };
    if (!injector.motion)
        injector.motion = [](const InputMotionEvent& e) {
            std::lock_guard<std::recursive_mutex> lock(sc::XlibConnectionMutex());
            InjectAbsoluteMotion(e);
        };
    return injector;
}

}  // namespace sharing
}  // namespace rdc
}  // namespace corvane
