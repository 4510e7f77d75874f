#pragma once

// Header only: the libraries that read or write JSON link jsoncpp themselves; orv_core does not.

#include <json/reader.h>
#include <json/writer.h>

#include <cstddef>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>

#include "common/Core/Utils.h"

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

// Limits of ReadJson: texts nested deeper or longer than these are not parsable. The depth
// leaves room for everything our peers send and keeps every recursive walk of a read value
// (copies, masking, conversions) far from the end of a thread's stack.
constexpr int kJsonMaxDepth = 200;
constexpr size_t kJsonMaxBytes = size_t(16) << 20;

// What ReadJson takes besides one strict JSON value (trailing commas are never accepted).
struct JsonRules {
    bool comments = false;      // "//" and "/* */" comments are skipped
    bool trailingText = false;  // anything after the value is ignored
};

namespace detail {

// The code unit of a "\uXXXX" escape starting at text[i]; -1 when there is none.
inline long EscapedUnit(std::string_view text, size_t i) {
    if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u')
        return -1;
    long unit = 0;
    for (size_t k = i + 2; k < i + 6; ++k) {
        const int d = HexDigit(text[k]);
        if (d < 0)
            return -1;
        unit = unit * 16 + d;
    }
    return unit;
}

// Rewrites "\uXXXX" escapes of unpaired UTF-16 surrogates as "\ufffd", as a browser's JSON
// reader would read them; false (out untouched) when the text has none.
inline bool ReplaceLoneSurrogates(std::string_view text, std::string& out) {
    bool changed = false;
    size_t copied = 0;
    for (size_t i = 0; i < text.size();) {
        if (text[i] != '\\') {
            ++i;
            continue;
        }
        const long unit = EscapedUnit(text, i);
        if (unit < 0xD800 || unit > 0xDFFF) {
            i += 2;  // any other escape, "\\" included, is skipped whole
            continue;
        }
        const long next = EscapedUnit(text, i + 6);
        if (unit <= 0xDBFF && next >= 0xDC00 && next <= 0xDFFF) {
            i += 12;
            continue;
        }
        if (!changed)
            out.clear();
        changed = true;
        out.append(text.data() + copied, i - copied);
        out += "\\ufffd";
        i += 6;
        copied = i;
    }
    if (changed)
        out.append(text.data() + copied, text.size() - copied);
    return changed;
}

}  // namespace detail

// Reads one JSON value from text that came from outside. Never throws: too deep, too long,
// not JSON by the rules, or anything the parser throws all answer false ("not parsable"),
// with out left null. Escapes of unpaired surrogates read as U+FFFD.
inline bool ReadJson(std::string_view text, Json::Value& out, JsonRules rules = {}) {
    out = Json::Value();
    if (text.size() > kJsonMaxBytes)
        return false;
    try {
        // Building a reader parses its settings each time; one per thread and rule set.
        thread_local std::unique_ptr<Json::CharReader> readers[4];
        std::unique_ptr<Json::CharReader>& reader =
            readers[(rules.comments ? 1 : 0) + (rules.trailingText ? 2 : 0)];
        if (!reader) {
            Json::CharReaderBuilder builder;
            builder["collectComments"] = false;
            builder["allowComments"] = rules.comments;
            builder["allowTrailingCommas"] = false;
            builder["failIfExtra"] = !rules.trailingText;
            builder["rejectDupKeys"] = false;
            builder["allowSpecialFloats"] = false;
            builder["stackLimit"] = kJsonMaxDepth;
            reader.reset(builder.newCharReader());
        }
        std::string fixed;
        if (detail::ReplaceLoneSurrogates(text, fixed))
            text = fixed;
        Json::Value parsed;
        std::string errors;
        if (!reader->parse(text.data(), text.data() + text.size(), &parsed, &errors))
            return false;
        out.swap(parsed);
        return true;
    } catch (...) {
        out = Json::Value();
        return false;
    }
}

}  // namespace Core
}  // namespace orvandel
