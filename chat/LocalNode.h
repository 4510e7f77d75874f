#pragma once

#include <functional>
#include <string>

namespace orvandel {
namespace gui {
namespace chat {

// The console's own node id as the hub's node table knows it. The model needs it to keep only
// the remote-control events of this console, but must not depend on the hub library, so the
// chat session installs the source (the node table's local id) when it starts.
using LocalNodeIdSource = std::function<std::string()>;

// Replaces the source; an empty source makes the local node id empty.
void SetLocalNodeIdSource(LocalNodeIdSource source);
// The local node id, empty before the hub login has set it or while no source is installed.
std::string GetLocalNodeId();

}  // namespace chat
}  // namespace gui
}  // namespace orvandel
