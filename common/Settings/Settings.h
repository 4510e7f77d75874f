#pragma once

#include <json/value.h>

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace orvandel {
namespace Settings {

// The program-wide key/value store: the JSON file "main.conf" in the data directory
// (common/Settings/Directories.h). Every call names the store: system true is the system-wide
// one, false the per-user one. Most callers pass Platform::IsRoot(); a few keys are always
// per-user.
//
// The file is one JSON object. Written values are JSON strings; any JSON value is read back as
// text (integers in decimal, reals as their JSON number, true/false, null as empty, arrays and
// objects as compact JSON). Comments are accepted when reading and dropped by the next write.
// A missing or empty file is an empty store. A file that does not parse, or whose top-level
// value is not an object, reads as empty and is never overwritten, until repaired or removed.
//
// Nothing is cached: every get reads the file anew and every set rewrites it whole (through
// "main.conf.new", renamed over it only once written completely). Writes of the whole process
// are serialised. A new file gets mode 0600, as it may hold secrets.
class Global {
public:
    using Path = std::filesystem::path;

    // The member's text when the file parses and holds key (an empty text too), else def.
    static std::string Get(const char* key, const std::string& def, bool system);
    // Get with def as a string; a null def counts as empty.
    static std::string GetString(const char* key, const char* def, bool system);
    // Reads one decimal number after optional white space and sign, ignoring what follows.
    // def when the text is absent, empty or blank; 0 when no digit follows; clamped to the
    // int range.
    static int GetInt(const char* key, int def, bool system);
    // Like GetInt with a floating-point number.
    static double GetDouble(const char* key, double def, bool system);
    // True when the file parses and holds key.
    static bool Has(const char* key, bool system);

    // Stores value as the JSON string of member key; the other members stay as they were.
    static void Set(const char* key, const std::string& value, bool system);
    static void SetString(const char* key, const std::string& value, bool system);
    // Stores the decimal text of value.
    static void SetInt(const char* key, int value, bool system);
    // Stores value in general form with six significant digits ("%g").
    static void SetDouble(const char* key, double value, bool system);

    // The data directory of the store joined with "main.conf"; creates the directory.
    static Path config_path(bool system);
    // The per-user data directory joined with "orvandel.cfg"; always true.
    static bool cfg_path(std::string& out);

    // Parses the whole file into root. True also for a missing or empty file (root is left as
    // given); false for text that is not JSON or whose top-level value is not an object.
    static bool read_json(const Path& file, Json::Value& root);
    // True and out = the member's text when the file parses and holds key; else false and
    // out = def.
    static bool get_value(const Path& file, const std::string& key, std::string& out, const std::string& def);
    // Sets one member and replaces the file. Nothing is written when the file does not parse;
    // the file is replaced only after the new content was written and synced whole.
    static void write_json(const Path& file, const std::string& key, const std::string& value);

    // Called with the key when a watched key of the system store changes.
    using Callback = std::function<void(const char* key)>;

    // Watches the system store file for changes of the given keys on a thread of its own.
    class Notifier {
    public:
        explicit Notifier(Path file);
        ~Notifier();
        Notifier(const Notifier&) = delete;
        Notifier& operator=(const Notifier&) = delete;
        // Registers key; its last seen text starts empty.
        void Add(const char* key, const Callback& callback);
        // Waits for changes of the file and calls the callback of every registered key whose
        // text now differs from the last one seen (a key that disappears counts as a change to
        // the empty text). Runs until inotify fails or Stop is called.
        void notify_worker();
        // Makes notify_worker return once its current callback has; also before it started.
        void Stop();

    private:
        Path file_;
        int stop_ = -1;  // an eventfd, readable once Stop was called
        std::mutex lock_;
        std::map<std::string, Callback> callbacks_;
        std::map<std::string, std::string> seen_;
    };

    // Starts the process-wide notifier of the system store on first use and registers key.
    static bool Subscribe(const char* key, const Callback& callback);
};

}  // namespace Settings
}  // namespace orvandel
