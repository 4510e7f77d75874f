#pragma once

#include "rdc/RDCICodec.h"

// QOI (format 1.0), 4 channels whose samples are the pixel bytes in memory order.
class RDCQoiCodec : public RDCICodec {
public:
    RDCQoiCodec(int frameRate, int quality) : RDCICodec(frameRate, quality) {}

    // The picture is lossless: there is no quality to change.
    bool AdjustQuality(double) override { return false; }
    bool Encode(int& width, int& height, const unsigned char* src, size_t srcLen, unsigned char* dst,
                size_t& dstLen) override;
    bool Decode(const unsigned char* src, size_t srcLen, unsigned char* dst, size_t dstLen) override;
    corvane::rdc::protocol::EncodingType GetEncodingType() override { return corvane::rdc::protocol::QOI; }
};
