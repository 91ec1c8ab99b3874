/*
 * The monitor on Windows: a hidden top-level window of class "EVENT_HANDLER"
 * on a thread of its own, registered for device-interface events of the USB
 * printer class. Each arrival or removal that reaches the window is one
 * event for monitor.c to forward. stop posts a request of the class's own
 * (stopRequest) to the window, which then closes; the thread unregisters,
 * and monitor.c lets go of the thread-safe function. A WM_CLOSE from outside
 * closes the window too: that monitor ends by itself.
 *
 * The window class is this library's own: it is registered with the module
 * handle of this copy of the DLL (not the executable's) for each run and
 * unregistered when the run ends, and the window is created with the same
 * handle. Windows tells classes of one name apart by the module that
 * registered them, so a class "EVENT_HANDLER" of another component, or of
 * another copy of this DLL loaded from another path, is never used, and no
 * class of this copy outlives it when it is unloaded. A registration that
 * fails all the same (a class of that name that is global to the process)
 * is a failed set-up, not a class to adopt.
 *
 * Nothing here assumes a pointer width: window handles and message
 * parameters keep their own types (HWND, WPARAM, LPARAM) and every callback
 * has the declaration Windows expects, with no cast.
 */
#include <windows.h>
#include <dbt.h>
#include <process.h>

#include <stdatomic.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdlib.h>

#include "../monitor.h"

static const char windowClassName[] = "EVENT_HANDLER";

/* The start of this DLL's own image, which is its module handle: the
 * linker defines it in every image. */
extern IMAGE_DOS_HEADER __ImageBase;

/* GUID_DEVINTERFACE_USBPRINT, the device-interface class of USB printers. */
static const GUID usbPrinterInterface = {
    0x28d78fad, 0x5a12, 0x11d1, {0xae, 0x5b, 0x00, 0x00, 0xf8, 0x03, 0xa8, 0xc2}};

_Static_assert(sizeof(DEV_BROADCAST_DEVICEINTERFACE_A) == 32,
               "the registration filter is 32 bytes long");

/* The latest monitor thread's window, stored before that thread sets Running
 * and never cleared; stop reads it only after it has seen Running. */
static _Atomic(HWND) monitorWindow = NULL;

/* The window's registration; used by the monitor thread alone. */
static HDEVNOTIFY notificationHandle = NULL;

/* The thread handle stays open until the run is finalized, so the thread's
 * id cannot be reused by another thread meanwhile. */
struct PlatformThread {
    HANDLE handle;
    unsigned id;
    /* How the set-up went (a PlatformSetUp), or SetUpPending while it goes
     * on. Whichever of start and the thread changes SetUpPending first
     * decides. */
    _Atomic(int) setUp;
    /* Set by the thread once start may read setUp (and, after a set-up
     * that worked, MonitorState is Running). */
    HANDLE setUpOver;
};

enum { SetUpPending = -1 };

/* stop's request to the window to close. WM_APP and up are the class's own
 * to give a meaning. */
enum { stopRequest = WM_APP };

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
    case stopRequest:
        /* A stop that lost a race (its monitor ended otherwise between its
         * swap and its post, and another start set this one going) can post
         * to a run it did not mean: only a run that is to end ends. */
        if (monitorStopRequested()) DestroyWindow(window);
        return 0;
    case WM_DEVICECHANGE:
        /* lParam is not looked at: any arrival or removal that reaches the
         * window counts. */
        if (wParam == DBT_DEVICEARRIVAL || wParam == DBT_DEVICEREMOVECOMPLETE) monitorForwardEvent();
        return 1;
    default:
        return DefWindowProcA(window, message, wParam, lParam);
    }
}

/* The thread's half of the set-up hand-shake. Returns whether it is to
 * watch: its set-up worked and start still waits for it. */
static bool reportSetUp(PlatformThread *self, HWND window)
{
    int pending = SetUpPending;
    bool watching = window != NULL
        && atomic_compare_exchange_strong(&self->setUp, &pending, SetUpWatching);
    if (watching) {
        /* stop reads the window only after it has seen Running. */
        atomic_store(&monitorWindow, window);
        monitorSetRunning();
    } else {
        pending = SetUpPending;
        atomic_compare_exchange_strong(&self->setUp, &pending, SetUpFailed);
    }
    SetEvent(self->setUpOver);
    return watching;
}

static unsigned __stdcall monitorThreadMain(void *data)
{
    PlatformThread *self = data;
    HINSTANCE instance = (HINSTANCE)&__ImageBase;

    WNDCLASSA windowClass = {0};
    windowClass.lpfnWndProc = monitorWindowProc;
    windowClass.hInstance = instance;
    windowClass.lpszClassName = windowClassName;
    bool registered = RegisterClassA(&windowClass) != 0;

    HWND window = registered ? CreateWindowExA(0, windowClassName, "", 0, CW_USEDEFAULT, CW_USEDEFAULT,
                                               CW_USEDEFAULT, CW_USEDEFAULT, NULL, NULL, instance, NULL)
                             : NULL;
    if (reportSetUp(self, window)) {
        MSG message;
        BOOL got;
        while ((got = GetMessageA(&message, NULL, 0, 0)) != 0 && got != -1) {
            TranslateMessage(&message);
            DispatchMessageA(&message);
        }
    }
    /* The loop ends with the quit message of WM_DESTROY, with one posted to
     * the thread when the starting environment goes away, or when
     * GetMessageA fails; in the last two cases the window still exists and
     * is destroyed here, so that the class can go. (On the first path this
     * call fails: the handle is no window any more, and this thread makes no
     * other.) */
    if (window != NULL) DestroyWindow(window);
    if (notificationHandle != NULL) {
        UnregisterDeviceNotification(notificationHandle);
        notificationHandle = NULL;
    }
    if (registered) UnregisterClassA(windowClassName, instance);
    monitorThreadEnded();
    return 0;
}

const char *platformPrepare(void)
{
    /* The window class is registered by the monitor thread itself. */
    return NULL;
}

PlatformThread *platformStartThread(void)
{
    PlatformThread *thread = calloc(1, sizeof *thread);
    if (thread == NULL) return NULL;
    atomic_init(&thread->setUp, SetUpPending);
    thread->setUpOver = CreateEventA(NULL, TRUE, FALSE, NULL);
    if (thread->setUpOver == NULL) {
        free(thread);
        return NULL;
    }
    uintptr_t handle = _beginthreadex(NULL, 0, monitorThreadMain, thread, 0, &thread->id);
    if (handle == 0) {
        CloseHandle(thread->setUpOver);
        free(thread);
        return NULL;
    }
    thread->handle = (HANDLE)handle;
    return thread;
}

PlatformSetUp platformAwaitSetUp(PlatformThread *thread, unsigned limitMs)
{
    if (WaitForSingleObject(thread->setUpOver, limitMs) != WAIT_OBJECT_0) {
        int pending = SetUpPending;
        if (atomic_compare_exchange_strong(&thread->setUp, &pending, SetUpAbandoned)) return SetUpAbandoned;
        /* The thread decided just now; its report follows at once. */
        WaitForSingleObject(thread->setUpOver, INFINITE);
    }
    return (PlatformSetUp)atomic_load(&thread->setUp);
}

void platformRequestStop(void)
{
    /* monitorWindow is read after stop's swap: a window read before could be
     * that of an earlier run while this one was still Starting. The outcome
     * of the post is not looked at. */
    PostMessageA(atomic_load(&monitorWindow), stopRequest, 0, 0);
}

void platformQuitThread(PlatformThread *thread)
{
    /* Posting fails until the thread has a message queue, which it gets from
     * its first window call, soon after it begins. */
    while (!PostThreadMessageA(thread->id, WM_QUIT, 0, 0)
           && WaitForSingleObject(thread->handle, 1) == WAIT_TIMEOUT) {
    }
}

void platformJoinThread(PlatformThread *thread)
{
    WaitForSingleObject(thread->handle, INFINITE);
    CloseHandle(thread->handle);
    CloseHandle(thread->setUpOver);
    free(thread);
}
