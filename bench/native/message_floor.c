/*
 * The floor that bench/vimbrel.js measures output messages against: a Lua
 * function that does the least a message has to do. It makes one JavaScript
 * string of each argument (a Lua string, used as it is), puts them in an
 * array and calls a JavaScript function compiled once with the channel and
 * the array. No formatting, no decoding.
 *
 * Bench only, never shipped. The library is both a Node-API add-on and a Lua
 * C module: JavaScript calls setup(enginePath, source) first, which binds
 * the Lua API of the engine library at that path (the library vimbrel
 * already loaded, so the same one) and compiles `source`; then a chunk
 * loads the module with package.loadlib(thisFile, "luaopen_message_floor")
 * and gets the floor function. Only one JavaScript environment may use it.
 *
 * It also holds the floor of a table conversion's walk (luaopen_walk_floor):
 * a Lua function that reads every key and value of a table and of the
 * tables nested in it through the Lua C API, in lua_next's order, the least
 * that any conversion reading Lua through that API must do. It keeps no
 * identity map (a table met twice is read twice), records nothing and
 * makes no JavaScript value.
 */
#include <stddef.h>
#include <string.h>

#include <node_api.h>

#ifdef _WIN32
#include <windows.h>
#define FLOOR_EXPORT __declspec(dllexport)
static void *findSymbol(void *library, const char *name)
{
    return (void *)GetProcAddress((HMODULE)library, name);
}
static void *openLibrary(const char *path)
{
    return (void *)LoadLibraryA(path);
}
#else
#include <dlfcn.h>
#define FLOOR_EXPORT __attribute__((visibility("default")))
static void *findSymbol(void *library, const char *name)
{
    return dlsym(library, name);
}
static void *openLibrary(const char *path)
{
    return dlopen(path, RTLD_NOW);
}
#endif

/* The few Lua 5.1 API entry points used, as the engine exports them. */
typedef struct lua_State lua_State;
typedef int (*lua_CFunction)(lua_State *L);
static int (*lua_gettop)(lua_State *L);
static const char *(*lua_tolstring)(lua_State *L, int idx, size_t *len);
static void (*lua_pushcclosure)(lua_State *L, lua_CFunction fn, int n);
static int (*lua_type)(lua_State *L, int idx);
static int (*lua_next)(lua_State *L, int idx);
static void (*lua_settop)(lua_State *L, int idx);
static void (*lua_pushnil)(lua_State *L);
static double (*lua_tonumber)(lua_State *L, int idx);
static int (*lua_toboolean)(lua_State *L, int idx);
static const void *(*lua_topointer)(lua_State *L, int idx);
static int (*lua_checkstack)(lua_State *L, int extra);

static napi_env floorEnv;
static napi_ref floorFunction;

static const char kChannel[] = "asynchronous-luastdout";

/* floor(...): sends its string arguments as one message. */
static int floorSend(lua_State *L)
{
    napi_env env = floorEnv;
    napi_handle_scope scope;
    napi_value argv[2], function, undefined, result;
    int n = lua_gettop(L), i;
    if (env == NULL || napi_open_handle_scope(env, &scope) != napi_ok) return 0;
    if (napi_create_string_latin1(env, kChannel, sizeof kChannel - 1, &argv[0]) == napi_ok
        && napi_create_array_with_length(env, (size_t)n, &argv[1]) == napi_ok) {
        int ok = 1;
        for (i = 1; ok && i <= n; i++) {
            size_t length = 0;
            const char *s = lua_tolstring(L, i, &length);
            napi_value text;
            ok = s != NULL && napi_create_string_utf8(env, s, length, &text) == napi_ok
                && napi_set_element(env, argv[1], (uint32_t)(i - 1), text) == napi_ok;
        }
        if (ok && napi_get_reference_value(env, floorFunction, &function) == napi_ok
            && napi_get_undefined(env, &undefined) == napi_ok) {
            napi_call_function(env, undefined, function, 2, argv, &result);
        }
    }
    napi_close_handle_scope(env, scope);
    return 0;
}

/* The Lua C module entry: returns the floor function. */
FLOOR_EXPORT int luaopen_message_floor(lua_State *L)
{
    lua_pushcclosure(L, floorSend, 0);
    return 1;
}

enum { kNumber = 3, kString = 4, kTable = 5, kBoolean = 1, kMaxDepth = 2000 };

/* What the walk read, kept so that no read can be left out. */
static volatile double walkSink;

/* walk(t): reads every pair of t and of the tables in it. Each level keeps
 * its key and value on the Lua stack, as a conversion's walk does. */
static int floorWalk(lua_State *L)
{
    int tables[kMaxDepth];
    int depth = 1;
    double sink = 0;
    if (lua_type(L, 1) != kTable) return 0;
    lua_settop(L, 1);
    lua_pushnil(L);
    tables[0] = 1;
    while (depth > 0) {
        int top, keyType;
        size_t length;
        if (lua_next(L, tables[depth - 1]) == 0) {
            /* Drops the finished table, leaving its parent's key. */
            if (--depth > 0) lua_settop(L, -2);
            continue;
        }
        top = lua_gettop(L);
        keyType = lua_type(L, top - 1);
        if (keyType == kNumber) {
            sink += lua_tonumber(L, top - 1);
        } else if (keyType == kString) {
            sink += (double)(size_t)lua_tolstring(L, top - 1, &length);
        }
        switch (lua_type(L, top)) {
        case kNumber:
            sink += lua_tonumber(L, top);
            break;
        case kString:
            sink += (double)(size_t)lua_tolstring(L, top, &length);
            break;
        case kBoolean:
            sink += lua_toboolean(L, top);
            break;
        case kTable:
            sink += (double)(size_t)lua_topointer(L, top);
            if (depth < kMaxDepth && lua_checkstack(L, 3)) {
                tables[depth++] = top;
                lua_pushnil(L);
                continue;
            }
            break;
        }
        lua_settop(L, -2);
    }
    walkSink = sink;
    return 0;
}

/* The Lua C module entry of the walk's floor. */
FLOOR_EXPORT int luaopen_walk_floor(lua_State *L)
{
    lua_pushcclosure(L, floorWalk, 0);
    return 1;
}

static napi_value throwError(napi_env env, const char *message)
{
    napi_throw_error(env, NULL, message);
    return NULL;
}

/* setup(enginePath, source) */
static napi_value setup(napi_env env, napi_callback_info info)
{
    size_t argc = 2, length;
    napi_value argv[2], function;
    char path[4096];
    void *engine;
    if (napi_get_cb_info(env, info, &argc, argv, NULL, NULL) != napi_ok || argc != 2
        || napi_get_value_string_utf8(env, argv[0], path, sizeof path, &length) != napi_ok) {
        return throwError(env, "setup(enginePath, source)");
    }
    engine = openLibrary(path);
    if (engine == NULL) return throwError(env, "cannot load the engine library");
    lua_gettop = (int (*)(lua_State *))findSymbol(engine, "lua_gettop");
    lua_tolstring = (const char *(*)(lua_State *, int, size_t *))findSymbol(engine, "lua_tolstring");
    lua_pushcclosure = (void (*)(lua_State *, lua_CFunction, int))findSymbol(engine, "lua_pushcclosure");
    lua_type = (int (*)(lua_State *, int))findSymbol(engine, "lua_type");
    lua_next = (int (*)(lua_State *, int))findSymbol(engine, "lua_next");
    lua_settop = (void (*)(lua_State *, int))findSymbol(engine, "lua_settop");
    lua_pushnil = (void (*)(lua_State *))findSymbol(engine, "lua_pushnil");
    lua_tonumber = (double (*)(lua_State *, int))findSymbol(engine, "lua_tonumber");
    lua_toboolean = (int (*)(lua_State *, int))findSymbol(engine, "lua_toboolean");
    lua_topointer = (const void *(*)(lua_State *, int))findSymbol(engine, "lua_topointer");
    lua_checkstack = (int (*)(lua_State *, int))findSymbol(engine, "lua_checkstack");
    if (lua_gettop == NULL || lua_tolstring == NULL || lua_pushcclosure == NULL || lua_type == NULL
        || lua_next == NULL || lua_settop == NULL || lua_pushnil == NULL || lua_tonumber == NULL
        || lua_toboolean == NULL || lua_topointer == NULL || lua_checkstack == NULL) {
        return throwError(env, "the engine library lacks the Lua API");
    }
    if (napi_run_script(env, argv[1], &function) != napi_ok) return NULL;
    if (floorFunction != NULL) napi_delete_reference(env, floorFunction);
    if (napi_create_reference(env, function, 1, &floorFunction) != napi_ok) return NULL;
    floorEnv = env;
    return NULL;
}

NAPI_MODULE_INIT()
{
    napi_value fn;
    if (napi_create_function(env, "setup", NAPI_AUTO_LENGTH, setup, NULL, &fn) == napi_ok) {
        napi_set_named_property(env, exports, "setup", fn);
    }
    return exports;
}
