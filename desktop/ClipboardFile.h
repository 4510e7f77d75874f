#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace TQ {
namespace Clipboard_Lite {

// One file of a copied file list: a root directory and a path relative to it, with a stream
// opened on demand. The sender reads it in chunks (Seek, Read); a receiver makes it with
// openForWrite under its own directory and writes the chunks (Write).
class File {
public:
    using Ptr = std::shared_ptr<File>;

    File(const std::string& path, const std::string& name, bool openForWrite);
    ~File();
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    // Opens Path/Name for reading, or for writing: then Name must be a relative path without
    // empty, "." or ".." elements and without control characters; its missing directories are
    // made under Path and neither they nor the file may be symbolic links. A failed open leaves
    // the stream failed.
    void Open(bool forRead);
    // Moves the read position to the absolute offset (opening for reading when not open); false
    // when the stream has failed, also after a read that reached the end.
    bool Seek(int64_t offset);
    // Reads up to n bytes (opening for reading when not open); the count read, 0 after an error.
    // A read that reaches the end returns what it got and leaves the stream failed.
    int64_t Read(char* buffer, int64_t n);
    // Appends n bytes (opening for writing when not open); false when the stream has failed.
    bool Write(const char* data, int64_t n);
    // Closes the stream when open; a failing close leaves it failed.
    void Close();
    // The stream has failed: an open, a write or a close did not succeed, or a read reached the
    // end. A file written whole is not failed once closed.
    bool Failed() const { return failed_; }

    std::string Path;  // root directory
    std::string Name;  // path relative to Path, '/' separated

private:
    void OpenForWrite();

    int fd_ = -1;
    bool failed_ = false;
};

// A clipboard picture: rows top to bottom without padding; R, G, B, A bytes (PixelStride 4) or
// R, G, B bytes (PixelStride 3). Data is null when there is no picture.
struct Image {
    std::shared_ptr<unsigned char[]> Data;
    int32_t Height = 0;
    int32_t Width = 0;
    int32_t PixelStride = 0;
};

}  // namespace Clipboard_Lite
}  // namespace TQ
