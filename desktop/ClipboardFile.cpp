#include "desktop/ClipboardFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

namespace TQ {
namespace Clipboard_Lite {

namespace {

// Largest single read or write handed to the kernel.
constexpr int64_t kMaxChunk = 1 << 30;

std::string Join(const std::string& path, const std::string& name) {
    if (path.empty())
        return name;
    return path.back() == '/' ? path + name : path + "/" + name;
}

// The elements of a relative name that a peer may create: none empty, ".", ".." or holding a
// control character; empty when the name is not one.
std::vector<std::string> SafeElements(const std::string& name) {
    std::vector<std::string> elements;
    size_t start = 0;
    for (;;) {
        const size_t end = name.find('/', start);
        std::string element = name.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (element.empty() || element == "." || element == "..")
            return {};
        for (unsigned char c : element)
            if (c < 0x20 || c == 0x7F)
                return {};
        elements.push_back(std::move(element));
        if (end == std::string::npos)
            return elements;
        start = end + 1;
    }
}

}  // namespace

File::File(const std::string& path, const std::string& name, bool openForWrite) : Path(path), Name(name) {
    if (openForWrite)
        Open(false);
}

File::~File() {
    Close();
}

void File::Open(bool forRead) {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (forRead)
        fd_ = ::open(Join(Path, Name).c_str(), O_RDONLY | O_CLOEXEC);
    else
        OpenForWrite();
    failed_ = fd_ < 0;
}

// Walks down from Path one directory at a time through descriptors that refuse symbolic links,
// so a link planted anywhere below Path cannot send the file elsewhere.
void File::OpenForWrite() {
    const std::vector<std::string> elements = SafeElements(Name);
    if (elements.empty())
        return;
    const std::string root = Path.empty() ? "." : Path;
    std::error_code ignored;
    std::filesystem::create_directories(root, ignored);
    int dir = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (size_t i = 0; dir >= 0 && i + 1 < elements.size(); ++i) {
        ::mkdirat(dir, elements[i].c_str(), 0777);  // usually there already
        const int sub = ::openat(dir, elements[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ::close(dir);
        dir = sub;
    }
    if (dir < 0)
        return;
    fd_ = ::openat(dir, elements.back().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    ::close(dir);
}

bool File::Seek(int64_t offset) {
    if (fd_ < 0) {
        Open(true);
        if (fd_ < 0)
            return false;
    }
    if (failed_)
        return false;
    if (offset < 0 || ::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0)
        failed_ = true;
    return !failed_;
}

int64_t File::Read(char* buffer, int64_t n) {
    if (fd_ < 0) {
        Open(true);
        if (fd_ < 0)
            return 0;
    }
    if (failed_ || n <= 0)
        return 0;
    int64_t got = 0;
    while (got < n) {
        const ssize_t r =
            ::read(fd_, buffer + got, static_cast<size_t>(n - got < kMaxChunk ? n - got : kMaxChunk));
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0) {
            failed_ = true;
            return 0;
        }
        if (r == 0) {  // the end: what was read counts, the stream stays failed
            failed_ = true;
            break;
        }
        got += r;
    }
    return got;
}

bool File::Write(const char* data, int64_t n) {
    if (fd_ < 0) {
        Open(false);
        if (fd_ < 0)
            return false;
    }
    if (failed_ || n < 0)
        return false;
    int64_t done = 0;
    while (done < n) {
        const ssize_t w =
            ::write(fd_, data + done, static_cast<size_t>(n - done < kMaxChunk ? n - done : kMaxChunk));
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0) {
            failed_ = true;
            break;
        }
        done += w;
    }
    return !failed_;
}

void File::Close() {
    if (fd_ < 0)
        return;
    if (::close(fd_) != 0)
        failed_ = true;
    fd_ = -1;
}

}  // namespace Clipboard_Lite
}  // namespace TQ
