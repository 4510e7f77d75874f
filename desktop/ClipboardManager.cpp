/*
 * Turns clipboard content received as raw bytes into the manager's callbacks. handle_FileList
 * splits a list into lines, resolves each to a path, expands directories through Walk and reports
 * the files found; handle_Bmp and handle_Png run a decoder and report the picture if there is one.
 * Callbacks run inside these calls, on the calling thread, and an unset one is skipped. The list
 * counter is the only state kept here between calls.
 */
#include "desktop/ClipboardManager.h"

#include <dirent.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <utility>

#include "common/Core/Utils.h"
#include "desktop/ClipboardImage.h"

namespace TQ {
namespace Clipboard_Lite {

namespace {

namespace fs = std::filesystem;

// Shared by all managers in the process, hence atomic. The first list gets id 1, and a list
// without any file uses up an id too.
std::atomic<int> lastListId{0};

bool StartsWith(const std::string& s, const char* prefix) {
    return s.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

std::string Trim(const std::string& s) {
    const char* space = " \t\r\n\v\f";
    const size_t first = s.find_first_not_of(space);
    if (first == std::string::npos)
        return std::string();
    return s.substr(first, s.find_last_not_of(space) - first + 1);
}

// "%XX" sequences decoded; anything else, malformed sequences included, kept as it is. Empty
// when a sequence decodes to NUL, which no path holds.
std::string PercentDecoded(const std::string& s) {
    std::string out = orvandel::Core::PercentDecode(s);
    return out.find('\0') == std::string::npos ? out : std::string();
}

using Identity = std::pair<dev_t, ino_t>;

// The regular files below a copied directory, links followed, each directory entered once, as
// names relative to the directory's parent (item/sub/file). False when the walk met no entry.
bool Walk(const std::string& top, const std::string& topName, std::vector<std::string>& names) {
    // Keyed by device and inode, not by path, so a link leading back to a parent directory cannot
    // make the walk run forever.
    std::set<Identity> visited;
    struct stat st;
    if (::stat(top.c_str(), &st) != 0)
        return false;
    visited.insert({st.st_dev, st.st_ino});
    std::vector<std::pair<std::string, std::string>> pending{{top, topName}};  // path, relative name
    bool anyEntry = false;
    while (!pending.empty()) {
        // A copy, because pop_back destroys the element and emplace_back below may move the
        // others.
        const auto [dirPath, dirName] = pending.back();
        pending.pop_back();
        DIR* dir = ::opendir(dirPath.c_str());
        if (!dir)
            continue;  // unreadable: skipped
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name == "." || name == "..")
                continue;
            // Set before the entry's type is known: a directory holding just an empty subdirectory
            // gives true with no names, so the caller adds nothing for it.
            anyEntry = true;
            const std::string path = dirPath + "/" + name;
            if (::stat(path.c_str(), &st) != 0)
                continue;  // dangling link
            if (S_ISDIR(st.st_mode)) {
                if (visited.insert({st.st_dev, st.st_ino}).second)
                    pending.emplace_back(path, dirName + "/" + name);
            } else if (S_ISREG(st.st_mode)) {
                names.push_back(dirName + "/" + name);
            }
        }
        ::closedir(dir);
    }
    return anyEntry;
}

}  // namespace

void Clipboard_Manager::handle_FileList(const std::vector<unsigned char>& list) {
    const int listId = ++lastListId;
    const std::string text(list.begin(), list.end());
    std::vector<std::shared_ptr<File>> files;
    auto add = [&](const std::string& root, const std::string& name) {
        // onFile and the final list get separate File objects, so each has its own stream, read
        // position and failed state.
        if (onFile)
            onFile(listId, std::make_shared<File>(root, name, false));
        files.push_back(std::make_shared<File>(root, name, false));
    };

    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        if (line == "copy")
            continue;
        bool uri = true;
        if (StartsWith(line, "file://localhost/"))
            line.erase(0, std::char_traits<char>::length("file://localhost"));
        else if (StartsWith(line, "file://"))
            line.erase(0, std::char_traits<char>::length("file://"));
        else
            uri = false;
        std::string path = Trim(line);
        if (path.empty())
            continue;

        std::error_code ec;
        // With the error code, a path that cannot be examined does not throw; it matches neither
        // type below and is dropped.
        fs::file_status status = fs::status(path, ec);
        if (uri && !fs::exists(status)) {
            // File managers percent-encode spaces and non-ASCII letters; a literal name wins.
            const std::string decoded = PercentDecoded(path);
            if (!decoded.empty() && decoded != path) {
                path = decoded;
                status = fs::status(path, ec);
            }
        }
        const fs::path p(path);
        // "/home/u/docs" gives root "/home/u" and item "docs", so a walked name such as
        // "docs/a.txt" is relative to root.
        const std::string root = p.has_parent_path() ? p.parent_path().string() : path;
        const std::string item = p.filename().string();
        if (fs::is_regular_file(status)) {
            add(root, item);
        } else if (fs::is_directory(status)) {
            std::vector<std::string> names;
            if (!Walk(path, item, names))
                add(root, item);  // an empty directory travels as itself
            for (const std::string& name : names)
                add(root, name);
        }
    }

    if (files.empty())
        return;
    // The null file marks the end of this list id for onFile, whose earlier calls went out while
    // lines were still being parsed.
    if (onFile)
        onFile(listId, nullptr);
    if (onFiles)
        onFiles(listId, files);
}

void Clipboard_Manager::handle_Bmp(const std::vector<unsigned char>& bmp) {
    const Image image = DecodeBmp(bmp.data(), bmp.size());
    if (image.Data && onImage)
        onImage(image);
}

// Unlike handle_Bmp, whose pictures have PixelStride 4, this can report 3 as well, so onImage has
// to look at PixelStride.
void Clipboard_Manager::handle_Png(const std::vector<unsigned char>& png) {
    const Image image = DecodePng(png.data(), png.size());
    if (image.Data && onImage)
        onImage(image);
}

}  // namespace Clipboard_Lite
}  // namespace TQ
