/*
 * The seam between the monitor's state machine (monitor.c), which is the same
 * on every system, and the code that watches the system's device events
 * (platform/win32.c: a hidden window; platform/linux.c: a udev monitor).
 *
 * monitor.c owns MonitorState and the thread-safe function and answers
 * JavaScript; a platform file owns the monitor thread and what it waits on.
 * Neither reaches into the other's fields: they meet only through the
 * functions below.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

/* What one device event, or one printer of list(), tells JavaScript. The
 * platform file fills it; monitor.c turns it into the callback's plain
 * object. Every text is UTF-8 and NUL-terminated; an empty text is an
 * absent field (the system never names a device with an empty text). A
 * text that does not fit its room is left empty rather than cut, so that an
 * id is never a shorter one that names another printer. */
typedef enum DeviceAction { DeviceAdded, DeviceRemoved } DeviceAction;
typedef enum DeviceKind { KindPrinter, KindPort, KindVolume, KindOther } DeviceKind;

enum {
    deviceIdRoom = 1024,  /* a device interface path or a udev device path */
    deviceNameRoom = 384, /* a USB string: at most 126 UTF-16 units */
};

typedef struct DeviceEvent {
    DeviceAction action;
    DeviceKind kind;
    bool hasIds; /* vendorId and productId were read */
    uint16_t vendorId;
    uint16_t productId;
    char id[deviceIdRoom];
    char manufacturer[deviceNameRoom];
    char product[deviceNameRoom];
    char serialNumber[deviceNameRoom];
    char name[deviceNameRoom]; /* a port's or volume's name ("COM3", "E:") */
} DeviceEvent;

/* Copies `text` (`length` bytes, no NUL needed) into `room`, or leaves it
 * empty when it does not fit. */
void deviceText(char *room, size_t roomSize, const char *text, size_t length);

/* One monitor thread as its platform file keeps it: enough to tell the
 * thread to end and to wait for it. */
typedef struct PlatformThread PlatformThread;

/* How a monitor thread's set-up went, as start learns it. */
typedef enum PlatformSetUp {
    SetUpWatching, /* the thread watches; MonitorState is Running */
    SetUpFailed,   /* the thread could not watch and is ending */
    SetUpAbandoned /* the thread took too long; it ends once its set-up is over */
} PlatformSetUp;

/* --- Given by the platform file, called on a JavaScript thread. --- */

/* Makes ready what every monitor run and list() need and that lives as
 * long as the library (on Linux libudev); cheap once done, and tried again
 * by a later call when it failed. Any JavaScript thread may call it at any
 * time. Returns NULL when all is ready, or the message to throw. */
const char *platformPrepare(void);

/* Starts one monitor thread, which sets itself up and then runs until it
 * calls monitorThreadEnded. Returns NULL when the system makes no thread (or
 * nothing to wake it with); nothing is left behind. */
PlatformThread *platformStartThread(void);

/* Waits until `thread` has set itself up, for at most `limitMs`
 * milliseconds. When the limit passes first, the thread is told that nobody
 * waits any more: it then never watches and ends by itself (calling
 * monitorThreadEnded) once its set-up is over. */
PlatformSetUp platformAwaitSetUp(PlatformThread *thread, unsigned limitMs);

/* Asks the running monitor to end; stop calls it after it has changed
 * Running to Stopping. It never waits. */
void platformRequestStop(void);

/* Tells `thread` to end although nobody called stop: the environment that
 * started it is going away. It never waits. */
void platformQuitThread(PlatformThread *thread);

/* Waits until `thread` has ended and frees what it kept. */
void platformJoinThread(PlatformThread *thread);

/* Waits until monitorIdle() holds, for at most `limitMs` milliseconds;
 * returns whether it held. Woken by platformSignalIdle. */
bool platformAwaitIdle(bool (*monitorIdle)(void), unsigned limitMs);

/* Tells the threads waiting in platformAwaitIdle that MonitorState has
 * changed; monitorThreadEnded calls it last. */
void platformSignalIdle(void);

/* Calls `each` once for every printer attached now (action unset), on the
 * calling thread. Returns NULL, or the message that list throws. */
const char *platformListPrinters(void (*each)(const DeviceEvent *printer, void *data), void *data);

/* Guards the table of printers known by id (known.c), which the monitor
 * thread and list() share. Never held across a system call. */
void platformLockKnown(void);
void platformUnlockKnown(void);

/* --- Given by monitor.c, called on the monitor thread. --- */

/* The thread now watches the system's events: MonitorState becomes
 * Running. Only the monitor thread leaves Starting, and only after start
 * has been told that it watches. */
void monitorSetRunning(void);

/* One device came or went: queues one call of the callback with a copy of
 * `event` while the monitor is Running, and drops the event in every other
 * state. A printer's removal is completed first from what was known of the
 * same id (knownRecall). */
void monitorForwardEvent(const DeviceEvent *event);

/* Whether stop has asked this monitor to end (MonitorState is Stopping). */
bool monitorStopRequested(void);

/* The last thing the monitor thread does, on every path (also when its
 * set-up failed): lets go of the thread-safe function and sets Idle, after
 * which a new start may begin. */
void monitorThreadEnded(void);

/* --- known.c: what was learnt of each printer, by id. --- */

/* Keeps what `printer` tells of its id (an arrival, an entry of list()). */
void knownRemember(const DeviceEvent *printer);

/* Fills the fields of `printer` that it lacks from what was known of its id,
 * and forgets that id (a removal). */
void knownRecallAndForget(DeviceEvent *printer);
