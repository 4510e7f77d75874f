// Drawing a whole decoded 1920x1080 picture into the viewer's backing image, against a bare
// QPainter copy (source composition) into an image of the same kind. Needs no display: the
// backing image is painted by the raster engine, the widget is never shown.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QImage>
#include <QPainter>

#include <cstdlib>
#include <memory>

#include "bench/support/Ratios.h"
#include "rdc/RDCWindow.h"

namespace {

QImage Picture() {
    QImage picture(1920, 1080, QImage::Format_ARGB32);
    for (int y = 0; y < picture.height(); ++y) {
        auto* row = reinterpret_cast<uint32_t*>(picture.scanLine(y));
        for (int x = 0; x < picture.width(); ++x)
            row[x] = static_cast<uint32_t>(x * 2654435761u ^ y * 40503u) & 0x00FFFFFF;  // fourth byte 0
    }
    return picture;
}

QApplication& App() {
    static int argc = 1;
    static char name[] = "rdc_gui_bench";
    static char* argv[] = {name, nullptr};
    static std::unique_ptr<QApplication> app = [] {
        setenv("QT_QPA_PLATFORM", "offscreen", 0);
        return std::make_unique<QApplication>(argc, argv);
    }();
    return *app;
}

void BM_DrawImage(benchmark::State& state) {
    App();
    const QImage picture = Picture();
    RDCRenderWidget render;
    render.SetImageSize(1920, 1080);
    for (auto _ : state) {
        render.DrawImage(picture, QPoint(0, 0));
        benchmark::DoNotOptimize(render.Image().constBits());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * picture.sizeInBytes());
}

void BM_PlainDrawImage(benchmark::State& state) {
    App();
    const QImage picture = Picture();
    QImage backing(1920, 1080, QImage::Format_RGB32);
    for (auto _ : state) {
        QPainter painter(&backing);
        painter.setCompositionMode(QPainter::CompositionMode_Source);
        painter.drawImage(QPoint(0, 0), picture);
        painter.end();
        benchmark::DoNotOptimize(backing.constBits());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * picture.sizeInBytes());
}

}  // namespace

BENCHMARK(BM_DrawImage)->UseRealTime();
BENCHMARK(BM_PlainDrawImage)->UseRealTime();
static ksbench::Ratio ratio("BM_DrawImage", "BM_PlainDrawImage");
