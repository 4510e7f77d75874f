#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/Platform/Dmi.h"
#include "common/Platform/Platform.h"
#include "tests/support/TempDir.h"

namespace platform = orvandel::Platform;
using platform::system_info;
using Bytes = std::vector<uint8_t>;

namespace {

// One SMBIOS structure: type, formatted bytes after the 4-byte header, then its texts.
Bytes Structure(uint8_t type, const Bytes& fields, const std::vector<std::string>& texts) {
    Bytes s = {type, static_cast<uint8_t>(4 + fields.size()), 0x00, 0x01};
    s.insert(s.end(), fields.begin(), fields.end());
    for (const auto& t : texts) {
        s.insert(s.end(), t.begin(), t.end());
        s.push_back(0);
    }
    if (texts.empty())
        s.push_back(0);
    s.push_back(0);
    return s;
}

// BIOS information: texts 1 and 2 are the vendor and the version.
Bytes Bios(const std::string& vendor, const std::string& version) {
    return Structure(0, {1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {vendor, version});
}

// System information: texts 1, 2 and 3 are manufacturer, product and serial number.
Bytes System(const std::string& manufacturer, const std::string& product, const std::string& serial) {
    return Structure(1, {1, 2, 0, 3, 0, 0, 0, 0}, {manufacturer, product, serial});
}

Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const auto& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

Bytes Table(const std::string& manufacturer = "QEMU", const std::string& product = "Standard PC") {
    return Concat({Bios("SeaBIOS", "1.16"), System(manufacturer, product, "0"), Structure(127, {}, {})});
}

void Put16(Bytes& b, size_t at, uint16_t v) {
    b[at] = v & 0xFF;
    b[at + 1] = v >> 8;
}
void Put32(Bytes& b, size_t at, uint32_t v) {
    Put16(b, at, v & 0xFFFF);
    Put16(b, at + 2, v >> 16);
}
void Put64(Bytes& b, size_t at, uint64_t v) {
    Put32(b, at, v & 0xFFFFFFFF);
    Put32(b, at + 4, v >> 32);
}
// Sets byte at so that the n bytes from from add up to 0.
void FixSum(Bytes& b, size_t from, size_t n, size_t at) {
    b[at] = 0;
    uint8_t sum = 0;
    for (size_t i = from; i < from + n; ++i)
        sum = static_cast<uint8_t>(sum + b[i]);
    b[at] = static_cast<uint8_t>(-sum);
}

Bytes Smbios3Entry(uint32_t length, uint64_t address) {
    Bytes e(24, 0);
    std::memcpy(e.data(), "_SM3_", 5);
    e[6] = 24;
    e[7] = 3;
    Put32(e, 0x0C, length);
    Put64(e, 0x10, address);
    FixSum(e, 0, 24, 5);
    return e;
}

Bytes Smbios2Entry(uint16_t length, uint32_t address) {
    Bytes e(31, 0);
    std::memcpy(e.data(), "_SM_", 4);
    e[5] = 31;
    std::memcpy(e.data() + 16, "_DMI_", 5);
    Put16(e, 0x16, length);
    Put32(e, 0x18, address);
    FixSum(e, 16, 15, 16 + 5);
    FixSum(e, 0, 31, 4);
    return e;
}

Bytes LegacyEntry(uint16_t length, uint32_t address) {
    Bytes e(15, 0);
    std::memcpy(e.data(), "_DMI_", 5);
    Put16(e, 6, length);
    Put32(e, 8, address);
    FixSum(e, 0, 15, 5);
    return e;
}

void WriteBytes(const std::string& path, const Bytes& bytes) {
    kstest::WriteFile(path, std::string(bytes.begin(), bytes.end()));
}

// A sparse "physical memory" file with the given pieces at their addresses.
void WriteMemory(const std::string& path, size_t size, const std::map<size_t, Bytes>& pieces) {
    std::string image(size, '\0');
    for (const auto& [at, bytes] : pieces)
        std::memcpy(&image[at], bytes.data(), bytes.size());
    kstest::WriteFile(path, image);
}

class Dmi : public ::testing::Test {
protected:
    Dmi() {
        sources_.entryPoint = dir_ / "smbios_entry_point";
        sources_.table = dir_ / "DMI";
        sources_.systab = {dir_ / "systab", dir_ / "systab2"};
        sources_.memory = dir_ / "mem";
    }
    kstest::TempDir dir_;
    platform::DmiSources sources_;
};

}  // namespace

TEST_F(Dmi, SysfsEntryPointsOfEveryKind) {
    const Bytes table = Table();
    WriteBytes(sources_.table, table);
    Bytes badSum3 = Smbios3Entry(table.size(), 0);
    badSum3[10] ^= 1;
    Bytes badAnchor2 = Smbios2Entry(table.size(), 0);
    badAnchor2[17] = 'X';
    Bytes tooLong3 = Smbios3Entry(table.size(), 0);
    tooLong3[6] = 33;
    Bytes badLegacy = LegacyEntry(table.size(), 0);
    badLegacy[9] ^= 1;
    Bytes short2 = Smbios2Entry(table.size(), 0);
    short2.resize(30);
    struct Case {
        const char* what;
        Bytes entry;
        std::string expected;
    } cases[] = {
        {"SMBIOS 3", Smbios3Entry(table.size(), 0), "Qemu"},
        {"SMBIOS 2", Smbios2Entry(table.size(), 0), "Qemu"},
        {"legacy", LegacyEntry(table.size(), 0), "Qemu"},
        {"SMBIOS 3, bad checksum", badSum3, "Real"},
        {"SMBIOS 3, length byte above 32", tooLong3, "Real"},
        {"SMBIOS 2, bad intermediate anchor", badAnchor2, "Real"},
        {"legacy, bad checksum", badLegacy, "Real"},
        {"SMBIOS 2 entry of 30 bytes is not taken", short2, "Real"},
        {"unknown anchor", Bytes(32, 'x'), "Real"},
    };
    // Without EFI table and memory a failed sysfs entry point ends in "Real".
    for (const auto& c : cases) {
        WriteBytes(sources_.entryPoint, c.entry);
        EXPECT_EQ(platform::dmi_check(sources_), c.expected) << c.what;
    }
}

TEST_F(Dmi, EfiSystemTableGivesTheEntryPointAddress) {
    const Bytes table = Table("innotek GmbH", "VirtualBox");
    struct Case {
        const char* what;
        std::string systab;
        Bytes entry;
        std::string expected;
    } cases[] = {
        {"SMBIOS3 in hexadecimal", "ACPI20=0x7f000\nSMBIOS3=0x1000\n", Smbios3Entry(table.size(), 0x3000),
         "Virtualbox"},
        {"SMBIOS in decimal", "SMBIOS=4096\n", Smbios2Entry(table.size(), 0x3000), "Virtualbox"},
        {"SMBIOS in octal", "SMBIOS=010000\n", Smbios2Entry(table.size(), 0x3000), "Virtualbox"},
        {"name must match exactly", "SMBIOS30=0x1000\nXSMBIOS=0x1000\n", Smbios3Entry(table.size(), 0x3000),
         ""},
        {"legacy entry is not taken there", "SMBIOS=0x1000\n", LegacyEntry(table.size(), 0x3000), "Real"},
    };
    for (const auto& c : cases) {
        kstest::WriteFile(sources_.systab[1], c.systab);  // the first one is missing
        WriteMemory(sources_.memory, 0x4000, {{0x1000, c.entry}, {0x3000, table}});
        EXPECT_EQ(platform::dmi_check(sources_), c.expected) << c.what;
    }
}

TEST_F(Dmi, BiosAreaScanFindsTheFirstAnchor) {
    const Bytes table = Table("VMware, Inc.", "VMware Virtual Platform");
    const size_t kArea = 0xF0000;
    Bytes bad3 = Smbios3Entry(table.size(), 0x3000);
    bad3[8] ^= 1;
    struct Case {
        const char* what;
        std::map<size_t, Bytes> pieces;
        std::string expected;
    } cases[] = {
        {"SMBIOS 3", {{kArea + 0x40, Smbios3Entry(table.size(), 0x3000)}}, "Vmware"},
        {"SMBIOS 2 at the last offset", {{kArea + 0xFFE0, Smbios2Entry(table.size(), 0x3000)}}, "Vmware"},
        {"legacy at the very end", {{kArea + 0xFFF0, LegacyEntry(table.size(), 0x3000)}}, "Vmware"},
        {"bad SMBIOS 3 falls back to SMBIOS 2",
         {{kArea + 0x10, bad3}, {kArea + 0x100, Smbios2Entry(table.size(), 0x3000)}},
         "Vmware"},
        {"off the 16-byte grid", {{kArea + 0x48, Smbios3Entry(table.size(), 0x3000)}}, "Real"},
        {"nothing there", {}, "Real"},
    };
    for (const auto& c : cases) {
        auto pieces = c.pieces;
        pieces[0x3000] = table;
        WriteMemory(sources_.memory, kArea + 0x10000, pieces);
        EXPECT_EQ(platform::dmi_check(sources_), c.expected) << c.what;
    }
    std::filesystem::remove(sources_.memory);
    EXPECT_EQ(platform::dmi_check(sources_), "Real");
}

TEST_F(Dmi, TableLengthFromAnEntryPointIsCapped) {
    WriteMemory(sources_.memory, 0x4000, {{0x1000, Smbios3Entry(0xFFFFFFFF, 0)}});
    kstest::WriteFile(sources_.systab[0], "SMBIOS3=0x1000\n");
    EXPECT_EQ(platform::dmi_check(sources_), "Real");
    WriteMemory(sources_.memory, 0x4000, {{0x1000, Smbios3Entry(64, 0xFFFFFFFFFFFFFF00ull)}});
    EXPECT_EQ(platform::dmi_check(sources_), "Real");
}

TEST(DmiTable, TakesTheLaterNonEmptyTexts) {
    const Bytes table = Concat({Bios("Vendor A", "1.0"), System("Maker", "Product", "S1"),
                                Structure(1, {0, 0, 0, 0}, {}),  // all text numbers 0: keeps the fields
                                Bios("Vendor B", ""),            // empty version text: keeps 1.0
                                Structure(2, {1}, {"board"}), Structure(127, {}, {})});
    system_info info;
    platform::process_dmi_table(table.data(), table.size(), &info);
    EXPECT_EQ(info.bios_info.vendor, "Vendor B");
    EXPECT_EQ(info.bios_info.version, "1.0");
    EXPECT_EQ(info.manufacturer, "Maker");
    EXPECT_EQ(info.product_name, "Product");
    EXPECT_EQ(info.serial_number, "S1");
}

TEST(DmiTable, DamagedTablesStopTheWalkInsideTheCopy) {
    const Bytes good = System("QEMU", "KVM", "S");
    Bytes pastEnd = good;
    pastEnd[1] = 200;  // formatted length beyond the table
    Bytes unterminated = good;
    unterminated.resize(good.size() - 2);  // last text without its NUL, no end of texts
    Bytes noEnd = good;
    noEnd.pop_back();                                           // texts ended, but not the run
    Bytes shortFields = Structure(1, {1, 2}, {"QEMU", "KVM"});  // serial field missing
    Bytes badNumbers = Structure(1, {9, 200, 0, 255}, {"only"});
    struct Case {
        const char* what;
        Bytes table;
        std::string manufacturer, product, serial;
    } cases[] = {
        {"formatted length past the end", pastEnd, "", "", ""},
        {"unterminated text", unterminated, "", "", ""},
        {"text run without its end", noEnd, "", "", ""},
        {"good structure, then a damaged one", Concat({good, pastEnd}), "QEMU", "KVM", "S"},
        {"formatted area shorter than its fields", shortFields, "QEMU", "KVM", ""},
        {"text numbers beyond the texts", badNumbers, "", "", ""},
        {"lone header byte", Bytes{1}, "", "", ""},
        {"empty", Bytes{}, "", "", ""},
    };
    for (const auto& c : cases) {
        // A heap copy of exactly the table's size, so that AddressSanitizer sees any overread.
        std::unique_ptr<uint8_t[]> copy(new uint8_t[c.table.size() + (c.table.empty() ? 1 : 0)]);
        if (!c.table.empty())
            std::memcpy(copy.get(), c.table.data(), c.table.size());
        system_info info;
        platform::process_dmi_table(copy.get(), c.table.size(), &info);
        EXPECT_EQ(info.manufacturer, c.manufacturer) << c.what;
        EXPECT_EQ(info.product_name, c.product) << c.what;
        EXPECT_EQ(info.serial_number, c.serial) << c.what;
    }
}

TEST(DmiTable, ParserListsStructuresAndTheirTexts) {
    const Bytes table = Concat({Bios("V", "1"), Structure(4, {}, {}), System("M", "P", "S")});
    platform::smbios::parser parser;
    parser.parse(table.data(), table.size());
    ASSERT_EQ(parser.structures().size(), 3u);
    std::vector<std::string> texts;
    size_t next = parser.get_strings(parser.structures()[0], texts);
    EXPECT_EQ(texts, (std::vector<std::string>{"V", "1"}));
    EXPECT_EQ(next, parser.structures()[1]);
    next = parser.get_strings(parser.structures()[1], texts);
    EXPECT_TRUE(texts.empty());
    EXPECT_EQ(next, parser.structures()[2]);
    EXPECT_EQ(parser.get_strings(parser.structures()[2], texts), table.size());
    EXPECT_EQ(texts, (std::vector<std::string>{"M", "P", "S"}));
}

TEST(DmiMapping, FirstMatchingRuleNamesTheMachine) {
    struct Case {
        std::string vendor, version, manufacturer, product, serial, expected;
    } cases[] = {
        {"innotek GmbH", "", "", "", "", "Virtualbox"},
        {"", "", "InnoTek GMBH", "", "", "Virtualbox"},
        {"", "", "Microsoft Corporation", "Virtual Machine", "", "VirtualPC"},
        {"", "", "VMware, Inc.", "", "", "Vmware"},
        {"", "", "Other", "", "VMware-56 4d", "Vmware"},
        {"", "", "Other", "", "VMW123", "Vmware"},
        {"", "", "Other", "", "vmware-56", "Real"},
        {"BHYVE", "", "", "", "", "bhyve"},
        {"", "", "Hitachi", "LPAR", "", "HitachiVirtage"},
        {"", "", "Hitachi", "Server", "", "Real"},
        {"Parallels", "", "", "", "", "Parallels"},
        {"Parallels Software", "", "", "", "", "Real"},
        {"", "", "oVirt", "", "", "oVirt"},
        {"", "", "Red Hat", "RHEV Hypervisor", "", "RHEV"},
        {"", "", "Red Hat", "KVM", "", "Kvm"},
        {"", "", "QEMU", "KVM", "", "Kvm"},
        {"", "", "QEMU", "Standard PC", "", "Qemu"},
        {"Xen", "4.2.amazon", "Xen", "HVM domU", "", "AWSXen"},
        {"Amazon EC2", "1.0", "Amazon EC2", "m5.large", "", "AWSEC2"},
        {"innotek GmbH", "", "QEMU", "KVM", "", "Virtualbox"},  // rule order
        {"Dell Inc.", "2.1", "Dell Inc.", "OptiPlex", "ABC", "Real"},
        {"", "", "", "", "", "Real"},
    };
    for (const auto& c : cases) {
        system_info info;
        info.bios_info.vendor = c.vendor;
        info.bios_info.version = c.version;
        info.manufacturer = c.manufacturer;
        info.product_name = c.product;
        info.serial_number = c.serial;
        EXPECT_EQ(platform::map_system_info(info), c.expected)
            << c.vendor << "/" << c.manufacturer << "/" << c.product << "/" << c.serial;
    }
}

TEST(Hypervisor, SignaturesFromTheHypervisorLeaves) {
    struct Leaf {
        uint32_t eax;
        std::string signature;  // EBX, ECX, EDX
    };
    struct Case {
        const char* what;
        std::map<uint32_t, Leaf> leaves;
        bool hypervisorBit;
        std::string expected;
    } cases[] = {
        {"KVM", {{0x40000000, {0x40000001, std::string("KVMKVMKVM\0\0\0", 12)}}}, true, "Kvm"},
        {"Hyper-V", {{0x40000000, {0x4000000B, "Microsoft Hv"}}}, true, "HyperV"},
        {"VMware", {{0x40000000, {0x40000010, "VMwareVMware"}}}, true, "Vmware"},
        {"Parallels", {{0x40000000, {0, " lrpepyh vr "}}}, true, "Parallels"},
        {"unlisted signature with the hypervisor bit", {{0x40000000, {0, "prl hyperv  "}}}, true, "Unknown"},
        {"Xen behind Hyper-V leaves",
         {{0x40000000, {0x200, "Microsoft Hx"}}, {0x40000100, {0, "XenVMMXenVMM"}}},
         true,
         "Xen"},
        {"next leaves only inside the limit",
         {{0x40000000, {0x100, "unknown....."}}, {0x40000200, {0, "XenVMMXenVMM"}}},
         true,
         "Unknown"},
        {"limit below 0x100 skips the next leaves",
         {{0x40000000, {0xFF, "unknown....."}}, {0x40000100, {0, "XenVMMXenVMM"}}},
         true,
         "Unknown"},
        {"NUL inside ends the text",
         {{0x40000000, {0, std::string("KVM\0KVMKVM\0\0", 12)}}},
         true,
         "Unknown"},
        {"no hypervisor", {}, false, "Real"},
    };
    for (const auto& c : cases) {
        auto cpuid = [&](uint32_t leaf, uint32_t r[4]) {
            r[0] = r[1] = r[2] = r[3] = 0;
            if (leaf == 1)
                r[2] = c.hypervisorBit ? 0x80000000u : 0;
            auto it = c.leaves.find(leaf);
            if (it != c.leaves.end()) {
                r[0] = it->second.eax;
                std::string s = it->second.signature;
                s.resize(12, '\0');
                std::memcpy(&r[1], s.data(), 12);
            }
        };
        EXPECT_EQ(platform::DetectHypervisor(cpuid), c.expected) << c.what;
    }
}

TEST(Hypervisor, AgreesWithThisProcessor) {
    uint32_t leaf1[4];
    platform::Cpuid(1, leaf1);
    const std::string answer = platform::DetectHypervisor();
    if (!(leaf1[2] & 0x80000000u)) {
        EXPECT_EQ(answer, "Real");
    } else {
        EXPECT_NE(answer, "Real");
        uint32_t r[4];
        platform::Cpuid(0x40000000, r);
        char signature[13] = {};
        std::memcpy(signature, &r[1], 4);
        std::memcpy(signature + 4, &r[2], 4);
        std::memcpy(signature + 8, &r[3], 4);
        if (std::strstr(signature, "KVMKVMKVM")) {
            EXPECT_EQ(answer, "Kvm");
        }
        if (std::strstr(signature, "Microsoft Hv")) {
            EXPECT_EQ(answer, "HyperV");
        }
    }
    const std::set<std::string> names = {
        "Real", "Unknown", "Vmware",     "Virtualbox", "VirtualPC", "HyperV", "Parallels",      "Qemu",
        "Kvm",  "Xen",     "bhyve",      "OpenVZ",     "LXC",       "Docker", "HitachiVirtage", "oVirt",
        "RHEV", "LKVM",    "OpenBSDVMM", "QNXHV",      "AWSXen",    "AWSEC2"};
    const std::string overall = platform::GetVirtualization();
    EXPECT_EQ(names.count(overall), 1u) << overall;
    if (answer != "Real" && answer != "Unknown" && platform::dmi_check() == "Real") {
        EXPECT_EQ(overall, answer);
    }
}

TEST(Container, SignsInTheFileSystem) {
    struct Case {
        const char* what;
        std::vector<std::string> directories;
        std::map<std::string, std::string> files;
        std::string expected;
    } cases[] = {
        {"OpenVZ guest", {"proc/vz"}, {}, "OpenVZ"},
        {"OpenVZ host", {"proc/vz", "proc/bc"}, {}, "Real"},
        {"OpenVZ host with Docker", {"proc/vz", "proc/bc"}, {{".dockerenv", ""}}, "Docker"},
        {"LXC",
         {"proc/1", "proc/xen"},
         {{"proc/1/environ", std::string("PATH=/bin\0container=lxc\0", 24)}},
         "LXC"},
        {"LXC as the last entry without NUL",
         {"proc/1"},
         {{"proc/1/environ", std::string("A=1\0container=lxc", 17)}},
         "LXC"},
        {"readable environment ends the test",
         {"proc/1", "proc/xen"},
         {{"proc/1/environ", std::string("container=docker\0", 17)}, {".dockerenv", ""}},
         "Real"},
        {"entry must match whole",
         {"proc/1"},
         {{"proc/1/environ", std::string("xcontainer=lxc\0", 15)}},
         "Real"},
        {"Xen", {"proc/xen"}, {{".dockerenv", ""}}, "Xen"},
        {"Docker", {}, {{".dockerenv", ""}}, "Docker"},
        {"old Docker", {}, {{".dockerinit", ""}}, "Docker"},
        {"dockerenv must be a file", {".dockerenv"}, {}, "Real"},
        {"nothing", {}, {}, "Real"},
    };
    for (const auto& c : cases) {
        kstest::TempDir root;
        for (const auto& d : c.directories)
            std::filesystem::create_directories(root / d);
        for (const auto& [name, content] : c.files)
            kstest::WriteFile(root / name, content);
        EXPECT_EQ(platform::DetectContainer(root.str()), c.expected) << c.what;
    }
}

TEST(FirmwareReads, ReadFileAndMemChunk) {
    kstest::TempDir dir;
    const std::string path = dir / "data";
    kstest::WriteFile(path, "0123456789");
    size_t length = 99;
    std::unique_ptr<char, decltype(&std::free)> all(
        static_cast<char*>(platform::read_file(path.c_str(), &length, 0)), &std::free);
    ASSERT_TRUE(all);
    EXPECT_EQ(std::string(all.get(), length), "0123456789");
    std::unique_ptr<char, decltype(&std::free)> tail(
        static_cast<char*>(platform::read_file(path.c_str(), &length, 7)), &std::free);
    ASSERT_TRUE(tail);
    EXPECT_EQ(std::string(tail.get(), length), "789");
    EXPECT_EQ(platform::read_file((dir / "missing").c_str(), &length, 0), nullptr);

    // A page-crossing chunk at an unaligned address of a regular file, and one past its end.
    const long page = sysconf(_SC_PAGESIZE);
    std::string image(3 * page, 'a');
    image.replace(page - 3, 6, "XYZxyz");
    kstest::WriteFile(path, image);
    std::unique_ptr<char, decltype(&std::free)> chunk(
        static_cast<char*>(platform::mem_chunk(path.c_str(), 6, page - 3)), &std::free);
    ASSERT_TRUE(chunk);
    EXPECT_EQ(std::string(chunk.get(), 6), "XYZxyz");
    EXPECT_EQ(platform::mem_chunk(path.c_str(), 16, 3 * page - 8), nullptr);
    EXPECT_EQ(platform::mem_chunk((dir / "missing").c_str(), 16, 0), nullptr);
}
