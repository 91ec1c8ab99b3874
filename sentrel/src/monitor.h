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

/* --- Given by the platform file, called on a JavaScript thread. --- */

/* Makes ready what every monitor run needs and that lives as long as the
 * process (on Linux libudev and a wake-up descriptor); cheap once done, and
 * tried again by a later start when it failed. Called by start while it
 * holds Starting, so never by two threads at once. Returns NULL when all is
 * ready, or the message that start throws. */
const char *platformPrepare(void);

/* Starts one monitor thread, which runs until it calls monitorThreadEnded.
 * Returns NULL when the system makes no thread; nothing is left behind. */
PlatformThread *platformStartThread(void);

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
 * Running. Only the monitor thread leaves Starting. */
void monitorSetRunning(void);

/* One printer came or went: queues one call of the callback while the
 * monitor is Running, and drops the event in every other state. */
void monitorForwardEvent(void);

/* Whether stop has asked this monitor to end (MonitorState is Stopping). */
bool monitorStopRequested(void);

/* The last thing the monitor thread does: lets go of the thread-safe
 * function and sets Idle, after which a new start may begin. */
void monitorThreadEnded(void);
