#pragma once

#include <string>

#include "common/Platform/Platform.h"
#include "common/Settings/Settings.h"

namespace kstest {

// A setting where the console's code under test reads it: the system store when the tests run
// as root, the user's otherwise.
inline void Setting(const char* key, const std::string& value) {
    orvandel::Settings::Global::Set(key, value, orvandel::Platform::IsRoot());
}
inline std::string Setting(const char* key) {
    return orvandel::Settings::Global::GetString(key, "", orvandel::Platform::IsRoot());
}

}  // namespace kstest
