#pragma once

#include <string>

namespace ksbench {

// Reports, after the run, the time of every benchmark whose name starts with `subject` as a
// ratio to the benchmark of `reference` with the same arguments (the text after the name).
// Register at namespace scope: static ksbench::Ratio r("BM_Ours", "BM_Plain");
struct Ratio {
    Ratio(std::string subject, std::string reference);
};

}  // namespace ksbench
