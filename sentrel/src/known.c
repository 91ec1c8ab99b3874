/*
 * What was learnt of each printer, by its id: a removal comes when the
 * system has already forgotten the device (on Linux its sysfs node is gone;
 * on Windows its registry properties can no longer be read), so it is
 * completed from its arrival or from list().
 *
 * The table has a fixed size: a machine has few printers, and a flood of
 * arrivals that never go (or that lie about their id) only replaces the
 * oldest entries. The monitor thread and list() share it under the
 * platform's lock, which is never held across a system call.
 */
#include <stdbool.h>
#include <string.h>

#include "monitor.h"

enum { knownRoom = 32 };

static DeviceEvent known[knownRoom];
/* The entry that the next new id takes: the oldest one. */
static size_t nextKnown = 0;

/* A text too long, or with a NUL inside, is tolerated (left empty), not
 * asserted: it comes from the system's records, which a sender can forge. */
void deviceText(char *room, size_t roomSize, const char *text, size_t length)
{
    if (length < roomSize && memchr(text, '\0', length) == NULL) {
        memcpy(room, text, length);
        room[length] = '\0';
    } else {
        room[0] = '\0';
    }
}

/* The entry of `id`, or NULL. Under the lock. */
static DeviceEvent *findKnown(const char *id)
{
    for (size_t i = 0; i < knownRoom; i++) {
        if (known[i].id[0] != '\0' && strcmp(known[i].id, id) == 0) return &known[i];
    }
    return NULL;
}

static void fillText(char *field, const char *from)
{
    if (field[0] == '\0') strcpy(field, from);
}

void knownRemember(const DeviceEvent *printer)
{
    if (printer->kind != KindPrinter || printer->id[0] == '\0') return;
    platformLockKnown();
    DeviceEvent *entry = findKnown(printer->id);
    if (entry == NULL) {
        entry = &known[nextKnown];
        nextKnown = (nextKnown + 1) % knownRoom;
    }
    *entry = *printer;
    platformUnlockKnown();
}

void knownRecallAndForget(DeviceEvent *printer)
{
    if (printer->kind != KindPrinter || printer->id[0] == '\0') return;
    platformLockKnown();
    DeviceEvent *entry = findKnown(printer->id);
    if (entry != NULL) {
        if (!printer->hasIds && entry->hasIds) {
            printer->hasIds = true;
            printer->vendorId = entry->vendorId;
            printer->productId = entry->productId;
        }
        fillText(printer->manufacturer, entry->manufacturer);
        fillText(printer->product, entry->product);
        fillText(printer->serialNumber, entry->serialNumber);
        entry->id[0] = '\0';
    }
    platformUnlockKnown();
}
