// A session URL as the console takes it from its command line, its start-up block or a web
// page's link: quotes trimmed, every key read, checked, masked for the log.
#include <string>

#include "fuzz/TextTargets.h"
#include "gui/SessionUrl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::KeepDataInTemp();
    const std::string text = fuzz::Text(data, size);
    const std::string url = trim_quotes(text);
    const SessionUrl s = SessionUrl::Parse(url);
    for (const std::string* value : {&s.token, &s.request_id, &s.client_id, &s.client_nid, &s.server, &s.demo,
                                     &s.quick})
        FUZZ_CHECK(value->size() <= kMaxQueryValue);
    if (s.Valid()) {
        FUZZ_CHECK(!s.token.empty() && !s.request_id.empty() && !s.oversized);
        int client = 0;
        FUZZ_CHECK(ParseWholeInt(s.client_id, &client) && client > 0);
    }
    s.IsDemo();
    s.IsQuick();
    if (!s.server.empty())
        IsServerAllowed(s.server);
    const std::string masked = MaskToken(url);
    if (s.token.size() > 3 && url.find('%') == std::string::npos && url.find("token=" + s.token) != std::string::npos)
        FUZZ_CHECK(masked.find("token=" + s.token) == std::string::npos);
    UrlFromBlockText(url);
    return 0;
}
