#pragma once
// Code on the path of every statement. The engine's work for a statement pushes the module out of
// the caches; kept side by side in the binary, the path brings back as few lines and pages as it can.
#if defined(__GNUC__)
#define KELVO_HOT [[gnu::hot]]
#else
#define KELVO_HOT
#endif
