#pragma once

// The engine's name for the replaceable process-wide value of the core runtime.

#include "common/Core/Seam.h"

namespace corvane {
namespace rdc {

using orvandel::Core::Seam;

}  // namespace rdc
}  // namespace corvane
