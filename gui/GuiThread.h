#pragma once

#include <functional>

// Runs f on the GUI thread (the application object's thread) and returns once it has run there.
// Called on the GUI thread, f runs at once. From another thread the caller blocks until the GUI
// thread's event loop has run f, without a time-out, unless the GUI thread enters the shutdown
// mode first. Returns whether f ran: false without an application object, and false for a
// call from another thread that the shutdown mode released or turned away.
bool RunOnGuiThread(const std::function<void()>& f);

// Shutdown mode, entered by the window when it starts closing (GUI thread): callers waiting in
// RunOnGuiThread are released without their function running, and later calls from other
// threads return false at once. Calls on the GUI thread still run directly.
void EnterGuiShutdown();
// Leaves the shutdown mode (a new window, and tests).
void LeaveGuiShutdown();
