#pragma once

// Parameter objects of the portal's PipeWire streams.

#include <spa/pod/builder.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "desktop/PipeWire.h"

// One EnumFormat object: raw video in the format, any size, frame rates up to rate/1.
const spa_pod* BuildVideoFormatParam(spa_pod_builder* builder, uint32_t format, uint32_t rate);

// The EnumFormat objects for BGRA, BGRx, RGBA and RGBx, in that order.
std::vector<const spa_pod*> BuildVideoFormatParams(spa_pod_builder* builder, uint32_t rate);

// What a stream asks for once its format is fixed: crop, cursor, buffers (DMA-BUF too when the
// format carries a modifier), header, and from server 0.3.62 on the video transform.
std::vector<const spa_pod*> BuildStreamParams(spa_pod_builder* builder, const PipeWireVersion& server,
                                              bool hasModifier);

// Watches one stream for buffers that stay without mapped memory: a stream whose buffers came
// unmapped for kLimit is renegotiated, and one that stays so after a renegotiation has failed
// (until a mapped buffer arrives).
class UnmappedBuffers {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kLimit{1};

    // A buffer with memory: the stream works.
    void Mapped() {
        since_ = Clock::time_point();
        renegotiations_ = 0;
    }
    // A buffer without memory at now; true when the stream is to be renegotiated.
    bool Unmapped(Clock::time_point now) {
        if (since_ == Clock::time_point()) {
            since_ = now;
            return false;
        }
        if (now - since_ < kLimit)
            return false;
        since_ = now;
        ++renegotiations_;
        return true;
    }
    // True while the buffers come unmapped.
    bool InRun() const { return since_ != Clock::time_point(); }
    // Still unmapped a limit after a renegotiation.
    bool Failed() const { return renegotiations_ >= 2; }

private:
    Clock::time_point since_;  // the first unmapped buffer of the run; none while mapped
    int renegotiations_ = 0;   // since the last mapped buffer
};
