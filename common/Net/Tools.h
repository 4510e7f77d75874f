#pragma once

// Small socket services shared by the connectors, listeners and NAT-traversal code. Every
// function returns its outcome and logs a failure at level Error; none throws or closes the
// caller's socket.

#include <netdb.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/shared_ptr.hpp>

// A socket descriptor; in the network layer 0 means no socket.
using SOCKET = int;

namespace orvandel {
namespace Net {
namespace Tools {

// Resolves a host and a port (number or service name) for a stream socket. The family comes
// from the host text alone: IPv6 when it contains ':', else IPv4 (so names resolve to IPv4
// addresses only). The list frees itself; empty on failure.
boost::shared_ptr<addrinfo> GetAddrInfoPtr(const std::string& host, const std::string& port);

// Splits "[v6]:port", "host:port" (at the first ':') or a bare "port" (host left untouched).
// Always true.
bool ParseHostPort(const std::string& text, std::string& host, std::string& port);

// Bytes as lower-case hexadecimal pairs joined by '-'; no bytes give "00-00-00-00-00-00".
std::string FormatMAC(const uint8_t* bytes, size_t length);

// SO_RCVTIMEO then SO_SNDTIMEO; true when both were set.
bool SetSocketTimeouts(SOCKET s, int milliseconds);
// Clears (blocking) or sets O_NONBLOCK; true when the flags were written.
bool SetSocketBlocking(SOCKET s, bool blocking);
// SO_KEEPALIVE, then idle time, 9 probes and probe interval (whole seconds). True exactly when
// keep-alive itself was switched on; descriptor 0 returns false untouched.
bool SetSocketKeepAlive(int fd, long idle_ms, long interval_ms);
// TCP_USER_TIMEOUT in milliseconds.
bool SetSocketUserTimeout(int fd, unsigned int milliseconds);
// The tuning of every peer channel's TCP connection: TCP_NODELAY, keep-alive after 10 s idle
// with 1 s between probes, and a 10 s user time-out.
void TuneConnection(int fd);
// Numeric host (IPv6 without brackets) and port texts of a socket address; on failure both
// are emptied.
bool SockAddrToString(const sockaddr* address, socklen_t length, std::string& host, std::string& port);

// A listener on 127.0.0.1:port that accepts every connection and closes it two seconds later,
// on a thread of its own until the process ends, which stops and joins it. True once that
// thread runs.
bool LaunchMONITHost(const std::string& port);

// Compression method names: 0 "no", 1 "zlib", 2 "lz4".
int CompressionMethodFromName(const std::string& name);
std::string CompressionMethodName(int method);
// Maps the aliases "bestsize" and "bestspeed" to their names.
std::string CanonicalCompressionName(const std::string& name);
std::string DefaultCompressionName();
int DefaultCompressionMethod();

}  // namespace Tools
}  // namespace Net
}  // namespace orvandel
