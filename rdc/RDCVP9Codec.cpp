/*
 * Sets up libvpx's VP9 encoder on top of the VP8 class, whose Encode calls the Initialize defined
 * here.
 */
#include "rdc/RDCVP9Codec.h"

#include <vpx/vp8cx.h>
#include <vpx/vp8dx.h>

#include <thread>

RDCVP9Codec::RDCVP9Codec(int frameRate, int quality)
    : RDCVP8Codec(frameRate, quality, vpx_codec_vp9_dx(), false) {}

bool RDCVP9Codec::Initialize(int width, int height) {
    vpx_codec_enc_cfg_t config;
    if (!BaseConfig(vpx_codec_vp9_cx(), width, height, config))
        return false;
    config.g_w = width & ~1;
    config.g_h = height & ~1;
    config.rc_target_bitrate = Quality.load() * 100;
    config.rc_max_quantizer = 52;
    // hardware_concurrency may answer 0 when the count is unknown; the encoder then gets one
    // thread.
    config.g_threads = std::max(1u, std::thread::hardware_concurrency());
    config.rc_undershoot_pct = 50;
    config.rc_overshoot_pct = 50;
    return StartEncoder(vpx_codec_vp9_cx(), config, true);
}
