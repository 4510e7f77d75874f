#pragma once

// The session URL: where it comes from at start-up, how its query is read and what makes it
// acceptable. Pure functions; the main window acts on the result.
//
// Grammar: any text (the scheme is not checked) whose query keys token, request_id, client_id,
// client_nid, server, demo and quick say what the console does. URLs made by the program begin
// "kestrune://?token=" or "kestrune://?"; the quick-connect page makes a bare query.

#include <cstddef>
#include <string>

class QStringList;

// Removes every leading and trailing double and single quote; logs the text before and after
// (with the token's value masked).
std::string trim_quotes(const std::string& text);

// Longest value of a query key, in bytes as it stands in the URL; an URL with a longer one is
// not valid.
constexpr size_t kMaxQueryValue = 8192;

// The value of key in the URL's query, percent-decoded ('+' stays '+'); empty when the key is
// absent or its value is longer than kMaxQueryValue. The first "?key=" or "&key=" wins (its
// value runs to the next '&' or '#'); failing that, a key at the very start of the text (a bare
// query) whose value runs to the next '&'.
std::string GetQueryParam(const std::string& url, const std::string& key);

// The text in the executable's start-up query block, as a distribution server patched it: at
// most 1,023 characters up to the first NUL, white space around it removed; empty as built.
std::string StartupBlockText();
// The URL that a start-up block text stands for: "kestrune://?" + text when it holds
// "token=", "kestrune://?token=" + text for any other non-empty text, else empty.
std::string UrlFromBlockText(const std::string& text);
// The session URL at start-up: the first command-line argument without its quotes when there
// is one (arguments as QCoreApplication::arguments() gives them, the program first), else the
// start-up block's URL.
std::string StartupUrl(const QStringList& arguments);

// The query keys of one session URL, decoded.
struct SessionUrl {
    std::string token;
    std::string request_id;
    std::string client_id;
    std::string client_nid;
    std::string server;
    std::string demo;
    std::string quick;
    bool oversized = false;  // a value of these keys is longer than kMaxQueryValue

    static SessionUrl Parse(const std::string& url);

    // The checks an URL must pass before anything is done with it, in this order: no value
    // longer than kMaxQueryValue, a token, a
    // request id, a client id that is a whole decimal number in 1..INT_MAX, and a client node
    // id that is empty or a whole decimal number in 0..INT_MAX.
    bool Valid() const;
    // demo and quick read like std::stoi (leading blanks, a sign, digits up to the first
    // non-digit): true when that number is not 0. A text that is no number counts as 0.
    bool IsDemo() const;
    bool IsQuick() const;
};

// True when text is a whole decimal number (an optional '-' and digits, nothing else) that
// fits in an int; the number goes to *value.
bool ParseWholeInt(const std::string& text, int* value);
// True when text starts (after blanks and a sign) with digits that do not all read 0.
bool LeadingNumberNonZero(const std::string& text);

// The domain of the service's own hosts; a server at it or below it is always accepted.
extern const char kServiceDomain[];
// Whether the server of a session URL may become the setting server_host: a host name at or
// below kServiceDomain, or one listed (comma-separated, compared without case) in the local
// user's setting server_host_allow. Anything else would let any web page that opens the
// scheme send the later logins, token included, to a host of its choice.
bool IsServerAllowed(const std::string& server);

// The text with the value of every "token=" masked up to the next '&', for log lines.
std::string MaskToken(const std::string& text);
