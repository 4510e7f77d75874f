#include "hubmodule/Connections.h"

#include "hubmodule/ConnectionsImpl.h"

Connections& Connections::instance() {
    static Connections connections;
    return connections;
}

Connections::Connections() : impl_(new Impl) {}
Connections::~Connections() = default;

bool Connections::Impl::setup(std::string&) {
    return false;
}
std::string Connections::Impl::get_p2p_port() {
    return "";
}
bool Connections::Impl::has_quic_listener() {
    return false;
}
void Connections::Impl::reset() {}
bool Connections::Impl::close_all() {
    return true;
}

bool Connections::Impl::accept(const std::string&, const std::string&, const std::string&) {
    return false;
}
bool Connections::Impl::connect_tcp(const std::string&, const std::string&, const std::string&,
                                    const std::deque<std::string>&, const std::string&) {
    return false;
}
bool Connections::Impl::connect_quic(const std::string&, const std::string&, const std::string&,
                                     const std::deque<std::string>&, const std::string&) {
    return false;
}
bool Connections::Impl::udp_start(const std::string&, const std::string&, const std::string&) {
    return false;
}
bool Connections::Impl::connect_udp(const std::string&, const std::string&, const std::string&) {
    return false;
}
bool Connections::Impl::use(const std::string&, const std::string&, const std::string&, const Json::Value&) {
    return false;
}
bool Connections::Impl::close_channel(const std::string&, bool) {
    return false;
}

bool Connections::Impl::has_connection(const std::string&, std::set<std::string>*, std::set<std::string>*) {
    return false;
}
bool Connections::Impl::get_channel(const std::string&, std::string*, std::string*, std::string*) {
    return false;
}
bool Connections::Impl::get_group(const std::string&, std::string*, std::set<std::string>*,
                                  std::set<std::string>*) {
    return false;
}
