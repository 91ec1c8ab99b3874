/*
 * The monitor on Windows: a hidden top-level window of class "EVENT_HANDLER"
 * on a thread of its own, registered for device-interface events of the USB
 * printer class. Each arrival or removal that reaches the window is one
 * event for monitor.c to forward: a printer interface (its path, with the
 * ids and serial number the path holds, and the names SetupAPI gives while
 * the device is there), or one of the ports, volumes and other devices that
 * Windows tells every top-level window of. The record that comes with the
 * message is read only within the size it states. stop posts a request of the class's own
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
#include <setupapi.h>

#include <limits.h>
#include <stdatomic.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "../messages.h"
#include "../monitor.h"

static const char windowClassName[] = "EVENT_HANDLER";

/* The start of this DLL's own image, which is its module handle: the
 * linker defines it in every image. */
extern IMAGE_DOS_HEADER __ImageBase;

/* GUID_DEVINTERFACE_USBPRINT, the device-interface class of USB printers. */
static const GUID usbPrinterInterface = {
    0x28d78fad, 0x5a12, 0x11d1, {0xae, 0x5b, 0x00, 0x00, 0xf8, 0x03, 0xa8, 0xc2}};

_Static_assert(sizeof(DEV_BROADCAST_DEVICEINTERFACE_A) == 32, "the registration filter is 32 bytes long");

/* The window of the latest monitor thread whose set-up worked, stored
 * before that thread can set Running and never cleared; stop reads it only
 * after it has seen Running. */
static _Atomic(HWND) monitorWindow = NULL;

/* The window's registration; used by the monitor thread alone. */
static HDEVNOTIFY notificationHandle = NULL;

/* The thread handle stays open until the run is finalized, so the thread's
 * id cannot be reused by another thread meanwhile. */
struct PlatformThread {
    HANDLE handle;
    unsigned id;
    /* Set once by the thread when its set-up is over (a manual-reset
     * event). */
    HANDLE setUpOver;
};

/* Copies the UTF-16 text `text` (`length` units, up to a NUL) into `room`
 * as UTF-8, or leaves it empty when it does not fit or does not convert. */
static void utf16Text(char *room, size_t roomSize, const WCHAR *text, size_t length)
{
    size_t units = 0;
    while (units < length && text[units] != 0)
        units++;
    room[0] = '\0';
    if (units == 0 || units > INT_MAX) return;
    int written = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, (int)units, room,
                                      (int)roomSize - 1, NULL, NULL);
    room[written > 0 ? written : 0] = '\0';
}

/* The text that starts at `text` and ends with a NUL within `room` bytes, as
 * its length; -1 when no NUL comes within them. */
static ptrdiff_t terminatedLength(const char *text, size_t room)
{
    const char *end = memchr(text, '\0', room);
    return end == NULL ? -1 : end - text;
}

static bool readHex4(const char *text, uint16_t *value)
{
    unsigned number = 0;
    for (int i = 0; i < 4; i++) {
        char c = text[i];
        unsigned digit;
        if (c >= '0' && c <= '9')
            digit = (unsigned)(c - '0');
        else if (c >= 'a' && c <= 'f')
            digit = (unsigned)(c - 'a' + 10);
        else
            return false;
        number = number * 16 + digit;
    }
    *value = (uint16_t)number;
    return true;
}

/* Fills a printer's id from its device interface path (`length` bytes), and
 * what the path itself holds:
 * \\?\usb#vid_04b8&pid_0202#<instance>#{28d78fad-...}. The id is the path
 * in lower case, as SetupAPI gives it; the broadcast may use either case.
 * The instance is the device's serial number when it reported one, and an
 * id that Windows made up otherwise, which always holds an '&'. */
static void describePrinterPath(const char *path, size_t length, DeviceEvent *printer)
{
    deviceText(printer->id, sizeof printer->id, path, length);
    for (char *c = printer->id; *c != '\0'; c++) {
        if (*c >= 'A' && *c <= 'Z') *c = (char)(*c - 'A' + 'a');
    }
    const char *id = printer->id;
    const char *device = strchr(id, '#');
    if (device == NULL) return;
    device++;
    const char *instance = strchr(device, '#');
    if (instance == NULL) return;
    instance++;
    const char *instanceEnd = strchr(instance, '#');
    if (strncmp(device, "vid_", 4) == 0 && strncmp(device + 8, "&pid_", 5) == 0
        && readHex4(device + 4, &printer->vendorId) && readHex4(device + 13, &printer->productId)) {
        printer->hasIds = true;
    }
    if (instanceEnd != NULL && memchr(instance, '&', (size_t)(instanceEnd - instance)) == NULL) {
        /* In upper case, as Windows keeps device instance ids: the paths
         * that SetupAPI gives are in lower case, broadcasts in either. */
        deviceText(printer->serialNumber, sizeof printer->serialNumber, instance,
                   (size_t)(instanceEnd - instance));
        for (char *c = printer->serialNumber; *c != '\0'; c++) {
            if (*c >= 'a' && *c <= 'z') *c = (char)(*c - 'a' + 'A');
        }
    }
}

/* Reads one text property of a device from its registry (UTF-16) into
 * `room` as UTF-8; leaves it empty when there is none. */
static void registryText(HDEVINFO set, SP_DEVINFO_DATA *device, DWORD property, char *room, size_t roomSize)
{
    WCHAR text[deviceNameRoom];
    DWORD type = 0;
    DWORD size = 0;
    room[0] = '\0';
    if (!SetupDiGetDeviceRegistryPropertyW(set, device, property, &type, (BYTE *)text, sizeof text, &size)
        || type != REG_SZ) {
        return;
    }
    /* The stored text need not end with a NUL: only `size` bytes count. */
    utf16Text(room, roomSize, text, (size < sizeof text ? size : sizeof text) / sizeof(WCHAR));
}

/* Fills `printer` from one interface of a device information set: its path
 * and what the path holds, and the device's names. Returns false when the
 * interface cannot be read (its device went away meanwhile). */
static bool describeInterface(HDEVINFO set, SP_DEVICE_INTERFACE_DATA *deviceInterface, DeviceEvent *printer)
{
    DWORD needed = 0;
    SetupDiGetDeviceInterfaceDetailW(set, deviceInterface, NULL, 0, &needed, NULL);
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || needed < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W))
        return false;
    SP_DEVICE_INTERFACE_DETAIL_DATA_W *detail = malloc(needed);
    if (detail == NULL) return false;
    detail->cbSize = sizeof *detail;
    SP_DEVINFO_DATA device = {.cbSize = sizeof device};
    bool read = SetupDiGetDeviceInterfaceDetailW(set, deviceInterface, detail, needed, NULL, &device);
    if (read) {
        char path[deviceIdRoom];
        size_t units = (needed - offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath)) / sizeof(WCHAR);
        utf16Text(path, sizeof path, detail->DevicePath, units);
        printer->kind = KindPrinter;
        describePrinterPath(path, strlen(path), printer);
        registryText(set, &device, SPDRP_MFG, printer->manufacturer, sizeof printer->manufacturer);
        registryText(set, &device, SPDRP_FRIENDLYNAME, printer->product, sizeof printer->product);
        if (printer->product[0] == '\0') {
            registryText(set, &device, SPDRP_DEVICEDESC, printer->product, sizeof printer->product);
        }
    }
    free(detail);
    return read && printer->id[0] != '\0';
}

/* Calls `each` for every present printer interface that SetupAPI knows.
 * Returns NULL, or the message that list() throws. */
static const char *walkPrinters(void (*each)(const DeviceEvent *printer, void *data), void *data)
{
    HDEVINFO set =
        SetupDiGetClassDevsW(&usbPrinterInterface, NULL, NULL, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) return messageInternalError;
    const char *failure = NULL;
    DeviceEvent *printer = malloc(sizeof *printer);
    if (printer == NULL) failure = messageInternalError;
    for (DWORD index = 0; failure == NULL; index++) {
        SP_DEVICE_INTERFACE_DATA deviceInterface = {.cbSize = sizeof deviceInterface};
        if (!SetupDiEnumDeviceInterfaces(set, NULL, &usbPrinterInterface, index, &deviceInterface)) {
            if (GetLastError() != ERROR_NO_MORE_ITEMS) failure = messageInternalError;
            break;
        }
        memset(printer, 0, sizeof *printer);
        if (describeInterface(set, &deviceInterface, printer)) each(printer, data);
    }
    free(printer);
    SetupDiDestroyDeviceInfoList(set);
    return failure;
}

/* Takes the names of the printer that has the arrived printer's id. */
static void takeNamesOfSameId(const DeviceEvent *printer, void *data)
{
    DeviceEvent *arrived = data;
    if (strcmp(printer->id, arrived->id) != 0) return;
    memcpy(arrived->manufacturer, printer->manufacturer, sizeof printer->manufacturer);
    memcpy(arrived->product, printer->product, sizeof printer->product);
}

/* At an arrival: the names of the arrived printer interface, which SetupAPI
 * lists among the present ones once the arrival is sent. Nothing changes
 * when it does not. */
static void readArrivedPrinter(DeviceEvent *printer)
{
    walkPrinters(takeNamesOfSameId, printer);
}

/* Reads the record of an arrival or removal, `record`, within the size it
 * states: what it cannot read is left out of the event. Any process can send
 * the window a record that lies (a size too short for its type, a text with
 * no NUL), so each of those is a tolerated path, not an assert. */
static void describeBroadcast(const DEV_BROADCAST_HDR *record, DeviceEvent *event)
{
    event->kind = KindOther;
    if (record == NULL) return;
    const char *bytes = (const char *)record;
    DWORD size = record->dbch_size;
    if (size < sizeof *record) return;
    switch (record->dbch_devicetype) {
    case DBT_DEVTYP_DEVICEINTERFACE: {
        const DEV_BROADCAST_DEVICEINTERFACE_A *device = (const DEV_BROADCAST_DEVICEINTERFACE_A *)record;
        const size_t nameAt = offsetof(DEV_BROADCAST_DEVICEINTERFACE_A, dbcc_name);
        /* Without its class, an interface is not known to be a printer. */
        if (size < nameAt || !IsEqualGUID(&device->dbcc_classguid, &usbPrinterInterface)) return;
        event->kind = KindPrinter;
        ptrdiff_t length = terminatedLength(bytes + nameAt, size - nameAt);
        if (length > 0) describePrinterPath(bytes + nameAt, (size_t)length, event);
        if (event->id[0] != '\0' && event->action == DeviceAdded) readArrivedPrinter(event);
        return;
    }
    case DBT_DEVTYP_PORT: {
        event->kind = KindPort;
        const size_t nameAt = offsetof(DEV_BROADCAST_PORT_A, dbcp_name);
        if (size <= nameAt) return;
        ptrdiff_t length = terminatedLength(bytes + nameAt, size - nameAt);
        if (length > 0) deviceText(event->name, sizeof event->name, bytes + nameAt, (size_t)length);
        return;
    }
    case DBT_DEVTYP_VOLUME: {
        event->kind = KindVolume;
        if (size < offsetof(DEV_BROADCAST_VOLUME, dbcv_unitmask) + sizeof(DWORD)) return;
        DWORD units = ((const DEV_BROADCAST_VOLUME *)record)->dbcv_unitmask;
        /* The first drive letter of the volume. */
        for (int letter = 0; letter < 26; letter++) {
            if (units & (1u << letter)) {
                char name[3] = {(char)('A' + letter), ':', '\0'};
                deviceText(event->name, sizeof event->name, name, 2);
                return;
            }
        }
        return;
    }
    default:
        return;
    }
}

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
        /* Tolerated, not asserted: a stop that lost a race (its monitor
         * ended otherwise between its swap and its post, and another start
         * set this one going) can post to a run it did not mean; only a run
         * that is to end ends. */
        if (monitorStopRequested()) DestroyWindow(window);
        return 0;
    case WM_DEVICECHANGE:
        /* Every arrival or removal that reaches the window counts, printer or
         * not; the event tells which kind it was. */
        if (wParam == DBT_DEVICEARRIVAL || wParam == DBT_DEVICEREMOVECOMPLETE) {
            DeviceEvent *event = calloc(1, sizeof *event);
            if (event != NULL) {
                event->action = wParam == DBT_DEVICEARRIVAL ? DeviceAdded : DeviceRemoved;
                describeBroadcast((const DEV_BROADCAST_HDR *)lParam, event);
                monitorForwardEvent(event);
                free(event);
            }
        }
        return 1;
    default:
        return DefWindowProcA(window, message, wParam, lParam);
    }
}

void platformReportSetUpOver(PlatformThread *thread)
{
    SetEvent(thread->setUpOver);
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
    if (window != NULL) {
        /* Reachable by stop from here on; stop reads the window only once
         * it has seen Running, which monitorReportSetUp sets. */
        atomic_store(&monitorWindow, window);
    }
    if (monitorReportSetUp(self, window != NULL)) {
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

bool platformAwaitSetUpOver(PlatformThread *thread, unsigned limitMs)
{
    return WaitForSingleObject(thread->setUpOver, limitMs) == WAIT_OBJECT_0;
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

/* A start waits for the run that is ending on this condition, which the
 * monitor thread signals once it has set Idle. */
static SRWLOCK idleLock = SRWLOCK_INIT;
static CONDITION_VARIABLE idleChanged = CONDITION_VARIABLE_INIT;

bool platformAwaitIdle(bool (*monitorIdle)(void), unsigned limitMs)
{
    ULONGLONG deadline = GetTickCount64() + limitMs;
    AcquireSRWLockExclusive(&idleLock);
    bool idle;
    while (!(idle = monitorIdle())) {
        ULONGLONG now = GetTickCount64();
        if (now >= deadline) break;
        SleepConditionVariableSRW(&idleChanged, &idleLock, (DWORD)(deadline - now), 0);
    }
    ReleaseSRWLockExclusive(&idleLock);
    return idle;
}

void platformSignalIdle(void)
{
    /* Under the lock, so that a start that has just seen the run ending is
     * already waiting. */
    AcquireSRWLockExclusive(&idleLock);
    WakeAllConditionVariable(&idleChanged);
    ReleaseSRWLockExclusive(&idleLock);
}

static SRWLOCK knownLock = SRWLOCK_INIT;

void platformLockKnown(void)
{
    AcquireSRWLockExclusive(&knownLock);
}

void platformUnlockKnown(void)
{
    ReleaseSRWLockExclusive(&knownLock);
}

const char *platformListPrinters(void (*each)(const DeviceEvent *printer, void *data), void *data)
{
    return walkPrinters(each, data);
}
