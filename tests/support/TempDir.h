/*
 * Gives a test its own scratch folder, which lasts as long as the TempDir object, and reads or
 * writes whole files as raw bytes.
 */
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace kstest {

// A fresh folder under $KS_TEST_TMP (or the system's temporary folder), removed at the end.
class TempDir {
public:
    TempDir() {
        const char* root = std::getenv("KS_TEST_TMP");
        std::filesystem::path base = root && *root ? root : std::filesystem::temp_directory_path();
        // mkdtemp creates only the last path component, so the base must exist first.
        std::filesystem::create_directories(base);
        std::string pattern = (base / "ks-XXXXXX").string();
        // Replaces the X's in pattern in place, so path_ must be taken from it afterwards.
        if (!mkdtemp(pattern.data()))
            std::abort();
        path_ = pattern;
    }
    ~TempDir() {
        // With an error code, a failed removal doesn't throw out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    // A copy would delete the folder while the other object still uses it.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string str() const { return path_.string(); }
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

// A file that cannot be opened reads as "", just like an empty one.
inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

}  // namespace kstest
