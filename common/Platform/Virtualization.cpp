/*
 * Decides whether the machine is physical, virtual or a container, and names what it finds.
 * dmi_check looks for an SMBIOS or DMI entry point in up to three places; a process_ function
 * validates it, the table it names is fetched, and process_dmi_table collects texts into a
 * system_info that map_system_info turns into a name. Separate tests ask the CPUID hypervisor
 * leaves and look for container signs in the file system. GetVirtualization runs these in order
 * and returns the first definite name. Firmware bytes are treated as possibly damaged, so lengths,
 * offsets and checksums are tested before use.
 */
#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

#include "common/Core/Logging.h"
#include "common/Core/Utils.h"
#include "common/Platform/Dmi.h"
#include "common/Platform/Platform.h"

namespace orvandel {
namespace Platform {

namespace {

// read_file and mem_chunk hand out malloc memory, so the buffers must be released with free, not
// delete.
struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
using Buffer = std::unique_ptr<uint8_t, FreeDeleter>;

// Built byte by byte, so neither alignment nor the host's byte order matters: bytes 34 12 give
// 0x1234.
uint16_t Le16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}
// The upper half is widened before the shift; shifted as an int, a value with its top bit set
// would run into the sign.
uint32_t Le32(const uint8_t* p) {
    return Le16(p) | static_cast<uint32_t>(Le16(p + 2)) << 16;
}
uint64_t Le64(const uint8_t* p) {
    return Le32(p) | static_cast<uint64_t>(Le32(p + 4)) << 32;
}

// The bytes must add up to 0 modulo 256: 0x10 and 0xF0 sum to 0x100, which wraps to 0 and passes.
bool ChecksumGood(const uint8_t* p, size_t n) {
    uint8_t sum = 0;
    for (size_t i = 0; i < n; ++i)
        sum = static_cast<uint8_t>(sum + p[i]);
    return sum == 0;
}

std::string Upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

bool Contains(const std::string& text, const char* part) {
    return text.find(part) != std::string::npos;
}

// Fetches the table that an entry point names and walks it.
bool FetchAndWalk(const char* source, uint32_t flags, uint64_t length, uint64_t address, system_info* info) {
    // With kTableFile, source is a file holding just the table, so length and address are ignored
    // and the size is what was read. Otherwise source is a memory device and both values pick the
    // range. False means that no table was obtained, which lets dmi_check try its next place.
    ORV_LOGGER(log);
    size_t size = 0;
    Buffer table;
    if (flags & kTableFile) {
        table.reset(static_cast<uint8_t*>(read_file(source, &size, 0)));
    } else {
        // The length and address come from firmware bytes: refuse what no real table needs.
        if (length > kMaxTableLength || address > static_cast<uint64_t>(INT64_MAX - kMaxTableLength)) {
            log.Warning("table of %llu bytes at 0x%llx refused", static_cast<unsigned long long>(length),
                        static_cast<unsigned long long>(address));
            return false;
        }
        size = static_cast<size_t>(length);
        table.reset(static_cast<uint8_t*>(mem_chunk(source, size, static_cast<off_t>(address))));
    }
    if (!table)
        return false;
    process_dmi_table(table.get(), size, info);
    return true;
}

// A copy of the entry point padded to 32 bytes, so the checks never read past what was found.
struct Entry {
    uint8_t bytes[32] = {};
    Entry(const uint8_t* p, size_t n) { std::memcpy(bytes, p, std::min<size_t>(n, sizeof(bytes))); }
};

bool StartsWith(const uint8_t* p, size_t n, const char* anchor) {
    const size_t length = std::strlen(anchor);
    // The length test comes first, so that memcmp does not read beyond a short buffer.
    return n >= length && std::memcmp(p, anchor, length) == 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// SMBIOS structure table

size_t smbios::parser::next_start(size_t start) const {
    // Gives the offset after the structure at start, or 0 when its end lies outside the data. 0
    // can serve as failure because a valid result is always greater than start. start must be
    // within the data, else the subtraction wraps.
    const size_t size = data_.size();
    if (size - start < 2)
        return 0;
    // The second byte of a structure is the length of its formatted area; the texts follow
    // directly after it.
    size_t at = start + data_[start + 1];
    if (at >= size)
        return 0;
    // A structure without texts still ends in two NULs, so both must fit.
    if (data_[at] == 0)
        return at + 2 <= size ? at + 2 : 0;
    // Texts, each ended by a NUL, the run ended by an empty text.
    for (;;) {
        // For a formatted length of 4 followed by "AB\0\0", the search begins at 4, finds the NUL
        // at 6, sees the empty text at 7 and returns 8.
        const void* nul = std::memchr(&data_[at], 0, size - at);
        if (!nul)
            return 0;
        at = static_cast<const uint8_t*>(nul) - data_.data() + 1;
        if (at >= size)
            return 0;
        if (data_[at] == 0)
            return at + 1;
    }
}

// Records a structure only after its end was found, so a cut last one is dropped and each recorded
// start can be read up to its end. The walk cannot loop, because next is greater than at.
void smbios::parser::parse(const uint8_t* table, size_t length) {
    data_.assign(table, table + length);
    starts_.clear();
    size_t at = 0;
    while (at < data_.size()) {
        const size_t next = next_start(at);
        if (next == 0)
            break;
        starts_.push_back(at);
        at = next;
    }
}

// Fills texts in table order and returns the next structure's offset. For a structure without a
// proper end it returns the data size and leaves texts empty, so a caller stepping by the result
// stops.
size_t smbios::parser::get_strings(size_t start, std::vector<std::string>& texts) const {
    texts.clear();
    const size_t next = next_start(start);
    if (next == 0)
        return data_.size();
    size_t at = start + data_[start + 1];
    if (data_[at] != 0) {
        while (data_[at] != 0) {
            const char* text = reinterpret_cast<const char*>(&data_[at]);
            texts.emplace_back(text);  // ends inside the table: next_start found its NUL
            at += texts.back().size() + 1;
        }
    }
    return next;
}

// Copies the identifying texts of the system and BIOS structures into info; other types are
// ignored. Strings in info that no structure supplies keep their former value.
void process_dmi_table(const void* table, size_t length, system_info* info) {
    ORV_LOGGER(log);
    smbios::parser parser;
    parser.parse(static_cast<const uint8_t*>(table), length);
    const std::vector<uint8_t>& bytes = parser.bytes();
    std::vector<std::string> texts;
    for (size_t start : parser.structures()) {
        const uint8_t formatted = bytes[start + 1];
        if (formatted == 0)
            continue;
        parser.get_strings(start, texts);
        // A field outside the formatted area, or a text number beyond the texts, reads as no
        // text: a damaged structure must not send us into its neighbour.
        auto text = [&](size_t offset) -> std::string {
            // Structures refer to their texts by number from 1, with 0 for none, hence the minus
            // one. With a formatted length of 4, offset 4 is already outside and reads as no text.
            const uint8_t number = offset < formatted ? bytes[start + offset] : 0;
            return number >= 1 && number <= texts.size() ? texts[number - 1] : std::string();
        };
        // An empty text does not erase an earlier value, while a later structure of the same type
        // with a text replaces it.
        auto take = [](std::string& field, const std::string& value) {
            if (!value.empty())
                field = value;
        };
        switch (bytes[start]) {
            // In SMBIOS, type 1 is system information and type 0 is BIOS information; the offsets
            // are those of the text numbers in each formatted area.
            case 1:
                take(info->manufacturer, text(4));
                take(info->product_name, text(5));
                take(info->serial_number, text(7));
                log.Debug("system_info->manufacturer: '%s'\n", info->manufacturer.c_str());
                log.Debug("system_info->product_name: '%s'\n", info->product_name.c_str());
                log.Debug("system_info->serial_number: '%s'\n", info->serial_number.c_str());
                break;
            case 0:
                take(info->bios_info.vendor, text(4));
                take(info->bios_info.version, text(5));
                log.Debug("bios_info->vendor: '%s'\n", info->bios_info.vendor.c_str());
                log.Debug("bios_info->version: '%s'\n", info->bios_info.version.c_str());
                break;
            default:
                break;
        }
    }
}

// The first matching rule wins, so the order counts where a machine fits several. Vendor, version,
// manufacturer and product are compared in upper case, so new constants for them must be upper
// case too.
std::string map_system_info(const system_info& info) {
    const std::string vendor = Upper(info.bios_info.vendor);
    const std::string version = Upper(info.bios_info.version);
    const std::string manufacturer = Upper(info.manufacturer);
    const std::string product = Upper(info.product_name);
    // The serial number is not converted, so its prefixes are matched with their exact case.
    const std::string& serial = info.serial_number;
    if (vendor == "INNOTEK GMBH" || manufacturer == "INNOTEK GMBH")
        return "Virtualbox";
    if (manufacturer == "MICROSOFT CORPORATION")
        return "VirtualPC";
    if (Contains(manufacturer, "VMWARE") || serial.rfind("VMware-", 0) == 0 || serial.rfind("VMW", 0) == 0)
        return "Vmware";
    if (Contains(vendor, "BHYVE"))
        return "bhyve";
    // Both parts are required: the maker's name alone would also fit a physical machine.
    if (Contains(manufacturer, "HITACHI") && Contains(product, "LPAR"))
        return "HitachiVirtage";
    if (vendor == "PARALLELS")
        return "Parallels";
    if (manufacturer == "OVIRT")
        return "oVirt";
    if (product == "RHEV HYPERVISOR")
        return "RHEV";
    if (product == "KVM")
        return "Kvm";
    if (manufacturer == "QEMU")
        return "Qemu";
    // version is already upper case here, so "4.2.amazon" matches as "4.2.AMAZON".
    if (Contains(version, ".AMAZON"))
        return "AWSXen";
    if (Contains(vendor, "AMAZON EC2"))
        return "AWSEC2";
    return "Real";
}

// ---------------------------------------------------------------------------------------------
// Entry points

bool process_smbios3(const uint8_t* entry, const char* table_source, uint32_t flags, system_info* info) {
    // entry must have 32 readable bytes. The entry point gives its own length at offset 6, and
    // capping it at 32 keeps the checksum inside that space. The table's size is a 32-bit value at
    // 0x0C and its address a 64-bit value at 0x10.
    ORV_LOGGER(log);
    const unsigned length = entry[6];
    if (length > 32) {
        log.Warning("Entry point length too large (%u bytes, expected %u).\n", length, 24u);
        return false;
    }
    if (!ChecksumGood(entry, length)) {
        log.Warning("bad checksum\n");
        return false;
    }
    return FetchAndWalk(table_source, flags, Le32(entry + 0x0C), Le64(entry + 0x10), info);
}

// Needs 32 readable bytes like the 64-bit form, but the length sits at offset 5. An inner "_DMI_"
// part of 15 bytes begins at 16 and has its own checksum; both sums must hold. The table's size
// has 16 bits here and its address 32.
bool process_smbios(const uint8_t* entry, const char* table_source, uint32_t flags, system_info* info) {
    ORV_LOGGER(log);
    const unsigned length = entry[5];
    if (length > 32) {
        log.Warning("Entry point length too large (%u bytes, expected %u).\n", length, 31u);
        return false;
    }
    if (!ChecksumGood(entry, length) || std::memcmp(entry + 16, "_DMI_", 5) != 0 ||
        !ChecksumGood(entry + 16, 15)) {
        log.Warning("bad checksum\n");
        return false;
    }
    return FetchAndWalk(table_source, flags, Le16(entry + 0x16), Le32(entry + 0x18), info);
}

// The old form has a fixed size of 15 bytes and no length field, so the checksum range is
// constant. Its caller has already compared the anchor.
bool process_legacy_dmi(const uint8_t* entry, const char* table_source, uint32_t flags, system_info* info) {
    ORV_LOGGER(log);
    if (!ChecksumGood(entry, 15)) {
        log.Warning("bad checksum\n");
        return false;
    }
    return FetchAndWalk(table_source, flags, Le16(entry + 6), Le32(entry + 8), info);
}

// ---------------------------------------------------------------------------------------------
// Reading firmware sources

void* read_file(const char* path, size_t* length, off_t offset) {
    // Returns a malloc buffer that the caller frees, with the byte count in *length. When it
    // returns null before reading, *length is not written, so callers set it beforehand.
    ORV_LOGGER(log);
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    // Seeking to the end gives the size; where that fails, the size reported by fstat is used.
    off_t size = lseek(fd, 0, SEEK_END);
    if (size < 0) {
        struct stat st;
        if (fstat(fd, &st) != 0) {
            log.Warning("fstat failed");
            close(fd);
            return nullptr;
        }
        size = st.st_size;
    }
    if (offset > size || lseek(fd, offset, SEEK_SET) < 0) {
        log.Warning("lseek failed");
        close(fd);
        return nullptr;
    }
    const size_t want = static_cast<size_t>(size - offset);
    // At least one byte is requested, so an empty file gives a buffer and length 0 instead of a
    // possible null that would look like failure.
    auto* buffer = static_cast<uint8_t*>(std::malloc(want ? want : 1));
    const size_t done = buffer ? Core::ReadFully(fd, buffer, want) : 0;
    close(fd);
    // A file that shrank while read hands out only what was read.
    *length = done;
    return buffer;
}

// Returns exactly length bytes from address in a malloc buffer that the caller frees, or null;
// unlike read_file it does not hand out a shorter piece.
void* mem_chunk(const char* device, size_t length, off_t address) {
    ORV_LOGGER(log);
    const int fd = open(device, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        log.Warning("%s: open failed (%d)", device, errno);
        return nullptr;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        log.Warning("%s: fstat failed (%d)\n", device, errno);
        close(fd);
        return nullptr;
    }
    // Touching a mapped page beyond the end of a regular file raises SIGBUS, so such a range is
    // refused. Devices skip the test because st_size does not describe them.
    if (S_ISREG(st.st_mode) && static_cast<uint64_t>(address) + length > static_cast<uint64_t>(st.st_size)) {
        log.Warning("mmap: Can't map beyond end of file %s\n", device);
        close(fd);
        return nullptr;
    }
    auto* buffer = static_cast<uint8_t*>(std::malloc(length ? length : 1));
    if (!buffer) {
        close(fd);
        return nullptr;
    }
    const off_t page = static_cast<off_t>(sysconf(_SC_PAGESIZE));
    // mmap needs an offset at a page boundary. With 4096-byte pages, address 0xF0010 gives base
    // 0xF0000, and span grows by the 0x10 bytes in front, which the copy skips again.
    const off_t base = address - address % page;
    const size_t span = static_cast<size_t>(address - base) + length;
    void* mapped = length ? mmap(nullptr, span, PROT_READ, MAP_SHARED, fd, base) : MAP_FAILED;
    if (mapped != MAP_FAILED) {
        std::memcpy(buffer, static_cast<uint8_t*>(mapped) + (address - base), length);
        if (munmap(mapped, span) != 0)
            log.Warning("%s: munmap failed (%d)", device, errno);
        close(fd);
        return buffer;
    }
    // Reached when mapping failed or length is 0, which mmap would reject. A short read counts as
    // failure, so no partly filled buffer gets out.
    const bool ok = lseek(fd, address, SEEK_SET) == address && Core::ReadFully(fd, buffer, length) == length;
    close(fd);
    if (!ok) {
        std::free(buffer);
        return nullptr;
    }
    return buffer;
}

// ---------------------------------------------------------------------------------------------
// The SMBIOS answer

std::string dmi_check() {
    return dmi_check(DmiSources());
}

// Each step runs only if the ones before did not yield a table. An empty result means that a
// systab file opened but named no SMBIOS address; "Real" means that nothing virtual was
// recognised. GetVirtualization treats both alike and goes on to its other tests.
std::string dmi_check(const DmiSources& sources) {
    ORV_LOGGER(log);
    system_info info;
    bool found = false;

    // 1. The entry point that the kernel exports, with the table beside it.
    size_t size = 0;
    Buffer sysfs(static_cast<uint8_t*>(read_file(sources.entryPoint.c_str(), &size, 0)));
    if (sysfs) {
        const Entry entry(sysfs.get(), size);
        const char* table = sources.table.c_str();
        // Each form has its own smallest size. The anchors cannot be confused: "_SM3_" and "_SM_"
        // already differ in their fourth character.
        if (size >= 24 && StartsWith(sysfs.get(), size, "_SM3_"))
            found = process_smbios3(entry.bytes, table, kTableFile, &info);
        else if (size >= 31 && StartsWith(sysfs.get(), size, "_SM_"))
            found = process_smbios(entry.bytes, table, kTableFile, &info);
        else if (size >= 15 && StartsWith(sysfs.get(), size, "_DMI_"))
            found = process_legacy_dmi(entry.bytes, table, kTableFile, &info);
    }

    // 2. The address that the EFI system table gives.
    if (!found) {
        FILE* systab = nullptr;
        for (const auto& path : sources.systab)
            if ((systab = fopen(path.c_str(), "re")))
                break;
        if (!systab) {
            log.Warning("smbios entry not found\n");
        } else {
            bool named = false;
            unsigned long long address = 0;
            char line[64];
            while (!named && fgets(line, sizeof(line), systab)) {
                char* eq = std::strchr(line, '=');
                if (!eq)
                    continue;
                *eq = 0;
                if (std::strcmp(line, "SMBIOS3") == 0 || std::strcmp(line, "SMBIOS") == 0) {
                    // Base 0 lets strtoull accept the 0x prefix: "SMBIOS=0xf0000" gives 0xF0000.
                    // The first line with either name ends the search.
                    address = std::strtoull(eq + 1, nullptr, 0);
                    named = true;
                }
            }
            fclose(systab);
            if (!named) {
                log.Warning("no smbios\n");
                return std::string();
            }
            const char* memory = sources.memory.c_str();
            // An address that does not fit a signed offset is not read, and the null chunk leads
            // on to the scan below. 32 bytes cover the longest entry point that the process_
            // functions accept.
            Buffer chunk(address <= static_cast<unsigned long long>(INT64_MAX)
                             ? static_cast<uint8_t*>(mem_chunk(memory, 32, static_cast<off_t>(address)))
                             : nullptr);
            if (chunk && StartsWith(chunk.get(), 32, "_SM3_"))
                found = process_smbios3(chunk.get(), memory, 0, &info);
            else if (chunk && StartsWith(chunk.get(), 32, "_SM_"))
                found = process_smbios(chunk.get(), memory, 0, &info);
        }
    }

    // 3. The BIOS area of physical memory.
    if (!found) {
        const char* memory = sources.memory.c_str();
        // Covers physical addresses 0xF0000 to 0xFFFFF, the traditional BIOS area, in a single
        // read.
        Buffer area(static_cast<uint8_t*>(mem_chunk(memory, 0x10000, 0xF0000)));
        if (!area)
            return "Real";
        const uint8_t* bytes = area.get();
        // Entry points begin on 16-byte boundaries. The last offset tried is 0xFFE0, which leaves
        // exactly the 32 bytes that process_smbios3 may read. This pass covers the whole area
        // first, so the 64-bit form is preferred wherever it lies.
        for (size_t at = 0; at <= 0xFFE0; at += 16) {
            if (std::memcmp(bytes + at, "_SM3_", 5) == 0) {
                found = process_smbios3(bytes + at, memory, 0, &info);
                break;
            }
        }
        // Also runs when a 64-bit anchor was found but rejected. The range reaches 0xFFF0 because
        // the legacy form needs 15 bytes and 16 are left there; the 32-bit form keeps the lower
        // limit.
        for (size_t at = 0; !found && at <= 0xFFF0; at += 16) {
            if (at <= 0xFFE0 && std::memcmp(bytes + at, "_SM_", 4) == 0) {
                found = process_smbios(bytes + at, memory, 0, &info);
                break;
            }
            if (std::memcmp(bytes + at, "_DMI_", 5) == 0) {
                found = process_legacy_dmi(bytes + at, memory, 0, &info);
                break;
            }
        }
        if (!found)
            return "Real";
    }
    return map_system_info(info);
}

// ---------------------------------------------------------------------------------------------
// CPUID and containers

void Cpuid(uint32_t leaf, uint32_t registers[4]) {
    // On other processors the registers stay 0. DetectHypervisor then sees an empty signature, a
    // limit of 0 and a clear hypervisor bit, and answers "Real".
    registers[0] = registers[1] = registers[2] = registers[3] = 0;
#if defined(__x86_64__) || defined(__i386__)
    __cpuid(leaf, registers[0], registers[1], registers[2], registers[3]);
#else
    (void)leaf;
#endif
}

// Compares the vendor signature of the hypervisor leaves with the table, then falls back to the
// hypervisor bit. The CPUID call is a parameter, so registers can be supplied without the real
// instruction.
std::string DetectHypervisor(const CpuidFunction& cpuid) {
    static const struct {
        const char* signature;
        const char* name;
    } kSignatures[] = {
        {"VMwareVMware", "Vmware"}, {"Microsoft Hv", "HyperV"},  {"KVMKVMKVM", "Kvm"},
        {"bhyve bhyve", "bhyve"},   {"lrpepyh vr", "Parallels"}, {"XenVMMXenVMM", "Xen"},
        {"TCGTCGTCGTCG", "Qemu"},   {"LKVMLKVMLKVM", "LKVM"},    {"OpenBSDVMM58", "OpenBSDVMM"},
        {"QNXQVMBSQG", "QNXHV"},
    };
    auto match = [&](uint32_t leaf, uint32_t& eax) -> const char* {
        uint32_t r[4];
        cpuid(leaf, r);
        eax = r[0];
        // The signature is the 12 bytes of EBX, ECX and EDX in that order. The thirteenth byte
        // stays 0 to end the text, and shorter signatures end at their own NUL padding.
        char signature[13] = {};
        std::memcpy(signature, &r[1], 4);
        std::memcpy(signature + 4, &r[2], 4);
        std::memcpy(signature + 8, &r[3], 4);
        for (const auto& s : kSignatures)
            if (std::strstr(signature, s.signature))
                return s.name;
        return nullptr;
    };
    const uint32_t base = 0x40000000;
    uint32_t limit = 0;
    if (const char* name = match(base, limit))
        return name;
    // Looks for further signatures at steps of 0x100: a limit of 0x200 tries 0x40000100 and
    // 0x40000200. The upper bound keeps a nonsense limit from causing more than 256 probes.
    if (limit >= 0x100 && limit <= 0x10000) {
        for (uint32_t leaf = base + 0x100; leaf <= base + limit; leaf += 0x100) {
            uint32_t ignored;
            if (const char* name = match(leaf, ignored))
                return name;
        }
    }
    uint32_t r[4];
    cpuid(1, r);
    // Bit 31 of ECX in leaf 1 is the hypervisor-present flag. It tells that a hypervisor runs, but
    // not which one.
    return (r[2] & 0x80000000u) ? "Unknown" : "Real";
}

std::string DetectHypervisor() {
    return DetectHypervisor(&Cpuid);
}

// root is put in front of each path, so an empty root examines the running system. The signs are
// tested in a fixed order and the first that applies decides.
std::string DetectContainer(const std::string& root) {
    auto isDirectory = [&](const char* path) {
        struct stat st;
        return stat((root + path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    };
    auto isFile = [&](const char* path) {
        struct stat st;
        return stat((root + path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
    };
    // On an OpenVZ host both directories exist, while a container has only /proc/vz, so the second
    // test keeps the host from being taken for a container.
    if (isDirectory("/proc/vz") && !isDirectory("/proc/bc"))
        return "OpenVZ";
    std::ifstream environ(root + "/proc/1/environ", std::ios::binary);
    if (environ) {
        // The file reports a size of 0: read to its end, not by its size.
        std::string entry;
        // The entries are separated by NULs, not line feeds, and compared whole, so a longer value
        // such as "container=lxc-x" does not match.
        while (std::getline(environ, entry, '\0'))
            if (entry == "container=lxc")
                return "LXC";
        return "Real";
    }
    if (isDirectory("/proc/xen"))
        return "Xen";
    if (isFile("/.dockerenv") || isFile("/.dockerinit"))
        return "Docker";
    return "Real";
}

std::string DetectContainer() {
    return DetectContainer(std::string());
}

// Combines the three tests, from the firmware's answer to the container signs. Each later test
// runs only while no definite name has been found.
std::string GetVirtualization() {
    const std::string smbios = dmi_check();
    if (!smbios.empty() && smbios != "Real")
        return smbios;
    std::string result = "Real";
    const std::string hypervisor = DetectHypervisor();
    if (!hypervisor.empty() && hypervisor != "Real") {
        if (hypervisor != "Unknown")
            return hypervisor;
        // "Unknown" is kept back rather than returned, because a container name says more: with
        // just the hypervisor bit set, a Docker sign gives "Docker", and no container sign gives
        // "Unknown".
        result = hypervisor;
    }
    const std::string container = DetectContainer();
    if (!container.empty() && container != "Real")
        return container;
    return result;
}

}  // namespace Platform
}  // namespace orvandel
