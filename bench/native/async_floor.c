/*
 * The floor of an asynchronous run: a Promise resolved from a work item
 * that does nothing on Node's own thread pool, the least a native call can
 * cost that hands work to another thread and answers on the page's thread.
 *
 *   floor.resolveLater() -> Promise of 42
 */
#include <node_api.h>

#include <stdlib.h>

typedef struct {
    napi_async_work work;
    napi_deferred deferred;
} Item;

static void execute(napi_env env, void *data)
{
    (void)env;
    (void)data;
}

static void complete(napi_env env, napi_status status, void *data)
{
    Item *item = data;
    napi_value answer;
    (void)status;
    napi_create_int32(env, 42, &answer);
    napi_resolve_deferred(env, item->deferred, answer);
    napi_delete_async_work(env, item->work);
    free(item);
}

static napi_value resolveLater(napi_env env, napi_callback_info info)
{
    napi_value promise, name;
    Item *item = malloc(sizeof *item);
    (void)info;
    if (item == NULL) return NULL;
    napi_create_promise(env, &item->deferred, &promise);
    napi_create_string_latin1(env, "async-floor", NAPI_AUTO_LENGTH, &name);
    napi_create_async_work(env, NULL, name, execute, complete, item, &item->work);
    napi_queue_async_work(env, item->work);
    return promise;
}

static napi_value init(napi_env env, napi_value exports)
{
    napi_value fn;
    napi_create_function(env, "resolveLater", NAPI_AUTO_LENGTH, resolveLater, NULL, &fn);
    napi_set_named_property(env, exports, "resolveLater", fn);
    return exports;
}

NAPI_MODULE(NODE_GYP_MODULE_NAME, init)
