/*
 * The monitor on Windows: a hidden top-level window of class "EVENT_HANDLER"
 * on a thread of its own, registered for device-interface events of the USB
 * printer class. Each arrival or removal that reaches the window is one
 * event for monitor.c to forward. stop posts WM_CLOSE to the window; the
 * thread then unregisters, and monitor.c lets go of the thread-safe
 * function.
 *
 * Nothing here assumes a pointer width: window handles and message
 * parameters keep their own types (HWND, WPARAM, LPARAM) and every callback
 * has the declaration Windows expects, with no cast.
 */
#include <windows.h>
#include <dbt.h>
#include <process.h>

#include <stdatomic.h>
#include <stdint.h>
#include <stdlib.h>

#include "../monitor.h"

static const char windowClassName[] = "EVENT_HANDLER";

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
};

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
         * window counts. */
        if (wParam == DBT_DEVICEARRIVAL || wParam == DBT_DEVICEREMOVECOMPLETE) monitorForwardEvent();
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
        monitorSetRunning();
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
    uintptr_t handle = _beginthreadex(NULL, 0, monitorThreadMain, NULL, 0, &thread->id);
    if (handle == 0) {
        free(thread);
        return NULL;
    }
    thread->handle = (HANDLE)handle;
    return thread;
}

void platformRequestStop(void)
{
    /* monitorWindow is read after stop's swap: a window read before could be
     * that of an earlier run while this one was still Starting. The outcome
     * of the post is not looked at. */
    PostMessageA(atomic_load(&monitorWindow), WM_CLOSE, 0, 0);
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
    free(thread);
}
