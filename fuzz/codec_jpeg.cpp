// The JPEG decoder over one stream of frames into a destination of the input's size.
#include "fuzz/FuzzSupport.h"
#include "rdc/RDCJpegCodec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ksfuzz::EnsureDataRoot();
    RDCJpegCodec codec(10, 70, false);
    ksfuzz::DecodeFrames(codec, data, size);
    return 0;
}
