#pragma once

// The quick-connect backend session: obtains an operator identity, a client and a one-time
// client link from the quick-connect backend over Socket.IO, keeps the identity in the
// settings file and reports each outcome through one status callback.
//
// States (one enum, changed in one place): not started -> connecting -> greeting ->
// registering (a new operator) -> linking -> ready; restarting after an unknown token; error
// after a failed reply; closed when connecting failed for good. A dropped connection goes
// back to connecting and says hello again.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace corvane {
namespace ks2 {
namespace chat {

class Backend {
public:
    enum class Status {
        Error = 0,  // the text is an error code
        Ready = 1,  // a link is available through GetLink
    };
    using Callback = std::function<void(Backend::Status, const std::string&)>;

    static Backend& Instance();

    // Installs the callback and (re)starts the session with the identity of the settings file.
    // Never waits for the network thread, which may be waiting for the caller's thread.
    void Start(const Callback& callback);
    // Asks for a fresh link for the stored client; the answer arrives as a status report.
    void RefreshToken();
    std::string GetLink();
    std::string GetToken();
    int64_t GetClientId();

    class Impl;

private:
    Backend();
    ~Backend();
    Backend(const Backend&) = delete;
    Backend& operator=(const Backend&) = delete;

    std::unique_ptr<Impl> impl_;
};

}  // namespace chat
}  // namespace ks2
}  // namespace corvane
