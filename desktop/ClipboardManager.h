#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "desktop/ClipboardFile.h"

namespace TQ {
namespace Clipboard_Lite {

using ImageCallback = std::function<void(const Image& image)>;
using FilesCallback = std::function<void(int listId, const std::vector<std::shared_ptr<File>>& files)>;
using FileCallback = std::function<void(int listId, std::shared_ptr<File> file)>;

// Turns clipboard content into the records handed to the engine.
class Clipboard_Manager {
public:
    // A copied file list ("file://" URIs, one a line; the GNOME and Nautilus forms too) with a
    // new list id: onFile for every file found, copied directories walked, then onFile with
    // null and onFiles with the whole list; nothing when no file is found.
    void handle_FileList(const std::vector<unsigned char>& list);
    // A BMP file: onImage when it decodes.
    void handle_Bmp(const std::vector<unsigned char>& bmp);
    // A PNG file: onImage when it decodes whole.
    void handle_Png(const std::vector<unsigned char>& png);

    FileCallback onFile;
    FilesCallback onFiles;
    ImageCallback onImage;
};

}  // namespace Clipboard_Lite
}  // namespace TQ
