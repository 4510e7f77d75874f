// The settings store reading (and rewriting) a main.conf of any content.
#include <fstream>

#include "common/Settings/Settings.h"
#include "fuzz/FuzzSupport.h"

using orvandel::Settings::Global;

// Replaces the config file with the input, reads it as JSON and asks for each chosen key through
// every getter, then stores a value and reads it back.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ksfuzz::EnsureDataRoot();
    const Global::Path file = Global::config_path(false);
    {
        // The inner block closes the stream, so the content is on disk before it is read.
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    Json::Value root;
    // The three fixed keys, one of them empty, are tried even if the file cannot be parsed. They
    // leave room for 13 names from it.
    std::vector<std::string> keys = {"proxy_settings", "quality_min_level", ""};
    if (Global::read_json(file, root) && root.isObject())
        for (const std::string& name : root.getMemberNames())
            if (keys.size() < 16)
                keys.push_back(name);
    for (const std::string& key : keys) {
        std::string text;
        Global::get_value(file, key, text, "default");
        Global::Get(key.c_str(), "default", false);
        Global::GetInt(key.c_str(), 7, false);
        Global::GetDouble(key.c_str(), 0.5, false);
        Global::Has(key.c_str(), false);
    }
    Global::Set("fuzz_written", std::string(reinterpret_cast<const char*>(data), std::min<size_t>(size, 64)), false);
    Global::Get("fuzz_written", "", false);
    return 0;
}
