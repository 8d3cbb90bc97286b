// The three functions the plugin module exports by name, as a host that loads
// it with dlopen looks them up. Everything else in the module is hidden.
#pragma once

#include <cstdint>

#include "decoder/container/WaveFormat.h"

#define APE_PLUGIN_EXPORT __attribute__((visibility("default")))

extern "C" {

// The callback plugin_open hands back: callable, answers 0.
typedef int (*PluginCallback)(void);

// Stores the callback through out (when not null), registers the module's
// codecs and formats with the framework, and answers 0.
APE_PLUGIN_EXPORT int plugin_open(PluginCallback* out);

APE_PLUGIN_EXPORT int32_t FillWaveFormatEx(ape::WAVEFORMATEX* format, int32_t sampleRate,
                                           int32_t bitsPerSample, int32_t channels);
APE_PLUGIN_EXPORT int32_t FillWaveHeader(void* header, int32_t dataBytes,
                                         const ape::WAVEFORMATEX* format, int32_t terminatingBytes);

typedef int (*PluginOpenFunction)(PluginCallback* out);
}
