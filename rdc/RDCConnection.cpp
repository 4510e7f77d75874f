/*
 * Keeps the transports, monitor set and codecs of one connection, each group behind its own mutex,
 * so a slow send does not hold up a codec lookup. Send walks a copy of the priority list until one
 * transport takes the whole message, while Recv reads from the transport its caller names. Codecs
 * are made on demand by GetCodec and stay cached per monitor and encoding until ResetCodecs or
 * RetainCodecs drops them.
 */
#include "rdc/RDCConnection.h"

#include <algorithm>
#include <atomic>

#include "rdc/RDCH264Codec.h"
#include "rdc/RDCJpegCodec.h"
#include "rdc/RDCPngCodec.h"
#include "rdc/RDCProtocol.h"
#include "rdc/RDCQoiCodec.h"
#include "rdc/RDCVP8Codec.h"
#include "rdc/RDCVP9Codec.h"

namespace {

using corvane::rdc::protocol::EncodingType;
using orvandel::IO::Transport;

uint32_t NextConnectionId() {
    // Pre-increment makes the first Id 1, and the atomic gives connections constructed at the same
    // time on different threads different numbers.
    static std::atomic<uint32_t> counter{0};
    return ++counter;
}

}  // namespace

RDCConnection::RDCConnection() : Id(NextConnectionId()) {}

RDCConnection::~RDCConnection() {
    CloseTransports();
}

void RDCConnection::AddTransport(const Transport::Ptr& transport, int priority) {
    std::lock_guard<std::mutex> guard(ListLock);
    // Looks for the first strictly lower priority, so equal ones keep their order of arrival:
    // adding 3 to 5, 3, 1 gives 5, 3, 3, 1 with the new entry third. When none is lower, the
    // search yields end() and the entry goes last.
    auto lower = std::find_if(Transports.begin(), Transports.end(),
                              [priority](const auto& entry) { return entry.first < priority; });
    Transports.emplace(lower, priority, transport);
}

bool RDCConnection::RemoveTransport(const Transport::Ptr& transport) {
    std::lock_guard<std::mutex> guard(ListLock);
    auto found = std::find_if(Transports.begin(), Transports.end(),
                              [&transport](const auto& entry) { return entry.second == transport; });
    if (found == Transports.end())
        return false;
    Transports.erase(found);
    return true;
}

void RDCConnection::CloseTransports() {
    // Terminate runs with ListLock held. The mutex is not recursive, so nothing Terminate calls on
    // this thread may add, remove or send on this connection.
    std::lock_guard<std::mutex> guard(ListLock);
    for (auto& entry : Transports)
        if (entry.second)
            entry.second->Terminate();
    Transports.clear();
}

bool RDCConnection::Send(const uint8_t* data, size_t len) {
    std::list<std::pair<int32_t, Transport::Ptr>> transports;
    {
        // ListLock covers only the copy. Holding it through the writes would make AddTransport,
        // RemoveTransport and CloseTransports wait for a slow peer.
        std::lock_guard<std::mutex> guard(ListLock);
        transports = Transports;
    }
    // Taken after ListLock is released, so the two are never held together here. It spans the
    // whole loop, which keeps two messages from mixing on one socket.
    std::lock_guard<std::mutex> guard(SendLock);
    for (auto& entry : transports) {
        const Transport::Ptr& transport = entry.second;
        if (!transport)
            continue;
        auto socket = transport->GetSocket();
        if (!socket || !socket->IsConnected())
            continue;
        int err = 0;
        const int sent = orvandel::IO::WriteAll(socket, reinterpret_cast<const char*>(data), len, &err);
        // All three conditions are needed: a write can stop short of len, and the sign check must
        // come before the cast, which would turn a negative count into a huge one.
        if (err == 0 && sent >= 0 && static_cast<size_t>(sent) == len)
            return true;
        // Part of a message went out: the peer would read the next message out of step.
        if (sent > 0)
            transport->Terminate();
    }
    return false;
}

bool RDCConnection::Recv(const Transport::Ptr& transport, uint8_t* buf, size_t len) {
    if (!transport)
        return false;
    auto socket = transport->GetSocket();
    if (!socket || !socket->IsConnected())
        return false;
    int err = 0;
    const int got = orvandel::IO::ReadAll(socket, reinterpret_cast<char*>(buf), len, &err);
    // A short read also counts as failure. Bytes already taken from the socket are not put back,
    // so the caller cannot simply repeat the call for the same message.
    return err == 0 && got >= 0 && static_cast<size_t>(got) == len;
}

void RDCConnection::SetMonitors(const std::set<uint32_t>& monitors) {
    std::lock_guard<std::mutex> guard(MonitorLock);
    Monitors = monitors;
}

bool RDCConnection::HasMonitor(uint32_t id) {
    std::lock_guard<std::mutex> guard(MonitorLock);
    return Monitors.count(id) != 0;
}

std::shared_ptr<RDCICodec> RDCConnection::GetCodec(int monitor, const int* encoding) {
    std::lock_guard<std::mutex> guard(CodecLock);
    auto& codecs = Codecs[monitor];
    // emplace leaves an existing entry alone, so the settings freeze at the monitor's first use.
    // If that was at Quality 70 and Quality later drops to 40, a codec made for another encoding
    // still gets 70, until ResetCodecs removes the entry.
    const CodecSettings settings =
        CodecSettingsOf.emplace(monitor, CodecSettings{FrameRate, Quality.load(), Greyscale}).first->second;
    const int32_t type = encoding ? *encoding : Encoding;
    auto found = codecs.find(type);
    if (found != codecs.end())
        return found->second;
    // Only what the session uses is made: a monitor watched in one encoding holds one codec.
    std::shared_ptr<RDCICodec> made;
    switch (type) {
        case EncodingType::JPEG:
            made = std::make_shared<RDCJpegCodec>(settings.frameRate, settings.quality, settings.greyscale);
            break;
        case EncodingType::H264:
            made = std::make_shared<RDCH264Codec>(settings.frameRate, settings.quality);
            break;
        case EncodingType::VP8:
            made = std::make_shared<RDCVP8Codec>(settings.frameRate, settings.quality);
            break;
        case EncodingType::VP9:
            made = std::make_shared<RDCVP9Codec>(settings.frameRate, settings.quality);
            break;
        case EncodingType::PNG:
            made = std::make_shared<RDCPngCodec>(settings.frameRate, settings.quality);
            break;
        case EncodingType::QOI:
            made = std::make_shared<RDCQoiCodec>(settings.frameRate, settings.quality);
            break;
        default:
            // Returns before the cache is written, so no null codec is stored for an unknown
            // encoding.
            return nullptr;
    }
    codecs[type] = made;
    return made;
}

std::shared_ptr<RDCICodec> RDCConnection::FindCodec(int monitor) {
    // Uses find rather than operator[], which would add an empty entry for a monitor that was
    // merely asked about.
    std::lock_guard<std::mutex> guard(CodecLock);
    auto codecs = Codecs.find(monitor);
    if (codecs == Codecs.end())
        return nullptr;
    auto found = codecs->second.find(Encoding);
    return found == codecs->second.end() ? nullptr : found->second;
}

void RDCConnection::ResetCodecs(int monitor) {
    std::lock_guard<std::mutex> guard(CodecLock);
    if (monitor == -1) {
        Codecs.clear();
        // Dropping the settings along with the codecs lets the next GetCodec pick up the current
        // frame rate, quality and greyscale flag.
        CodecSettingsOf.clear();
    } else {
        Codecs.erase(monitor);
        CodecSettingsOf.erase(monitor);
    }
}

void RDCConnection::RetainCodecs(const std::set<uint32_t>& monitors) {
    std::lock_guard<std::mutex> guard(CodecLock);
    // erase returns the following entry, so the iterator advances only when the monitor is kept.
    // CodecSettingsOf is left as it is: a monitor that returns later gets new codecs with its
    // earlier settings.
    for (auto entry = Codecs.begin(); entry != Codecs.end();) {
        if (monitors.count(static_cast<uint32_t>(entry->first)))
            ++entry;
        else
            entry = Codecs.erase(entry);
    }
}

std::set<uint32_t> RDCConnection::CodecMonitors() {
    std::lock_guard<std::mutex> guard(CodecLock);
    std::set<uint32_t> monitors;
    for (const auto& entry : Codecs)
        monitors.insert(static_cast<uint32_t>(entry.first));
    return monitors;
}
