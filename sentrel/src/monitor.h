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

/* Makes ready what every monitor run needs and that lives as long as the
 * library (on Linux libudev); cheap once done, and tried again by a later
 * start when it failed. Called by start while it holds Starting, so never by
 * two threads at once. Returns NULL when all is ready, or the message that
 * start throws. */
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

/* --- Given by monitor.c, called on the monitor thread. --- */

/* The thread now watches the system's events: MonitorState becomes
 * Running. Only the monitor thread leaves Starting, and only after start
 * has been told that it watches. */
void monitorSetRunning(void);

/* One printer came or went: queues one call of the callback while the
 * monitor is Running, and drops the event in every other state. */
void monitorForwardEvent(void);

/* Whether stop has asked this monitor to end (MonitorState is Stopping). */
bool monitorStopRequested(void);

/* The last thing the monitor thread does, on every path (also when its
 * set-up failed): lets go of the thread-safe function and sets Idle, after
 * which a new start may begin. */
void monitorThreadEnded(void);
