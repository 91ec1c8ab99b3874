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

/* Opens an engine library at run time, calls it through looked-up function pointers and reports
   the mean cost of one load-and-call round to JavaScript. The script-facing function checks its
   arguments, resolves the entry points, then reads the clock on either side of the loop, so
   loading, state creation and teardown stay outside the measured time. Small wrappers hide the
   Windows and POSIX differences, and no state outlives a call. */
typedef struct lua_State lua_State;

static double nowNs(void)
{
#ifdef _WIN32
    LARGE_INTEGER count, frequency;
    QueryPerformanceCounter(&count);
    QueryPerformanceFrequency(&frequency);
    /* The count becomes a double before the multiplication, so the product cannot overflow a
       64-bit integer: 25,000,000 ticks at 10,000,000 per second give 2.5e9 ns. */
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
    /* RTLD_NOW binds the library's undefined functions at load time, which keeps lazy binding out
       of the timed loop. */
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

/* The engine library and the entry points both floors call. */
typedef struct {
    void *library;
    lua_State *(*newstate)(void);
    void (*openlibs)(lua_State *);
    int (*loadstring)(lua_State *, const char *);
    int (*pcall)(lua_State *, int, int, int);
    void (*settop)(lua_State *, int);
    void (*closestate)(lua_State *);
    void (*createtable)(lua_State *, int, int);
    void (*pushnumber)(lua_State *, double);
    void (*pushlstring)(lua_State *, const char *, size_t);
    void (*rawseti)(lua_State *, int, int);
    void (*rawset)(lua_State *, int);
} Engine;

/* Loads the library at `path` and looks up every entry point. Returns NULL
 * on success, else the message to throw (the library is then closed). */
static const char *openEngine(const char *path, Engine *engine)
{
    void *library = openLibrary(path);
    if (library == NULL) return "cannot load the engine library";
    engine->library = library;
    engine->newstate = (lua_State * (*)(void)) findSymbol(library, "luaL_newstate");
    engine->openlibs = (void (*)(lua_State *))findSymbol(library, "luaL_openlibs");
    engine->loadstring = (int (*)(lua_State *, const char *))findSymbol(library, "luaL_loadstring");
    engine->pcall = (int (*)(lua_State *, int, int, int))findSymbol(library, "lua_pcall");
    engine->settop = (void (*)(lua_State *, int))findSymbol(library, "lua_settop");
    engine->closestate = (void (*)(lua_State *))findSymbol(library, "lua_close");
    engine->createtable = (void (*)(lua_State *, int, int))findSymbol(library, "lua_createtable");
    engine->pushnumber = (void (*)(lua_State *, double))findSymbol(library, "lua_pushnumber");
    engine->pushlstring = (void (*)(lua_State *, const char *, size_t))findSymbol(library, "lua_pushlstring");
    engine->rawseti = (void (*)(lua_State *, int, int))findSymbol(library, "lua_rawseti");
    engine->rawset = (void (*)(lua_State *, int))findSymbol(library, "lua_rawset");
    if (!engine->newstate || !engine->openlibs || !engine->loadstring || !engine->pcall || !engine->settop
        || !engine->closestate || !engine->createtable || !engine->pushnumber || !engine->pushlstring
        || !engine->rawseti || !engine->rawset) {
        closeLibrary(library);
        return "the engine library lacks an entry point";
    }
    return NULL;
}

static napi_value run(napi_env env, napi_callback_info info)
{
    size_t argc = 3;
    napi_value argv[3];
    char path[4096], source[65536];
    size_t length;
    double iterations;
    Engine e;
    const char *failure;
    if (napi_get_cb_info(env, info, &argc, argv, NULL, NULL) != napi_ok || argc != 3
        || napi_get_value_string_utf8(env, argv[0], path, sizeof path, &length) != napi_ok
        || napi_get_value_string_utf8(env, argv[1], source, sizeof source, &length) != napi_ok
        || napi_get_value_double(env, argv[2], &iterations) != napi_ok || iterations < 1) {
        return fail(env, "usage: run(enginePath, source, iterations)");
    }
    if ((failure = openEngine(path, &e)) != NULL) return fail(env, failure);

    lua_State *L = e.newstate();
    e.openlibs(L);
    long n = (long)iterations, i;
    double start = nowNs();
    for (i = 0; i < n; i++) {
        if (e.loadstring(L, source) == 0) e.pcall(L, 0, -1, 0);
        e.settop(L, 0);
    }
    double elapsed = nowNs() - start;
    e.closestate(L);
    closeLibrary(e.library);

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
    Engine e;
    const char *failure;
    if (napi_get_cb_info(env, info, &argc, argv, NULL, NULL) != napi_ok || argc != 5
        || napi_get_value_string_utf8(env, argv[0], path, sizeof path, &length) != napi_ok
        || napi_get_value_string_utf8(env, argv[1], source, sizeof source, &length) != napi_ok
        || napi_get_value_int32(env, argv[2], &kind) != napi_ok
        || napi_get_value_double(env, argv[3], &n) != napi_ok
        || napi_get_value_double(env, argv[4], &iterations) != napi_ok || iterations < 1) {
        return fail(env, "usage: args(enginePath, source, kind, n, iterations)");
    }
    if ((failure = openEngine(path, &e)) != NULL) return fail(env, failure);

    lua_State *L = e.newstate();
    e.openlibs(L);
    long count = (long)n, rounds = (long)iterations, r, i;
    double start = nowNs();
    for (r = 0; r < rounds; r++) {
        if (e.loadstring(L, source) == 0) {
            if (kind == 0) {
                e.createtable(L, (int)count, 0);
                for (i = 1; i <= count; i++) {
                    e.pushnumber(L, (double)i);
                    e.rawseti(L, -2, (int)i);
                }
            } else {
                e.createtable(L, 0, (int)count);
                for (i = 1; i <= count; i++) {
                    int k = snprintf(text, sizeof text, "k%ld", i);
                    e.pushlstring(L, text, (size_t)k);
                    k = snprintf(text, sizeof text, "value number %ld", i);
                    e.pushlstring(L, text, (size_t)k);
                    e.rawset(L, -3);
                }
            }
            e.pcall(L, 1, -1, 0);
        }
        e.settop(L, 0);
    }
    double elapsed = nowNs() - start;
    e.closestate(L);
    closeLibrary(e.library);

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
