/*
 * Opens the shared library with dlopen and fills the object's function pointers by symbol name.
 * The handle stays open for the object's whole life and is released in the destructor, after which
 * the pointers must no longer be called.
 */
#include "devices/ftdi_library.h"

#include <dlfcn.h>

namespace {

template <typename Function>
void take(void* module, const char* name, Function& entry)
{
    // A data pointer turned into a function pointer: what dlsym hands out on this platform.
    entry = reinterpret_cast<Function>(dlsym(module, name));
}

}  // namespace

FtdiLibrary::FtdiLibrary(const char* fileName) : module(dlopen(fileName, RTLD_NOW | RTLD_LOCAL))
{
    if (module == nullptr) {
        throw "DLL";
    }
    take(module, "FT_CreateDeviceInfoList", createDeviceInfoList);
    // dlsym returns null for a missing symbol, so that entry stays null.
    take(module, "FT_Open", open);
    take(module, "FT_Close", close);
    take(module, "FT_SetBaudRate", setBaudRate);
    take(module, "FT_SetDataCharacteristics", setDataCharacteristics);
    take(module, "FT_GetStatus", getStatus);
    take(module, "FT_Read", read);
    take(module, "FT_Write", write);
    take(module, "FT_GetDriverVersion", getDriverVersion);
    take(module, "FT_GetLibraryVersion", getLibraryVersion);
}

FtdiLibrary::~FtdiLibrary()
{
    dlclose(module);
}
