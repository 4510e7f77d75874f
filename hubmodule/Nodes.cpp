#include "hubmodule/Nodes.h"

#include <mutex>

// Holds the local node id. Peer records, their reachability and the prober come with the
// node table proper; until then every peer reads as unknown and offline.
class Nodes::Impl {
public:
    std::mutex lock;
    std::string localNid;
    uint32_t udp = 0;
};

Nodes& Nodes::instance() {
    static Nodes nodes;
    return nodes;
}

Nodes::Nodes() : impl_(new Impl) {}
Nodes::~Nodes() = default;

std::string Nodes::get_local_nid() {
    std::lock_guard<std::mutex> l(impl_->lock);
    return impl_->localNid;
}

void Nodes::set_local_nid(const std::string& nid) {
    std::lock_guard<std::mutex> l(impl_->lock);
    impl_->localNid = nid;
}

void Nodes::clear() {
    std::lock_guard<std::mutex> l(impl_->lock);
    impl_->localNid.clear();
    impl_->udp = 0;
}

void Nodes::update(const std::string&, const Json::Value&) {}
bool Nodes::is_online(const std::string&) {
    return false;
}
bool Nodes::is_direct(const std::string&, int) {
    return false;
}
std::set<std::string> Nodes::get_addrs(const std::string&, int) {
    return {};
}
bool Nodes::has_func(const std::string&, const std::string&) {
    return false;
}

void Nodes::set_udp(uint32_t address) {
    std::lock_guard<std::mutex> l(impl_->lock);
    impl_->udp = address;
}
