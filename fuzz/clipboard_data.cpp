// Clipboard contents from outside, by the first byte: 0 a BMP file and 1 a PNG file as the
// local clipboard hands them over; 2 the names of a file list pushed by the peer, one per
// line, each followed by a chunk, written where the receiving side puts them. Every received
// file must stay inside its list's folder, under the transfer folder of this run.
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "desktop/ClipboardImage.h"
#include "fuzz/TextTargets.h"
#include "rdc/RDCConnection.h"
#include "rdc/RDCFileTransfer.h"

namespace {

namespace fs = std::filesystem;
namespace cl = TQ::Clipboard_Lite;

void CheckImage(const cl::Image& image) {
    if (!image.Data)
        return;
    FUZZ_CHECK(image.Width > 0 && image.Height > 0);
    FUZZ_CHECK(image.PixelStride == 3 || image.PixelStride == 4);
    const size_t bytes = size_t(image.Width) * size_t(image.Height) * size_t(image.PixelStride);
    FUZZ_CHECK(bytes <= cl::kMaxImageBytes);
    volatile unsigned char last = image.Data[bytes - 1];  // the whole picture is there
    (void)last;
}

// Keeps received files in this run's data folder.
void KeepTransfersInTemp() {
    static const bool done = [] {
        const std::string root = std::string(getenv("KS_DATA_ROOT")) + "/tmp";
        fs::create_directories(root);
        setenv("TMPDIR", root.c_str(), 1);
        return true;
    }();
    (void)done;
}

void ReceiveList(const std::string& names) {
    KeepTransfersInTemp();
    RDCConnection connection;
    const uint32_t list = 7;
    const std::string directory = corvane::rdc::received::ListDirectory(list);
    FUZZ_CHECK(!directory.empty());
    size_t begin = 0;
    while (begin <= names.size()) {
        size_t end = names.find('\n', begin);
        if (end == std::string::npos)
            end = names.size();
        const std::string name = names.substr(begin, end - begin);
        corvane::rdc::received::Entry(connection, list, name);
        const uint8_t chunk[] = {'k', 's'};
        corvane::rdc::received::Chunk(connection, list, chunk, sizeof(chunk));
        begin = end + 1;
    }
    const fs::path folder = fs::canonical(directory);
    for (const auto& file : corvane::rdc::received::End(connection)) {
        if (!file)
            continue;
        FUZZ_CHECK(file->Path == directory);
        std::error_code ec;
        const fs::path where = fs::weakly_canonical(fs::path(file->Path) / file->Name, ec);
        if (ec)
            continue;
        const std::string inside = where.string();
        FUZZ_CHECK(inside.compare(0, folder.string().size() + 1, folder.string() + "/") == 0);
    }
    corvane::rdc::received::RemoveCurrent(connection);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::KeepDataInTemp();
    if (size < 1)
        return 0;
    const unsigned char* body = data + 1;
    const size_t length = size - 1;
    switch (data[0] % 3) {
        case 0:
            CheckImage(cl::DecodeBmp(body, length));
            break;
        case 1:
            CheckImage(cl::DecodePng(body, length));
            break;
        default:
            ReceiveList(std::string(reinterpret_cast<const char*>(body), length));
            break;
    }
    return 0;
}
