/*
 * The monitor on Linux: a udev monitor on the "udev" netlink source, the one
 * udev sends to its listeners after it has processed a device, filtered to
 * USB interfaces (subsystem "usb", device type "usb_interface"), on a thread
 * of its own. Each interface of the printer class (an INTERFACE property
 * "7/<subclass>/<protocol>", bInterfaceClass 7) that is added or removed is
 * one event for monitor.c to forward; every other device, interface class
 * and action (change, bind, unbind, move) is dropped.
 *
 * The thread sets itself up (the udev context, the monitor's socket with its
 * filter, bound and listening) and only then tells start that it watches.
 * It sleeps in poll on two descriptors: the udev monitor's socket and an
 * eventfd of the run's own, which stop and the teardown of the starting
 * environment write to. There is no timeout. Between two messages it looks
 * whether it is to end, so a flood of messages cannot keep it from ending.
 *
 * Each event carries the interface's udev device path (DEVPATH) as its id
 * and the vendor and product ids of its PRODUCT property, both from the
 * datagram; an arrival adds the names that the printer's sysfs node (its
 * usb_device parent) gives while it is there. list() walks the same
 * interfaces with libudev's enumeration of the usb subsystem.
 *
 * Every datagram's header is looked at before libudev parses it (see
 * datagramIsWhole), and the socket's kernel filter is the add-on's own, not
 * libudev's: with no filter of its own, libudev reads exactly one datagram
 * for each receive call, the one that was looked at.
 *
 * libudev is loaded at run time (dlopen of "libudev.so.1", the name of its
 * stable ABI) on the first start, not linked: the add-on then loads on a
 * machine without libudev (a minimal container) and start says what is
 * missing, where a linked add-on would fail to load at all. It stays loaded
 * until the add-on is unloaded.
 */
#define _GNU_SOURCE
#include <assert.h>
#include <dlfcn.h>
#include <errno.h>
#include <linux/filter.h>
#include <poll.h>
#include <pthread.h>
#include <semaphore.h>
#include <stddef.h>
#include <stdatomic.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <libudev.h>

#include "../messages.h"
#include "../monitor.h"

static const char libudevName[] = "libudev.so.1";

/* The libudev functions the monitor uses, with the types its header gives
 * them. The header is used for those types only: no symbol is linked. */
#define LIBUDEV_FUNCTIONS(X)                         \
    X(udev_new)                                      \
    X(udev_unref)                                    \
    X(udev_monitor_new_from_netlink)                 \
    X(udev_monitor_enable_receiving)                 \
    X(udev_monitor_get_fd)                           \
    X(udev_monitor_receive_device)                   \
    X(udev_monitor_unref)                            \
    X(udev_device_get_subsystem)                     \
    X(udev_device_get_devtype)                       \
    X(udev_device_get_action)                        \
    X(udev_device_get_property_value)                \
    X(udev_device_get_devpath)                       \
    X(udev_device_get_parent_with_subsystem_devtype) \
    X(udev_device_get_sysattr_value)                 \
    X(udev_device_new_from_syspath)                  \
    X(udev_device_unref)                             \
    X(udev_enumerate_new)                            \
    X(udev_enumerate_add_match_subsystem)            \
    X(udev_enumerate_scan_devices)                   \
    X(udev_enumerate_get_list_entry)                 \
    X(udev_enumerate_unref)                          \
    X(udev_list_entry_get_next)                      \
    X(udev_list_entry_get_name)

static struct {
#define DECLARE_FUNCTION(name) __typeof__(name) *name;
    LIBUDEV_FUNCTIONS(DECLARE_FUNCTION)
#undef DECLARE_FUNCTION
} udev;

/* The loaded libudev, set once every entry of `udev` is filled. Loaded
 * under libudevLock: start and list() may load it from two environments at
 * once. */
static _Atomic(void *) libudevHandle = NULL;
static pthread_mutex_t libudevLock = PTHREAD_MUTEX_INITIALIZER;

/*
 * The header that udev puts before the properties of each message it sends
 * to its listeners. The sizes, offset and length are in the sender's byte
 * order; magic and hashes in network order.
 */
typedef struct MessageHeader {
    char prefix[8]; /* "libudev\0" */
    uint32_t magic; /* 0xfeedcafe */
    uint32_t headerSize;
    uint32_t propertiesOffset;
    uint32_t propertiesLength;
    uint32_t subsystemHash;
    uint32_t devtypeHash;
    uint32_t tagBloomHigh;
    uint32_t tagBloomLow;
} MessageHeader;

_Static_assert(sizeof(MessageHeader) == 40, "udev's message header is 40 bytes long");

/* MurmurHash2 (seed 0) of "usb" and of "usb_interface": what udev writes in
 * the header's subsystem and device type hashes for a USB interface. */
enum { usbHash = 0x0577c5e5, usbInterfaceHash = 0xb1024765 };

/* The socket's kernel filter: only udev's messages (by their magic) for a
 * USB interface (by the two hashes) are queued. The strings themselves are
 * compared again for each message that gets through. */
static struct sock_filter usbInterfaceFilter[] = {
    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(MessageHeader, magic)),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0xfeedcafe, 1, 0),
    BPF_STMT(BPF_RET | BPF_K, 0),
    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(MessageHeader, subsystemHash)),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, usbHash, 1, 0),
    BPF_STMT(BPF_RET | BPF_K, 0),
    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(MessageHeader, devtypeHash)),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, usbInterfaceHash, 1, 0),
    BPF_STMT(BPF_RET | BPF_K, 0),
    BPF_STMT(BPF_RET | BPF_K, 0xffffffff),
};

struct PlatformThread {
    pthread_t handle;
    /* The run's wake-up descriptor: written by stop and by the teardown of
     * the starting environment; closed by the thread when its loop is over.
     * Read, written and closed under wakeLock, so nothing is ever written
     * to a number that went to another file meanwhile. */
    int wake;
    /* Set when the starting environment goes away, before the wake-up. */
    atomic_bool quit;
    /* Posted once by the thread when its set-up is over. */
    sem_t setUpOver;
};

static pthread_mutex_t wakeLock = PTHREAD_MUTEX_INITIALIZER;
/* The thread that watches, for stop to wake; under wakeLock. */
static PlatformThread *watchingThread = NULL;

/* Why the calling thread's last load failed: messageNoLibudev, then the
 * loader's own reason when it gives one (a machine without libudev: "...:
 * cannot open shared object file: No such file or directory"; a process
 * with no descriptor left, though libudev is there: "...: Too many open
 * files"). Each thread has its own, so that the start or list() which
 * failed reads its own reason even once another call is under way. */
static _Thread_local char loadFailure[sizeof messageNoLibudev + 512];

static bool loadLibudevLocked(void)
{
    if (atomic_load(&libudevHandle) != NULL) return true;
    (void)dlerror(); /* forgets any earlier failure */
    void *library = dlopen(libudevName, RTLD_NOW | RTLD_LOCAL);
    bool whole = library != NULL;
#define LOAD_FUNCTION(name)                                       \
    if (whole) {                                                  \
        udev.name = (__typeof__(udev.name))dlsym(library, #name); \
        whole = udev.name != NULL;                                \
    }
    LIBUDEV_FUNCTIONS(LOAD_FUNCTION)
#undef LOAD_FUNCTION
    if (whole) {
        atomic_store(&libudevHandle, library);
        return true;
    }
    const char *reason = dlerror();
    if (reason != NULL) {
        snprintf(loadFailure, sizeof loadFailure, "%s %s", messageNoLibudev, reason);
    } else {
        snprintf(loadFailure, sizeof loadFailure, "%s", messageNoLibudev);
    }
    if (library != NULL) dlclose(library);
    return false;
}

static bool loadLibudev(void)
{
    if (atomic_load(&libudevHandle) != NULL) return true;
    pthread_mutex_lock(&libudevLock);
    bool loaded = loadLibudevLocked();
    pthread_mutex_unlock(&libudevLock);
    return loaded;
}

/* When the add-on is unloaded (its last environment is gone, and with it
 * every monitor thread), its load of libudev goes too, so that an add-on
 * loaded and unloaded again and again keeps nothing behind. */
__attribute__((destructor)) static void unloadLibudev(void)
{
    void *library = atomic_exchange(&libudevHandle, NULL);
    if (library != NULL) dlclose(library);
}

const char *platformPrepare(void)
{
    return loadLibudev() ? NULL : loadFailure;
}

/* Writes to the wake-up descriptor of `thread` unless it is closed. */
static void wakeLocked(PlatformThread *thread)
{
    uint64_t one = 1;
    /* The counter cannot overflow here; a failed write leaves nothing to
     * do. */
    if (thread != NULL && thread->wake >= 0) {
        ssize_t written = write(thread->wake, &one, sizeof one);
        (void)written;
    }
}

/* Whether the datagram at the head of the socket, `length` bytes long and
 * starting with `header`, is a udev message whose parts lie inside it: a
 * whole header with udev's prefix, a header size of at least the header,
 * properties that begin at or after the header's end and end at or before
 * the datagram's end (added up in 64 bits, so that no 32-bit sum wraps).
 * libudev parses no other. */
static bool datagramIsWhole(const MessageHeader *header, ssize_t length)
{
    if (length < (ssize_t)sizeof *header || memcmp(header->prefix, "libudev", 8) != 0) return false;
    uint64_t propertiesEnd = (uint64_t)header->propertiesOffset + header->propertiesLength;
    return header->headerSize >= sizeof *header && header->propertiesOffset >= header->headerSize
        && propertiesEnd <= (uint64_t)length;
}

/* A USB interface of the printer class. */
static bool isPrinterInterface(struct udev_device *device)
{
    const char *subsystem = udev.udev_device_get_subsystem(device);
    const char *devtype = udev.udev_device_get_devtype(device);
    const char *interface = udev.udev_device_get_property_value(device, "INTERFACE");
    return subsystem != NULL && strcmp(subsystem, "usb") == 0 && devtype != NULL
        && strcmp(devtype, "usb_interface") == 0 && interface != NULL && strncmp(interface, "7/", 2) == 0;
}

/* Reads one to four hex digits at `*text` and the '/' after them. */
static bool readHexField(const char **text, uint16_t *value)
{
    unsigned number = 0;
    size_t digits = 0;
    for (const char *at = *text;; at++, digits++) {
        char c = *at;
        unsigned digit;
        if (c >= '0' && c <= '9')
            digit = (unsigned)(c - '0');
        else if (c >= 'a' && c <= 'f')
            digit = (unsigned)(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            digit = (unsigned)(c - 'A' + 10);
        else if (c == '/' && digits > 0) {
            *value = (uint16_t)number;
            *text = at + 1;
            return true;
        } else
            return false;
        if (digits == 4) return false;
        number = number * 16 + digit;
    }
}

/* The kernel's PRODUCT property of a USB interface:
 * "<idVendor>/<idProduct>/<bcdDevice>", in hex without leading zeros. */
static bool readProductIds(const char *text, DeviceEvent *printer)
{
    return text != NULL && readHexField(&text, &printer->vendorId)
        && readHexField(&text, &printer->productId);
}

static void copyText(char *room, size_t roomSize, const char *text)
{
    if (text != NULL) deviceText(room, roomSize, text, strlen(text));
}

/* Fills `printer` from a printer interface: its id and ids from its
 * properties, and, with `readNames`, the names that its usb_device parent's
 * sysfs attributes give. */
static void describePrinter(struct udev_device *device, bool readNames, DeviceEvent *printer)
{
    printer->kind = KindPrinter;
    copyText(printer->id, sizeof printer->id, udev.udev_device_get_devpath(device));
    printer->hasIds = readProductIds(udev.udev_device_get_property_value(device, "PRODUCT"), printer);
    if (!readNames) return;
    /* The parent belongs to the device; it is not unreferenced. */
    struct udev_device *parent =
        udev.udev_device_get_parent_with_subsystem_devtype(device, "usb", "usb_device");
    if (parent == NULL) return;
    copyText(printer->manufacturer, sizeof printer->manufacturer,
             udev.udev_device_get_sysattr_value(parent, "manufacturer"));
    copyText(printer->product, sizeof printer->product,
             udev.udev_device_get_sysattr_value(parent, "product"));
    copyText(printer->serialNumber, sizeof printer->serialNumber,
             udev.udev_device_get_sysattr_value(parent, "serial"));
}

/* Forwards a printer interface that was added or removed. On a removal the
 * sysfs node is gone: only the message's own properties are read. */
static void forwardIfPrinter(struct udev_device *device)
{
    const char *action = udev.udev_device_get_action(device);
    if (action == NULL || !isPrinterInterface(device)) return;
    bool added = strcmp(action, "add") == 0;
    if (!added && strcmp(action, "remove") != 0) return;
    DeviceEvent event;
    memset(&event, 0, sizeof event);
    event.action = added ? DeviceAdded : DeviceRemoved;
    describePrinter(device, added, &event);
    monitorForwardEvent(&event);
}

static bool runIsOver(PlatformThread *self)
{
    return monitorStopRequested() || atomic_load(&self->quit);
}

/* Takes the messages waiting on the socket one at a time, until none is
 * left or the run is to end. Returns whether the run is to end. */
static bool receiveEvents(PlatformThread *self, struct udev_monitor *monitor, int socket)
{
    for (;;) {
        if (runIsOver(self)) return true;
        MessageHeader header;
        ssize_t length = recv(socket, &header, sizeof header, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
        if (length < 0) {
            /* ENOBUFS: the buffer overflowed and messages were lost; the
             * error is cleared now and the messages that fit are read. Any
             * other error (EAGAIN: none left) is for poll to report. */
            if (errno == EINTR || errno == ENOBUFS) continue;
            return false;
        }
        if (!datagramIsWhole(&header, length)) {
            /* Tolerated, not asserted: any sender in udev's group can send
             * such a datagram. Reading it drops it, however long it is. */
            ssize_t dropped = recv(socket, &header, sizeof header, MSG_DONTWAIT);
            (void)dropped;
            continue;
        }
        /* NULL, tolerated: libudev took the message and refused it (a
         * sender other than root, say). */
        struct udev_device *device = udev.udev_monitor_receive_device(monitor);
        if (device == NULL) continue;
        forwardIfPrinter(device);
        udev.udev_device_unref(device);
    }
}

void platformReportSetUpOver(PlatformThread *thread)
{
    sem_post(&thread->setUpOver);
}

static void watch(PlatformThread *self, struct udev_monitor *monitor)
{
    int socket = udev.udev_monitor_get_fd(monitor);
    struct pollfd waits[2] = {
        {.fd = self->wake, .events = POLLIN},
        {.fd = socket, .events = POLLIN},
    };
    for (;;) {
        if (poll(waits, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if ((waits[0].revents | waits[1].revents) & POLLNVAL) return;
        if (waits[0].revents != 0) {
            uint64_t count;
            ssize_t got = read(waits[0].fd, &count, sizeof count);
            (void)got;
            /* Tolerated, not asserted: a stop that lost a race can wake a
             * run it did not mean; only a run that is to end ends. */
            if (runIsOver(self)) return;
        }
        /* POLLERR comes with a receive buffer that overflowed; the next
         * receive clears it, and the messages that fit are still read. */
        if (waits[1].revents != 0 && receiveEvents(self, monitor, socket)) return;
    }
}

static void *monitorThreadMain(void *data)
{
    PlatformThread *self = data;
    pthread_setname_np(pthread_self(), "sentrel-monitor");
    /* start made libudev ready (platformPrepare) before it made this
     * thread. */
    assert(atomic_load(&libudevHandle) != NULL);

    struct udev *context = udev.udev_new();
    struct udev_monitor *monitor =
        context != NULL ? udev.udev_monitor_new_from_netlink(context, "udev") : NULL;
    struct sock_fprog filter = {
        .len = sizeof usbInterfaceFilter / sizeof usbInterfaceFilter[0],
        .filter = usbInterfaceFilter,
    };
    /* The filter is in place before the socket is bound, so nothing gets
     * past it. Once bound, udev's messages wait for the loop. */
    bool ready = monitor != NULL
        && setsockopt(udev.udev_monitor_get_fd(monitor), SOL_SOCKET, SO_ATTACH_FILTER, &filter, sizeof filter)
            == 0
        && udev.udev_monitor_enable_receiving(monitor) >= 0;
    if (ready) {
        /* Reachable by stop from here on; stop asks only once it has seen
         * Running, which monitorReportSetUp sets. */
        pthread_mutex_lock(&wakeLock);
        watchingThread = self;
        pthread_mutex_unlock(&wakeLock);
    }
    if (monitorReportSetUp(self, ready)) watch(self, monitor);

    pthread_mutex_lock(&wakeLock);
    if (watchingThread == self) watchingThread = NULL;
    close(self->wake);
    self->wake = -1;
    pthread_mutex_unlock(&wakeLock);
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
    thread->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (thread->wake < 0) {
        free(thread);
        return NULL;
    }
    sem_init(&thread->setUpOver, 0, 0);
    if (pthread_create(&thread->handle, NULL, monitorThreadMain, thread) != 0) {
        sem_destroy(&thread->setUpOver);
        close(thread->wake);
        free(thread);
        return NULL;
    }
    return thread;
}

/* The time `limitMs` milliseconds from now on the monotonic clock: a wall
 * clock that is set while start waits (at boot, by hand) neither cuts a wait
 * short nor draws it out. */
static struct timespec deadlineAfter(unsigned limitMs)
{
    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += limitMs / 1000;
    deadline.tv_nsec += (long)(limitMs % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec++;
        deadline.tv_nsec -= 1000000000L;
    }
    return deadline;
}

bool platformAwaitSetUpOver(PlatformThread *thread, unsigned limitMs)
{
    struct timespec deadline = deadlineAfter(limitMs);
    int waited;
    while ((waited = sem_clockwait(&thread->setUpOver, CLOCK_MONOTONIC, &deadline)) != 0 && errno == EINTR) {
    }
    return waited == 0;
}

void platformRequestStop(void)
{
    pthread_mutex_lock(&wakeLock);
    wakeLocked(watchingThread);
    pthread_mutex_unlock(&wakeLock);
}

void platformQuitThread(PlatformThread *thread)
{
    atomic_store(&thread->quit, true);
    pthread_mutex_lock(&wakeLock);
    wakeLocked(thread);
    pthread_mutex_unlock(&wakeLock);
}

void platformJoinThread(PlatformThread *thread)
{
    pthread_join(thread->handle, NULL);
    sem_destroy(&thread->setUpOver);
    free(thread);
}

/* A start waits for the run that is ending on this condition, which the
 * monitor thread signals once it has set Idle. Its clock is the monotonic
 * one, like the set-up's (deadlineAfter). */
static pthread_mutex_t idleLock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t idleChanged;
static pthread_once_t idleChangedMade = PTHREAD_ONCE_INIT;

static void makeIdleChanged(void)
{
    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    pthread_cond_init(&idleChanged, &attributes);
    pthread_condattr_destroy(&attributes);
}

bool platformAwaitIdle(bool (*monitorIdle)(void), unsigned limitMs)
{
    pthread_once(&idleChangedMade, makeIdleChanged);
    struct timespec deadline = deadlineAfter(limitMs);
    pthread_mutex_lock(&idleLock);
    bool idle;
    while (!(idle = monitorIdle())) {
        if (pthread_cond_timedwait(&idleChanged, &idleLock, &deadline) == ETIMEDOUT) {
            idle = monitorIdle();
            break;
        }
    }
    pthread_mutex_unlock(&idleLock);
    return idle;
}

void platformSignalIdle(void)
{
    pthread_once(&idleChangedMade, makeIdleChanged);
    /* Under the lock, so that a start that has just seen the run ending is
     * already waiting. */
    pthread_mutex_lock(&idleLock);
    pthread_cond_broadcast(&idleChanged);
    pthread_mutex_unlock(&idleLock);
}

static pthread_mutex_t knownLock = PTHREAD_MUTEX_INITIALIZER;

void platformLockKnown(void)
{
    pthread_mutex_lock(&knownLock);
}

void platformUnlockKnown(void)
{
    pthread_mutex_unlock(&knownLock);
}

const char *platformListPrinters(void (*each)(const DeviceEvent *printer, void *data), void *data)
{
    /* list() made libudev ready first (platformPrepare). */
    assert(atomic_load(&libudevHandle) != NULL);
    const char *failure = messageInternalError;
    struct udev *context = udev.udev_new();
    struct udev_enumerate *enumeration = context != NULL ? udev.udev_enumerate_new(context) : NULL;
    if (enumeration == NULL || udev.udev_enumerate_add_match_subsystem(enumeration, "usb") < 0
        || udev.udev_enumerate_scan_devices(enumeration) < 0) {
        goto done;
    }
    DeviceEvent *printer = malloc(sizeof *printer);
    if (printer == NULL) goto done;
    for (struct udev_list_entry *entry = udev.udev_enumerate_get_list_entry(enumeration); entry != NULL;
         entry = udev.udev_list_entry_get_next(entry)) {
        /* NULL: the device went away since the enumeration saw it. */
        struct udev_device *device =
            udev.udev_device_new_from_syspath(context, udev.udev_list_entry_get_name(entry));
        if (device == NULL) continue;
        if (isPrinterInterface(device)) {
            memset(printer, 0, sizeof *printer);
            describePrinter(device, true, printer);
            each(printer, data);
        }
        udev.udev_device_unref(device);
    }
    free(printer);
    failure = NULL;
done:
    if (enumeration != NULL) udev.udev_enumerate_unref(enumeration);
    if (context != NULL) udev.udev_unref(context);
    return failure;
}
