/*
 * Encodes 4-byte pixel frames to VP8 and decodes them back through libvpx, with libyuv converting
 * to and from 4:2:0; the VP9 codec reuses these steps with its own interfaces. Encode checks the
 * frame, has Initialize make a new encoder when the size changed, converts, encodes and gathers
 * the packets. Both Decodes go through DecodeFrame, which checks the announced sizes, decodes, and
 * either reports the picture as unchanged or writes it out. CodecLock covers the codec contexts,
 * the I420 image and the last picture.
 */
#include "rdc/RDCVP8Codec.h"

#include <libyuv.h>
#include <vpx/vp8cx.h>
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

#include "common/Settings/Settings.h"
#include "rdc/CodecUtil.h"
#include "rdc/FrameSize.h"

using corvane::rdc::AnnouncedSize;
using corvane::rdc::FillsDestination;
using corvane::rdc::PixelBytes;

namespace {

// The worst quantizer the encoder may use, falling as quality rises but never below 20: quality 10
// gives 63 - 6.3 = 56.7, cut to 56, quality 50 gives 31, and from 67 up the floor of 20 holds.
unsigned MaxQuantizerFor(int quality) {
    return static_cast<unsigned>(std::max(20, static_cast<int>(std::trunc(63 - quality / 100.0 * 63))));
}

void DestroyContext(vpx_codec_ctx_t* context) {
    vpx_codec_destroy(context);
    delete context;
}

// A decoder for the interface, with post-processing when asked for and the library has it.
std::shared_ptr<vpx_codec_ctx_t> MakeDecoder(vpx_codec_iface_t* iface, bool postProcess) {
    vpx_codec_dec_cfg_t config;
    std::memset(&config, 0, sizeof(config));
    config.threads = 1;
    // The first round asks for post-processing if wanted; a library built without it refuses, and
    // the second round makes a plain decoder. Each round takes a fresh zeroed context, since a
    // failed init may have written to the last one.
    for (vpx_codec_flags_t flags : {postProcess ? VPX_CODEC_USE_POSTPROC : 0, 0}) {
        auto* context = new vpx_codec_ctx_t;
        std::memset(context, 0, sizeof(*context));
        if (vpx_codec_dec_init(context, iface, &config, flags) == VPX_CODEC_OK)
            return std::shared_ptr<vpx_codec_ctx_t>(context, DestroyContext);
        delete context;
    }
    return nullptr;
}

}  // namespace

RDCVP8Codec::RDCVP8Codec(int frameRate, int quality)
    : RDCVP8Codec(frameRate, quality, vpx_codec_vp8_dx(), true) {}

// The decoder is made from the parameters, not the members: Decoder is declared before
// DecoderInterface and PostProcess, so it is initialised while those two are still unset.
RDCVP8Codec::RDCVP8Codec(int frameRate, int quality, vpx_codec_iface_t* decoderInterface, bool postProcess)
    : RDCICodec(frameRate, quality),
      Decoder(MakeDecoder(decoderInterface, postProcess)),
      DecoderInterface(decoderInterface),
      PostProcess(postProcess) {
    MinQuality = orvandel::Settings::Global::GetInt("quality_min_level", 10, false);
    MaxQuality = orvandel::Settings::Global::GetInt("quality_max_level", 100, false);
}

RDCVP8Codec::~RDCVP8Codec() = default;

// Encoder and Image are set together at the end or both stay empty, and Encode takes an empty one
// as the sign to try again with the next frame.
bool RDCVP8Codec::StartEncoder(vpx_codec_iface_t* iface, const vpx_codec_enc_cfg_t& config, bool vp9) {
    Encoder.reset();
    Image.reset();
    auto* context = new vpx_codec_ctx_t;
    std::memset(context, 0, sizeof(*context));
    if (vpx_codec_enc_init(context, iface, &config, 0) != VPX_CODEC_OK) {
        delete context;
        return false;
    }
    std::shared_ptr<vpx_codec_ctx_t> encoder(context, DestroyContext);
    if (vp9) {
        vpx_codec_control(context, VP8E_SET_STATIC_THRESHOLD, 1u);
        vpx_codec_control(context, VP8E_SET_CPUUSED, 8);
        vpx_codec_control(context, VP8E_SET_MAX_INTRA_BITRATE_PCT, 100u);
        vpx_codec_control(context, VP9E_SET_NOISE_SENSITIVITY, 0u);
        vpx_codec_control(context, VP9E_SET_TILE_COLUMNS, 4);
        vpx_codec_control(context, VP9E_SET_TILE_ROWS, 2);
        vpx_codec_control(context, VP9E_SET_TUNE_CONTENT, static_cast<int>(VP9E_CONTENT_SCREEN));
        vpx_codec_control(context, VP9E_SET_AQ_MODE, 3u);
        vpx_codec_control(context, VP9E_SET_ROW_MT, 1u);
    } else {
        vpx_codec_control(context, VP8E_SET_STATIC_THRESHOLD, 300u);
        vpx_codec_control(context, VP8E_SET_CPUUSED, -6);
        vpx_codec_control(context, VP8E_SET_NOISE_SENSITIVITY, 0u);
        vpx_codec_control(context, VP8E_SET_SCREEN_CONTENT_MODE, 2u);
        vpx_codec_control(context, VP8E_SET_MAX_INTRA_BITRATE_PCT, 100u);
        vpx_codec_control(context, VP8E_SET_TOKEN_PARTITIONS, static_cast<int>(VP8_ONE_TOKENPARTITION));
    }
    vpx_image_t* image = vpx_img_alloc(nullptr, VPX_IMG_FMT_I420, config.g_w, config.g_h, 1);
    if (!image)
        return false;
    Image.reset(image, vpx_img_free);
    Encoder = std::move(encoder);
    return true;
}

bool RDCVP8Codec::BaseConfig(vpx_codec_iface_t* iface, int width, int height, vpx_codec_enc_cfg_t& config) {
    Width = width;
    Height = height;
    if (vpx_codec_enc_config_default(iface, &config, 0) != VPX_CODEC_OK) {
        Encoder.reset();
        Image.reset();
        return false;
    }
    config.g_w = width;
    config.g_h = height;
    config.rc_end_usage = VPX_CBR;
    config.g_pass = VPX_RC_ONE_PASS;
    // No look-ahead: the encoder may not hold frames back, so a frame's packets are there right
    // after its vpx_codec_encode call, where Encode collects them.
    config.g_lag_in_frames = 0;
    config.g_error_resilient = 0;
    config.g_timebase.num = 1;
    config.g_timebase.den = 90000;
    config.rc_min_quantizer = 2;
    config.kf_mode = VPX_KF_AUTO;
    config.kf_max_dist = 3000;
    // The three buffer sizes are in milliseconds of data at the target bitrate: 6 seconds in all,
    // 4 at the start, 5 aimed at.
    config.rc_buf_sz = 6000;
    config.rc_buf_initial_sz = 4000;
    config.rc_buf_optimal_sz = 5000;
    return true;
}

bool RDCVP8Codec::Initialize(int width, int height) {
    vpx_codec_enc_cfg_t config;
    if (!BaseConfig(vpx_codec_vp8_cx(), width, height, config))
        return false;
    const int quality = Quality.load();
    // In kilobits per second: quality 50 gives 10000. AdjustQuality computes the same rate and
    // quantizer for a running encoder, so the formulas must change together.
    config.rc_target_bitrate = quality * 200;
    config.rc_max_quantizer = MaxQuantizerFor(quality);
    // One thread: with more, libvpx's VP8 encoder hands rows between its threads by spinning
    // until the other thread has done its row. On a loaded machine that thread is often
    // waiting for a core, and the spinning one burns its time slice: on eight cores at a load
    // of 30 two threads cost about ten times the CPU of one per frame and a few frames a second.
    config.g_threads = 1;
    config.rc_undershoot_pct = 100;
    config.rc_overshoot_pct = 15;
    ORV_LOGGER(log);
    log.Debug("!!! initial bitrate=%d, max_qp=%d", static_cast<int>(config.rc_target_bitrate),
              static_cast<int>(config.rc_max_quantizer));
    return StartEncoder(vpx_codec_vp8_cx(), config, false);
}

// width, height and dstLen go in as the source size and the room at dst, and come out as the
// encoded size and byte count; they are written only on success. False also stands for a frame
// that was dropped.
bool RDCVP8Codec::Encode(int& width, int& height, const unsigned char* src, size_t srcLen, unsigned char* dst,
                         size_t& dstLen) {
    if (!src || !dst)
        return false;
    // 4:2:0 halves the chroma planes, so an odd last column or row is left out: 1367 x 769 is
    // encoded as 1366 x 768. A side of 1 becomes 0 and is refused.
    const int w = width & ~1;
    const int h = height & ~1;
    if (w <= 0 || h <= 0 || srcLen < PixelBytes(width, height)) {
        RDC_CODEC_ERROR("invalid parameter");
        return false;
    }
    if (!PreProcessFrame())
        return false;

    bool fresh;
    {
        std::lock_guard<std::mutex> guard(CodecLock);
        fresh = !Encoder || !Image || Width != w || Height != h;
    }
    // The rate-control lock is never taken inside the codec lock.
    if (fresh)
        ResetRateControl();

    size_t count = 0;
    {
        std::lock_guard<std::mutex> guard(CodecLock);
        // Tested again because the lock was free in between, and another thread's Encode may have
        // replaced the encoder.
        if ((!Encoder || !Image || Width != w || Height != h) && !Initialize(w, h)) {
            RDC_CODEC_ERROR("encoder is not initialized");
            return false;
        }
        vpx_image_t* image = Image.get();
        // The row step is that of the full source width: at 1367 pixels it is 5468 bytes although
        // 1366 pixels are converted. Stepping by w would skew the picture.
        if (libyuv::ARGBToI420(src, width * 4, image->planes[VPX_PLANE_Y], image->stride[VPX_PLANE_Y],
                               image->planes[VPX_PLANE_U], image->stride[VPX_PLANE_U],
                               image->planes[VPX_PLANE_V], image->stride[VPX_PLANE_V], w, h) != 0) {
            RDC_CODEC_ERROR("encode failed");
            return false;
        }
        const vpx_rational_t timebase = Encoder->config.enc->g_timebase;
        // At 30 frames a second a frame lasts 90000 / 30 = 3000 ticks, and frame 10 is stamped
        // 30000. The lower bound of 1 is there because libvpx refuses a picture with a duration of
        // 0.
        const int64_t ticks = static_cast<int64_t>(timebase.num) * EffectiveFrameRate();
        const unsigned long duration = static_cast<unsigned long>(std::max<int64_t>(1, timebase.den / ticks));
        const vpx_codec_pts_t pts = static_cast<vpx_codec_pts_t>(GetCurrentFrame()) * duration;
        if (vpx_codec_encode(Encoder.get(), image, pts, duration, 0, VPX_DL_REALTIME) != VPX_CODEC_OK) {
            RDC_CODEC_ERROR("encode failed");
            return false;
        }
        vpx_codec_iter_t iter = nullptr;
        while (const vpx_codec_cx_pkt_t* packet = vpx_codec_get_cx_data(Encoder.get(), &iter)) {
            if (packet->kind != VPX_CODEC_CX_FRAME_PKT)
                continue;
            const size_t size = packet->data.frame.sz;
            // A packet that does not fit is counted but not copied, so the total shows the
            // shortage after the loop: with room for 1000, packets of 700 and 400 give 1100.
            // Testing size first keeps the subtraction from wrapping.
            if (size <= dstLen && count <= dstLen - size)
                std::memcpy(dst + count, packet->data.frame.buf, size);
            count += size;
        }
    }
    if (count > dstLen) {
        RDC_CODEC_ERROR("insufficient buffer");
        return false;
    }
    if (count == 0) {
        // No packet: libvpx's rate control dropped this frame (a large overshoot), which is no
        // fault; the next frame is encoded as usual.
        ORV_LOGGER(log);
        log.Debug("no packet: the encoder dropped the frame");
        return false;
    }
    dstLen = count;
    AddOutput(count);
    width = w;
    height = h;
    return true;
}

bool RDCVP8Codec::Decode(const unsigned char* src, size_t srcLen, unsigned char* dst, size_t dstLen) {
    bool same = false;
    return DecodeFrame(src, srcLen, dst, dstLen, false, false, same);
}

bool RDCVP8Codec::Decode(const unsigned char* src, size_t srcLen, unsigned char* dst, size_t dstLen,
                         bool callerHoldsLast, bool& same) {
    return DecodeFrame(src, srcLen, dst, dstLen, true, callerHoldsLast, same);
}

// With callerHoldsLast, a picture equal to LastPicture sets same and leaves dst untouched, so the
// caller must go on using the pixels it has. Otherwise success means that dst holds the whole
// picture.
bool RDCVP8Codec::DecodeFrame(const unsigned char* src, size_t srcLen, unsigned char* dst, size_t dstLen,
                              bool keep, bool callerHoldsLast, bool& same) {
    same = false;
    std::lock_guard<std::mutex> guard(CodecLock);
    if (!src || !dst || srcLen == 0 || srcLen > UINT_MAX) {
        RDC_CODEC_ERROR("invalid parameter");
        return false;
    }
    if (!Decoder) {
        RDC_CODEC_ERROR("decoder is not initialized");
        return false;
    }
    // A frame announcing a picture the destination cannot take is refused before the decoder
    // allocates for it.
    const bool vp9 = DecoderInterface == vpx_codec_vp9_dx();
    std::vector<AnnouncedSize> sizes;
    if (!corvane::rdc::VpxAnnouncedSizes(DecoderInterface, vp9, src, srcLen, sizes)) {
        RDC_CODEC_ERROR("decode failed");
        return false;
    }
    if (!corvane::rdc::AnnouncedSizesFit(sizes, dstLen))
        return false;
    // Only the frames whose sizes were read are decoded.
    if (vp9 && corvane::rdc::WithVp9FrameIndex(src, srcLen, Chunk)) {
        src = Chunk.data();
        srcLen = Chunk.size();
    }
    if (PostProcess) {
        // Every frame: deblocked, demacroblocked and blended with the frames before it.
        vp8_postproc_cfg_t postproc;
        postproc.post_proc_flag = VP8_DEBLOCK | VP8_DEMACROBLOCK | VP8_MFQE;
        postproc.deblocking_level = 3;
        postproc.noise_level = 0;
        vpx_codec_control(Decoder.get(), VP8_SET_POSTPROC, &postproc);
    }
    // The length is tested again because the added index makes the data longer, and the cast would
    // cut off a larger value.
    if (srcLen > UINT_MAX || vpx_codec_decode(Decoder.get(), src, static_cast<unsigned int>(srcLen), nullptr,
                                              VPX_DL_REALTIME) != VPX_CODEC_OK) {
        RDC_CODEC_ERROR("decode failed");
        return false;
    }
    vpx_codec_iter_t iter = nullptr;
    while (vpx_image_t* image = vpx_codec_get_frame(Decoder.get(), &iter)) {
        // Other layouts (4:4:4, high bit depth) would be misread as 8-bit 4:2:0 planes.
        if (image->fmt != VPX_IMG_FMT_I420)
            continue;
        if (!FillsDestination(image->d_w, image->d_h, dstLen))
            return false;
        if (callerHoldsLast && SameAsLast(*image)) {
            same = true;
            return true;
        }
        // Forgotten before dst is overwritten: if the conversion fails, no older picture is left
        // to be reported as what the caller holds.
        LastPicture.clear();
        const int w = static_cast<int>(image->d_w);
        if (libyuv::I420ToARGB(image->planes[VPX_PLANE_Y], image->stride[VPX_PLANE_Y],
                               image->planes[VPX_PLANE_U], image->stride[VPX_PLANE_U],
                               image->planes[VPX_PLANE_V], image->stride[VPX_PLANE_V], dst, w * 4, w,
                               static_cast<int>(image->d_h)) == 0) {
            if (keep)
                KeepAsLast(*image);
            return true;
        }
    }
    LastPicture.clear();
    RDC_CODEC_ERROR("decode failed");
    return false;
}

namespace {

// Calls visit(row, bytes) for each row of the picture's three planes, top to bottom; stops and
// answers false as soon as visit does.
template <class Visit>
bool ForEachRow(const vpx_image_t& image, Visit visit) {
    // Relies on the planes being numbered Y, U, V in a row. Chroma sides round up: a 5 x 3 picture
    // has a 5 x 3 luma plane and two 3 x 2 chroma planes. Only the visible bytes are visited, not
    // the padding up to the stride.
    for (int plane = VPX_PLANE_Y; plane <= VPX_PLANE_V; ++plane) {
        const unsigned width = plane == VPX_PLANE_Y ? image.d_w : (image.d_w + 1) / 2;
        const unsigned height = plane == VPX_PLANE_Y ? image.d_h : (image.d_h + 1) / 2;
        const unsigned char* row = image.planes[plane];
        for (unsigned y = 0; y < height; ++y, row += image.stride[plane])
            if (!visit(row, width))
                return false;
    }
    return true;
}

}  // namespace

bool RDCVP8Codec::SameAsLast(const vpx_image_t& image) const {
    if (LastPicture.empty() || image.d_w != LastWidth || image.d_h != LastHeight)
        return false;
    const uint8_t* last = LastPicture.data();
    return ForEachRow(image, [&last](const unsigned char* row, unsigned bytes) {
        if (std::memcmp(row, last, bytes) != 0)
            return false;
        last += bytes;
        return true;
    });
}

void RDCVP8Codec::KeepAsLast(const vpx_image_t& image) {
    // For 5 x 3 pixels: 15 luma bytes plus twice 6 chroma bytes, 27 in all. The products are taken
    // as size_t, so that large sides do not overflow unsigned.
    const size_t luma = size_t(image.d_w) * image.d_h;
    const size_t chroma = size_t((image.d_w + 1) / 2) * ((image.d_h + 1) / 2);
    LastPicture.resize(luma + 2 * chroma);
    uint8_t* last = LastPicture.data();
    ForEachRow(image, [&last](const unsigned char* row, unsigned bytes) {
        std::memcpy(last, row, bytes);
        last += bytes;
        return true;
    });
    LastWidth = image.d_w;
    LastHeight = image.d_h;
}

// True only when a running encoder has taken new settings. CodecLock keeps the change from falling
// into the middle of an encode.
bool RDCVP8Codec::AdjustQuality(double factor) {
    std::lock_guard<std::mutex> guard(CodecLock);
    const int quality = ScaledQuality(factor);
    if (quality == Quality.load())
        return false;
    // Stored before the encoder is looked at, so that without one the value still counts for the
    // next Initialize.
    Quality.store(quality);
    if (!Encoder)
        return false;
    vpx_codec_enc_cfg_t config = *Encoder->config.enc;
    const unsigned bitrate = static_cast<unsigned>(quality) * 20000 / 100;
    const unsigned maxQuantizer = MaxQuantizerFor(quality);
    if (bitrate == config.rc_target_bitrate && maxQuantizer == config.rc_max_quantizer)
        return false;
    config.rc_target_bitrate = bitrate;
    config.rc_max_quantizer = maxQuantizer;
    if (vpx_codec_enc_config_set(Encoder.get(), &config) != VPX_CODEC_OK)
        return false;
    ORV_LOGGER(log);
    log.Debug("rc_target_bitrate=%u, rc_max_quantizer=%u", config.rc_target_bitrate, config.rc_max_quantizer);
    return true;
}
