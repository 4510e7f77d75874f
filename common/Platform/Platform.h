#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orvandel {
// Facts about the machine and the process, as the hub login and node information report them.
// The directory operations of this namespace live in common/Settings/Directories.h, beside the
// settings store that they place.
namespace Platform {

// OS type codes of the node information: 0 "win", 1 "mac", 2 "linux", 3 "android".
enum OSType { kOSWindows = 0, kOSMac = 1, kOSLinux = 2, kOSAndroid = 3 };

// A stable id of the machine: the DMI product UUID (usually root only), else the D-Bus machine
// id, else the "Serial" line of /proc/cpuinfo; empty when there is none. Read once per process.
std::string GetSystemHID();
// The host name, trimmed. Read once per process.
std::string GetHostName();
// Always empty.
std::string GetBuild();
// uname's system name; "Linux" when uname fails.
std::string GetOSName();
// uname's release; empty when uname fails.
std::string GetKernelVersion();
// One line describing the distribution, from the os-release and lsb-release files, else from
// /proc/version with the machine name.
std::string GetOSVersion();
// Always "x64".
std::string GetArch();
// "Real" on a physical machine, else the virtual machine or container found: the SMBIOS
// tables first, then the CPUID hypervisor leaves, then container signs ("Unknown" when only
// the hypervisor bit tells).
std::string GetVirtualization();
// The CPUID test alone: a hypervisor name, "Unknown" or "Real".
std::string DetectHypervisor();
// The container test alone: "OpenVZ", "LXC", "Xen", "Docker" or "Real".
std::string DetectContainer();

// True when the effective user id is 0. Most settings calls pass this as their store flag.
bool IsRoot();
// The same answer as IsRoot; reported to the hub as the node's "root".
bool IsElevated();
// Always kOSLinux.
int GetOSType();
bool IsIPv6Supported();
// Whether the QUIC endpoint can run on this machine; channels use TLS over TCP otherwise.
bool IsQuicSupported();

// A copy without leading and trailing white space (as isspace sees it).
std::string Trim(const std::string& text);

// The user owning the other end of a connected IPv4 TCP socket whose peer is a process on this
// machine, from /proc/net/tcp. When pid is given and the peer's line was found, *pid is the
// process holding the peer socket (0xFFFFFFFF when none is found). Empty when the owner cannot
// be told.
std::string GetTcpPeerOwner(int fd, uint32_t* pid);
// Starts path with the argument list args (args[0] is the program's own name) and the
// environment of process pid (empty when that cannot be read). True once the program runs.
bool LaunchSiblingProcess(uint32_t pid, const std::string& path, const std::vector<std::string>& args);
// The process id of the first user-process record of the login records.
bool FindUserSessionProcess(uint32_t& pid);
// "Orvandel/" followed by the (empty) version and " (Linux)".
std::string GetUserAgent();
// Always "root".
std::string GetSuperUserName();

// The same readings from the files given, for tools and tests.
//
// The hardware-id source text, cut at its first line feed (else carriage return), untrimmed:
// the first 36 bytes of uuidFile, else all of machineIdFile, else the first line of cpuinfoFile
// that begins with "Serial". Empty (with a warning) when none could be used.
std::string ReadSystemHID(const std::string& uuidFile, const std::string& machineIdFile,
                          const std::string& cpuinfoFile);
// The description from the KEY=value files given (later keys replace earlier ones), falling
// back to the trimmed content of procVersionFile followed by " (" machine ")".
std::string DescribeOS(const std::vector<std::string>& releaseFiles, const std::string& procVersionFile);

}  // namespace Platform
}  // namespace orvandel
