/*
 * Decides for each frame whether to encode or drop it, and steers quality by how far the peer's
 * acknowledgements lag behind. PreProcessFrame numbers the frames, OnFrameAck feeds the lag and
 * AddOutput the volume, all under Lock. Quality changes go through the codec's AdjustQuality,
 * called with Lock held, so that must not take Lock again.
 */
#include "rdc/RDCICodec.h"

#include <algorithm>
#include <cmath>

#include "common/Core/Logging.h"
#include "common/Platform/Platform.h"
#include "common/Settings/Settings.h"

RDCICodec::RDCICodec(int frameRate, int quality)
    : FrameRate(frameRate),
      Quality(quality),
      AutoAdjust(orvandel::Settings::Global::GetInt("auto_adjust_quality", 1, orvandel::Platform::IsRoot()) !=
                 0) {}

// The step is at least 1, since truncation would swallow a smaller rise: at 8, factor 1.1 adds
// only 0.8. Factor 0.8 takes 80 to 64, and the bounds apply last.
int RDCICodec::ScaledQuality(double factor) const {
    const int q = Quality.load();
    double step = 0;
    if (factor > 1)
        step = std::max(1.0, (factor - 1) * q);
    else if (factor < 1)
        step = std::min(-1.0, (factor - 1) * q);
    int scaled = static_cast<int>(std::trunc(q + step));
    if (scaled < MinQuality)
        scaled = MinQuality;
    if (scaled > MaxQuality)
        scaled = MaxQuality;
    return scaled;
}

bool RDCICodec::PreProcessFrame() {
    std::lock_guard<std::mutex> guard(Lock);
    const uint32_t fps = static_cast<uint32_t>(EffectiveFrameRate());
    // The lag tolerated, about a third of a second: 11 frames at 30. The rate must be at least 1,
    // as it is a divisor below.
    const uint32_t threshold = fps / 3 + 1;

    if (++FramesSinceReport % fps == 0) {
        // Each report weighs as much as all earlier ones together: an average of 100 followed by
        // 200 gives 150. Zero means no value yet.
        AvgKBytes = AvgKBytes == 0 ? KBytes : (KBytes + AvgKBytes) / 2;
        if (MaxKBytes == 0 || MaxKBytes < AvgKBytes)
            MaxKBytes = AvgKBytes;
        if (MinKBytes == 0 || MinKBytes > AvgKBytes)
            MinKBytes = AvgKBytes;
        ORV_LOGGER(log);
        log.Debug("%f kbytes per FPS (min %f, max %f, avg %f)", KBytes, MinKBytes, MaxKBytes, AvgKBytes);
        KBytes = 0;
    }

    uint32_t current = CurrentFrame.load(std::memory_order_relaxed);
    // Cannot wrap, because OnFrameAck refuses numbers above the current frame.
    const uint32_t lag = current - LastFrameAck;
    if (AutoAdjust && (lag > threshold || AverageFrameAckLag > threshold)) {
        // Lower the quality at most once per encoded frame, however many frames are dropped.
        if (current != LastFrameDrop) {
            if (AdjustQuality(0.8))
                MaxKBytes = AvgKBytes;
            LastFrameDrop = current;
        }
        // With a threshold of 11, ten frames are dropped and the eleventh goes out, so lost
        // acknowledgements cannot stall the picture for good.
        if (++Drops < threshold) {
            ORV_LOGGER(log);
            log.Debug("should drop frame (CurrentFrame %d, LastFrameAck %d, AverageFrameNumberAckLag %d)",
                      static_cast<int>(current), static_cast<int>(LastFrameAck),
                      static_cast<int>(AverageFrameAckLag));
            return false;
        }
        ORV_LOGGER(log);
        log.Debug("Too much drops. Force frame");
    }

    CurrentFrame.store(++current, std::memory_order_relaxed);
    Drops = 0;
    if (current % fps == 0 && AutoAdjust) {
        // Quality rises only after a calm stretch: at 30 frames per second, more than 90 frames
        // since the last drop and an average lag of at most 8.
        if (current - LastFrameDrop > 3 * fps && AverageFrameAckLag <= fps / 4 + 1) {
            if ((MaxKBytes > 0 && AvgKBytes >= 0.33 * MaxKBytes) ||
                (MinKBytes > 0 && AvgKBytes > 2 * MinKBytes)) {
                AdjustQuality(1.1);
                // Starts the minimum afresh, so the next report sets it at the new quality.
                MinKBytes = 0;
            }
        }
        ORV_LOGGER(log);
        log.Debug("CurrentFrame %d, LastFrameDrop %d, FrameAck %d, AverageFrameAckLag %d",
                  static_cast<int>(current), static_cast<int>(LastFrameDrop), static_cast<int>(LastFrameAck),
                  static_cast<int>(AverageFrameAckLag));
    }
    return true;
}

void RDCICodec::OnFrameAck(uint32_t frame) {
    std::lock_guard<std::mutex> guard(Lock);
    const uint32_t current = CurrentFrame.load(std::memory_order_relaxed);
    // Such a number can be left over from before a reset, and the subtraction below would wrap.
    if (frame > current)
        return;
    const uint64_t lag = current - frame;
    // Halves towards the new lag, rounding up: 4 followed by 3 stays 4.
    AverageFrameAckLag = AverageFrameAckLag == 0 ? static_cast<uint32_t>(lag)
                                                 : static_cast<uint32_t>((lag + AverageFrameAckLag + 1) / 2);
    LastFrameAck = frame;
}

// Frame numbers restart at 0 along with the statistics, so old lag does not drop frames of a new
// encoder.
void RDCICodec::ResetRateControl() {
    std::lock_guard<std::mutex> guard(Lock);
    CurrentFrame.store(0, std::memory_order_relaxed);
    FramesSinceReport = 0;
    LastFrameAck = 0;
    LastFrameDrop = 0;
    Drops = 0;
    AverageFrameAckLag = 0;
    KBytes = 0;
    AvgKBytes = 0;
    MinKBytes = 0;
    MaxKBytes = 0;
}

void RDCICodec::AddOutput(size_t bytes) {
    std::lock_guard<std::mutex> guard(Lock);
    KBytes += static_cast<double>(bytes) / 1024;
}
