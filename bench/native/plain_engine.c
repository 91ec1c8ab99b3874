/*
 * The engine library the benchmarks run: pristine Lua 5.1.5 with the five
 * engine entry points doing nothing, so that the figures hold no test
 * instrumentation.
 */
#include "lua.h"

#ifdef _WIN32
#define ENGINE_EXPORT __declspec(dllexport)
#else
#define ENGINE_EXPORT __attribute__((visibility("default")))
#endif

ENGINE_EXPORT int mountROMFS(const char *archive, const char *mountPoint)
{
    (void)archive;
    (void)mountPoint;
    return 0;
}

ENGINE_EXPORT int umountROMFS(const char *mountPoint)
{
    (void)mountPoint;
    return 0;
}

ENGINE_EXPORT int initVROOTUnicode(const void *root)
{
    (void)root;
    return 0;
}

ENGINE_EXPORT int initVROOTUTF8(const char *root)
{
    (void)root;
    return 0;
}

ENGINE_EXPORT int resetScore(void)
{
    return 0;
}
