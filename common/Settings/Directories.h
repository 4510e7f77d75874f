#pragma once

#include <sys/types.h>
#include <string>

namespace orvandel {
namespace Platform {

// Where the settings store and the log files live.
//
//   data, system:    /etc/Kestrune/Operator
//   data, per user:  <home>/.Kestrune/Operator
//   logs, system:    /var/log/Kestrune/Operator
//   logs, per user:  <home>/.Kestrune/Operator/logs
//
// Developer setting: when the environment variable KS_DATA_ROOT is set to a non-empty path R,
// these four directories are made under R instead, with R/home standing for the home directory:
//
//   R/etc/Kestrune/Operator, R/home/.Kestrune/Operator,
//   R/var/log/Kestrune/Operator, R/home/.Kestrune/Operator/logs
//
// The variable is read on every call. The test programs set it to a fresh folder per process,
// so no test touches /etc, /var/log or the real home even when run as root.
//
// A missing directory is created with its missing parents, each new one with mode 0700 (the
// settings file holds secrets). One that exists is left as it is. A directory that cannot be
// examined or created is logged; the path is returned all the same and the caller goes on
// without its file.

// The user's home directory: $HOME when it is set (expanded like the shell's "~"), else the
// home of the effective user in the user database. When neither gives one, a private directory
// of the user in the temporary folder (see PrivateTempHome).
std::string GetHomeDirectory();
std::string GetDataDirectory(bool system);
std::string GetLogDirectory(bool system);

// Appends b to a, inserting one "/" only when a is non-empty, a does not end with "/" and b
// does not begin with "/"; an empty b leaves a unchanged.
std::string JoinPath(const std::string& a, const std::string& b);

// The home of last resort: base/kestrune-<uid>, a directory with mode 0700 owned by uid,
// created when missing. One that exists but is a symbolic link, not a directory, or owned by
// someone else is refused; a fresh base/kestrune-<uid>-XXXXXX is made instead. Empty only when
// nothing could be made.
std::string PrivateTempHome(const std::string& base, uid_t uid);

}  // namespace Platform
}  // namespace orvandel
