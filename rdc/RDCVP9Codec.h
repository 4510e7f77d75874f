#pragma once

#include "rdc/RDCVP8Codec.h"

// VP9 through libvpx; shares VP8's encode, decode and quality steps.
class RDCVP9Codec : public RDCVP8Codec {
public:
    RDCVP9Codec(int frameRate, int quality);

    corvane::rdc::protocol::EncodingType GetEncodingType() override { return corvane::rdc::protocol::VP9; }
    bool Initialize(int width, int height) override;
};
