#pragma once

// The NUL-terminated JSON greeting a peer channel starts with: {"chid":..,"nid":..} and a NUL.

#include <memory>
#include <string>

#include <json/reader.h>
#include <json/value.h>

namespace kstest {

// The greeting's object; null unless the bytes end with the NUL and hold JSON before it.
inline Json::Value ParseGreeting(const char* data, size_t len) {
    Json::Value v;
    if (len == 0 || data[len - 1] != '\0')
        return v;
    Json::CharReaderBuilder b;
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    std::string errors;
    r->parse(data, data + len - 1, &v, &errors);
    return v;
}

inline std::string Greeting(const std::string& chid, const std::string& nid) {
    return "{\"chid\":\"" + chid + "\",\"nid\":\"" + nid + "\"}" + std::string(1, '\0');
}

}  // namespace kstest
