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
 */
#include <stddef.h>
#include <string.h>

#include <node_api.h>

#ifdef _WIN32
#include <windows.h>
#define FLOOR_EXPORT __declspec(dllexport)
static void *findSymbol(void *library, const char *name) { return (void *)GetProcAddress((HMODULE)library, name); }
static void *openLibrary(const char *path) { return (void *)LoadLibraryA(path); }
#else
#include <dlfcn.h>
#define FLOOR_EXPORT __attribute__((visibility("default")))
static void *findSymbol(void *library, const char *name) { return dlsym(library, name); }
static void *openLibrary(const char *path) { return dlopen(path, RTLD_NOW); }
#endif

/* The few Lua 5.1 API entry points used, as the engine exports them. */
typedef struct lua_State lua_State;
typedef int (*lua_CFunction)(lua_State *L);
static int (*lua_gettop)(lua_State *L);
static const char *(*lua_tolstring)(lua_State *L, int idx, size_t *len);
static void (*lua_pushcclosure)(lua_State *L, lua_CFunction fn, int n);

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
    if (napi_create_string_latin1(env, kChannel, sizeof kChannel - 1, &argv[0]) == napi_ok &&
        napi_create_array_with_length(env, (size_t)n, &argv[1]) == napi_ok) {
        int ok = 1;
        for (i = 1; ok && i <= n; i++) {
            size_t length = 0;
            const char *s = lua_tolstring(L, i, &length);
            napi_value text;
            ok = s != NULL && napi_create_string_utf8(env, s, length, &text) == napi_ok &&
                 napi_set_element(env, argv[1], (uint32_t)(i - 1), text) == napi_ok;
        }
        if (ok && napi_get_reference_value(env, floorFunction, &function) == napi_ok &&
            napi_get_undefined(env, &undefined) == napi_ok) {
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
    if (napi_get_cb_info(env, info, &argc, argv, NULL, NULL) != napi_ok || argc != 2 ||
        napi_get_value_string_utf8(env, argv[0], path, sizeof path, &length) != napi_ok) {
        return throwError(env, "setup(enginePath, source)");
    }
    engine = openLibrary(path);
    if (engine == NULL) return throwError(env, "cannot load the engine library");
    lua_gettop = (int (*)(lua_State *))findSymbol(engine, "lua_gettop");
    lua_tolstring = (const char *(*)(lua_State *, int, size_t *))findSymbol(engine, "lua_tolstring");
    lua_pushcclosure = (void (*)(lua_State *, lua_CFunction, int))findSymbol(engine, "lua_pushcclosure");
    if (lua_gettop == NULL || lua_tolstring == NULL || lua_pushcclosure == NULL) {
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
