/*
 * sentrel: tells JavaScript each time a USB printer is attached or removed.
 *
 * start(callback) sets one monitor going for the whole process: a thread of
 * its own that watches the system's device events (platform/win32.c: a
 * hidden window registered for the USB printer interface class;
 * platform/linux.c: a udev monitor for USB printer interfaces). start waits
 * for the thread's set-up and answers true only once the thread watches, so
 * a stop right after it ends that monitor. Each arrival or removal queues
 * one call of the callback on a thread-safe function, which runs it on the
 * JavaScript thread with one plain object that tells what came or went, and
 * `this` undefined. stop() asks the thread to end; it then releases the
 * thread-safe function and sets Idle. Calls still queued when stop answered
 * true are dropped, whichever run queued them. A start while the last run is
 * still ending waits for it to end. list() answers the printers attached
 * now, whether or not a monitor runs.
 *
 * This file is the part every system shares: the state machine, the set-up
 * hand-shake with the monitor thread, the thread-safe function and the
 * functions JavaScript sees. The state is
 * shared by the JavaScript threads and the monitor thread without a lock:
 * each field is one word, and every change of MonitorState that depends on
 * its current value is a single compare-and-swap, so two threads can never
 * both act on the same state.
 *
 * The host destroys a thread-safe function when the environment that made it
 * is torn down (a worker that ends, a page reload), whether or not a thread
 * still holds it. So the function's finalizer, which runs on that
 * environment's thread in either case, ends the monitor thread if it still
 * holds the function and waits for it, and only then lets the host go on.
 *
 * The claims these comments make about the states are asserts too, checked
 * in the Debug build (the sanitizer build). What a caller or a sender of
 * device events can bring about (a call in any state, a forged record, a
 * stop that lost a race) is never asserted: each such path is labelled
 * "tolerated" where it is handled.
 */
#include "monitor.h"

#include <assert.h>
#include <stdatomic.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <node_api.h>

#include "messages.h"

enum {
    Idle = 0,     /* no monitor; start may begin one */
    Starting = 1, /* start has claimed the monitor; the thread is not watching yet */
    Running = 2,  /* the thread watches the system's events and forwards them */
    Stopping = 3, /* stop has asked the thread to end */
};

static _Atomic(int32_t) MonitorState = Idle;

/* How long start waits for the monitor thread to set itself up, in
 * milliseconds. The set-up is local work (a window, a socket) that takes far
 * less; the limit only keeps a system that hangs in it from hanging start
 * too. (A test build sets a shorter one.) */
#ifndef SENTREL_SET_UP_LIMIT_MS
#define SENTREL_SET_UP_LIMIT_MS 10000
#endif
enum { setUpLimitMs = SENTREL_SET_UP_LIMIT_MS };

/* The current monitor's thread-safe function: filled by start, read and
 * emptied by the monitor thread when it ends. */
static _Atomic(napi_threadsafe_function) eventFunction = NULL;

/*
 * The set-up hand-shake. start waits for the thread's set-up for at most
 * setUpLimitMs; whichever of the two changes SetUpPending first, with one
 * compare-and-swap, decides how the set-up went. The thread's change comes
 * with its set-up, in monitorReportSetUp: SetUpWatching when the set-up
 * worked (and the thread then sets Running before start learns it), or
 * SetUpFailed. start's change comes when its wait ran out first:
 * SetUpAbandoned, after which the thread never watches and ends by itself
 * once its set-up is over. Only the two waits are the platform's.
 */
typedef enum SetUp {
    SetUpPending = -1,
    SetUpWatching = 0, /* the thread watches; MonitorState is Running */
    SetUpFailed = 1,   /* the thread could not watch and is ending */
    SetUpAbandoned = 2 /* start gave up waiting; the thread ends once its set-up is over */
} SetUp;

/*
 * What the starting environment keeps of one monitor run, handed to the
 * thread-safe function as its context and finalizer data. The thread stays
 * known until the function is finalized, which waits for it.
 */
typedef struct MonitorRun {
    napi_threadsafe_function function;
    PlatformThread *thread;
    /* How the thread's set-up went (a SetUp), or SetUpPending while it goes
     * on: see awaitSetUp. */
    _Atomic(int32_t) setUp;
    /* Set by the monitor thread when the run ended without stop (its window
     * closed from outside, a failed wait): the calls already queued still
     * go to the callback, until a stop of a later run answers true. */
    atomic_bool endedByItself;
    /* stopsAnswered when the run ended by itself. */
    _Atomic(uint64_t) stopsWhenEnded;
} MonitorRun;

/* How many stops have answered true. A call queued by a run that ended by
 * itself is made only while no stop has answered true since: "no call after
 * a stop that answered true" holds whichever run queued the call. */
static _Atomic(uint64_t) stopsAnswered = 0;

/* The latest run that start set going. Only compared with a live run (the
 * one whose queued call is being made) or read by that run's own thread
 * before it sets Idle, so a stale value is never followed. */
static _Atomic(MonitorRun *) activeRun = NULL;

bool monitorReportSetUp(PlatformThread *self, bool ready)
{
    /* No start can begin before Idle, which this thread sets when it ends:
     * the active run is this thread's own. */
    MonitorRun *run = atomic_load(&activeRun);
    int32_t pending = SetUpPending;
    bool watching = ready && atomic_compare_exchange_strong(&run->setUp, &pending, SetUpWatching);
    if (watching) {
        /* Only the monitor thread leaves Starting, so a plain store does. */
        assert(atomic_load(&MonitorState) == Starting);
        atomic_store(&MonitorState, Running);
    } else {
        pending = SetUpPending;
        atomic_compare_exchange_strong(&run->setUp, &pending, SetUpFailed);
    }
    /* Whoever decided, the set-up is decided now. */
    assert(atomic_load(&run->setUp) != SetUpPending);
    platformReportSetUpOver(self);
    return watching;
}

/* start's half of the hand-shake: how the set-up of `run`'s thread went. */
static SetUp awaitSetUp(MonitorRun *run)
{
    if (!platformAwaitSetUpOver(run->thread, setUpLimitMs)) {
        int32_t pending = SetUpPending;
        if (atomic_compare_exchange_strong(&run->setUp, &pending, SetUpAbandoned)) return SetUpAbandoned;
        /* The thread decided just now; its report follows at once. */
        while (!platformAwaitSetUpOver(run->thread, setUpLimitMs)) {
        }
    }
    SetUp setUp = (SetUp)atomic_load(&run->setUp);
    /* The thread reports only once it has decided, and start's own change
     * returned above. */
    assert(setUp == SetUpWatching || setUp == SetUpFailed);
    return setUp;
}

void monitorForwardEvent(const DeviceEvent *event)
{
    /* Tolerated, not asserted: a device that comes while stop ends the
     * monitor is dropped. */
    if (atomic_load(&MonitorState) != Running) return;
    /* Only this thread empties eventFunction, when it ends. */
    assert(atomic_load(&eventFunction) != NULL);
    /* The call carries its own copy, freed by callCallback. */
    DeviceEvent *copy = malloc(sizeof *copy);
    if (copy == NULL) return;
    *copy = *event;
    if (copy->action == DeviceAdded)
        knownRemember(copy);
    else
        knownRecallAndForget(copy);
    /* The call never waits; if the function is closing, the event is lost. */
    if (napi_call_threadsafe_function(atomic_load(&eventFunction), copy, napi_tsfn_nonblocking) != napi_ok) {
        free(copy);
    }
}

static bool monitorNotStopping(void)
{
    return atomic_load(&MonitorState) != Stopping;
}

bool monitorStopRequested(void)
{
    return atomic_load(&MonitorState) == Stopping;
}

void monitorThreadEnded(void)
{
    /* The run is still the active one: no start can begin before Idle. */
    MonitorRun *run = atomic_load(&activeRun);
    assert(run != NULL);
    /* A run that nobody stopped takes Stopping itself, so that a stop that
     * comes now fails its swap and answers false; its queued calls are then
     * still made. After stop won, they are dropped. */
    int32_t expected = Running;
    if (atomic_compare_exchange_strong(&MonitorState, &expected, Stopping)) {
        atomic_store(&run->stopsWhenEnded, atomic_load(&stopsAnswered));
        atomic_store(&run->endedByItself, true);
    }
    /* Stopping, or still Starting after a set-up that failed or was
     * abandoned: no other thread leaves either. */
    assert(atomic_load(&MonitorState) == Stopping || atomic_load(&MonitorState) == Starting);
    /* Take the function out and let go of it before setting Idle: once Idle
     * is set, a new start may fill eventFunction with a function of its own.
     * The run may be freed as soon as the function is released. */
    napi_threadsafe_function function = atomic_exchange(&eventFunction, NULL);
    assert(function == run->function);
    napi_release_threadsafe_function(function, napi_tsfn_release);
    atomic_store(&MonitorState, Idle);
    /* A start that waits for this run to end may go on. */
    platformSignalIdle();
}

/* Whether a call queued by `run` may still reach the callback: while the run
 * is Running, or after it ended by itself until a later run's stop answers
 * true; never once stop has answered true for it. MonitorState is read
 * first: a run that is seen Running and then active is this run (a new run
 * is made active before it can run). */
static bool callWanted(MonitorRun *run)
{
    if (atomic_load(&MonitorState) == Running && atomic_load(&activeRun) == run) return true;
    return atomic_load(&run->endedByItself)
        && atomic_load(&run->stopsWhenEnded) == atomic_load(&stopsAnswered);
}

static const char *const actionNames[] = {[DeviceAdded] = "add", [DeviceRemoved] = "remove"};
static const char *const kindNames[] = {
    [KindPrinter] = "printer", [KindPort] = "port", [KindVolume] = "volume", [KindOther] = "other"};

/* Sets `object[name]` to `text` unless the text is empty (an absent
 * field). */
static bool setText(napi_env env, napi_value object, const char *name, const char *text)
{
    if (text[0] == '\0') return true;
    napi_value value;
    return napi_create_string_utf8(env, text, NAPI_AUTO_LENGTH, &value) == napi_ok
        && napi_set_named_property(env, object, name, value) == napi_ok;
}

static bool setNumber(napi_env env, napi_value object, const char *name, uint32_t number)
{
    napi_value value;
    return napi_create_uint32(env, number, &value) == napi_ok
        && napi_set_named_property(env, object, name, value) == napi_ok;
}

/* The plain object of one event, or of one printer of list() (without
 * `action`); NULL when Node-API fails. Fields in a fixed order: action,
 * kind, id, vendorId, productId, manufacturer, product, serialNumber,
 * name. */
static napi_value deviceObject(napi_env env, const DeviceEvent *event, bool withAction)
{
    /* The platform file fills both from its own enumerations. */
    assert(event->action == DeviceAdded || event->action == DeviceRemoved);
    assert(event->kind >= KindPrinter && event->kind <= KindOther);
    napi_value object;
    if (napi_create_object(env, &object) != napi_ok) return NULL;
    bool made = (!withAction || setText(env, object, "action", actionNames[event->action]))
        && setText(env, object, "kind", kindNames[event->kind]) && setText(env, object, "id", event->id)
        && (!event->hasIds
            || (setNumber(env, object, "vendorId", event->vendorId)
                && setNumber(env, object, "productId", event->productId)))
        && setText(env, object, "manufacturer", event->manufacturer)
        && setText(env, object, "product", event->product)
        && setText(env, object, "serialNumber", event->serialNumber)
        && setText(env, object, "name", event->name);
    return made ? object : NULL;
}

static void clearPendingException(napi_env env)
{
    bool pending = false;
    napi_value error;
    if (napi_is_exception_pending(env, &pending) == napi_ok && pending) {
        napi_get_and_clear_last_exception(env, &error);
    }
}

/*
 * Makes one queued call, on the starting environment's thread, and frees the
 * event it carries. The callback gets the event's object and `this`
 * undefined. What it throws is handed to the
 * host as an uncaught exception, as for any event callback: the process's
 * 'uncaughtException' handlers see it, and without one the host reports it
 * and ends the process. The monitor itself goes on.
 */
static void NAPI_CDECL callCallback(napi_env env, napi_value callback, void *context, void *data)
{
    DeviceEvent *event = data;
    /* Tolerated, not asserted: without an environment the function is
     * being torn down (its run may be freed already), and a call of a run
     * that stop ended is dropped. */
    if (env == NULL || callback == NULL || !callWanted(context)) {
        free(event);
        return;
    }
    napi_value undefined;
    napi_value argument = deviceObject(env, event, true);
    free(event);
    if (argument == NULL || napi_get_undefined(env, &undefined) != napi_ok) {
        /* Node-API failing here leaves nothing for the page: an exception
         * it may have left is dropped, so that no later call trips on it. */
        clearPendingException(env);
        return;
    }
    if (napi_call_function(env, undefined, callback, 1, &argument, NULL) == napi_ok) return;
    /* A call can also fail with nothing thrown (an environment that is
     * ending runs no JavaScript): then there is nothing to report. */
    bool pending = false;
    napi_value error;
    if (napi_is_exception_pending(env, &pending) == napi_ok && pending
        && napi_get_and_clear_last_exception(env, &error) == napi_ok) {
        napi_fatal_exception(env, error);
    }
}

/*
 * Runs on the starting environment's thread when eventFunction is being
 * destroyed. Usually the monitor thread has released it and is ending. But
 * when that environment is torn down (a worker that ends, a page reload),
 * the host destroys the function while the monitor may still hold it: then
 * the monitor thread is told to quit. Either way this waits for the thread
 * to end, so it is done with the function before the host frees it.
 *
 * eventFunction can equal this run's function only while the run still
 * holds it: the function is alive here, so no other can have its address.
 */
static void NAPI_CDECL eventFunctionFinalized(napi_env env, void *data, void *hint)
{
    (void)env;
    (void)hint;
    MonitorRun *run = data;
    if (run->thread != NULL) {
        if (atomic_load(&eventFunction) == run->function) platformQuitThread(run->thread);
        platformJoinThread(run->thread);
    }
    free(run);
}

static napi_value booleanValue(napi_env env, bool value)
{
    napi_value result;
    if (napi_get_boolean(env, value, &result) != napi_ok) return NULL;
    return result;
}

/* Throws a plain Error with no code; start returns false underneath it. */
static napi_value throwAndReturnFalse(napi_env env, const char *message)
{
    napi_throw_error(env, NULL, message);
    return booleanValue(env, false);
}

/* A start that claimed Starting and set no thread going gives it back. */
static void putIdleBack(void)
{
    /* Nobody else leaves Starting while no monitor thread runs. */
    assert(atomic_load(&MonitorState) == Starting);
    atomic_store(&MonitorState, Idle);
}

static napi_value NAPI_CDECL start(napi_env env, napi_callback_info info)
{
    size_t argc = 1;
    napi_value argv[1];
    if (napi_get_cb_info(env, info, &argc, argv, NULL, NULL) != napi_ok || argc < 1) {
        return throwAndReturnFalse(env, messageArgumentRequired);
    }
    napi_valuetype type;
    if (napi_typeof(env, argv[0], &type) != napi_ok || type != napi_function) {
        return throwAndReturnFalse(env, messageNotAFunction);
    }

    /* Claiming Idle in one step is what keeps two environments that start
     * at once from both setting a monitor going. Every failure below puts
     * Idle back. A run that is ending (stopped, or closed from outside)
     * ends soon: start waits for it, as long as it would wait for a set-up,
     * and then tries once more. */
    int32_t expected = Idle;
    if (!atomic_compare_exchange_strong(&MonitorState, &expected, Starting)) {
        if (expected != Stopping || !platformAwaitIdle(monitorNotStopping, setUpLimitMs)) {
            return booleanValue(env, false);
        }
        expected = Idle;
        if (!atomic_compare_exchange_strong(&MonitorState, &expected, Starting)) {
            return booleanValue(env, false);
        }
    }

    const char *unprepared = platformPrepare();
    if (unprepared != NULL) {
        putIdleBack();
        return throwAndReturnFalse(env, unprepared);
    }

    MonitorRun *run = calloc(1, sizeof *run);
    napi_value name;
    if (run == NULL || napi_create_string_utf8(env, "", NAPI_AUTO_LENGTH, &name) != napi_ok
        || napi_create_threadsafe_function(env, argv[0], NULL, name, 0, 1, run, eventFunctionFinalized, run,
                                           callCallback, &run->function)
            != napi_ok) {
        free(run);
        putIdleBack();
        return throwAndReturnFalse(env, messageInternalError);
    }
    atomic_init(&run->setUp, SetUpPending);
    atomic_init(&run->endedByItself, false);
    atomic_init(&run->stopsWhenEnded, 0);
    atomic_store(&activeRun, run);
    atomic_store(&eventFunction, run->function);

    run->thread = platformStartThread();
    if (run->thread == NULL) {
        /* No thread will ever release the function, so it is released
         * here; its finalizer then frees the run. */
        atomic_store(&eventFunction, NULL);
        napi_release_threadsafe_function(run->function, napi_tsfn_release);
        putIdleBack();
        return throwAndReturnFalse(env, messageInternalError);
    }

    switch (awaitSetUp(run)) {
    case SetUpWatching:
        return booleanValue(env, true);
    case SetUpFailed:
        /* The thread is ending: once it has, it has released the function
         * and set Idle, so a later start can succeed at once. The finalizer
         * then has no thread left to wait for. */
        platformJoinThread(run->thread);
        run->thread = NULL;
        return throwAndReturnFalse(env, messageInternalError);
    case SetUpAbandoned:
    default:
        /* The thread ends by itself once its set-up is over, and sets Idle
         * then; until that, start answers false. */
        return throwAndReturnFalse(env, messageInternalError);
    }
}

static napi_value NAPI_CDECL stop(napi_env env, napi_callback_info info)
{
    (void)info;
    /* The swap fails, and so changes nothing, when there is no monitor, when
     * it is being stopped already, or while it does not watch yet (another
     * environment's start is still waiting for its set-up). */
    int32_t expected = Running;
    bool stopping = atomic_compare_exchange_strong(&MonitorState, &expected, Stopping);
    if (stopping) {
        atomic_fetch_add(&stopsAnswered, 1);
        platformRequestStop();
    }
    return booleanValue(env, stopping);
}

/* What list() gathers while the platform walks the printers. */
typedef struct PrinterList {
    napi_env env;
    napi_value array;
    uint32_t count;
    bool failed;
} PrinterList;

static void addPrinter(const DeviceEvent *printer, void *data)
{
    PrinterList *list = data;
    if (list->failed) return;
    knownRemember(printer);
    napi_value object = deviceObject(list->env, printer, false);
    if (object == NULL || napi_set_element(list->env, list->array, list->count, object) != napi_ok) {
        list->failed = true;
        return;
    }
    list->count++;
}

static napi_value NAPI_CDECL list(napi_env env, napi_callback_info info)
{
    (void)info;
    const char *unprepared = platformPrepare();
    if (unprepared != NULL) {
        napi_throw_error(env, NULL, unprepared);
        return NULL;
    }
    PrinterList printers = {.env = env};
    if (napi_create_array(env, &printers.array) != napi_ok) {
        napi_throw_error(env, NULL, messageInternalError);
        return NULL;
    }
    const char *failure = platformListPrinters(addPrinter, &printers);
    if (failure == NULL && printers.failed) failure = messageInternalError;
    if (failure != NULL) {
        /* A Node-API call that failed may have left an exception of its
         * own; the one thrown is this. */
        clearPendingException(env);
        napi_throw_error(env, NULL, failure);
        return NULL;
    }
    return printers.array;
}

static napi_value NAPI_CDECL initModule(napi_env env, napi_value exports)
{
    napi_value function;
    if (napi_create_function(env, "start", NAPI_AUTO_LENGTH, start, NULL, &function) != napi_ok
        || napi_set_named_property(env, exports, "start", function) != napi_ok
        || napi_create_function(env, "stop", NAPI_AUTO_LENGTH, stop, NULL, &function) != napi_ok
        || napi_set_named_property(env, exports, "stop", function) != napi_ok
        || napi_create_function(env, "list", NAPI_AUTO_LENGTH, list, NULL, &function) != napi_ok
        || napi_set_named_property(env, exports, "list", function) != napi_ok) {
        return NULL;
    }
    return exports;
}

static napi_module moduleRecord = {
    1,          /* nm_version */
    0,          /* nm_flags */
    __FILE__,   /* nm_filename */
    initModule, /* nm_register_func */
    "sentrel",  /* nm_modname */
    NULL,       /* nm_priv */
    {NULL, NULL, NULL, NULL},
};

/* Runs when the library is loaded, before the host calls anything in it:
 * the host finds the module through this record, not through an export. */
__attribute__((constructor)) static void registerModule(void)
{
    napi_module_register(&moduleRecord);
}
