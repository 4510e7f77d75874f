#pragma once

// The members of the "node" object of node_info messages.

#include <json/value.h>

#include <string>

#include "common/Net/NetInfo.h"
#include "common/Net/PortMapper.h"

namespace nodeinfo {

// The "addr" object of local addresses: "a.b.c.d:port" or "[v6]:port" -> {"gate", "gmac"} for
// each address of the added interfaces (unspecified and loopback ones left out), -> null for
// each address of the removed ones (only unspecified ones left out). Empty without a port.
Json::Value LocalAddresses(const orvandel::Net::Info::Interfaces& added,
                           const orvandel::Net::Info::Interfaces& removed, const std::string& port);
// Writes "ext-ip:ext-port" -> {} for each added mapping and -> null for each removed one into
// addr, replacing members with the same key; mappings without an external address are left out.
void AddMapped(Json::Value& addr, const orvandel::Net::NATT::MappedEndpoints& added,
               const orvandel::Net::NATT::MappedEndpoints& removed);
// The "func" array: "quic", "root", then the platform name of the OS type (0 "win", 1 "mac",
// 2 "linux", 3 "android").
Json::Value Functions(bool quic, bool elevated, int osType);

}  // namespace nodeinfo
