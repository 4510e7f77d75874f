/*
 * Encodes 32-bit screen frames to H.264 and decodes them back, with libyuv converting between the
 * pixels and OpenH264's I420 planes. Encode first asks the base class's rate control whether to
 * send the frame, makes an encoder when there is none or the size changed, and reports the bytes
 * written back to rate control. CodecLock covers the encoder, decoder and planes, while the base
 * class's Lock covers the counters. Rate control calls AdjustQuality with Lock held, so the order
 * is Lock, then CodecLock, and never the reverse.
 */
#include "rdc/RDCH264Codec.h"

#include <libyuv.h>
#include <wels/codec_api.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <thread>

#include "common/Platform/Platform.h"
#include "common/Settings/Settings.h"
#include "rdc/CodecUtil.h"
#include "rdc/FrameSize.h"

using corvane::rdc::AnnouncedSize;
using corvane::rdc::FillsDestination;
using corvane::rdc::PixelBytes;

namespace {

// Maps quality to the coarsest quantiser, where 51 is the worst: quality 50 gives 25, quality 64
// gives 18, and from 79 up it stays at 10. That floor keeps the minimum, set 9 lower, at 1 or
// more.
int MaxQpFor(int quality) {
    return std::max(10, static_cast<int>(std::trunc(51 - quality / 100.0 * 51)));
}

// On machines with 6 or more threads, pictures up to 2560x1440 use half of them, rounded up: with
// 8 threads, 1920x1080 gets 4 and 3840x2160 gets all 8. hardware_concurrency may return 0, which
// counts as 1.
int ThreadsFor(int width, int height) {
    const int n = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    if (n >= 6 && static_cast<int64_t>(width) * height <= 3686400)
        return (n + 1) / 2;
    return n;
}

}  // namespace

RDCH264Codec::RDCH264Codec(int frameRate, int quality) : RDCICodec(frameRate, quality) {
    // Read once per codec; ScaledQuality clamps to these bounds, but the starting quality is taken
    // as given.
    MinQuality = orvandel::Settings::Global::GetInt("quality_min_level", 10, false);
    MaxQuality = orvandel::Settings::Global::GetInt("quality_max_level", 100, false);
}

bool RDCH264Codec::MakeDecoder() {
    ISVCDecoder* decoder = nullptr;
    if (WelsCreateDecoder(&decoder) != 0 || !decoder)
        return false;
    // The deleter uninitializes before destroying, whichever way the last reference goes.
    Decoder.reset(decoder, [](ISVCDecoder* d) {
        d->Uninitialize();
        WelsDestroyDecoder(d);
    });
    SDecodingParam param;
    std::memset(&param, 0, sizeof(param));
    // Without concealment a damaged frame is reported as an error instead of being patched up, and
    // Decode then refuses it.
    param.eEcActiveIdc = ERROR_CON_DISABLE;
    param.sVideoProperty.size = sizeof(param.sVideoProperty);
    param.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
    decoder->Initialize(&param);
    return true;
}

RDCH264Codec::~RDCH264Codec() = default;

// Width and height must be multiples of 4, as Encode passes them, so that a chroma plane is
// exactly a quarter of the luma: 1920x1080 needs 2073600 bytes and twice 518400. On failure
// Encoder stays empty although Width and Height are already new, which is why Encode tests for
// both.
bool RDCH264Codec::Initialize(int width, int height) {
    Encoder.reset();
    Width = width;
    Height = height;
    const size_t lumaSize = static_cast<size_t>(width) * height;
    Y.reset(new unsigned char[lumaSize]);
    U.reset(new unsigned char[lumaSize / 4]);
    V.reset(new unsigned char[lumaSize / 4]);

    ISVCEncoder* raw = nullptr;
    if (WelsCreateSVCEncoder(&raw) != 0 || !raw)
        return false;
    std::shared_ptr<ISVCEncoder> encoder(raw, [](ISVCEncoder* e) {
        e->Uninitialize();
        WelsDestroySVCEncoder(e);
    });

    const int quality = Quality.load();
    SEncParamExt param;
    encoder->GetDefaultParams(&param);
    param.iUsageType = SCREEN_CONTENT_REAL_TIME;
    param.iPicWidth = width;
    param.iPicHeight = height;
    param.iTargetBitrate = quality * 200000;
    // With rate control off, the layer's iDLayerQp below decides the quantiser; it is set to the
    // minimum, so quality 50 encodes at 16 within 16 to 25.
    param.iRCMode = RC_OFF_MODE;
    param.fMaxFrameRate = 30;
    param.iTemporalLayerNum = 1;
    param.iSpatialLayerNum = 1;
    param.bSimulcastAVC = false;
    param.iEntropyCodingModeFlag = 1;
    param.iMaxQp = MaxQpFor(quality);
    param.iMinQp = param.iMaxQp - 9;
    // No key frames at a fixed interval; after a quality change ForceKeyFrame asks for one.
    param.uiIntraPeriod = 0;
    param.iNumRefFrame = 1;
    param.bEnableLongTermReference = false;
    param.iMaxBitrate = 0;
    // Encode treats a skipped frame as a failure, so the encoder must not skip any to save bits.
    param.bEnableFrameSkip = false;
    param.iPaddingFlag = 0;
    param.iComplexityMode = LOW_COMPLEXITY;
    param.bEnableDenoise = false;
    param.bEnableBackgroundDetection = false;
    param.iMultipleThreadIdc = static_cast<unsigned short>(ThreadsFor(width, height));
    param.uiMaxNalSize = 0;
    SSpatialLayerConfig& layer = param.sSpatialLayers[0];
    layer.iVideoWidth = width;
    layer.iVideoHeight = height;
    layer.fFrameRate = 30;
    layer.iSpatialBitrate = param.iTargetBitrate;
    layer.iDLayerQp = param.iMinQp;
    layer.uiProfileIdc = PRO_BASELINE;
    layer.sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
    layer.sSliceArgument.uiSliceNum = 1;
    layer.sSliceArgument.uiSliceSizeConstraint = 0;

    ORV_LOGGER(log);
    log.Debug("!!! iTargetBitrate=%d, iMaxQp=%d", param.iTargetBitrate, param.iMaxQp);
    // An encoder that did not take its parameters would fail every frame at this size
    // without ever being made again.
    if (encoder->InitializeExt(&param) != cmResultSuccess)
        return false;
    int format = videoFormatI420;
    if (encoder->SetOption(ENCODER_OPTION_DATAFORMAT, &format) != cmResultSuccess)
        return false;
    // Stored only once fully configured; on the early returns above the local pointer destroys the
    // encoder.
    Encoder = std::move(encoder);
    return true;
}

bool RDCH264Codec::Encode(int& width, int& height, const unsigned char* src, size_t srcLen,
                          unsigned char* dst, size_t& dstLen) {
    if (!src || !dst)
        return false;
    // Rounding down crops up to 3 columns and rows at the right and bottom: 1366x768 is encoded as
    // 1364x768. The source length is still checked against the full size.
    const int w = width & ~3;
    const int h = height & ~3;
    if (w <= 0 || h <= 0 || srcLen < PixelBytes(width, height)) {
        RDC_CODEC_ERROR("invalid parameter");
        return false;
    }
    // Called before CodecLock is taken, because it may call AdjustQuality, which locks it. A false
    // here is a frame dropped by rate control, with the caller's sizes unchanged.
    if (!PreProcessFrame())
        return false;

    // The answer is only used to reset the counters between the two locked sections; the condition
    // is tested again under the lock before the encoder is made.
    bool fresh;
    {
        std::lock_guard<std::mutex> guard(CodecLock);
        fresh = !Encoder || Width != w || Height != h;
    }
    // The rate-control lock is never taken inside the codec lock.
    if (fresh)
        ResetRateControl();

    size_t written = 0;
    {
        std::lock_guard<std::mutex> guard(CodecLock);
        if ((!Encoder || Width != w || Height != h) && !Initialize(w, h)) {
            RDC_CODEC_ERROR("encoder is not initialized");
            return false;
        }
        // The source stride uses the original width, so the cropped columns are stepped over; with
        // w * 4 each row would start too early and shear the picture.
        if (libyuv::ARGBToI420(src, width * 4, Y.get(), w, U.get(), w / 2, V.get(), w / 2, w, h) != 0) {
            RDC_CODEC_ERROR("encode failed");
            return false;
        }
        SSourcePicture picture;
        std::memset(&picture, 0, sizeof(picture));
        picture.iColorFormat = videoFormatI420;
        picture.iStride[0] = w;
        picture.iStride[1] = w / 2;
        picture.iStride[2] = w / 2;
        picture.pData[0] = Y.get();
        picture.pData[1] = U.get();
        picture.pData[2] = V.get();
        picture.iPicWidth = w;
        picture.iPicHeight = h;
        // In milliseconds: frame 45 at a rate of 30 gives 1500.
        picture.uiTimeStamp = static_cast<long long>(GetCurrentFrame()) * 1000 / EffectiveFrameRate();
        if (ForceKeyFrame) {
            Encoder->ForceIntraFrame(true);
            ForceKeyFrame = false;
        }
        SFrameBSInfo info;
        std::memset(&info, 0, sizeof(info));
        if (Encoder->EncodeFrame(&picture, &info) != cmResultSuccess) {
            RDC_CODEC_ERROR("encode failed");
            return false;
        }
        // dstLen still holds the caller's capacity here, and nothing has been copied yet.
        if (info.iFrameSizeInBytes < 0 || dstLen < static_cast<size_t>(info.iFrameSizeInBytes)) {
            RDC_CODEC_ERROR("insufficient buffer");
            return false;
        }
        if (info.eFrameType == videoFrameTypeSkip) {
            RDC_CODEC_ERROR("encode failed");
            return false;
        }
        // A layer's NAL units lie back to back in pBsBuf, so the sum of their lengths is the size
        // to copy: 30, 8 and 5000 bytes make 5038. Since written never exceeds dstLen, the
        // subtraction in the check cannot wrap.
        for (int i = 0; i < info.iLayerNum; ++i) {
            const SLayerBSInfo& layer = info.sLayerInfo[i];
            size_t size = 0;
            for (int n = 0; n < layer.iNalCount; ++n)
                size += layer.pNalLengthInByte[n];
            if (size > dstLen - written) {
                RDC_CODEC_ERROR("encode failed");
                return false;
            }
            std::memcpy(dst + written, layer.pBsBuf, size);
            written += size;
        }
        if (written != static_cast<size_t>(info.iFrameSizeInBytes)) {
            RDC_CODEC_ERROR("encode failed");
            return false;
        }
    }
    // Takes Lock, so it has to come after CodecLock is released.
    AddOutput(written);
    // In as capacity, out as bytes used; width and height likewise return the cropped size.
    dstLen = written;
    width = w;
    height = h;
    return true;
}

bool RDCH264Codec::Decode(const unsigned char* src, size_t srcLen, unsigned char* dst, size_t dstLen) {
    std::lock_guard<std::mutex> guard(CodecLock);
    // OpenH264 takes the length as an int, hence the upper limit.
    if (!src || !dst || srcLen == 0 || srcLen > INT_MAX) {
        RDC_CODEC_ERROR("invalid parameter");
        return false;
    }
    // A sequence parameter set announcing a picture the destination cannot take is refused
    // before the decoder allocates for it.
    std::vector<AnnouncedSize> sizes;
    if (!corvane::rdc::H264AnnouncedSizes(src, srcLen, sizes)) {
        RDC_CODEC_ERROR("decode failed");
        return false;
    }
    if (!corvane::rdc::AnnouncedSizesFit(sizes, dstLen))
        return false;
    if (!Decoder && !MakeDecoder()) {
        RDC_CODEC_ERROR("decoder is not initialized");
        return false;
    }
    unsigned char* planes[3] = {nullptr, nullptr, nullptr};
    SBufferInfo info;
    std::memset(&info, 0, sizeof(info));
    const DECODING_STATE state = Decoder->DecodeFrameNoDelay(src, static_cast<int>(srcLen), planes, &info);
    // 1 means a picture came out. Data that yields none, such as parameter sets alone, ends in the
    // failure below.
    if (info.iBufferStatus == 1) {
        const int w = info.UsrData.sSystemBuffer.iWidth;
        const int h = info.UsrData.sSystemBuffer.iHeight;
        // The decoded size itself is checked before the conversion writes to dst, as the scan
        // above only saw what the stream announced.
        if (!FillsDestination(w, h, dstLen))
            return false;
        if (state == dsErrorFree && planes[0] && planes[1] && planes[2]) {
            const int* stride = info.UsrData.sSystemBuffer.iStride;
            // Both chroma planes share stride[1]. The planes belong to the decoder, so they are
            // converted while CodecLock is still held.
            if (libyuv::I420ToARGB(planes[0], stride[0], planes[1], stride[1], planes[2], stride[1], dst,
                                   w * 4, w, h) == 0)
                return true;
        }
    }
    RDC_CODEC_ERROR("decode failed");
    return false;
}

// Returns true only when a live encoder took the new quality. Without an encoder the value is just
// stored, and the first Initialize picks it up.
bool RDCH264Codec::AdjustQuality(double factor) {
    std::lock_guard<std::mutex> guard(CodecLock);
    const int quality = ScaledQuality(factor);
    if (quality == Quality.load())
        return false;
    Quality.store(quality);
    if (!Encoder)
        return false;
    SEncParamExt param;
    if (Encoder->GetOption(ENCODER_OPTION_SVC_ENCODE_PARAM_EXT, &param) != cmResultSuccess)
        return false;
    const int bitrate = quality * 200000;
    const int maxQp = MaxQpFor(quality);
    if (bitrate == param.iTargetBitrate && maxQp == param.iMaxQp)
        return false;
    param.iMaxQp = maxQp;
    param.iMinQp = maxQp - 9;
    param.sSpatialLayers[0].iDLayerQp = param.iMinQp;
    param.iTargetBitrate = bitrate;
    param.sSpatialLayers[0].iSpatialBitrate = bitrate;
    if (Encoder->SetOption(ENCODER_OPTION_SVC_ENCODE_PARAM_EXT, &param) != cmResultSuccess)
        return false;
    // OpenH264 keeps the quantiser range of a running encoder and, with its rate control off,
    // the bit rate has no effect: only a new encoder takes the new quality. Its first frame is
    // an IDR frame, as after any quality change.
    SEncParamExt applied;
    if (Encoder->GetOption(ENCODER_OPTION_SVC_ENCODE_PARAM_EXT, &applied) != cmResultSuccess ||
        applied.iMaxQp != maxQp) {
        // Initialize reads the Quality stored above. The size stays the same, so the next Encode
        // does not see a fresh encoder and the rate-control counters carry on.
        if (!Initialize(Width, Height))
            return false;
    }
    ORV_LOGGER(log);
    log.Debug("iTargetBitrate=%d, iMaxQp=%d", param.iTargetBitrate, param.iMaxQp);
    ForceKeyFrame = true;
    return true;
}
