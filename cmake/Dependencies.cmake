# Every external library of the console, found once for all folders.
find_package(Threads REQUIRED)
find_package(Boost 1.74 REQUIRED COMPONENTS thread filesystem chrono system)
find_package(OpenSSL 3.0 REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(JSONCPP REQUIRED IMPORTED_TARGET jsoncpp)
find_package(CURL 7.85 REQUIRED)
find_package(Qt5 5.15 REQUIRED COMPONENTS Core Gui Widgets Test LinguistTools X11Extras)

if(KS_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(KS_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()

# Frame codecs (rdc): TurboJPEG, libpng, OpenH264, libvpx and libyuv (no pkg-config file).
pkg_check_modules(TURBOJPEG REQUIRED IMPORTED_TARGET libturbojpeg)
pkg_check_modules(PNG REQUIRED IMPORTED_TARGET libpng16)
pkg_check_modules(OPENH264 REQUIRED IMPORTED_TARGET openh264)
pkg_check_modules(VPX REQUIRED IMPORTED_TARGET vpx)
find_path(YUV_INCLUDE_DIR libyuv.h REQUIRED)
find_library(YUV_LIBRARY yuv REQUIRED)
add_library(ks_yuv INTERFACE IMPORTED)
target_include_directories(ks_yuv SYSTEM INTERFACE ${YUV_INCLUDE_DIR})
target_link_libraries(ks_yuv INTERFACE ${YUV_LIBRARY})
# Debian's QOI reference header: an independent oracle for tests and benchmarks only.
find_path(QOI_INCLUDE_DIR qoi.h)

# QUIC endpoint (protocols/quic): ngtcp2 0.12 with its GnuTLS crypto helper.
pkg_check_modules(NGTCP2 REQUIRED IMPORTED_TARGET libngtcp2)
pkg_check_modules(NGTCP2_CRYPTO_GNUTLS REQUIRED IMPORTED_TARGET libngtcp2_crypto_gnutls)
pkg_check_modules(GNUTLS REQUIRED IMPORTED_TARGET gnutls)

# Desktop integration (desktop): Xlib with Xinerama and XTest, the Wayland client library, and
# the Wayland server library for the tests' stand-in compositor.
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)
pkg_check_modules(XINERAMA REQUIRED IMPORTED_TARGET xinerama)
pkg_check_modules(XTST REQUIRED IMPORTED_TARGET xtst)
pkg_check_modules(XEXT REQUIRED IMPORTED_TARGET xext)
pkg_check_modules(XFIXES REQUIRED IMPORTED_TARGET xfixes)
pkg_check_modules(WAYLAND_CLIENT REQUIRED IMPORTED_TARGET wayland-client)
pkg_check_modules(WAYLAND_SERVER REQUIRED IMPORTED_TARGET wayland-server)
# The desktop portal over GIO; PipeWire is loaded at run time, so only its headers (with SPA's).
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0 gio-unix-2.0)
pkg_check_modules(PIPEWIRE REQUIRED libpipewire-0.3)
add_library(ks_pipewire_headers INTERFACE IMPORTED)
target_include_directories(ks_pipewire_headers SYSTEM INTERFACE ${PIPEWIRE_INCLUDE_DIRS})
# Gateway port mapping (common/Net): miniupnpc 2.2 and libnatpmp (no pkg-config files).
find_path(MINIUPNPC_INCLUDE_DIR miniupnpc/miniupnpc.h REQUIRED)
find_library(MINIUPNPC_LIBRARY miniupnpc REQUIRED)
add_library(ks_miniupnpc INTERFACE IMPORTED)
target_include_directories(ks_miniupnpc SYSTEM INTERFACE ${MINIUPNPC_INCLUDE_DIR})
target_link_libraries(ks_miniupnpc INTERFACE ${MINIUPNPC_LIBRARY})
find_path(NATPMP_INCLUDE_DIR natpmp.h REQUIRED)
find_library(NATPMP_LIBRARY natpmp REQUIRED)
add_library(ks_natpmp INTERFACE IMPORTED)
target_include_directories(ks_natpmp SYSTEM INTERFACE ${NATPMP_INCLUDE_DIR})
target_link_libraries(ks_natpmp INTERFACE ${NATPMP_LIBRARY})
