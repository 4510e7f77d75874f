// Encode and decode of a 1920x1080 desktop-like frame by each codec, against the bare library
// calls measured in the same run: the ratios show what the codec classes add.
//
// Every benchmark, ours and the references alike, builds its inputs and its encoder or decoder
// and runs one untimed warm-up step before the timed loop, so that neither side pays for a
// first call (a video codec makes its encoder on its first frame) inside the measurement.
// Video decodes are compared with the bare decoder followed by the colour conversion to 4-byte
// pixels, since our decoders hand out converted pictures.
#include <benchmark/benchmark.h>
#include <libyuv.h>
#include <png.h>
#include <turbojpeg.h>
#include <vpx/vp8cx.h>
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>
#include <vpx/vpx_encoder.h>
#include <wels/codec_api.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#define QOI_IMPLEMENTATION
#include <qoi.h>

#include "bench/support/Ratios.h"
#include "common/Platform/Platform.h"
#include "common/Settings/Settings.h"
#include "rdc/RDCH264Codec.h"
#include "rdc/RDCJpegCodec.h"
#include "rdc/RDCPngCodec.h"
#include "rdc/RDCQoiCodec.h"
#include "rdc/RDCVP8Codec.h"
#include "rdc/RDCVP9Codec.h"
#include "tests/rdc/Pictures.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr int kW = 1920, kH = 1080;
// The first factor is widened so that the product is computed as size_t: 1920 * 1080 * 4 = 8294400
// bytes a picture.
constexpr size_t kPixelBytes = size_t(kW) * kH * 4;
constexpr int kSequence = 12;  // frames of a video sequence, replayed in a loop

// The codecs read settings: keep them away from the real home.
struct DataRoot {
    // Runs during static initialisation, before a benchmark can construct a codec. The variable is
    // set before the setting is written, so that the setting lands in the temporary folder.
    DataRoot() {
        char path[] = "/tmp/ks-rdcbench-XXXXXX";
        if (mkdtemp(path))
            dir = path;
        setenv("KS_DATA_ROOT", dir.c_str(), 1);
        // Acknowledged at once, a stream would have its quality raised every second and
        // drift away from the reference encoders' settings.
        orvandel::Settings::Global::SetInt("auto_adjust_quality", 0, orvandel::Platform::IsRoot());
    }
    // Runs when static objects are destroyed, after main has returned, so the folder exists for as
    // long as benchmarks run.
    ~DataRoot() { std::system(("rm -rf " + dir).c_str()); }
    std::string dir;
} dataRoot;

// Builds the 12 pictures on the first call, about 95 MiB in all, and hands out references
// afterwards. The index wraps, so Frame(13) is picture 1; it must not be negative.
const Bytes& Frame(int i = 0) {
    static std::vector<Bytes> frames = [] {
        std::vector<Bytes> f;
        for (int n = 0; n < kSequence; ++n)
            f.push_back(rdctest::DesktopPicture(kW, kH, n * 9));
        return f;
    }();
    return frames[i % kSequence];
}

// Runs step once untimed, then once per iteration; step returns false on a failure.
template <class Step>
void WarmThenTime(benchmark::State& state, const char* what, Step step) {
    // The warm-up and the timed calls use the same step object, and the callers' lambdas capture
    // by reference, so encoders, buffers and frame counters carry over from one to the other. If
    // the warm-up fails, the loop is not entered.
    if (!step()) {
        state.SkipWithError(what);
        return;
    }
    for (auto _ : state) {
        if (!step()) {
            state.SkipWithError(what);
            // SkipWithError does not leave the loop by itself.
            break;
        }
    }
}

// Our codec's encode of frame i into out.
bool Encode(RDCICodec& codec, Bytes& out, int i = 0) {
    // Width, height and size are fresh variables for each call. size goes in as the capacity of
    // out and comes back as the encoded length, which is dropped here; out keeps its full size and
    // can be reused.
    int w = kW, h = kH;
    size_t size = out.size();
    return codec.Encode(w, h, Frame(i).data(), kPixelBytes, out.data(), size);
}

// ---------------------------------------------------------------- JPEG

Bytes JpegFile() {
    // The common input of both JPEG decode benchmarks, so that they decode identical bytes.
    RDCJpegCodec codec(10, 70, false);
    // tjBufSize gives the largest size a JPEG of these dimensions can take, so the output fits
    // whatever the picture holds.
    Bytes out(tjBufSize(kW, kH, TJSAMP_420));
    int w = kW, h = kH;
    size_t size = out.size();
    codec.Encode(w, h, Frame().data(), kPixelBytes, out.data(), size);
    // Cuts the buffer to the encoded length, so the decoders are given the file without the unused
    // tail.
    out.resize(size);
    return out;
}

// The constructor's 70 is also the quality that BM_TjCompress2 passes, and both use a buffer of
// the same size.
void BM_JpegEncode(benchmark::State& state) {
    RDCJpegCodec codec(10, 70, false);
    Bytes out(tjBufSize(kW, kH, TJSAMP_420));
    WarmThenTime(state, "encode", [&] { return Encode(codec, out); });
}
BENCHMARK(BM_JpegEncode)->Unit(benchmark::kMillisecond);

void BM_TjCompress2(benchmark::State& state) {
    tjhandle handle = tjInitCompress();
    Bytes out(tjBufSize(kW, kH, TJSAMP_420));
    WarmThenTime(state, "compress", [&] {
        // Set anew in each step: the call overwrites size with the compressed length, which must
        // not be taken for the capacity next time.
        unsigned char* dst = out.data();
        unsigned long size = out.size();
        // A pitch of 0 means tightly packed rows, here 7680 bytes. With TJFLAG_NOREALLOC the
        // library writes into out and does not allocate, so no allocation is timed.
        return tjCompress2(handle, Frame().data(), kW, 0, kH, TJPF_BGRA, &dst, &size, TJSAMP_420, 70,
                           TJFLAG_NOREALLOC | TJFLAG_FASTDCT) == 0;
    });
    tjDestroy(handle);
}
BENCHMARK(BM_TjCompress2)->Unit(benchmark::kMillisecond);

void BM_JpegDecode(benchmark::State& state) {
    const Bytes file = JpegFile();
    RDCJpegCodec codec(10, 70, false);
    Bytes out(kPixelBytes);
    WarmThenTime(state, "decode",
                 [&] { return codec.Decode(file.data(), file.size(), out.data(), out.size()); });
}
BENCHMARK(BM_JpegDecode)->Unit(benchmark::kMillisecond);

void BM_TjDecompress2(benchmark::State& state) {
    const Bytes file = JpegFile();
    tjhandle handle = tjInitDecompress();
    Bytes out(kPixelBytes);
    WarmThenTime(state, "decompress", [&] {
        // Writes 4-byte pixels in the order the encoder read them, straight into the buffer
        // allocated before the loop.
        return tjDecompress2(handle, file.data(), file.size(), out.data(), kW, 0, kH, TJPF_BGRA,
                             TJFLAG_NOREALLOC | TJFLAG_ACCURATEDCT) == 0;
    });
    tjDestroy(handle);
}
BENCHMARK(BM_TjDecompress2)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------- PNG

void PngAppend(png_structp png, png_bytep data, png_size_t n) {
    // libpng's write callback; the pointer is the one given to png_set_write_fn. It is called for
    // each piece of the file, so the bytes are appended.
    auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + n);
}

// A read position in a PNG held in memory. The bytes are borrowed, so the vector must outlive the
// reader.
struct PngSource {
    const Bytes* file;
    size_t pos;
};

// libpng asks for exactly n bytes and expects the next call to continue behind them. This relies
// on a complete file, as PlainPngWrite makes it.
void PngRead(png_structp png, png_bytep data, png_size_t n) {
    auto* s = static_cast<PngSource*>(png_get_io_ptr(png));
    std::memcpy(data, s->file->data() + s->pos, n);
    s->pos += n;
}

// The same PNG as the codec writes, by libpng alone.
bool PlainPngWrite(const Bytes& pixels, Bytes& out) {
    // clear keeps the capacity, so a vector reserved once is refilled without allocating; it also
    // makes the final emptiness test speak for this picture alone.
    out.clear();
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // The flush function does nothing but has to be given: for a null one, libpng may fall back to
    // its own, which takes the io pointer for a FILE.
    png_set_write_fn(png, &out, PngAppend, [](png_structp) {});
    png_set_IHDR(png, info, kW, kH, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_set_compression_level(png, 6);
    // libpng takes one pointer per row. Row y starts at y * 7680, so row 2 is at byte 15360; the
    // pixels themselves are not copied. The const_cast is needed for the type, as writing without
    // transforms leaves the rows unchanged.
    std::vector<png_bytep> rows(kH);
    for (int y = 0; y < kH; ++y)
        rows[y] = const_cast<png_bytep>(pixels.data()) + size_t(y) * kW * 4;
    png_set_rows(png, info, rows.data());
    // Writes header, rows and trailer in one call, which is why the header and the row pointers
    // must be set before it.
    png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
    png_destroy_write_struct(&png, &info);
    return !out.empty();
}

void BM_PngEncode(benchmark::State& state) {
    RDCPngCodec codec(10, 70);
    // Room for twice the raw picture, 16588800 bytes, so that the output fits even if the
    // compression gains nothing.
    Bytes out(kPixelBytes * 2);
    WarmThenTime(state, "encode", [&] { return Encode(codec, out); });
}
BENCHMARK(BM_PngEncode)->Unit(benchmark::kMillisecond);

void BM_LibpngWrite(benchmark::State& state) {
    Bytes out;
    // Reserved before the timing, so that appending pieces in PngAppend does not repeatedly move
    // the data.
    out.reserve(kPixelBytes * 2);
    WarmThenTime(state, "write", [&] { return PlainPngWrite(Frame(), out); });
}
BENCHMARK(BM_LibpngWrite)->Unit(benchmark::kMillisecond);

void BM_PngDecode(benchmark::State& state) {
    Bytes file;
    // The file comes from plain libpng here as in BM_LibpngRead, so both decoders read the same
    // bytes.
    PlainPngWrite(Frame(), file);
    RDCPngCodec codec(10, 70);
    Bytes out(kPixelBytes);
    WarmThenTime(state, "decode",
                 [&] { return codec.Decode(file.data(), file.size(), out.data(), out.size()); });
}
BENCHMARK(BM_PngDecode)->Unit(benchmark::kMillisecond);

void BM_LibpngRead(benchmark::State& state) {
    Bytes file;
    PlainPngWrite(Frame(), file);
    Bytes out(kPixelBytes);
    // The row pointers lead into out and are built once, outside the timing. out must not be
    // resized while they are in use.
    std::vector<png_bytep> rows(kH);
    for (int y = 0; y < kH; ++y)
        rows[y] = out.data() + size_t(y) * kW * 4;
    WarmThenTime(state, "read", [&] {
        // A libpng reader handles one image, so each step makes a new one and starts again at
        // position 0. Creating and destroying it is part of the measured time.
        png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
        png_infop info = png_create_info_struct(png);
        PngSource source{&file, 0};
        png_set_read_fn(png, &source, PngRead);
        png_read_info(png, info);
        png_read_image(png, rows.data());
        png_read_end(png, nullptr);
        png_destroy_read_struct(&png, &info, nullptr);
        return true;
    });
}
BENCHMARK(BM_LibpngRead)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------- QOI

const qoi_desc kQoiDesc{kW, kH, 4, 1};

void BM_QoiEncode(benchmark::State& state) {
    RDCQoiCodec codec(10, 70);
    Bytes out(kPixelBytes * 2);
    WarmThenTime(state, "encode", [&] { return Encode(codec, out); });
}
BENCHMARK(BM_QoiEncode)->Unit(benchmark::kMillisecond);

void BM_QoiReferenceEncode(benchmark::State& state) {
    WarmThenTime(state, "encode", [&] {
        // qoi_encode allocates its result on each call, so the reference's time includes an
        // allocation and its release, whereas BM_QoiEncode reuses one output buffer.
        int size = 0;
        void* data = qoi_encode(Frame().data(), &kQoiDesc, &size);
        std::free(data);
        return data != nullptr;
    });
}
BENCHMARK(BM_QoiReferenceEncode)->Unit(benchmark::kMillisecond);

// Encodes with the reference encoder and copies the result into a vector, so the library's
// allocation can be released at once. Both QOI decode benchmarks use it.
Bytes QoiFile() {
    int size = 0;
    void* data = qoi_encode(Frame().data(), &kQoiDesc, &size);
    Bytes file(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
    std::free(data);
    return file;
}

void BM_QoiDecode(benchmark::State& state) {
    const Bytes file = QoiFile();
    RDCQoiCodec codec(10, 70);
    Bytes out(kPixelBytes);
    WarmThenTime(state, "decode",
                 [&] { return codec.Decode(file.data(), file.size(), out.data(), out.size()); });
}
BENCHMARK(BM_QoiDecode)->Unit(benchmark::kMillisecond);

void BM_QoiReferenceDecode(benchmark::State& state) {
    const Bytes file = QoiFile();
    WarmThenTime(state, "decode", [&] {
        qoi_desc desc;
        // The last argument asks for 4 bytes a pixel whatever the header says. The library
        // allocates the picture, so this allocation too is in the reference's time.
        void* data = qoi_decode(file.data(), static_cast<int>(file.size()), &desc, 4);
        std::free(data);
        return data != nullptr;
    });
}
BENCHMARK(BM_QoiReferenceDecode)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------- video

struct H264Access : RDCH264Codec {
    using RDCH264Codec::RDCH264Codec;
    // Asks the live encoder for the parameters it runs with. A frame must have been encoded
    // before, because the codec creates its encoder on the first one.
    SEncParamExt Params() {
        SEncParamExt p;
        Encoder->GetOption(ENCODER_OPTION_SVC_ENCODE_PARAM_EXT, &p);
        return p;
    }
};

template <class Codec>
struct VpxAccess : Codec {
    using Codec::Codec;
    // Returns a copy of the configuration, which stays usable after the codec is gone. Here too
    // the encoder must exist already. The this-> is required because Encoder is a member of a base
    // that depends on the template parameter.
    vpx_codec_enc_cfg_t Config() { return *this->Encoder->config.enc; }
};

// A sequence encoded by our codec, replayed by the decode benchmarks.
std::vector<Bytes> EncodedSequence(RDCICodec& codec) {
    // Returns one buffer per picture in encoding order, or an empty vector when a frame fails,
    // which callers can recognise by the size.
    std::vector<Bytes> frames;
    Bytes out(kPixelBytes);
    for (int i = 0; i < kSequence; ++i) {
        int w = kW, h = kH;
        size_t size = out.size();
        if (!codec.Encode(w, h, Frame(i).data(), kPixelBytes, out.data(), size))
            return {};
        // Acknowledged at once, as VideoEncode does it, so the replayed sequence is made under the
        // same conditions as the measured encodes.
        codec.OnFrameAck(codec.GetCurrentFrame());
        // Copies the encoded bytes and leaves out at full size as the buffer for the next frame.
        frames.emplace_back(out.begin(), out.begin() + size);
    }
    return frames;
}

template <class Codec>
void VideoEncode(benchmark::State& state) {
    Codec codec(10, 70);
    Bytes out(kPixelBytes);
    // Keeps counting across the warm-up: that step encodes picture 0, the first timed one picture
    // 1, and after picture 11 Frame wraps to 0.
    int i = 0;
    WarmThenTime(state, "encode", [&] {
        if (!Encode(codec, out, i++))
            return false;
        codec.OnFrameAck(codec.GetCurrentFrame());
        return true;
    });
}

template <class Codec>
void VideoDecode(benchmark::State& state) {
    // One codec object encodes and another decodes, so the decoder starts without any state from
    // the encoding.
    Codec encoder(10, 70);
    const std::vector<Bytes> frames = EncodedSequence(encoder);
    if (frames.size() != kSequence) {
        state.SkipWithError("sequence");
        return;
    }
    Codec codec(10, 70);
    Bytes out(kPixelBytes);
    size_t i = 0;
    WarmThenTime(state, "decode", [&] {
        // Frames must be decoded in order, since later ones build on earlier ones. The sequence
        // can restart after the last frame because frame 0 came from a new encoder and needs no
        // predecessor. The warm-up consumes it, so the timing begins with frame 1.
        const Bytes& f = frames[i++ % frames.size()];
        return codec.Decode(f.data(), f.size(), out.data(), out.size());
    });
}

void BM_H264Encode(benchmark::State& state) {
    VideoEncode<RDCH264Codec>(state);
}
void BM_H264Decode(benchmark::State& state) {
    VideoDecode<RDCH264Codec>(state);
}
void BM_VP8Encode(benchmark::State& state) {
    VideoEncode<RDCVP8Codec>(state);
}
void BM_VP8Decode(benchmark::State& state) {
    VideoDecode<RDCVP8Codec>(state);
}
void BM_VP9Encode(benchmark::State& state) {
    VideoEncode<RDCVP9Codec>(state);
}
void BM_VP9Decode(benchmark::State& state) {
    VideoDecode<RDCVP9Codec>(state);
}

// Bare OpenH264: the conversion and the encoder call, with our codec's parameters.
void BM_WelsEncode(benchmark::State& state) {
    // The probe encodes a sequence so that its encoder exists; its parameters are then copied to
    // the bare encoder. The reference thereby follows changes of the codec's settings by itself.
    H264Access probe(10, 70);
    EncodedSequence(probe);
    SEncParamExt param = probe.Params();
    ISVCEncoder* encoder = nullptr;
    WelsCreateSVCEncoder(&encoder);
    encoder->InitializeExt(&param);
    // The input format is set on the initialised encoder and must agree with iColorFormat in each
    // picture.
    int format = videoFormatI420;
    encoder->SetOption(ENCODER_OPTION_DATAFORMAT, &format);
    // I420 has one chroma sample per 2x2 pixels: 2073600 bytes for y and 518400 each for u and v.
    Bytes y(size_t(kW) * kH), u(y.size() / 4), v(y.size() / 4);
    long long frame = 0;
    WarmThenTime(state, "encode", [&] {
        // What libyuv calls ARGB lies in memory as B, G, R, A. The conversion is inside the step
        // because our codec is also handed 4-byte pixels and has to convert them.
        libyuv::ARGBToI420(Frame(frame).data(), kW * 4, y.data(), kW, u.data(), kW / 2, v.data(), kW / 2, kW,
                           kH);
        SSourcePicture pic;
        std::memset(&pic, 0, sizeof(pic));
        pic.iColorFormat = videoFormatI420;
        pic.iStride[0] = kW;
        // The chroma planes are half as wide, so their rows are 960 bytes apart.
        pic.iStride[1] = pic.iStride[2] = kW / 2;
        pic.pData[0] = y.data();
        pic.pData[1] = u.data();
        pic.pData[2] = v.data();
        pic.iPicWidth = kW;
        pic.iPicHeight = kH;
        // Timestamps have to rise; they are 100 ms apart, so frame 3 carries 300. The counter
        // advances here, after the conversion above has used it to pick the picture.
        pic.uiTimeStamp = frame++ * 100;
        SFrameBSInfo info;
        std::memset(&info, 0, sizeof(info));
        return encoder->EncodeFrame(&pic, &info) == cmResultSuccess;
    });
    // The encoder is shut down before the object itself is destroyed.
    encoder->Uninitialize();
    WelsDestroySVCEncoder(encoder);
}
// Each codec benchmark is registered next to its reference. They run in registration order by
// default, so the two sides of a ratio are measured close together.
BENCHMARK(BM_H264Encode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WelsEncode)->Unit(benchmark::kMillisecond);

// Bare OpenH264 decoder followed by the colour conversion.
void BM_WelsDecodeAndConvert(benchmark::State& state) {
    RDCH264Codec encoder(10, 70);
    const std::vector<Bytes> frames = EncodedSequence(encoder);
    ISVCDecoder* decoder = nullptr;
    WelsCreateDecoder(&decoder);
    SDecodingParam param;
    std::memset(&param, 0, sizeof(param));
    // The structure carries its own size, which the memset has just cleared, so it is filled in
    // afterwards.
    param.sVideoProperty.size = sizeof(param.sVideoProperty);
    param.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
    decoder->Initialize(&param);
    Bytes out(kPixelBytes);
    size_t i = 0;
    WarmThenTime(state, "decode", [&] {
        const Bytes& f = frames[i++ % frames.size()];
        unsigned char* planes[3] = {};
        SBufferInfo info;
        std::memset(&info, 0, sizeof(info));
        // Returns the picture of this very access unit instead of holding it back for the next
        // call, so one step is one decoded picture. The planes point into the decoder's memory and
        // are not released here.
        decoder->DecodeFrameNoDelay(f.data(), static_cast<int>(f.size()), planes, &info);
        // 1 means that a picture is ready; otherwise the plane pointers must not be used.
        if (info.iBufferStatus != 1)
            return false;
        // There are two strides, the first for luma and the second shared by both chroma planes,
        // hence stride[1] twice below.
        const int* stride = info.UsrData.sSystemBuffer.iStride;
        libyuv::I420ToARGB(planes[0], stride[0], planes[1], stride[1], planes[2], stride[1], out.data(),
                           kW * 4, kW, kH);
        return true;
    });
    decoder->Uninitialize();
    WelsDestroyDecoder(decoder);
}
BENCHMARK(BM_H264Decode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WelsDecodeAndConvert)->Unit(benchmark::kMillisecond);

// Bare libvpx: the conversion and the encoder call, with our codec's configuration and controls.
template <class Codec>
void VpxEncode(benchmark::State& state, vpx_codec_iface_t* iface, bool vp9) {
    // As in BM_WelsEncode, the probe has to encode before its configuration can be copied.
    VpxAccess<Codec> probe(10, 70);
    EncodedSequence(probe);
    vpx_codec_enc_cfg_t config = probe.Config();
    vpx_codec_ctx_t encoder;
    vpx_codec_enc_init(&encoder, iface, &config, 0);
    // The copied configuration does not include these controls, so they are set by hand. A change
    // of the controls in a codec class has to be repeated here, or the ratio compares different
    // settings. The type of each value matters too, as each control expects either a signed or an
    // unsigned one.
    if (vp9) {
        vpx_codec_control(&encoder, VP8E_SET_STATIC_THRESHOLD, 1u);
        vpx_codec_control(&encoder, VP8E_SET_CPUUSED, 8);
        vpx_codec_control(&encoder, VP8E_SET_MAX_INTRA_BITRATE_PCT, 100u);
        vpx_codec_control(&encoder, VP9E_SET_NOISE_SENSITIVITY, 0u);
        // Tile counts are given as powers of two. 4 asks for 16 columns, but a VP9 tile is at
        // least 256 pixels wide, so a width of 1920 limits it to 4; the 2 for rows gives 4 rows.
        vpx_codec_control(&encoder, VP9E_SET_TILE_COLUMNS, 4);
        vpx_codec_control(&encoder, VP9E_SET_TILE_ROWS, 2);
        vpx_codec_control(&encoder, VP9E_SET_TUNE_CONTENT, static_cast<int>(VP9E_CONTENT_SCREEN));
        vpx_codec_control(&encoder, VP9E_SET_AQ_MODE, 3u);
        vpx_codec_control(&encoder, VP9E_SET_ROW_MT, 1u);
    } else {
        vpx_codec_control(&encoder, VP8E_SET_STATIC_THRESHOLD, 300u);
        // A negative value fixes the speed in VP8's real-time mode, here at 6, while a positive
        // one lets the encoder adapt it to the time it takes.
        vpx_codec_control(&encoder, VP8E_SET_CPUUSED, -6);
        vpx_codec_control(&encoder, VP8E_SET_NOISE_SENSITIVITY, 0u);
        vpx_codec_control(&encoder, VP8E_SET_SCREEN_CONTENT_MODE, 2u);
        vpx_codec_control(&encoder, VP8E_SET_MAX_INTRA_BITRATE_PCT, 100u);
        vpx_codec_control(&encoder, VP8E_SET_TOKEN_PARTITIONS, static_cast<int>(VP8_ONE_TOKENPARTITION));
    }
    // With a null first argument the library allocates the image, which vpx_img_free releases
    // below. The conversion uses the image's own strides, as the library decides on them.
    vpx_image_t* image = vpx_img_alloc(nullptr, VPX_IMG_FMT_I420, kW, kH, 1);
    long long frame = 0;
    WarmThenTime(state, "encode", [&] {
        libyuv::ARGBToI420(Frame(frame).data(), kW * 4, image->planes[0], image->stride[0], image->planes[1],
                           image->stride[1], image->planes[2], image->stride[2], kW, kH);
        // The timestamps must increase strictly: frame 2 starts at 18000 and lasts 9000. The
        // counter advances here, after the conversion has used it.
        if (vpx_codec_encode(&encoder, image, frame++ * 9000, 9000, 0, VPX_DL_REALTIME) != VPX_CODEC_OK)
            return false;
        // Starting from null, the iterator walks through the packets of this frame until none is
        // left. The packets are dropped; fetching them belongs to the step because our codec has
        // to fetch its output too.
        vpx_codec_iter_t iter = nullptr;
        while (vpx_codec_get_cx_data(&encoder, &iter)) {
        }
        return true;
    });
    vpx_img_free(image);
    vpx_codec_destroy(&encoder);
}

// Bare libvpx decoder followed by the colour conversion; VP8 with our post-processing.
template <class Codec>
void VpxDecodeAndConvert(benchmark::State& state, vpx_codec_iface_t* iface, bool postProcess) {
    // The stream comes from our codec, so this decoder and ours are given frames made in the same
    // way.
    Codec encoder(10, 70);
    const std::vector<Bytes> frames = EncodedSequence(encoder);
    vpx_codec_ctx_t decoder;
    // One thread, and a width and height of 0, since the decoder takes the dimensions from the
    // stream.
    vpx_codec_dec_cfg_t config = {1, 0, 0};
    // Post-processing has to be requested when the decoder is created; the control set before each
    // decode depends on it.
    vpx_codec_dec_init(&decoder, iface, &config, postProcess ? VPX_CODEC_USE_POSTPROC : 0);
    Bytes out(kPixelBytes);
    size_t i = 0;
    WarmThenTime(state, "decode", [&] {
        const Bytes& f = frames[i++ % frames.size()];
        if (postProcess) {
            vp8_postproc_cfg_t pp = {VP8_DEBLOCK | VP8_DEMACROBLOCK | VP8_MFQE, 3, 0};
            vpx_codec_control(&decoder, VP8_SET_POSTPROC, &pp);
        }
        if (vpx_codec_decode(&decoder, f.data(), static_cast<unsigned>(f.size()), nullptr, VPX_DL_REALTIME) !=
            VPX_CODEC_OK)
            return false;
        vpx_codec_iter_t iter = nullptr;
        // Fetches the one picture expected for each frame. It belongs to the decoder and stays
        // valid until the next decode call, so it is converted at once and not freed.
        vpx_image_t* image = vpx_codec_get_frame(&decoder, &iter);
        if (!image)
            return false;
        libyuv::I420ToARGB(image->planes[0], image->stride[0], image->planes[1], image->stride[1],
                           image->planes[2], image->stride[2], out.data(), kW * 4, kW, kH);
        return true;
    });
    vpx_codec_destroy(&decoder);
}

void BM_LibvpxVP8Encode(benchmark::State& state) {
    // The last argument selects the set of controls and has to fit the interface beside it: false
    // for VP8, true for VP9.
    VpxEncode<RDCVP8Codec>(state, vpx_codec_vp8_cx(), false);
}
BENCHMARK(BM_VP8Encode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibvpxVP8Encode)->Unit(benchmark::kMillisecond);
void BM_LibvpxVP8DecodeAndConvert(benchmark::State& state) {
    VpxDecodeAndConvert<RDCVP8Codec>(state, vpx_codec_vp8_dx(), true);
}
BENCHMARK(BM_VP8Decode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibvpxVP8DecodeAndConvert)->Unit(benchmark::kMillisecond);
void BM_LibvpxVP9Encode(benchmark::State& state) {
    VpxEncode<RDCVP9Codec>(state, vpx_codec_vp9_cx(), true);
}
BENCHMARK(BM_VP9Encode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibvpxVP9Encode)->Unit(benchmark::kMillisecond);
void BM_LibvpxVP9DecodeAndConvert(benchmark::State& state) {
    VpxDecodeAndConvert<RDCVP9Codec>(state, vpx_codec_vp9_dx(), false);
}
BENCHMARK(BM_VP9Decode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibvpxVP9DecodeAndConvert)->Unit(benchmark::kMillisecond);

// Each pair names our benchmark first and its reference second. The names are plain strings, so
// renaming a benchmark means changing them here as well.
static ksbench::Ratio jpegEncode("BM_JpegEncode", "BM_TjCompress2");
static ksbench::Ratio jpegDecode("BM_JpegDecode", "BM_TjDecompress2");
static ksbench::Ratio pngEncode("BM_PngEncode", "BM_LibpngWrite");
static ksbench::Ratio pngDecode("BM_PngDecode", "BM_LibpngRead");
static ksbench::Ratio qoiEncode("BM_QoiEncode", "BM_QoiReferenceEncode");
static ksbench::Ratio qoiDecode("BM_QoiDecode", "BM_QoiReferenceDecode");
static ksbench::Ratio h264Encode("BM_H264Encode", "BM_WelsEncode");
static ksbench::Ratio h264Decode("BM_H264Decode", "BM_WelsDecodeAndConvert");
static ksbench::Ratio vp8Encode("BM_VP8Encode", "BM_LibvpxVP8Encode");
static ksbench::Ratio vp8Decode("BM_VP8Decode", "BM_LibvpxVP8DecodeAndConvert");
static ksbench::Ratio vp9Encode("BM_VP9Encode", "BM_LibvpxVP9Encode");
static ksbench::Ratio vp9Decode("BM_VP9Decode", "BM_LibvpxVP9DecodeAndConvert");

}  // namespace
