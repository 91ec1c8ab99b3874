/*
 * sentrel: tells JavaScript each time a USB printer is attached or removed.
 *
 * start(callback) sets one monitor going for the whole process: a thread of
 * its own with a hidden top-level window of class "EVENT_HANDLER" that is
 * registered for device-interface events of the USB printer class. Each
 * arrival or removal that reaches the window queues one call of the callback
 * on a thread-safe function, which the host runs on the JavaScript thread
 * with no arguments and `this` undefined. stop() asks the window to close;
 * the thread then unregisters, releases the thread-safe function and ends.
 *
 * The state is shared by the JavaScript threads and the monitor thread
 * without a lock: each field is one word, and every change of MonitorState
 * that depends on its current value is a single compare-and-swap, so two
 * threads can never both act on the same state.
 *
 * The host destroys a thread-safe function when the environment that made it
 * is torn down (a worker that ends, a page reload), whether or not a thread
 * still holds it. So the function's finalizer, which runs on that
 * environment's thread in either case, ends the monitor thread if it still
 * holds the function and waits for it, and only then lets the host go on.
 */
#include <windows.h>
#include <dbt.h>
#include <process.h>

#include <stdatomic.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdlib.h>

#include <node_api.h>

enum {
    Idle = 0,     /* no monitor; start may begin one */
    Starting = 1, /* start has claimed the monitor; no window yet */
    Running = 2,  /* the window exists and its message loop runs */
    Stopping = 3, /* stop has asked the window to close */
};

static const char windowClassName[] = "EVENT_HANDLER";

/* GUID_DEVINTERFACE_USBPRINT, the device-interface class of USB printers. */
static const GUID usbPrinterInterface = {
    0x28d78fad, 0x5a12, 0x11d1, {0xae, 0x5b, 0x00, 0x00, 0xf8, 0x03, 0xa8, 0xc2}};

_Static_assert(sizeof(DEV_BROADCAST_DEVICEINTERFACE_A) == 32,
               "the registration filter is 32 bytes long");

static _Atomic(int32_t) MonitorState = Idle;

/* The current monitor's thread-safe function: filled by start, read and
 * emptied by the monitor thread when it ends. */
static _Atomic(napi_threadsafe_function) eventFunction = NULL;

/* The latest monitor thread's window, stored before that thread sets Running
 * and never cleared; stop reads it only after it has seen Running. */
static _Atomic(HWND) monitorWindow = NULL;

/* The window's registration; used by the monitor thread alone. */
static HDEVNOTIFY notificationHandle = NULL;

/*
 * What the starting environment keeps of one monitor run, handed to the
 * thread-safe function as its finalizer data. The thread handle stays open
 * until the function is finalized, so the thread's id cannot be reused by
 * another thread meanwhile.
 */
typedef struct MonitorRun {
    napi_threadsafe_function function;
    HANDLE thread;
    unsigned threadId;
} MonitorRun;

static LRESULT CALLBACK monitorWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_CREATE: {
        DEV_BROADCAST_DEVICEINTERFACE_A filter = {0};
        filter.dbcc_size = sizeof filter;
        filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
        filter.dbcc_classguid = usbPrinterInterface;
        notificationHandle = RegisterDeviceNotificationA(window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
        /* Without the registration there is nothing to watch: destroying
         * the window here makes CreateWindowExA come back with none. */
        if (notificationHandle == NULL) DestroyWindow(window);
        return 1;
    }
    case WM_DESTROY:
        PostQuitMessage(0);
        return 1;
    case WM_CLOSE:
        DestroyWindow(window);
        return 1;
    case WM_DEVICECHANGE:
        /* lParam is not looked at: any arrival or removal that reaches the
         * window counts. The call never waits; if the function is closing,
         * the event is lost. */
        if ((wParam == DBT_DEVICEARRIVAL || wParam == DBT_DEVICEREMOVECOMPLETE)
            && atomic_load(&MonitorState) == Running) {
            napi_call_threadsafe_function(atomic_load(&eventFunction), NULL, napi_tsfn_nonblocking);
        }
        return 1;
    default:
        return DefWindowProcA(window, message, wParam, lParam);
    }
}

static unsigned __stdcall monitorThreadMain(void *unused)
{
    (void)unused;
    HINSTANCE instance = GetModuleHandleA(NULL);

    /* After the first run the class exists already and this fails; the
     * existing class is the same and serves. */
    WNDCLASSA windowClass = {0};
    windowClass.lpfnWndProc = monitorWindowProc;
    windowClass.hInstance = instance;
    windowClass.lpszClassName = windowClassName;
    RegisterClassA(&windowClass);

    HWND window = CreateWindowExA(0, windowClassName, "", 0, CW_USEDEFAULT, CW_USEDEFAULT,
                                  CW_USEDEFAULT, CW_USEDEFAULT, NULL, NULL, instance, NULL);
    atomic_store(&monitorWindow, window);
    if (window != NULL) {
        /* Only this thread leaves Starting, so a plain store does. */
        atomic_store(&MonitorState, Running);
        MSG message;
        BOOL got;
        while ((got = GetMessageA(&message, NULL, 0, 0)) != 0 && got != -1) {
            TranslateMessage(&message);
            DispatchMessageA(&message);
        }
        /* The loop ends with the quit message of WM_DESTROY, with one posted
         * to the thread when the starting environment goes away, or when
         * GetMessageA fails; in the last two cases the window goes with the
         * thread. */
        if (notificationHandle != NULL) {
            UnregisterDeviceNotification(notificationHandle);
            notificationHandle = NULL;
        }
    }

    /* Take the function out and let go of it before setting Idle: once Idle
     * is set, a new start may fill eventFunction with a function of its own. */
    napi_threadsafe_function function = atomic_exchange(&eventFunction, NULL);
    napi_release_threadsafe_function(function, napi_tsfn_release);
    /* Whatever the state is now (Running, Stopping, or Starting when no
     * window came), the run is over, so Idle is stored outright: a stop that
     * swapped Running for Stopping just before is overtaken, and one that
     * comes later fails its swap. */
    atomic_store(&MonitorState, Idle);
    return 0;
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
        if (atomic_load(&eventFunction) == run->function) {
            /* Posting fails until the thread has a message queue, which it
             * gets from its first window call, soon after it begins. */
            while (!PostThreadMessageA(run->threadId, WM_QUIT, 0, 0)
                   && WaitForSingleObject(run->thread, 1) == WAIT_TIMEOUT) {
            }
        }
        WaitForSingleObject(run->thread, INFINITE);
        CloseHandle(run->thread);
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

static napi_value NAPI_CDECL start(napi_env env, napi_callback_info info)
{
    size_t argc = 1;
    napi_value argv[1];
    if (napi_get_cb_info(env, info, &argc, argv, NULL, NULL) != napi_ok || argc < 1) {
        return throwAndReturnFalse(env, "Argument is required.");
    }
    napi_valuetype type;
    if (napi_typeof(env, argv[0], &type) != napi_ok || type != napi_function) {
        return throwAndReturnFalse(env, "Argument must be a function.");
    }

    /* Claiming Idle in one step is what keeps two environments that start
     * at once from both setting a monitor going. Every failure below puts
     * Idle back. */
    int32_t expected = Idle;
    if (!atomic_compare_exchange_strong(&MonitorState, &expected, Starting)) {
        return booleanValue(env, false);
    }

    MonitorRun *run = calloc(1, sizeof *run);
    napi_value name;
    if (run == NULL || napi_create_string_utf8(env, "", NAPI_AUTO_LENGTH, &name) != napi_ok
        || napi_create_threadsafe_function(env, argv[0], NULL, name, 0, 1, run,
                                           eventFunctionFinalized, NULL, NULL,
                                           &run->function) != napi_ok) {
        free(run);
        atomic_store(&MonitorState, Idle);
        return throwAndReturnFalse(env, "Internal error.");
    }
    atomic_store(&eventFunction, run->function);

    uintptr_t thread = _beginthreadex(NULL, 0, monitorThreadMain, NULL, 0, &run->threadId);
    if (thread == 0) {
        /* No thread will ever release the function, so it is released
         * here; its finalizer then frees the run. */
        atomic_store(&eventFunction, NULL);
        napi_release_threadsafe_function(run->function, napi_tsfn_release);
        atomic_store(&MonitorState, Idle);
        return throwAndReturnFalse(env, "Internal error.");
    }
    run->thread = (HANDLE)thread;
    return booleanValue(env, true);
}

static napi_value NAPI_CDECL stop(napi_env env, napi_callback_info info)
{
    (void)info;
    /* The swap fails, and so changes nothing, when the monitor thread has
     * already gone back to Idle. monitorWindow is read after it: a window
     * read before could be that of an earlier run while this one was still
     * Starting. */
    int32_t expected = Running;
    bool stopping = atomic_compare_exchange_strong(&MonitorState, &expected, Stopping);
    if (stopping) PostMessageA(atomic_load(&monitorWindow), WM_CLOSE, 0, 0);
    return booleanValue(env, stopping);
}

static napi_value NAPI_CDECL initModule(napi_env env, napi_value exports)
{
    napi_value function;
    if (napi_create_function(env, "start", NAPI_AUTO_LENGTH, start, NULL, &function) != napi_ok
        || napi_set_named_property(env, exports, "start", function) != napi_ok
        || napi_create_function(env, "stop", NAPI_AUTO_LENGTH, stop, NULL, &function) != napi_ok
        || napi_set_named_property(env, exports, "stop", function) != napi_ok) {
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
