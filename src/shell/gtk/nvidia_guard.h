#pragma once

// WebKit's DMA-BUF renderer draws a blank window with NVIDIA's proprietary driver on many setups.
// The guard turns that renderer off before GTK or WebKit start, unless the user chose for themselves.

namespace varnok::shell::gtk {

inline constexpr const char* kDisableDmabufVariable = "WEBKIT_DISABLE_DMABUF_RENDERER";

// Whether to set the variable to "1": the driver is loaded and the variable is unset. Any value the
// user gave, "0" included, stands.
bool should_disable_dmabuf_renderer(bool nvidia_driver_loaded, const char* user_value);

// Whether NVIDIA's kernel driver is loaded (/sys/module/nvidia or /proc/driver/nvidia/version).
bool nvidia_driver_loaded();

// Reads the facts and sets the variable when it should. Call before any thread starts.
void apply_nvidia_guard();

} // namespace varnok::shell::gtk
