#include "rdc/FrameSize.h"

#include <vpx/vpx_decoder.h>

#include <algorithm>
#include <iterator>

#include "rdc/CodecUtil.h"

namespace corvane {
namespace rdc {

namespace {

// Reads bits, most significant first; reading past the end sets the failure flag and gives 0.
class BitReader {
public:
    BitReader(const uint8_t* data, size_t size) : data_(data), bits_(size * 8) {}

    uint32_t Bits(int n) {
        uint32_t value = 0;
        for (int i = 0; i < n; ++i) {
            if (pos_ >= bits_) {
                failed_ = true;
                return 0;
            }
            value = value << 1 | ((data_[pos_ >> 3] >> (7 - (pos_ & 7))) & 1);
            ++pos_;
        }
        return value;
    }
    bool Bit() { return Bits(1) != 0; }
    // Exp-Golomb code of an unsigned value up to 2^32 - 2.
    uint32_t Unsigned() {
        int zeros = 0;
        while (!Bit()) {
            if (failed_ || ++zeros > 31) {
                failed_ = true;
                return 0;
            }
        }
        return static_cast<uint32_t>((uint64_t{1} << zeros) - 1 + Bits(zeros));
    }
    int64_t Signed() {
        const uint32_t code = Unsigned();
        return code & 1 ? static_cast<int64_t>(code / 2) + 1 : -static_cast<int64_t>(code / 2);
    }
    bool Failed() const { return failed_; }

private:
    const uint8_t* data_;
    size_t bits_;
    size_t pos_ = 0;
    bool failed_ = false;
};

// The profiles whose parameter sets carry the chroma format, bit depths and scaling lists.
bool HasChromaFormat(uint32_t profile) {
    static const uint32_t kProfiles[] = {100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135};
    return std::find(std::begin(kProfiles), std::end(kProfiles), profile) != std::end(kProfiles);
}

void SkipScalingList(BitReader& r, int entries) {
    int64_t last = 8, next = 8;
    for (int j = 0; j < entries && !r.Failed(); ++j) {
        if (next != 0)
            next = ((last + r.Signed()) % 256 + 256) % 256;
        last = next == 0 ? last : next;
    }
}

// The size a sequence parameter set (without its emulation prevention bytes, after the NAL
// header byte) announces.
bool ReadSequenceParameterSet(const std::vector<uint8_t>& rbsp, AnnouncedSize& size) {
    BitReader r(rbsp.data(), rbsp.size());
    const uint32_t profile = r.Bits(8);
    r.Bits(16);    // constraint flags, level
    r.Unsigned();  // set id
    uint32_t chromaFormat = 1;
    bool separatePlanes = false;
    if (HasChromaFormat(profile)) {
        chromaFormat = r.Unsigned();
        if (chromaFormat > 3)
            return false;
        if (chromaFormat == 3)
            separatePlanes = r.Bit();
        r.Unsigned();  // luma bit depth
        r.Unsigned();  // chroma bit depth
        r.Bit();       // lossless transform bypass
        if (r.Bit()) {
            for (int i = 0; i < (chromaFormat != 3 ? 8 : 12); ++i)
                if (r.Bit())
                    SkipScalingList(r, i < 6 ? 16 : 64);
        }
    }
    r.Unsigned();  // frame number bits
    const uint32_t orderType = r.Unsigned();
    if (orderType == 0) {
        r.Unsigned();
    } else if (orderType == 1) {
        r.Bit();
        r.Signed();
        r.Signed();
        const uint32_t cycle = r.Unsigned();
        if (cycle > 255)
            return false;
        for (uint32_t i = 0; i < cycle && !r.Failed(); ++i)
            r.Signed();
    }
    r.Unsigned();  // reference frames
    r.Bit();       // gaps allowed
    const int64_t widthMbs = int64_t{r.Unsigned()} + 1;
    const int64_t heightUnits = int64_t{r.Unsigned()} + 1;
    const bool framesOnly = r.Bit();
    if (!framesOnly)
        r.Bit();                     // adaptive frame and field
    r.Bit();                         // direct 8x8 inference
    int64_t crop[4] = {0, 0, 0, 0};  // left, right, top, bottom
    if (r.Bit())
        for (int64_t& c : crop)
            c = r.Unsigned();
    if (r.Failed())
        return false;
    const int64_t fieldFactor = framesOnly ? 1 : 2;
    const uint32_t chromaArray = separatePlanes ? 0 : chromaFormat;
    const int64_t cropX = chromaArray == 1 || chromaArray == 2 ? 2 : 1;
    const int64_t cropY = (chromaArray == 1 ? 2 : 1) * fieldFactor;
    size.codedWidth = widthMbs * 16;
    size.codedHeight = heightUnits * 16 * fieldFactor;
    size.width = size.codedWidth - cropX * (crop[0] + crop[1]);
    size.height = size.codedHeight - cropY * (crop[2] + crop[3]);
    return true;
}

// The frame's own size in a VP9 inter frame that names none of its references for it; true
// with nothing added when the frame takes a reference's size or shows an earlier frame.
// Reference frames were checked when they were decoded.
bool ReadVp9InterFrameSize(const uint8_t* data, size_t size, std::vector<AnnouncedSize>& sizes) {
    BitReader r(data, size);
    if (r.Bits(2) != 2)
        return false;
    const uint32_t profileLow = r.Bits(1);
    const uint32_t profile = r.Bits(1) << 1 | profileLow;
    if (profile == 3)
        r.Bit();
    if (r.Bit())  // shows an existing frame
        return !r.Failed();
    // Key and intra-only frames always give their size, which the peek reads; one that it
    // could not read is refused.
    if (!r.Bit())
        return false;
    const bool show = r.Bit();
    const bool errorResilient = r.Bit();
    if (!show && r.Bit())
        return false;
    if (!errorResilient)
        r.Bits(2);  // reset frame context
    r.Bits(8);      // refreshed references
    r.Bits(3 * 4);  // reference indexes and sign biases
    for (int i = 0; i < 3; ++i)
        if (r.Bit())
            return !r.Failed();
    AnnouncedSize s;
    s.width = s.codedWidth = int64_t{r.Bits(16)} + 1;
    s.height = s.codedHeight = int64_t{r.Bits(16)} + 1;
    if (r.Failed())
        return false;
    sizes.push_back(s);
    return true;
}

bool VpxFrameSize(vpx_codec_iface_t* iface, bool vp9, const uint8_t* data, size_t size,
                  std::vector<AnnouncedSize>& sizes) {
    vpx_codec_stream_info_t info;
    info.sz = sizeof(info);
    info.w = 0;
    info.h = 0;
    info.is_kf = 0;
    const vpx_codec_err_t result =
        vpx_codec_peek_stream_info(iface, data, static_cast<unsigned int>(size), &info);
    if (result != VPX_CODEC_OK) {
        // VP8 inter frames carry no size and are not understood by the peek.
        return !vp9 && !info.is_kf;
    }
    if (info.w != 0 && info.h != 0) {
        AnnouncedSize s;
        s.width = s.codedWidth = info.w;
        s.height = s.codedHeight = info.h;
        sizes.push_back(s);
        return true;
    }
    if (info.is_kf)
        return false;
    return !vp9 || ReadVp9InterFrameSize(data, size, sizes);
}

enum class Vp9Index { kNone, kValid, kInvalid };

// The superframe index at the end of a VP9 chunk: the sizes of its frames between two equal
// marker bytes. A last byte that looks like a marker without its twin makes the chunk invalid,
// as it does for the decoder. The sizes must fit the chunk.
Vp9Index ReadVp9SuperframeIndex(const uint8_t* data, size_t size, std::vector<size_t>& frames) {
    const uint8_t marker = data[size - 1];
    if ((marker & 0xe0) != 0xc0)
        return Vp9Index::kNone;
    const size_t count = (marker & 0x7) + 1u;
    const size_t bytes = ((marker >> 3) & 0x3) + 1u;
    const size_t indexSize = 2 + bytes * count;
    if (size < indexSize || data[size - indexSize] != marker)
        return Vp9Index::kInvalid;
    const uint8_t* entry = data + size - indexSize + 1;
    size_t left = size - indexSize;
    for (size_t f = 0; f < count; ++f) {
        size_t frameSize = 0;
        for (size_t b = 0; b < bytes; ++b)
            frameSize |= static_cast<size_t>(*entry++) << (8 * b);
        if (frameSize > left)
            return Vp9Index::kInvalid;
        left -= frameSize;
        frames.push_back(frameSize);
    }
    return Vp9Index::kValid;
}

}  // namespace

bool AnnouncedSizesFit(const std::vector<AnnouncedSize>& sizes, size_t dstLen) {
    for (const AnnouncedSize& size : sizes) {
        if (size.width > kMaxFrameSide || size.height > kMaxFrameSide || size.codedWidth > kMaxFrameSide ||
            size.codedHeight > kMaxFrameSide) {
            RDC_CODEC_ERROR("picture size %lldx%lld exceeds %lldx%lld",
                            static_cast<long long>(size.codedWidth), static_cast<long long>(size.codedHeight),
                            static_cast<long long>(kMaxFrameSide), static_cast<long long>(kMaxFrameSide));
            return false;
        }
        if (!FillsDestination(size.width, size.height, dstLen))
            return false;
    }
    return true;
}

bool H264AnnouncedSizes(const uint8_t* data, size_t size, std::vector<AnnouncedSize>& sizes) {
    // NAL units start after 00 00 01 and run up to the next start code.
    auto isStart = [&](size_t at) { return data[at] == 0 && data[at + 1] == 0 && data[at + 2] == 1; };
    size_t i = 0;
    while (i + 3 < size) {
        if (!isStart(i)) {
            ++i;
            continue;
        }
        const size_t begin = i + 3;
        size_t end = begin;
        while (end + 2 < size && !isStart(end))
            ++end;
        if (end + 2 >= size)
            end = size;
        i = end;
        const int type = data[begin] & 0x1f;
        if (type != 7 && type != 15)
            continue;
        // The payload without the emulation prevention bytes (the 3 of each 00 00 03).
        std::vector<uint8_t> rbsp;
        int zeros = 0;
        for (size_t k = begin + 1; k < end; ++k) {
            if (zeros >= 2 && data[k] == 3) {
                zeros = 0;
                continue;
            }
            rbsp.push_back(data[k]);
            zeros = data[k] == 0 ? zeros + 1 : 0;
        }
        AnnouncedSize s;
        if (!ReadSequenceParameterSet(rbsp, s))
            return false;
        sizes.push_back(s);
    }
    return true;
}

bool VpxAnnouncedSizes(vpx_codec_iface_t* iface, bool vp9, const uint8_t* data, size_t size,
                       std::vector<AnnouncedSize>& sizes) {
    if (!data || size == 0 || size > UINT32_MAX)
        return false;
    if (!vp9)
        return VpxFrameSize(iface, vp9, data, size, sizes);
    std::vector<size_t> frames;
    switch (ReadVp9SuperframeIndex(data, size, frames)) {
        case Vp9Index::kNone:
            return VpxFrameSize(iface, vp9, data, size, sizes);
        case Vp9Index::kInvalid:
            return false;
        case Vp9Index::kValid:
            break;
    }
    size_t offset = 0;
    for (size_t frameSize : frames) {
        if (frameSize > 0 && !VpxFrameSize(iface, vp9, data + offset, frameSize, sizes))
            return false;
        offset += frameSize;
    }
    return true;
}

bool WithVp9FrameIndex(const uint8_t* data, size_t size, std::vector<uint8_t>& chunk) {
    std::vector<size_t> frames;
    if (!data || size == 0 || ReadVp9SuperframeIndex(data, size, frames) != Vp9Index::kNone)
        return false;
    const uint8_t marker = 0xc0 | 3 << 3;  // sizes of 4 bytes, one frame
    chunk.assign(data, data + size);
    chunk.push_back(marker);
    for (int i = 0; i < 4; ++i)
        chunk.push_back(static_cast<uint8_t>(size >> (8 * i)));
    chunk.push_back(marker);
    return true;
}

}  // namespace rdc
}  // namespace corvane
