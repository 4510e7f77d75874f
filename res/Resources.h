#pragma once

namespace ks {

// Registers the embedded pictures (":/res/..."). Resources of a static library are found only
// after this call; the program and the test mains make it once, before the first picture loads.
void InitImageResources();

}  // namespace ks
