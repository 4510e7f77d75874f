#pragma once

#include <vpx/vpx_codec.h>
#include <vpx/vpx_encoder.h>
#include <vpx/vpx_image.h>

#include <memory>
#include <mutex>
#include <vector>

#include "rdc/RDCICodec.h"

// VP8 through libvpx: one stream per monitor.
class RDCVP8Codec : public RDCICodec {
public:
    RDCVP8Codec(int frameRate, int quality);
    ~RDCVP8Codec() override;

    bool AdjustQuality(double factor) override;
    // Encodes width and height rounded down to even numbers.
    bool Encode(int& width, int& height, const unsigned char* src, size_t srcLen, unsigned char* dst,
                size_t& dstLen) override;
    bool Decode(const unsigned char* src, size_t srcLen, unsigned char* dst, size_t dstLen) override;
    bool Decode(const unsigned char* src, size_t srcLen, unsigned char* dst, size_t dstLen, bool callerHoldsLast,
                bool& same) override;
    corvane::rdc::protocol::EncodingType GetEncodingType() override { return corvane::rdc::protocol::VP8; }

    // Makes a new encoder and image for the size; the old encoder is dropped even when this
    // fails. The caller holds CodecLock.
    virtual bool Initialize(int width, int height);

protected:
    // For the VP9 codec: the decoder is made for the given interface, with or without
    // post-processing.
    RDCVP8Codec(int frameRate, int quality, vpx_codec_iface_t* decoderInterface, bool postProcess);
    // The interface's default configuration with the settings VP8 and VP9 share, for the size,
    // which becomes the encoder's size. False, with the encoder dropped, when the library has
    // no configuration.
    bool BaseConfig(vpx_codec_iface_t* iface, int width, int height, vpx_codec_enc_cfg_t& config);
    // Starts the encoder of the configuration, keeps it and allocates the image.
    bool StartEncoder(vpx_codec_iface_t* iface, const vpx_codec_enc_cfg_t& config, bool vp9);

    // Both Decodes: keep tells whether the picture returned is kept as LastPicture.
    bool DecodeFrame(const unsigned char* src, size_t srcLen, unsigned char* dst, size_t dstLen, bool keep,
                     bool callerHoldsLast, bool& same);
    // Whether the decoded picture has the pixels of LastPicture.
    bool SameAsLast(const vpx_image_t& image) const;
    // Makes the decoded picture LastPicture.
    void KeepAsLast(const vpx_image_t& image);

    int Width = 0;  // size the encoder was made for
    int Height = 0;
    std::shared_ptr<vpx_codec_ctx_t> Encoder;   // made by the first Encode
    std::shared_ptr<vpx_codec_ctx_t> Decoder;   // made by the constructor; empty when that failed
    vpx_codec_iface_t* const DecoderInterface;  // VP8's or VP9's
    std::vector<uint8_t> Chunk;                 // a VP9 frame with the index added for the decoder
    std::shared_ptr<vpx_image_t> Image;         // I420 image of the encoder's size
    // The planes of the last picture Decode returned (4:2:0, rows without gaps) and its size;
    // empty when there is none.
    std::vector<uint8_t> LastPicture;
    unsigned LastWidth = 0, LastHeight = 0;
    std::mutex CodecLock;                       // guards all of the above
    // Post-processing of every decoded frame. VP9's post-processing (even its default one) turns
    // key frames of screen content into blocks, so VP9 decodes without it.
    const bool PostProcess;
};
