#pragma once

// Header only: the libraries that write JSON link jsoncpp themselves; orv_core does not.

#include <json/writer.h>

#include <memory>
#include <sstream>
#include <string>

namespace orvandel {
namespace Core {

// One-line compact JSON with UTF-8 text kept as it is and no trailing line feed.
inline std::string WriteCompactJson(const Json::Value& value) {
    // Building a writer parses its settings each time; one per thread is made once.
    thread_local std::unique_ptr<Json::StreamWriter> writer = [] {
        Json::StreamWriterBuilder builder;
        builder["indentation"] = "";
        builder["emitUTF8"] = true;
        return std::unique_ptr<Json::StreamWriter>(builder.newStreamWriter());
    }();
    std::ostringstream out;
    writer->write(value, &out);
    return out.str();
}

}  // namespace Core
}  // namespace orvandel
