#pragma once

namespace orvandel {
// Facts about the machine and the process. The directory operations of this namespace live
// in common/Settings/Directories.h, beside the settings store that they place.
namespace Platform {

// True when the effective user id is 0. Most settings calls pass this as their store flag.
bool IsRoot();
// The same answer as IsRoot; reported to the hub as the node's "root".
bool IsElevated();

}  // namespace Platform
}  // namespace orvandel
