#pragma once

// Questions to a running ks-test-node over its standard input, answered on its output.

#include <string>

#include "tests/support/Eventually.h"
#include "tests/support/Process.h"

namespace kstest {

// Writes the question line and waits (at most timeoutMs) for a new output line starting with
// prefix; the rest of that line, or "(no answer)".
inline std::string AskNode(Process& node, const std::string& question, const std::string& prefix,
                           int timeoutMs = 10000) {
    const auto count = [&] {
        size_t n = 0;
        const std::string& out = node.Output();
        for (size_t at = 0; (at = out.find("\n" + prefix, at)) != std::string::npos; ++at)
            ++n;
        return n;
    };
    const size_t before = count();
    if (!node.Write(question + "\n") || !Eventually([&] { return count() > before; }, timeoutMs))
        return "(no answer)";
    const std::string& out = node.Output();
    const size_t start = out.rfind("\n" + prefix) + 1 + prefix.size();
    return out.substr(start, out.find('\n', start) - start);
}

// The node's live QUIC handles.
inline std::string NodeQuicHandles(Process& node) {
    return AskNode(node, "handles", "handles ");
}

// Whether the node still has the channel: "1" or "0".
inline std::string NodeHasChannel(Process& node, const std::string& chid) {
    return AskNode(node, "channel " + chid, "channel " + chid + " ");
}

}  // namespace kstest
