#pragma once

// The pieces of the virtualisation answer (Platform::GetVirtualization): the SMBIOS firmware
// tables, the CPUID hypervisor leaves and container signs, each reachable on its own so that
// tools and tests can feed them other sources.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace orvandel {
namespace Platform {

// What the SMBIOS tables say about the machine; every text starts empty.
struct system_info {
    struct {
        std::string vendor;   // type 0, BIOS vendor
        std::string version;  // type 0, BIOS version
    } bios_info;
    std::string manufacturer;   // type 1
    std::string product_name;   // type 1
    std::string serial_number;  // type 1
};

namespace smbios {

// One SMBIOS structure table: an own copy of its bytes and the start of every structure that
// lies wholly inside them. A damaged structure (one that runs past the end) ends the list.
class parser {
public:
    parser() = default;
    virtual ~parser() = default;

    void parse(const uint8_t* table, size_t length);
    const std::vector<uint8_t>& bytes() const { return data_; }
    const std::vector<size_t>& structures() const { return starts_; }
    // Lists the texts of the structure starting at start (text 1 first) and gives the start of
    // the next structure. start must be one of structures().
    size_t get_strings(size_t start, std::vector<std::string>& texts) const;

private:
    // Start of the structure after the one at start, or 0 when it is damaged.
    size_t next_start(size_t start) const;

    std::vector<uint8_t> data_;
    std::vector<size_t> starts_;
};

}  // namespace smbios

// Where dmi_check looks; the defaults are the real firmware sources.
struct DmiSources {
    std::string entryPoint = "/sys/firmware/dmi/tables/smbios_entry_point";              // sysfs entry point
    std::string table = "/sys/firmware/dmi/tables/DMI";                                  // sysfs table
    std::vector<std::string> systab = {"/sys/firmware/efi/systab", "/proc/efi/systab"};  // EFI
    std::string memory = "/dev/mem";  // physical memory, for the EFI address and the BIOS scan
};

// Table fetching: flags kTableFile reads the whole table from the named file, 0 reads the
// entry point's length at its address from the named device.
constexpr uint32_t kTableFile = 1;
// A table length above this, taken from an entry point, is refused.
constexpr size_t kMaxTableLength = 16u << 20;

// The SMBIOS answer: a name of the mapping, "Real", or the empty text when an EFI system table
// names no SMBIOS table.
std::string dmi_check();
std::string dmi_check(const DmiSources& sources);

// Each checks one entry point (entry must have 32 readable bytes), fetches its table and fills
// info; false on a bad entry point or a failed fetch.
bool process_smbios3(const uint8_t* entry, const char* table_source, uint32_t flags, system_info* info);
bool process_smbios(const uint8_t* entry, const char* table_source, uint32_t flags, system_info* info);
bool process_legacy_dmi(const uint8_t* entry, const char* table_source, uint32_t flags, system_info* info);
// Takes the texts of the type 0 and type 1 structures into info; later non-empty texts win.
void process_dmi_table(const void* table, size_t length, system_info* info);
// The name that the texts in info point to, "Real" when none.
std::string map_system_info(const system_info& info);

// The content of path from offset to its end, allocated with malloc (the caller frees it);
// *length receives its size. Null when it cannot be read.
void* read_file(const char* path, size_t* length, off_t offset);
// length bytes of device at address, allocated with malloc (the caller frees it); null on
// failure.
void* mem_chunk(const char* device, size_t length, off_t address);

// CPUID: fills eax, ebx, ecx, edx (in that order) for the leaf.
using CpuidFunction = std::function<void(uint32_t leaf, uint32_t registers[4])>;
// The processor's own CPUID; all zero where there is none.
void Cpuid(uint32_t leaf, uint32_t registers[4]);
std::string DetectHypervisor(const CpuidFunction& cpuid);
// Container signs in the file system under root ("" for the real root).
std::string DetectContainer(const std::string& root);

}  // namespace Platform
}  // namespace orvandel
