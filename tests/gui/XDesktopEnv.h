#pragma once

// The desktop of a test program that runs the window under a window manager (see XSession).
#include "tests/support/XSession.h"

namespace kstest {

// Made before main; ok() is false when a part of it did not start.
XSession& TheDesktop();

}  // namespace kstest
