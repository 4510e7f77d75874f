// The SMBIOS structure table walk over any bytes, and the entry point checks: the first 32
// bytes of the input as an entry point (padded with zeros), the rest as the table it names.
#include <cstring>
#include <fstream>

#include "common/Platform/Dmi.h"
#include "fuzz/FuzzSupport.h"

using namespace orvandel::Platform;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ksfuzz::EnsureDataRoot();
    system_info info;
    process_dmi_table(data, size, &info);
    map_system_info(info);

    smbios::parser parser;
    parser.parse(data, size);
    std::vector<std::string> texts;
    for (size_t start : parser.structures())
        parser.get_strings(start, texts);

    uint8_t entry[32] = {};
    std::memcpy(entry, data, std::min(size, sizeof(entry)));
    const std::string table = std::string(getenv("KS_DATA_ROOT")) + "/dmi-table";
    {
        std::ofstream out(table, std::ios::binary | std::ios::trunc);
        if (size > sizeof(entry))
            out.write(reinterpret_cast<const char*>(data + sizeof(entry)),
                      static_cast<std::streamsize>(size - sizeof(entry)));
    }
    system_info fromEntry;
    process_smbios3(entry, table.c_str(), kTableFile, &fromEntry);
    process_smbios(entry, table.c_str(), kTableFile, &fromEntry);
    process_legacy_dmi(entry, table.c_str(), kTableFile, &fromEntry);
    map_system_info(fromEntry);
    return 0;
}
