#pragma once

#include "rdc/RDCICodec.h"

// PNG through libpng: 8-bit RGBA whose samples are the pixel bytes in memory order.
class RDCPngCodec : public RDCICodec {
public:
    RDCPngCodec(int frameRate, int quality) : RDCICodec(frameRate, quality) {}

    // The picture is lossless: there is no quality to change.
    bool AdjustQuality(double) override { return false; }
    bool Encode(int& width, int& height, const unsigned char* src, size_t srcLen, unsigned char* dst,
                size_t& dstLen) override;
    bool Decode(const unsigned char* src, size_t srcLen, unsigned char* dst, size_t dstLen) override;
    corvane::rdc::protocol::EncodingType GetEncodingType() override { return corvane::rdc::protocol::PNG; }
};
