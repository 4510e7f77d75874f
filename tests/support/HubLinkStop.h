#pragma once

// Ends the process-wide hub link: closes it, stops and joins its threads, then clears the stop
// flag, so that the next test of the same process can start the link again.

#include "hubmodule/hub/Hub.h"

namespace kstest {

inline void StopHubLink() {
    Hub::instance().close();
    IoContextSingleton::stop();
    Hub::instance().join();
    IoContextSingleton::clear();
}

}  // namespace kstest
