#include "locale/Locale.h"

#include <QtGlobal>

// Q_INIT_RESOURCE must stand outside any namespace.
static void InitKsLocale() {
    Q_INIT_RESOURCE(ks_locale);
}

namespace ks {

void InitLocaleResources() {
    InitKsLocale();
}

}  // namespace ks
