/*
 * Delay-load notify hook shared by the Windows add-ons.
 *
 * The add-ons import Node-API from "node.exe" by delayed loading. The host
 * may be any executable that exports Node-API (an Electron app is not called
 * node.exe), so before the loader looks for a file of that name the hook
 * hands it the module handle of the process's main executable. Every other
 * library and notification is left to the default handling.
 */
#include <windows.h>
#include <delayimp.h>

static FARPROC WINAPI addonDelayLoadHook(unsigned int event, PDelayLoadInfo info)
{
    if (event == dliNotePreLoadLibrary && info != NULL && info->szDll != NULL
        && lstrcmpiA(info->szDll, "node.exe") == 0) {
        return (FARPROC)GetModuleHandleA(NULL);
    }
    return NULL;
}

PfnDliHook __pfnDliNotifyHook2 = addonDelayLoadHook;

/*
 * dlltool's delay-load descriptors land in .text$2. The PE format wants the
 * array of them ended by an all-zero descriptor and recorded in the header's
 * delay-import directory; GNU ld of this toolchain does neither, so this
 * zero descriptor follows them (.text$3 sorts right after .text$2) and
 * pe_delay_directory.sh records the array after linking. The delay-load
 * helper itself needs neither: they let tools list the delayed imports.
 */
__attribute__((section(".text$3"), aligned(4), used))
const unsigned char addonDelayImportEnd[32] = {0};
