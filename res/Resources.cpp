#include "res/Resources.h"

#include <QtGlobal>

// Q_INIT_RESOURCE must stand outside any namespace.
static void InitKsImages() {
    Q_INIT_RESOURCE(images);
}

namespace ks {

void InitImageResources() {
    InitKsImages();
}

}  // namespace ks
