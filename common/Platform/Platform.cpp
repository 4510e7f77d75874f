#include "common/Platform/Platform.h"

#include <unistd.h>

namespace orvandel {
namespace Platform {

bool IsRoot() {
    return geteuid() == 0;
}

bool IsElevated() {
    return IsRoot();
}

}  // namespace Platform
}  // namespace orvandel
