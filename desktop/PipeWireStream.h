#pragma once

// Parameter objects of the portal's PipeWire streams.

#include <spa/pod/builder.h>

#include <cstdint>
#include <vector>

#include "desktop/PipeWire.h"

// One EnumFormat object: raw video in the format, any size, frame rates up to rate/1.
const spa_pod* BuildVideoFormatParam(spa_pod_builder* builder, uint32_t format, uint32_t rate);

// The EnumFormat objects for BGRA, BGRx, RGBA and RGBx, in that order.
std::vector<const spa_pod*> BuildVideoFormatParams(spa_pod_builder* builder, uint32_t rate);

// What a stream asks for once its format is fixed: crop, cursor, buffers (DMA-BUF too when the
// format carries a modifier), header, and from server 0.3.62 on the video transform.
std::vector<const spa_pod*> BuildStreamParams(spa_pod_builder* builder, const PipeWireVersion& server,
                                              bool hasModifier);
