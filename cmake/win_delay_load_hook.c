/*
 * Delay-load notify hook shared by the Windows add-ons.
 *
 * The add-ons import Node-API from "node.exe" by delayed loading (LLD's
 * --delayload): each import binds at its first call, through a thunk that
 * saves the argument registers, integer and floating-point, calls the
 * delay-load helper and restores them. The host may be any executable that
 * exports Node-API (an Electron app is not called node.exe), so before the
 * loader looks for a file of that name the hook hands it the module handle
 * of the process's main executable. Every other library and notification is
 * left to the default handling.
 */
#include <windows.h>
#include <delayimp.h>

#ifdef ADDON_TEST_CLOBBER_FLOAT_ARGS
/* Test builds only: how often the helper called the hook, so that a test can
 * tell that an import was bound through it. */
volatile unsigned addonTestHookCalls;
#endif

static FARPROC WINAPI addonDelayLoadHook(unsigned int event, PDelayLoadInfo info)
{
#ifdef ADDON_TEST_CLOBBER_FLOAT_ARGS
    /* The floating-point argument registers are volatile across calls in the
     * x64 calling convention, and Windows' own loader code may well use them
     * while it binds an import. Zeroing them here does what such a loader
     * may do, so a test can tell whether a bound call still gets its double
     * argument. */
    addonTestHookCalls++;
#ifdef _WIN64
    __asm__ volatile("xorps %%xmm0, %%xmm0\n\txorps %%xmm1, %%xmm1\n\t"
                     "xorps %%xmm2, %%xmm2\n\txorps %%xmm3, %%xmm3" ::
                         : "xmm0", "xmm1", "xmm2", "xmm3");
#endif
#endif
    if (event == dliNotePreLoadLibrary && info != NULL && info->szDll != NULL
        && lstrcmpiA(info->szDll, "node.exe") == 0) {
        return (FARPROC)GetModuleHandleA(NULL);
    }
    return NULL;
}

PfnDliHook __pfnDliNotifyHook2 = addonDelayLoadHook;
