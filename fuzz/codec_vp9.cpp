// The VP9 decoder over one stream of frames into a destination of the input's size.
#include "fuzz/FuzzSupport.h"
#include "rdc/RDCVP9Codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ksfuzz::EnsureDataRoot();
    RDCVP9Codec codec(10, 70);
    ksfuzz::DecodeFrames(codec, data, size);
    return 0;
}
