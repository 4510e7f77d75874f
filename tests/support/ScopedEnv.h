#pragma once

// Environment variables changed by a test and put back as they were.

#include <cstdlib>
#include <string>
#include <vector>

namespace kstest {

// Sets and unsets environment variables, restoring every one at the end.
class ScopedEnv {
public:
    ScopedEnv() = default;
    ~ScopedEnv() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->had)
                setenv(it->name.c_str(), it->value.c_str(), 1);
            else
                unsetenv(it->name.c_str());
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

    void Set(const std::string& name, const std::string& value) {
        Save(name);
        setenv(name.c_str(), value.c_str(), 1);
    }
    void Unset(const std::string& name) {
        Save(name);
        unsetenv(name.c_str());
    }

private:
    struct Saved {
        std::string name;
        bool had;
        std::string value;
    };
    void Save(const std::string& name) {
        const char* v = std::getenv(name.c_str());
        saved_.push_back({name, v != nullptr, v ? v : ""});
    }
    std::vector<Saved> saved_;
};

}  // namespace kstest
