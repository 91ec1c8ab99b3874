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
#ifdef ADDON_TEST_CLOBBER_FLOAT_ARGS
    /* Test builds only: the floating-point argument registers are volatile
     * across calls in the x64 calling convention, and Windows' own loader
     * code may well use them while it binds an import. Zeroing them here
     * does what such a loader may do, so a test can tell whether a bound
     * call still gets its double argument. */
#ifdef _WIN64
    __asm__ volatile("xorps %%xmm0, %%xmm0\n\txorps %%xmm1, %%xmm1\n\t"
                     "xorps %%xmm2, %%xmm2\n\txorps %%xmm3, %%xmm3"
                     ::: "xmm0", "xmm1", "xmm2", "xmm3");
#endif
#endif
    if (event == dliNotePreLoadLibrary && info != NULL && info->szDll != NULL
        && lstrcmpiA(info->szDll, "node.exe") == 0) {
        return (FARPROC)GetModuleHandleA(NULL);
    }
    return NULL;
}

PfnDliHook __pfnDliNotifyHook2 = addonDelayLoadHook;

#if defined(_WIN64) && !defined(ADDON_TEST_BIND_ON_FIRST_CALL)
/*
 * The x86_64 thunk that dlltool puts in front of the delay-load helper saves
 * the integer argument registers (rcx, rdx, r8, r9) but not the
 * floating-point ones (xmm0-xmm3). The first call of a Node-API function
 * that takes a double, such as napi_create_double, would reach the function
 * with whatever the helper and the loader left in those registers. So the
 * 64-bit add-ons bind every delayed import while they load, before any of
 * their own code runs (this constructor's priority puts it ahead of the
 * default one of static initializers and napi_module_register's caller);
 * afterwards no call goes through the thunk. The helper finds the imports
 * through the header's delay-import directory, which pe_delay_directory.sh
 * records after linking.
 *
 * A host that lacks one of the functions an add-on imports then fails the
 * add-on's load (the helper raises its exception inside the DLL's
 * initialization, which the system loader reports as a failed load) instead
 * of failing at the first call of that function.
 *
 * The 32-bit thunk needs none of this: there, arguments travel on the stack.
 */
__attribute__((constructor(101))) static void addonBindDelayedImports(void)
{
    __HrLoadAllImportsForDll("node.exe");
}
#endif

/*
 * dlltool's delay-load descriptors land in .text$2. The PE format wants the
 * array of them ended by an all-zero descriptor and recorded in the header's
 * delay-import directory; GNU ld of this toolchain does neither, so this
 * zero descriptor follows them (.text$3 sorts right after .text$2) and
 * pe_delay_directory.sh records the array after linking. The 32-bit
 * delay-load helper needs neither: they let tools list the delayed imports,
 * and let the 64-bit add-ons bind them all at load.
 */
__attribute__((section(".text$3"), aligned(4), used))
const unsigned char addonDelayImportEnd[32] = {0};
