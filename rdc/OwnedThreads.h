#pragma once

// The engine's name for the owned-thread set of the core runtime.

#include "common/Core/OwnedThreads.h"

namespace corvane {
namespace rdc {

using OwnedThreads = orvandel::Core::OwnedThreads;

}  // namespace rdc
}  // namespace corvane
