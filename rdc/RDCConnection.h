#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "common/IO/Transport.h"
#include "desktop/ClipboardFile.h"
#include "rdc/RDCICodec.h"
#include "rdc/SerialQueue.h"

// What one remote-desktop peer keeps about the other end of a session: the session options,
// the transports ordered by priority, the monitors the viewer receives, the codecs per
// monitor and the records of the receive loops. Sends go whole to the best live transport;
// reads take exact byte counts from a given transport. Any thread may call any operation; the
// plain fields are left to the sessions, which use them from their receive threads or under
// locks of their own.
class RDCConnection {
public:
    RDCConnection();
    virtual ~RDCConnection();
    RDCConnection(const RDCConnection&) = delete;
    RDCConnection& operator=(const RDCConnection&) = delete;

    // Inserts the transport after every entry of a higher or equal priority. No duplicate check.
    void AddTransport(const orvandel::IO::Transport::Ptr& transport, int priority);
    // Removes the first entry holding that transport, without terminating it.
    bool RemoveTransport(const orvandel::IO::Transport::Ptr& transport);
    // Terminates every transport in list order and empties the list.
    void CloseTransports();
    // Writes the whole message on the first transport, by priority, whose socket is connected
    // and takes it; a transport that fails after taking part of the message is terminated, and
    // the next one starts again from the first byte. Sends never interleave.
    bool Send(const uint8_t* data, size_t len);
    // Reads exactly len bytes from that transport. No lock: one receive thread per transport.
    bool Recv(const orvandel::IO::Transport::Ptr& transport, uint8_t* buf, size_t len);
    void SetMonitors(const std::set<uint32_t>& monitors);
    bool HasMonitor(uint32_t id);
    // The codec of that monitor for the encoding (the connection's Encoding when none is given),
    // made when the monitor first uses that encoding; every codec of a monitor gets the frame
    // rate, quality and greyscale flag of the monitor's first use. Empty for an encoding without
    // a codec.
    std::shared_ptr<RDCICodec> GetCodec(int monitor, const int* encoding = nullptr);
    // The codec that GetCodec made for the monitor in the connection's encoding; empty when
    // none was made. Makes nothing.
    std::shared_ptr<RDCICodec> FindCodec(int monitor);
    // Drops the codecs of the monitor, or of every monitor with -1.
    void ResetCodecs(int monitor);
    // Drops the codecs of every monitor that is not in the set.
    void RetainCodecs(const std::set<uint32_t>& monitors);
    // The monitors that have codecs.
    std::set<uint32_t> CodecMonitors();

    std::atomic<int32_t> Mode{1};  // clipboard files to this peer: 1 pushed (types 8, 9), 2 offered (12 to 15)
    int32_t FrameRate = 10;
    int32_t Encoding = 100;  // corvane::rdc::protocol::EncodingType
    std::atomic<int32_t> Quality{70};  // read by file pushes without a lock
    // Set by the connection's receive thread, read by the others' ends and the encoders.
    std::atomic<bool> DisableUIEffects{false};
    std::atomic<bool> AdjustResolution{false};
    bool Greyscale = false;                    // for the JPEG codec
    uint16_t LastButtons = 0;                  // pointer buttons of the previous pointer message
    std::map<uint32_t, bool> PressedKeys;      // usages injected as pressed
    std::map<uint32_t, bool> FullFrameWanted;  // per monitor Id: the next frame must be complete
    std::set<uint32_t> Monitors;               // guarded by MonitorLock
    std::mutex MonitorLock;
    std::map<int32_t, std::map<int32_t, std::shared_ptr<RDCICodec>>> Codecs;  // guarded by CodecLock
    // Per monitor, the settings its codecs are made with; guarded by CodecLock.
    struct CodecSettings {
        int32_t frameRate;
        int32_t quality;
        bool greyscale;
    };
    std::map<int32_t, CodecSettings> CodecSettingsOf;
    std::mutex CodecLock;
    std::vector<std::shared_ptr<TQ::Clipboard_Lite::File>> ReceivedFiles;  // pushed list, by index
    int32_t ReceivedListId = -1;                                           // list being received, -1 for none
    std::mutex ReceivedLock;  // guards ReceivedFiles and ReceivedListId; no file is opened, written or closed under it
    // The disk work of the received list (rdc/RDCFileTransfer.h), queued under ReceivedLock in
    // the order it was decided and run after it.
    corvane::rdc::SerialQueue ReceivedWork;
    std::list<std::pair<int32_t, orvandel::IO::Transport::Ptr>> Transports;  // highest priority first
    std::mutex ListLock;                                                     // guards Transports
    std::mutex SendLock;                                                     // serialises Send
    const uint32_t Id;  // process-wide serial number, from 1
};

using RDCConnectionPtr = std::shared_ptr<RDCConnection>;
