#pragma once

#include <memory>
#include <mutex>

#include "rdc/RDCICodec.h"

class ISVCEncoder;
class ISVCDecoder;

// H.264 through OpenH264: one stream per monitor, baseline profile for screen content.
class RDCH264Codec : public RDCICodec {
public:
    RDCH264Codec(int frameRate, int quality);
    ~RDCH264Codec() override;

    bool AdjustQuality(double factor) override;
    // Encodes width and height rounded down to multiples of 4.
    bool Encode(int& width, int& height, const unsigned char* src, size_t srcLen, unsigned char* dst,
                size_t& dstLen) override;
    bool Decode(const unsigned char* src, size_t srcLen, unsigned char* dst, size_t dstLen) override;
    corvane::rdc::protocol::EncodingType GetEncodingType() override { return corvane::rdc::protocol::H264; }

    // Makes a new encoder for the size; the old one is dropped even when this fails.
    // The caller holds CodecLock.
    bool Initialize(int width, int height);

protected:
    // Makes the decoder; the first Decode does, so that an encoding side never holds one.
    // The caller holds CodecLock.
    bool MakeDecoder();

    int Width = 0;  // size the encoder was made for
    int Height = 0;
    std::shared_ptr<ISVCEncoder> Encoder;      // made by the first Encode
    std::shared_ptr<ISVCDecoder> Decoder;      // made by the first Decode; empty before or when that failed
    bool ForceKeyFrame = false;                // the quality changed: the next frame is an IDR frame
    std::mutex CodecLock;                      // guards the encoder, decoder, planes and flag
    std::unique_ptr<unsigned char[]> Y, U, V;  // I420 planes of the encoder's size
};
