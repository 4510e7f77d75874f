#pragma once

namespace ks {

// Registers the embedded translation file (":/locale/ks2-native_en.qm"). Resources of a static
// library are found only after this call; the program and the test mains make it once, before
// the first translator is loaded.
void InitLocaleResources();

}  // namespace ks
