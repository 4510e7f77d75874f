#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "rdc/RDCProtocol.h"

// A frame codec: encodes rectangles of 4-byte pixels (blue, green, red, unused; rows without
// gaps) and decodes them back. The video codecs also run the acknowledgement-driven rate
// control kept here.
class RDCICodec {
public:
    RDCICodec(int frameRate, int quality);
    virtual ~RDCICodec() = default;
    RDCICodec(const RDCICodec&) = delete;
    RDCICodec& operator=(const RDCICodec&) = delete;

    // Scales the quality by a factor; true when the encoding settings changed.
    virtual bool AdjustQuality(double factor) = 0;
    // Encodes width x height pixels. dstLen is the capacity on entry and the encoded size on
    // return. A codec may round width and height down; it returns what it encoded. Without a
    // source or a destination the call is a size query: true with the largest output size in
    // dstLen when the codec can tell it.
    virtual bool Encode(int& width, int& height, const unsigned char* src, size_t srcLen, unsigned char* dst,
                        size_t& dstLen) = 0;
    // Decodes into 4-byte pixels; dstLen is the destination's capacity, which must be exactly
    // the decoded picture's size.
    virtual bool Decode(const unsigned char* src, size_t srcLen, unsigned char* dst, size_t dstLen) = 0;
    // Decode for a caller that still holds the last picture this codec decoded for it. When
    // callerHoldsLast and the frame decodes to exactly that picture's pixels, answers true with
    // same set and leaves dst as it is: a video stream sends a whole frame every interval even
    // when nothing moved. Otherwise as Decode, with same cleared.
    virtual bool Decode(const unsigned char* src, size_t srcLen, unsigned char* dst, size_t dstLen,
                        bool callerHoldsLast, bool& same) {
        (void)callerHoldsLast;
        same = false;
        return Decode(src, srcLen, dst, dstLen);
    }
    virtual corvane::rdc::protocol::EncodingType GetEncodingType() = 0;

    // Rate control before a frame: false when the frame is to be dropped.
    bool PreProcessFrame();
    // The viewer has acknowledged the frame.
    void OnFrameAck(uint32_t frame);
    // Frame number of the last encoded frame, written into each rectangle.
    uint32_t GetCurrentFrame() const { return CurrentFrame.load(std::memory_order_relaxed); }
    // The quality the codec encodes with now; the rate control may have moved it.
    int GetQuality() const { return Quality.load(); }
    // The newest frame the viewer's acknowledgements have reached.
    uint32_t GetLastFrameAck() {
        std::lock_guard<std::mutex> lock(Lock);
        return LastFrameAck;
    }

protected:
    // Restarts the rate control and its statistics for a new stream.
    void ResetRateControl();
    // Counts a successful encode's output in the statistics.
    void AddOutput(size_t bytes);
    // The frame rate used by the rate control and time stamps; a rate of 0 would divide.
    int EffectiveFrameRate() const { return FrameRate < 1 ? 1 : FrameRate; }
    // Quality after scaling by factor, stepped at least one point and clamped to the limits.
    int ScaledQuality(double factor) const;

    const int FrameRate;                    // frames per second of the stream
    std::atomic<int> Quality;               // current quality; its meaning depends on the codec
    int MinQuality = 10;                    // lowest quality AdjustQuality may set
    int MaxQuality = 100;                   // highest quality AdjustQuality may set
    std::atomic<uint32_t> CurrentFrame{0};  // frames encoded so far
    uint32_t FramesSinceReport = 0;         // PreProcessFrame calls, for the statistics period
    uint32_t LastFrameAck = 0;              // last accepted acknowledged frame
    uint32_t LastFrameDrop = 0;             // CurrentFrame when the quality was last lowered
    uint32_t Drops = 0;                     // frames dropped in a row
    uint32_t AverageFrameAckLag = 0;        // running average of CurrentFrame minus acknowledged frame
    double KBytes = 0;                      // encoded kilobytes since the last statistics period
    double AvgKBytes = 0;                   // smoothed kilobytes per period
    double MinKBytes = 0;                   // smallest average seen; 0 none yet
    double MaxKBytes = 0;                   // largest average seen; 0 none yet
    bool AutoAdjust;                        // acknowledgements drive drops and quality
    // Guards the counters above. Taken before a codec's own encoder lock, never after it.
    std::mutex Lock;
};
