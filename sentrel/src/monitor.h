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

/* --- Given by the platform file, called on a JavaScript thread (unless
 * said otherwise). --- */

/* Makes ready what every monitor run and list() need and that lives as
 * long as the library (on Linux libudev); cheap once done, and tried again
 * by a later call when it failed. Any JavaScript thread may call it at any
 * time. Returns NULL when all is ready, or the message to throw. */
const char *platformPrepare(void);

/* Starts one monitor thread, which sets itself up, reports how that went
 * (monitorReportSetUp) and then runs until it calls monitorThreadEnded.
 * Returns NULL when the system makes no thread (or nothing to wake it with);
 * nothing is left behind. */
PlatformThread *platformStartThread(void);

/* The two steps of the set-up hand-shake that need the system; the
 * hand-shake itself (who decides how the set-up went) is monitor.c's.
 * platformReportSetUpOver, called on the monitor thread (last thing in
 * monitorReportSetUp), tells the start that waits that the set-up of
 * `thread` is over. platformAwaitSetUpOver waits for that, for at most
 * `limitMs` milliseconds, and returns whether it came. Each thread reports
 * once, and once a wait has returned true no other wait for that thread
 * comes. */
void platformReportSetUpOver(PlatformThread *thread);
bool platformAwaitSetUpOver(PlatformThread *thread, unsigned limitMs);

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

/* The thread's half of the set-up hand-shake, called once by each monitor
 * thread when its set-up is over (`ready`: it worked). Returns whether the
 * thread is to watch: its set-up worked and start still waited for it; then
 * MonitorState is Running. Otherwise the thread is to end, as it does when
 * stop asks. A thread whose set-up worked makes itself reachable by
 * platformRequestStop before it reports: stop asks a monitor to end only
 * once it has seen it Running, which it is only after this. */
bool monitorReportSetUp(PlatformThread *self, bool ready);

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
