#include "rdc/RDCServer.h"

#include <utility>

#include "common/Core/Logging.h"

std::shared_ptr<RDCServer> RDCServer::instance() {
    static std::shared_ptr<RDCServer> server = std::make_shared<RDCServer>();
    return server;
}

RDCServer::~RDCServer() {
    Terminate();
}

RDCConnectionPtr RDCServer::CreateConnection(boost::function<void()> onTerminated) {
    auto connection = std::make_shared<RDCConnection>();
    connection->FrameRate = frameRate_;
    connection->Encoding = encoding_;
    connection->Quality = quality_;
    connection->Greyscale = greyscale_;
    std::lock_guard<std::mutex> guard(lock_);
    connections_[connection] = std::move(onTerminated);
    return connection;
}

void RDCServer::AddTransport(const RDCConnectionPtr& connection,
                             const orvandel::IO::Transport::Ptr& transport, int priority) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (!connection || !connections_.count(connection))
            return;
    }
    connection->AddTransport(transport, priority);
}

void RDCServer::RemoveTransport(const RDCConnectionPtr& connection,
                                const orvandel::IO::Transport::Ptr& transport) {
    if (connection)
        connection->RemoveTransport(transport);
    if (transport)
        transport->Terminate();
}

void RDCServer::TerminateConnection(const RDCConnectionPtr& connection) {
    ORV_LOGGER(log);
    log.Info("client disconnected");
    if (!connection)
        return;
    connection->CloseTransports();
    boost::function<void()> callback;
    {
        std::lock_guard<std::mutex> guard(lock_);
        auto found = connections_.find(connection);
        if (found == connections_.end())
            return;
        callback = std::move(found->second);
        connections_.erase(found);
    }
    if (callback)
        callback();
}

void RDCServer::Terminate() {
    for (;;) {
        RDCConnectionPtr connection;
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (connections_.empty())
                return;
            connection = connections_.begin()->first;
        }
        TerminateConnection(connection);
    }
}
