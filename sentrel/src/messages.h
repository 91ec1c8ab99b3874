/*
 * Every message that sentrel throws, each written once. Each reaches
 * JavaScript as a plain Error with no code property. The platform files
 * return them too (platformPrepare, platformListPrinters), so this header
 * needs nothing but the compiler.
 */
#pragma once

/* start called without an argument, or with one that is no function. */
static const char messageArgumentRequired[] = "Argument is required.";
static const char messageNotAFunction[] = "Argument must be a function.";

/* The system failed a step that has no message of its own: a thread, a
 * window, a udev socket, an enumeration of the printers, or a Node-API call
 * that cannot fail for want of anything the caller gave. */
static const char messageInternalError[] = "Internal error.";

/* Linux: libudev's stable ABI (libudev.so.1) could not be loaded, or lacks a
 * function the monitor uses. */
static const char messageNoLibudev[] = "libudev.so.1 could not be loaded.";
