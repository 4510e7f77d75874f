#pragma once

#include <vpx/vpx_codec.h>

#include <cstddef>
#include <cstdint>
#include <vector>

// Picture sizes that video frames announce in their headers, read before any decoding so that
// a frame claiming a picture the destination cannot take never makes the decoder allocate it.
namespace corvane {
namespace rdc {

// Largest width and height a video frame may have.
constexpr int64_t kMaxFrameSide = 8192;

struct AnnouncedSize {
    int64_t width = 0;  // the picture shown
    int64_t height = 0;
    int64_t codedWidth = 0;  // what the decoder allocates for it (H.264: whole macroblocks)
    int64_t codedHeight = 0;
};

// Whether frames of these sizes may be decoded into a destination of dstLen bytes: no side
// beyond kMaxFrameSide and exactly the destination's size. Logs why not.
bool AnnouncedSizesFit(const std::vector<AnnouncedSize>& sizes, size_t dstLen);

// The sizes announced by the sequence parameter sets (plain and subset) of an H.264 frame in
// Annex B form, in order. False when one of them cannot be read.
bool H264AnnouncedSizes(const uint8_t* data, size_t size, std::vector<AnnouncedSize>& sizes);

// The sizes announced by a VP8 frame (key frames only) or by the frames of a VP9 chunk (key and
// intra-only frames, and inter frames that give a size of their own). False when a frame that
// has to carry its size does not say it readably: a VP8 key frame, or any VP9 frame.
bool VpxAnnouncedSizes(vpx_codec_iface_t* iface, bool vp9, const uint8_t* data, size_t size,
                       std::vector<AnnouncedSize>& sizes);

// A VP9 decoder decodes every frame it finds in a chunk without a superframe index, one after
// the other, so bytes behind the first frame would be decoded as a frame nobody checked. For a
// chunk without an index this gives the chunk with an index of one frame: the decoder takes
// the first frame only. False (chunk untouched) when the chunk has an index of its own.
bool WithVp9FrameIndex(const uint8_t* data, size_t size, std::vector<uint8_t>& chunk);

}  // namespace rdc
}  // namespace corvane
