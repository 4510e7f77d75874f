#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include <boost/function.hpp>

#include "common/IO/Transport.h"
#include "rdc/RDCConnection.h"

// The sharing side of remote-desktop sessions: one process-wide object with one connection per
// viewer, each over the transports of that viewer's channels. For now it keeps the connections
// and their transports; reading the viewers' messages and injecting their input come with the
// screen-sharing side.
class RDCServer : public std::enable_shared_from_this<RDCServer> {
public:
    // The process-wide server, made on first use.
    static std::shared_ptr<RDCServer> instance();

    RDCServer() = default;
    virtual ~RDCServer();
    RDCServer(const RDCServer&) = delete;
    RDCServer& operator=(const RDCServer&) = delete;

    // A new viewer connection with the server's session settings; onTerminated runs once when
    // it ends.
    RDCConnectionPtr CreateConnection(boost::function<void()> onTerminated);
    // Adds a transport to a connection of this server; an unknown connection is ignored.
    void AddTransport(const RDCConnectionPtr& connection, const orvandel::IO::Transport::Ptr& transport,
                      int priority);
    // Takes the transport off the connection and terminates it.
    void RemoveTransport(const RDCConnectionPtr& connection, const orvandel::IO::Transport::Ptr& transport);
    // Closes the connection's transports, forgets it and runs its callback (once).
    void TerminateConnection(const RDCConnectionPtr& connection);
    // Ends every connection.
    void Terminate();

private:
    std::map<RDCConnectionPtr, boost::function<void()>> connections_;  // under lock_
    std::mutex lock_;
    // Settings a new viewer starts with.
    int32_t frameRate_ = 10;
    int32_t encoding_ = 104;  // VP8
    int32_t quality_ = 70;
    bool greyscale_ = false;
};
