/*
 * The floor the benchmarks measure the Lua host against: the engine
 * library's own cost of running a chunk, with no JavaScript crossing.
 *
 *   floor.run(enginePath, source, iterations) -> nanoseconds per iteration
 *
 * loads the library, makes a Lua state with the standard libraries, then
 * times `iterations` rounds of luaL_loadstring + lua_pcall + lua_settop(0),
 * exactly the engine calls one dostring makes, in a C loop.
 *
 *   floor.args(enginePath, source, kind, n, iterations) -> nanoseconds per iteration
 *
 * the floor of run's arguments: each round loads `source` and calls it with
 * one table made through the Lua C API, at its full size: kind 0 the
 * integers 1..n at keys 1..n; kind 1 the n pairs "k<i>" = "value number <i>".
 */
#include <node_api.h>

#include <stddef.h>
#include <stdio.h>
#include <string.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#include <time.h>
#endif

typedef struct lua_State lua_State;

static double nowNs(void)
{
#ifdef _WIN32
    LARGE_INTEGER count, frequency;
    QueryPerformanceCounter(&count);
    QueryPerformanceFrequency(&frequency);
    return (double)count.QuadPart * 1e9 / (double)frequency.QuadPart;
#else
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec * 1e9 + (double)t.tv_nsec;
#endif
}

static void *openLibrary(const char *path)
{
#ifdef _WIN32
    return LoadLibraryA(path);
#else
    return dlopen(path, RTLD_NOW | RTLD_LOCAL);
#endif
}

static void *findSymbol(void *library, const char *name)
{
#ifdef _WIN32
    return (void *)GetProcAddress((HMODULE)library, name);
#else
    return dlsym(library, name);
#endif
}

static void closeLibrary(void *library)
{
#ifdef _WIN32
    FreeLibrary((HMODULE)library);
#else
    dlclose(library);
#endif
}

static napi_value fail(napi_env env, const char *message)
{
    napi_throw_error(env, NULL, message);
    return NULL;
}

static napi_value run(napi_env env, napi_callback_info info)
{
    size_t argc = 3;
    napi_value argv[3];
    char path[4096], source[65536];
    size_t length;
    double iterations;
    if (napi_get_cb_info(env, info, &argc, argv, NULL, NULL) != napi_ok || argc != 3
        || napi_get_value_string_utf8(env, argv[0], path, sizeof path, &length) != napi_ok
        || napi_get_value_string_utf8(env, argv[1], source, sizeof source, &length) != napi_ok
        || napi_get_value_double(env, argv[2], &iterations) != napi_ok || iterations < 1) {
        return fail(env, "usage: run(enginePath, source, iterations)");
    }

    void *library = openLibrary(path);
    if (library == NULL) return fail(env, "cannot load the engine library");
    lua_State *(*newstate)(void) = (lua_State * (*)(void)) findSymbol(library, "luaL_newstate");
    void (*openlibs)(lua_State *) = (void (*)(lua_State *))findSymbol(library, "luaL_openlibs");
    int (*loadstring)(lua_State *, const char *) =
        (int (*)(lua_State *, const char *))findSymbol(library, "luaL_loadstring");
    int (*pcall)(lua_State *, int, int, int) =
        (int (*)(lua_State *, int, int, int))findSymbol(library, "lua_pcall");
    void (*settop)(lua_State *, int) = (void (*)(lua_State *, int))findSymbol(library, "lua_settop");
    void (*closestate)(lua_State *) = (void (*)(lua_State *))findSymbol(library, "lua_close");
    if (!newstate || !openlibs || !loadstring || !pcall || !settop || !closestate) {
        closeLibrary(library);
        return fail(env, "the engine library lacks an entry point");
    }

    lua_State *L = newstate();
    openlibs(L);
    long n = (long)iterations, i;
    double start = nowNs();
    for (i = 0; i < n; i++) {
        if (loadstring(L, source) == 0) pcall(L, 0, -1, 0);
        settop(L, 0);
    }
    double elapsed = nowNs() - start;
    closestate(L);
    closeLibrary(library);

    napi_value result;
    napi_create_double(env, elapsed / (double)n, &result);
    return result;
}

static napi_value args(napi_env env, napi_callback_info info)
{
    size_t argc = 5;
    napi_value argv[5];
    char path[4096], source[4096], text[64];
    size_t length;
    int kind;
    double n, iterations;
    if (napi_get_cb_info(env, info, &argc, argv, NULL, NULL) != napi_ok || argc != 5
        || napi_get_value_string_utf8(env, argv[0], path, sizeof path, &length) != napi_ok
        || napi_get_value_string_utf8(env, argv[1], source, sizeof source, &length) != napi_ok
        || napi_get_value_int32(env, argv[2], &kind) != napi_ok
        || napi_get_value_double(env, argv[3], &n) != napi_ok
        || napi_get_value_double(env, argv[4], &iterations) != napi_ok || iterations < 1) {
        return fail(env, "usage: args(enginePath, source, kind, n, iterations)");
    }
    void *library = openLibrary(path);
    if (library == NULL) return fail(env, "cannot load the engine library");
    lua_State *(*newstate)(void) = (lua_State * (*)(void)) findSymbol(library, "luaL_newstate");
    void (*openlibs)(lua_State *) = (void (*)(lua_State *))findSymbol(library, "luaL_openlibs");
    int (*loadstring)(lua_State *, const char *) =
        (int (*)(lua_State *, const char *))findSymbol(library, "luaL_loadstring");
    int (*pcall)(lua_State *, int, int, int) =
        (int (*)(lua_State *, int, int, int))findSymbol(library, "lua_pcall");
    void (*settop)(lua_State *, int) = (void (*)(lua_State *, int))findSymbol(library, "lua_settop");
    void (*closestate)(lua_State *) = (void (*)(lua_State *))findSymbol(library, "lua_close");
    void (*createtable)(lua_State *, int, int) =
        (void (*)(lua_State *, int, int))findSymbol(library, "lua_createtable");
    void (*pushnumber)(lua_State *, double) =
        (void (*)(lua_State *, double))findSymbol(library, "lua_pushnumber");
    void (*pushlstring)(lua_State *, const char *, size_t) =
        (void (*)(lua_State *, const char *, size_t))findSymbol(library, "lua_pushlstring");
    void (*rawseti)(lua_State *, int, int) =
        (void (*)(lua_State *, int, int))findSymbol(library, "lua_rawseti");
    void (*rawset)(lua_State *, int) = (void (*)(lua_State *, int))findSymbol(library, "lua_rawset");
    if (!newstate || !openlibs || !loadstring || !pcall || !settop || !closestate || !createtable
        || !pushnumber || !pushlstring || !rawseti || !rawset) {
        closeLibrary(library);
        return fail(env, "the engine library lacks an entry point");
    }

    lua_State *L = newstate();
    openlibs(L);
    long count = (long)n, rounds = (long)iterations, r, i;
    double start = nowNs();
    for (r = 0; r < rounds; r++) {
        if (loadstring(L, source) == 0) {
            if (kind == 0) {
                createtable(L, (int)count, 0);
                for (i = 1; i <= count; i++) {
                    pushnumber(L, (double)i);
                    rawseti(L, -2, (int)i);
                }
            } else {
                createtable(L, 0, (int)count);
                for (i = 1; i <= count; i++) {
                    int k = snprintf(text, sizeof text, "k%ld", i);
                    pushlstring(L, text, (size_t)k);
                    k = snprintf(text, sizeof text, "value number %ld", i);
                    pushlstring(L, text, (size_t)k);
                    rawset(L, -3);
                }
            }
            pcall(L, 1, -1, 0);
        }
        settop(L, 0);
    }
    double elapsed = nowNs() - start;
    closestate(L);
    closeLibrary(library);

    napi_value result;
    napi_create_double(env, elapsed / (double)rounds, &result);
    return result;
}

static napi_value init(napi_env env, napi_value exports)
{
    napi_value fn;
    napi_create_function(env, "run", NAPI_AUTO_LENGTH, run, NULL, &fn);
    napi_set_named_property(env, exports, "run", fn);
    napi_create_function(env, "args", NAPI_AUTO_LENGTH, args, NULL, &fn);
    napi_set_named_property(env, exports, "args", fn);
    return exports;
}

NAPI_MODULE(NODE_GYP_MODULE_NAME, init)
