// Channel use: the hand-over of channels to viewing sessions and to the sharing server, the
// monitor listeners and viewer options, and how channels, groups and all groups end.
#include <sys/socket.h>

#include <algorithm>
#include <chrono>

#include "common/Core/Logging.h"
#include "common/Net/QuicAcceptor.h"
#include "common/Net/QuicConnector.h"
#include "common/Net/UDPHolePuncher.h"
#include "desktop/ScreenCapture.h"
#include "hubmodule/ConnectionsImpl.h"
#include "hubmodule/HubText.h"
#include "hubmodule/Nodes.h"
#include "hubmodule/ProtocolImpl.h"
#include "rdc/RDCClientBackend.h"
#include "rdc/RDCServer.h"

namespace {

const int kViewQuality = 70;
const int kViewFrameRate = 10;

}  // namespace

// ---- hand-over ----

bool Connections::Impl::use(const std::string& gid, const std::string& chid, const std::string& use,
                            const Json::Value& params) {
    ORV_LOGGER(log);
    const std::string local = Nodes::instance().get_local_nid();
    if (gid.empty()) {
        log.Warning("channel %s: use without a group refused", chid.c_str());
        return false;
    }
    orvandel::IO::Transport::Ptr transport;
    int priority = kDirectPriority;
    {
        std::lock_guard<std::mutex> l(mutex_);
        auto it = channels_.find(chid);
        if (it == channels_.end())
            return false;
        Channel& channel = *it->second;
        // A channel feeds one group only: the group it is in ends with it.
        if (!channel.gid.empty() && channel.gid != gid) {
            log.Warning("channel %s is in group %s; not given to group %s", chid.c_str(), channel.gid.c_str(),
                        gid.c_str());
            return false;
        }
        channel.gid = gid;
        if (channel.phase == Channel::Phase::ready)
            set_phase(channel, Channel::Phase::in_use);
        std::shared_ptr<Connection>& group = groups_[gid];
        if (!group) {
            group = std::make_shared<Connection>();
            group->gid = gid;
            group->peer_nid = channel.peer_nid;
        }
        group->chids.insert(chid);
        transport = channel.transport;
        if (!channel.tid.empty())
            priority = kTunnelPriority;
        else if (udp_.count(chid))
            priority = kUdpPriority;
    }
    if (!transport || local.empty() || use != "rc")
        return false;
    std::string nid_to;
    hubtext::Text(params, "nid_to", nid_to);

    if (nid_to == local) {
        // Controlled side: the group's connection of the sharing server. Whether one is needed
        // is decided under the mutex; it is made (its thread started) and fed after it.
        std::shared_ptr<RDCServer> server = RDCServer::instance();
        if (!server)
            return false;  // the process ends
        RDCConnectionPtr served;
        {
            std::lock_guard<std::mutex> l(mutex_);
            if (!in_group(gid, chid))
                return false;
            auto it = served_.find(gid);
            if (it != served_.end())
                served = it->second;
        }
        if (!served) {
            RDCConnectionPtr made = server->CreateConnection([weak = weak_from_this(), gid] {
                if (std::shared_ptr<Impl> self = weak.lock())
                    self->on_served_closed(gid);
            });
            // Another channel of the group may have made one meanwhile, or the group ended.
            bool kept = false;
            {
                std::lock_guard<std::mutex> l(mutex_);
                if (in_group(gid, chid)) {
                    RDCConnectionPtr& entry = served_[gid];
                    if (!entry) {
                        entry = made;
                        kept = true;
                    }
                    served = entry;
                }
            }
            if (!kept && made)
                server->TerminateConnection(made);
            if (!served)
                return false;
        }
        server->AddTransport(served, transport, priority);
        return true;
    }

    // Controlling side: the group's viewing session; a newer group to the same node replaces
    // the node's older session.
    std::shared_ptr<RDCClientBackend> session, older;
    bool fresh = false;
    {
        std::lock_guard<std::mutex> l(mutex_);
        if (!in_group(gid, chid))
            return false;
        std::shared_ptr<RDCClientBackend>& by_group = sessions_by_group_[gid];
        if (!by_group) {
            by_group = std::make_shared<RDCClientBackend>();
            fresh = true;
            std::shared_ptr<RDCClientBackend>& by_node = sessions_by_node_[nid_to];
            older.swap(by_node);
            by_node = by_group;
        }
        session = by_group;
    }
    if (fresh) {
        if (older)
            older->Terminate();
        session->Launch(
            corvane::rdc::protocol::EncodingType::JPEG, kViewQuality, false, kViewFrameRate,
            [weak = weak_from_this(), nid_to, gid](const TQ::Screen_Capture::Monitor& monitor, void* view,
                                                   unsigned value) {
                if (std::shared_ptr<Impl> self = weak.lock())
                    self->on_monitor(nid_to, gid, monitor, view, value);
            },
            [weak = weak_from_this(), gid] {
                if (std::shared_ptr<Impl> self = weak.lock())
                    self->on_backend_disconnected(gid);
            });
    }
    session->AddTransport(transport, priority);
    return true;
}

bool Connections::Impl::in_group(const std::string& gid, const std::string& chid) {
    auto group = groups_.find(gid);
    return group != groups_.end() && group->second->chids.count(chid) > 0;
}

// ---- listeners and options ----

uint64_t Connections::Impl::subscribe(MonitorListener listener) {
    std::lock_guard<std::mutex> l(listener_mutex_);
    const uint64_t id = listener_counter_++;
    monitor_listeners_[id] = std::move(listener);
    return id;
}

void Connections::Impl::unsubscribe(uint64_t id) {
    std::lock_guard<std::mutex> l(listener_mutex_);
    monitor_listeners_.erase(id);
}

int Connections::Impl::set_options(const std::string& gid, uint32_t frame_rate, uint32_t encoding,
                                   uint32_t quality, uint32_t disable_ui_effects, uint32_t adjust_resolution,
                                   const std::set<uint32_t>* monitors) {
    std::shared_ptr<RDCClientBackend> session;
    {
        std::lock_guard<std::mutex> l(mutex_);
        auto it = sessions_by_group_.find(gid);
        if (it == sessions_by_group_.end())
            return 0;
        session = it->second;
    }
    return session->SetOptions(frame_rate, encoding, quality, disable_ui_effects, adjust_resolution, monitors)
               ? 1
               : 0;
}

void Connections::Impl::on_monitor(const std::string& nid, const std::string& gid,
                                   const TQ::Screen_Capture::Monitor& monitor, void* view, unsigned value) {
    std::map<uint64_t, MonitorListener> listeners;
    {
        std::lock_guard<std::mutex> l(listener_mutex_);
        listeners = monitor_listeners_;
    }
    for (auto& entry : listeners)
        if (entry.second)
            Protocol::Impl::call_listener("monitor", [&] { entry.second(nid, gid, monitor, view, value); });
}

// ---- ends of sessions and served connections ----

void Connections::Impl::on_backend_disconnected(const std::string& gid) {
    bool exists, told = false;
    std::set<std::string> chids;
    {
        std::lock_guard<std::mutex> l(mutex_);
        if (ending_)
            return;
        auto group = groups_.find(gid);
        exists = group != groups_.end();
        if (exists) {
            chids = group->second->chids;
            told = group->second->told;
            // The session has ended itself: closing its channels below must not end it again.
            sessions_by_group_.erase(gid);
        }
    }
    Protocol::Impl& protocol = Protocol::instance().impl();
    // A group told ended already (its session ended by the next group to the node, say) is not
    // told again.
    if (exists && !told)
        protocol.disconnect(gid, true);
    // The group's channels are lost, or ended at the hub just now: forgotten before the request
    // is asked again, which would otherwise count them and ask only to add to the dead group.
    for (const std::string& chid : chids)
        close_channel(chid, false);
    protocol.reconnect_group(gid);
}

void Connections::Impl::on_served_closed(const std::string& gid) {
    {
        std::lock_guard<std::mutex> l(mutex_);
        if (ending_ || !groups_.count(gid))
            return;
    }
    Protocol::instance().impl().disconnect(gid, true);
}

// ---- closing ----

bool Connections::Impl::close_channel(const std::string& chid, bool requeue) {
    std::shared_ptr<Channel> channel;
    UdpEntry udp;
    std::shared_ptr<Connection> ended;
    std::shared_ptr<RDCClientBackend> session;
    RDCConnectionPtr served;
    orvandel::IO::Transport::Ptr handshaking;
    bool answer = false;
    {
        std::lock_guard<std::mutex> l(mutex_);
        auto it = channels_.find(chid);
        if (it != channels_.end()) {
            channel = it->second;
            channels_.erase(it);
            // A channel stopped while its attempt runs still ends its command; at the end of the
            // table the channels go without a word.
            answer = channel->owes_reply && !terminated_;
            channel->owes_reply = false;
            set_phase(*channel, Channel::Phase::closing);
            // A set-up step in progress ends now: its descriptor is woken (the attempt closes
            // it), its handshake transport terminated below.
            if (channel->connecting_fd >= 0)
                shutdown(channel->connecting_fd, SHUT_RDWR);
            handshaking.swap(channel->handshaking);
        }
        auto u = udp_.find(chid);
        if (u != udp_.end()) {
            udp = u->second;
            udp_.erase(u);
        }
        auto group = channel ? groups_.find(channel->gid) : groups_.end();
        if (group != groups_.end()) {
            const std::string gid = group->first;
            group->second->chids.erase(chid);
            auto s = sessions_by_group_.find(gid);
            if (s != sessions_by_group_.end()) {
                session = s->second;
            } else {
                auto c = served_.find(gid);
                if (c != served_.end())
                    served = c->second;
            }
            if (group->second->chids.empty()) {
                ended = group->second;
                sessions_by_group_.erase(gid);
                served_.erase(gid);
                groups_.erase(group);
            }
        }
    }
    if (answer && udp.puncher)
        Protocol::instance().reply_chan_udp(chid, "hub/udp_error", channel->tag);
    else if (answer)
        Protocol::instance().reply_chan_tcp(chid, channel->tid, "connect_error", channel->tag);
    if (session) {
        if (ended)
            session->Shutdown();
        else
            session->RemoveTransport(channel->transport);
    } else if (served) {
        // Forgotten by the server too: a connection without channels serves nobody. Once the
        // server has ended, its connections have ended with it.
        if (std::shared_ptr<RDCServer> server = RDCServer::instance()) {
            if (ended)
                server->TerminateConnection(served);
            else
                server->RemoveTransport(served, channel->transport);
        }
    }
    if (channel && channel->transport) {
        channel->transport->Terminate();
        channel->transport.reset();
    }
    if (handshaking)
        handshaking->Terminate();
    if (udp.puncher)
        udp.puncher->Shutdown();
    if (udp.acceptor)
        udp.acceptor->Terminate();
    if (udp.connector)
        udp.connector->Terminate();
    if (channel) {
        std::lock_guard<std::mutex> l(mutex_);
        set_phase(*channel, Channel::Phase::closed);
    }
    if (ended) {
        ended->ended.Post();
        if (requeue)
            Protocol::instance().impl().reconnect_group(ended->gid);
    }
    return channel != nullptr;
}

bool Connections::Impl::close_all() {
    std::unique_lock<std::mutex> l(mutex_);
    while (!groups_.empty()) {
        std::shared_ptr<Connection> group = groups_.begin()->second;
        l.unlock();
        // The hub answers with a chan_stop for each channel, which ends the group; without an
        // answer the channels are closed here.
        if (!tell_ended(group) || !group_ended(*group, kGroupEndWaitMs))
            close_group(group);
        l.lock();
    }
    // Channels in no group (still being set up, or waiting for their use) end as well.
    while (!channels_.empty()) {
        const std::string chid = channels_.begin()->first;
        l.unlock();
        close_channel(chid, false);
        l.lock();
    }
    while (!sessions_by_node_.empty()) {
        std::shared_ptr<RDCClientBackend> session = sessions_by_node_.begin()->second;
        sessions_by_node_.erase(sessions_by_node_.begin());
        l.unlock();
        session->Terminate();
        l.lock();
    }
    return true;
}

void Connections::Impl::end_all() {
    std::vector<std::shared_ptr<Connection>> groups;
    std::vector<std::string> loose;
    std::map<std::string, std::shared_ptr<RDCClientBackend>> sessions;
    {
        std::lock_guard<std::mutex> l(mutex_);
        for (const auto& entry : groups_)
            groups.push_back(entry.second);
        for (const auto& entry : channels_)
            if (entry.second->gid.empty())
                loose.push_back(entry.first);
        sessions = sessions_by_node_;
    }
    for (const std::shared_ptr<Connection>& group : groups)
        if (!tell_ended(group))
            close_group(group);
    // Still being set up for the requests that ended, or waiting for their use: closed now, a
    // channel is no group's to join.
    for (const std::string& chid : loose)
        close_channel(chid, false);
    // The hub stops each group on the hub's work loop, which this must leave free; the wait
    // is the table's own. A session kept for its node goes only after its group: ended before,
    // it would end the group itself and close its channels ahead of the hub's chan_stop.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kGroupEndWaitMs);
    ender_->Post([weak = weak_from_this(), groups, sessions, deadline] {
        std::shared_ptr<Impl> self = weak.lock();
        if (!self)
            return;
        for (const std::shared_ptr<Connection>& group : groups) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (!group_ended(*group, std::max<int64_t>(left.count(), 0)))
                self->close_group(group);
        }
        self->end_node_sessions(sessions);
    });
}

bool Connections::Impl::tell_ended(const std::shared_ptr<Connection>& group) {
    {
        std::lock_guard<std::mutex> l(mutex_);
        if (group->told)
            return true;
        group->told = true;
    }
    return Protocol::instance().impl().disconnect(group->gid, false);
}

bool Connections::Impl::group_ended(Connection& group, int64_t ms) {
    if (!group.ended.TimedWait(ms))
        return false;
    group.ended.Post();
    return true;
}

void Connections::Impl::close_group(const std::shared_ptr<Connection>& group) {
    std::set<std::string> chids;
    {
        std::lock_guard<std::mutex> l(mutex_);
        chids = group->chids;
    }
    for (const std::string& chid : chids)
        close_channel(chid, false);
}

void Connections::Impl::end_node_sessions(
    const std::map<std::string, std::shared_ptr<RDCClientBackend>>& sessions) {
    for (const auto& entry : sessions) {
        {
            // A newer group to the node may have put its own session in its place.
            std::lock_guard<std::mutex> l(mutex_);
            auto it = sessions_by_node_.find(entry.first);
            if (it != sessions_by_node_.end() && it->second == entry.second)
                sessions_by_node_.erase(it);
        }
        entry.second->Terminate();
    }
}

void Connections::Impl::end_sessions() {
    std::map<std::string, std::shared_ptr<RDCClientBackend>> by_group, by_node;
    std::map<std::string, std::shared_ptr<RDCConnection>> served;
    {
        std::lock_guard<std::mutex> l(mutex_);
        ending_ = true;
        by_group.swap(sessions_by_group_);
        by_node.swap(sessions_by_node_);
        served.swap(served_);
    }
    for (const auto& entry : by_group)
        entry.second->Terminate();
    for (const auto& entry : by_node)
        entry.second->Terminate();
    for (const auto& entry : served)
        entry.second->CloseTransports();
}
