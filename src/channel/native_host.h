#pragma once

// The one entry point into the native host of this operating system. Each platform has its own implementation,
// chosen by CMake (host/linux, host/windows, or the "none" host that registers nothing); main() calls it once at
// start-up, before any window exists. With the "none" host every call on the native channels is "missing" and
// the application falls back to copying text itself.

void registerNativeHost();
