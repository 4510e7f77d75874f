#include "rdc/RDCVP9Codec.h"

#include <vpx/vp8cx.h>
#include <vpx/vp8dx.h>

#include <thread>

RDCVP9Codec::RDCVP9Codec(int frameRate, int quality)
    : RDCVP8Codec(frameRate, quality, vpx_codec_vp9_dx(), false) {}

bool RDCVP9Codec::Initialize(int width, int height) {
    Width = width;
    Height = height;
    vpx_codec_enc_cfg_t config;
    if (vpx_codec_enc_config_default(vpx_codec_vp9_cx(), &config, 0) != VPX_CODEC_OK) {
        Encoder.reset();
        Image.reset();
        return false;
    }
    config.g_w = width & ~1;
    config.g_h = height & ~1;
    config.rc_target_bitrate = Quality.load() * 100;
    config.rc_end_usage = VPX_CBR;
    config.g_pass = VPX_RC_ONE_PASS;
    config.g_lag_in_frames = 0;
    config.g_error_resilient = 0;
    config.g_timebase.num = 1;
    config.g_timebase.den = 90000;
    config.rc_min_quantizer = 2;
    config.rc_max_quantizer = 52;
    config.g_threads = std::max(1u, std::thread::hardware_concurrency());
    config.kf_mode = VPX_KF_AUTO;
    config.kf_max_dist = 3000;
    config.rc_undershoot_pct = 50;
    config.rc_overshoot_pct = 50;
    config.rc_buf_sz = 6000;
    config.rc_buf_initial_sz = 4000;
    config.rc_buf_optimal_sz = 5000;
    return StartEncoder(vpx_codec_vp9_cx(), config, true);
}
