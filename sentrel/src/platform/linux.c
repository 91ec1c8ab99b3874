/*
 * The monitor on Linux: a udev monitor on the "udev" netlink source, the one
 * udev sends to its listeners after it has processed a device, filtered to
 * USB interfaces (subsystem "usb", device type "usb_interface"), on a thread
 * of its own. Each interface of the printer class (an INTERFACE property
 * "7/<subclass>/<protocol>", bInterfaceClass 7) that is added or removed is
 * one event for monitor.c to forward; every other device, interface class
 * and action (change, bind, unbind, move) is dropped.
 *
 * The thread sleeps in poll on two descriptors: the udev monitor's socket
 * and an eventfd of the add-on's own, which stop and the teardown of the
 * starting environment write to. There is no timeout.
 *
 * libudev is loaded at run time (dlopen of "libudev.so.1", the name of its
 * stable ABI) on the first start, not linked: the add-on then loads on a
 * machine without libudev (a minimal container) and start says what is
 * missing, where a linked add-on would fail to load at all. It stays loaded
 * for the life of the process.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <libudev.h>

#include "../monitor.h"

static const char libudevName[] = "libudev.so.1";
static const char libudevMissing[] = "libudev.so.1 could not be loaded.";

/* The libudev functions the monitor uses, with the types its header gives
 * them. The header is used for those types only: no symbol is linked. */
#define LIBUDEV_FUNCTIONS(X)                            \
    X(udev_new)                                         \
    X(udev_unref)                                       \
    X(udev_monitor_new_from_netlink)                    \
    X(udev_monitor_filter_add_match_subsystem_devtype)  \
    X(udev_monitor_enable_receiving)                    \
    X(udev_monitor_get_fd)                              \
    X(udev_monitor_receive_device)                      \
    X(udev_monitor_unref)                               \
    X(udev_device_get_subsystem)                        \
    X(udev_device_get_devtype)                          \
    X(udev_device_get_action)                           \
    X(udev_device_get_property_value)                   \
    X(udev_device_unref)

static struct {
#define DECLARE_FUNCTION(name) __typeof__(name) *name;
    LIBUDEV_FUNCTIONS(DECLARE_FUNCTION)
#undef DECLARE_FUNCTION
} udev;

/* Set once every entry of `udev` is filled; never cleared. */
static atomic_bool udevLoaded = false;

/*
 * The wake-up descriptor, made on the first start and kept for the life of
 * the process, like the window class on Windows: a descriptor that is never
 * closed can never be written to after its number went to another file.
 * Since several runs share it, a write that one run did not consume (its
 * thread ended on its own just as stop wrote) can wake a later run: so a
 * wake-up only ends a run that stop or a teardown meant to end.
 */
static _Atomic(int) wakeDescriptor = -1;

struct PlatformThread {
    pthread_t handle;
    /* Set when the starting environment goes away, before the wake-up. */
    atomic_bool quit;
};

static bool loadLibudev(void)
{
    if (atomic_load(&udevLoaded)) return true;
    void *library = dlopen(libudevName, RTLD_NOW | RTLD_LOCAL);
    if (library == NULL) return false;
#define LOAD_FUNCTION(name)                                         \
    udev.name = (__typeof__(udev.name))dlsym(library, #name);       \
    if (udev.name == NULL) {                                        \
        dlclose(library);                                           \
        return false;                                               \
    }
    LIBUDEV_FUNCTIONS(LOAD_FUNCTION)
#undef LOAD_FUNCTION
    atomic_store(&udevLoaded, true);
    return true;
}

const char *platformPrepare(void)
{
    if (!loadLibudev()) return libudevMissing;
    if (atomic_load(&wakeDescriptor) < 0) {
        int descriptor = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (descriptor < 0) return "Internal error.";
        atomic_store(&wakeDescriptor, descriptor);
    }
    return NULL;
}

static void wake(void)
{
    uint64_t one = 1;
    /* The counter cannot overflow here; a failed write leaves nothing to
     * do. */
    ssize_t written = write(atomic_load(&wakeDescriptor), &one, sizeof one);
    (void)written;
}

/* A USB interface of the printer class, added or removed. */
static bool isPrinterEvent(struct udev_device *device)
{
    const char *subsystem = udev.udev_device_get_subsystem(device);
    const char *devtype = udev.udev_device_get_devtype(device);
    const char *action = udev.udev_device_get_action(device);
    const char *interface = udev.udev_device_get_property_value(device, "INTERFACE");
    return subsystem != NULL && strcmp(subsystem, "usb") == 0
        && devtype != NULL && strcmp(devtype, "usb_interface") == 0
        && action != NULL && (strcmp(action, "add") == 0 || strcmp(action, "remove") == 0)
        && interface != NULL && strncmp(interface, "7/", 2) == 0;
}

/* Takes every message waiting on the socket. libudev answers NULL when none
 * is left (the socket does not block), and also for messages that it
 * refuses or that its filter drops. */
static void receiveEvents(struct udev_monitor *monitor)
{
    struct udev_device *device;
    while ((device = udev.udev_monitor_receive_device(monitor)) != NULL) {
        if (isPrinterEvent(device)) monitorForwardEvent();
        udev.udev_device_unref(device);
    }
}

static void *monitorThreadMain(void *data)
{
    PlatformThread *self = data;
    pthread_setname_np(pthread_self(), "sentrel-monitor");

    struct udev *context = udev.udev_new();
    struct udev_monitor *monitor =
        context != NULL ? udev.udev_monitor_new_from_netlink(context, "udev") : NULL;
    /* The filter becomes a socket filter in the kernel, on the hashes of
     * subsystem and device type that udev puts in each message's header;
     * libudev compares the strings themselves again. */
    if (monitor != NULL
        && udev.udev_monitor_filter_add_match_subsystem_devtype(monitor, "usb", "usb_interface") >= 0
        && udev.udev_monitor_enable_receiving(monitor) >= 0) {
        /* The socket is bound: from here on udev's messages wait for the
         * loop, which reads them only after Running is set. */
        monitorSetRunning();
        struct pollfd waits[2] = {
            {.fd = atomic_load(&wakeDescriptor), .events = POLLIN},
            {.fd = udev.udev_monitor_get_fd(monitor), .events = POLLIN},
        };
        for (;;) {
            if (poll(waits, 2, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if ((waits[0].revents | waits[1].revents) & POLLNVAL) break;
            if (waits[0].revents != 0) {
                uint64_t count;
                ssize_t got = read(waits[0].fd, &count, sizeof count);
                (void)got;
                if (monitorStopRequested() || atomic_load(&self->quit)) break;
            }
            /* POLLERR comes with a receive buffer that overflowed; the next
             * receive clears it, and the messages that fit are still read. */
            if (waits[1].revents != 0) receiveEvents(monitor);
        }
    }
    if (monitor != NULL) udev.udev_monitor_unref(monitor);
    if (context != NULL) udev.udev_unref(context);
    monitorThreadEnded();
    return NULL;
}

PlatformThread *platformStartThread(void)
{
    PlatformThread *thread = calloc(1, sizeof *thread);
    if (thread == NULL) return NULL;
    atomic_init(&thread->quit, false);
    if (pthread_create(&thread->handle, NULL, monitorThreadMain, thread) != 0) {
        free(thread);
        return NULL;
    }
    return thread;
}

void platformRequestStop(void)
{
    wake();
}

void platformQuitThread(PlatformThread *thread)
{
    atomic_store(&thread->quit, true);
    wake();
}

void platformJoinThread(PlatformThread *thread)
{
    pthread_join(thread->handle, NULL);
    free(thread);
}
