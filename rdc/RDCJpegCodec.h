#pragma once

#include "rdc/RDCICodec.h"

// JPEG through TurboJPEG. Also the encoder of clipboard images (frame rate 0, quality 100).
class RDCJpegCodec : public RDCICodec {
public:
    RDCJpegCodec(int frameRate, int quality, bool greyscale);

    bool AdjustQuality(double factor) override;
    bool Encode(int& width, int& height, const unsigned char* src, size_t srcLen, unsigned char* dst,
                size_t& dstLen) override;
    bool Decode(const unsigned char* src, size_t srcLen, unsigned char* dst, size_t dstLen) override;
    corvane::rdc::protocol::EncodingType GetEncodingType() override { return corvane::rdc::protocol::JPEG; }

private:
    // TurboJPEG chroma subsampling for the current quality and the greyscale flag.
    int Subsampling() const;

    const bool Greyscale;  // encode luminance only
};
