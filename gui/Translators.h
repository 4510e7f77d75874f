#pragma once

#include <QString>

// Installs Qt's own translation and the console's texts for the system locale, falling back to
// English: for the locale's name in lower case, then "en", loads "qt_<name>" from Qt's
// translations folder (kept when found) and "ks2-native_<name>" from ":/locale", stopping at the
// first of ours that loads. Returns the name whose texts were installed, empty when none.
QString LoadTranslators();
