#include "gui/SessionUrl.h"

#include <QStringList>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>

#include "common/Core/Logging.h"
#include "common/Core/Utils.h"
#include "common/Platform/Platform.h"
#include "common/Settings/Settings.h"

// The start-up query block: 1,024 bytes in a read-only section of its own, zero as built. A
// distribution server writes a query (or a bare token) into it in the file it hands out.
extern const char kStartupQueryBlock[1024];
__attribute__((section(".exdata"), used)) const char kStartupQueryBlock[1024] = {};

const char kServiceDomain[] = "kestrune.com";

namespace {

bool IsQuote(char c) {
    return c == '"' || c == '\'';
}

std::string Lower(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

bool EndsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Letters, digits, '-' and '.', with no empty label: nothing that could carry a port, a path,
// a user or a fragment past the domain test.
bool IsHostName(const std::string& host) {
    if (host.empty() || host.front() == '.' || host.back() == '.' || host.find("..") != std::string::npos)
        return false;
    for (char c : host)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.')
            return false;
    return true;
}

// Where the value of key lies in the URL: after the first "?key=" or "&key=" up to the next '&'
// or '#'; failing that, after "key=" at the very start up to the next '&'. One plain scan, so
// that no length of URL costs more than its own size.
bool FindQueryValue(const std::string& url, const std::string& key, size_t& begin, size_t& end) {
    const auto keyAt = [&](size_t at) {
        return url.compare(at, key.size(), key) == 0 && at + key.size() < url.size() &&
               url[at + key.size()] == '=';
    };
    for (size_t at = url.find_first_of("?&"); at != std::string::npos; at = url.find_first_of("?&", at + 1)) {
        if (keyAt(at + 1)) {
            begin = at + 1 + key.size() + 1;
            end = std::min(url.find_first_of("&#", begin), url.size());
            return true;
        }
    }
    if (keyAt(0)) {
        begin = key.size() + 1;
        end = std::min(url.find('&', begin), url.size());
        return true;
    }
    return false;
}

// The decoded value of key; empty when the key is absent or its value is longer than
// kMaxQueryValue, which also sets *oversized.
std::string QueryValue(const std::string& url, const std::string& key, bool* oversized) {
    size_t begin = 0, end = 0;
    if (!FindQueryValue(url, key, begin, end))
        return std::string();
    if (end - begin > kMaxQueryValue) {
        if (oversized)
            *oversized = true;
        return std::string();
    }
    return orvandel::Core::PercentDecode(url.substr(begin, end - begin));
}

}  // namespace

std::string MaskToken(const std::string& text) {
    static const std::string kKey = "token=";
    std::string out = text;
    for (size_t at = out.find(kKey); at != std::string::npos; at = out.find(kKey, at)) {
        const size_t begin = at + kKey.size();
        // To the next '&': in a bare query a '#' belongs to the token.
        size_t end = out.find('&', begin);
        if (end == std::string::npos)
            end = out.size();
        if (end > begin)
            out.replace(begin, end - begin, "***");
        at = begin;
    }
    return out;
}

std::string trim_quotes(const std::string& text) {
    ORV_LOGGER(log);
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && IsQuote(text[begin]))
        ++begin;
    while (end > begin && IsQuote(text[end - 1]))
        --end;
    const std::string out = text.substr(begin, end - begin);
    log.Info("!!! |%s| -> |%s|\n", MaskToken(text).c_str(), MaskToken(out).c_str());
    return out;
}

std::string GetQueryParam(const std::string& url, const std::string& key) {
    return QueryValue(url, key, nullptr);
}

std::string StartupBlockText() {
    // The compiler knows the block as a constant array of zeros and would fold every read of
    // it; hiding the pointer makes it read the bytes that are in the file.
    const char* p = kStartupQueryBlock;
    asm volatile("" : "+r"(p));
    return orvandel::Platform::Trim(std::string(p, strnlen(p, sizeof(kStartupQueryBlock) - 1)));
}

std::string UrlFromBlockText(const std::string& text) {
    if (text.find("token=") != std::string::npos)
        return "kestrune://?" + text;
    if (!text.empty())
        return "kestrune://?token=" + text;
    return std::string();
}

std::string StartupUrl(const QStringList& arguments) {
    if (arguments.size() >= 2)
        return trim_quotes(arguments.at(1).toUtf8().toStdString());
    return UrlFromBlockText(StartupBlockText());
}

bool ParseWholeInt(const std::string& text, int* value) {
    size_t i = 0;
    const bool negative = !text.empty() && text[0] == '-';
    if (negative)
        i = 1;
    if (i == text.size())
        return false;
    long long number = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        number = number * 10 + (text[i] - '0');
        if (number > static_cast<long long>(INT_MAX) + 1)
            return false;
    }
    if (negative)
        number = -number;
    if (number < INT_MIN || number > INT_MAX)
        return false;
    *value = static_cast<int>(number);
    return true;
}

bool LeadingNumberNonZero(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
        ++i;
    if (i < text.size() && (text[i] == '-' || text[i] == '+'))
        ++i;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        if (text[i] != '0')
            return true;
    return false;
}

SessionUrl SessionUrl::Parse(const std::string& url) {
    SessionUrl s;
    s.token = QueryValue(url, "token", &s.oversized);
    s.request_id = QueryValue(url, "request_id", &s.oversized);
    s.client_id = QueryValue(url, "client_id", &s.oversized);
    s.client_nid = QueryValue(url, "client_nid", &s.oversized);
    s.server = QueryValue(url, "server", &s.oversized);
    s.demo = QueryValue(url, "demo", &s.oversized);
    s.quick = QueryValue(url, "quick", &s.oversized);
    return s;
}

bool SessionUrl::Valid() const {
    if (oversized || token.empty() || request_id.empty())
        return false;
    int number = 0;
    if (!ParseWholeInt(client_id, &number) || number <= 0)
        return false;
    if (!client_nid.empty() && (!ParseWholeInt(client_nid, &number) || number < 0))
        return false;
    return true;
}

bool SessionUrl::IsDemo() const {
    return LeadingNumberNonZero(demo);
}

bool SessionUrl::IsQuick() const {
    return LeadingNumberNonZero(quick);
}

bool IsServerAllowed(const std::string& server) {
    const std::string host = Lower(server);
    if (host.empty())
        return false;
    const std::string domain = kServiceDomain;
    if (IsHostName(host) && (host == domain || EndsWith(host, "." + domain)))
        return true;
    // Only the local user writes this list: the per-user store, whoever runs the console.
    const std::string allowed = orvandel::Settings::Global::GetString("server_host_allow", "", false);
    size_t begin = 0;
    while (begin <= allowed.size()) {
        size_t end = allowed.find(',', begin);
        if (end == std::string::npos)
            end = allowed.size();
        const std::string entry = Lower(orvandel::Platform::Trim(allowed.substr(begin, end - begin)));
        if (!entry.empty() && entry == host)
            return true;
        begin = end + 1;
    }
    return false;
}
