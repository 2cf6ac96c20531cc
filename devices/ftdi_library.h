#pragma once
// FTDI's D2XX library, loaded at run time: the only code of the server that loads a library itself.
// The file is asked for by its plain name, so the system's library search path (and LD_LIBRARY_PATH)
// decide which one is taken; a machine without it simply has no KD 25 link.

#include <cstdint>

namespace d2xx {

// The library's own types on this platform; 0 (FT_OK) is success.
using FT_HANDLE = void*;
using FT_STATUS = uint32_t;
using DWORD = uint32_t;
using ULONG = uint32_t;
using UCHAR = uint8_t;

constexpr FT_STATUS FT_OK = 0;

using CreateDeviceInfoListFn = FT_STATUS (*)(DWORD* deviceCount);
using OpenFn = FT_STATUS (*)(int deviceIndex, FT_HANDLE* handle);
using CloseFn = FT_STATUS (*)(FT_HANDLE handle);
using SetBaudRateFn = FT_STATUS (*)(FT_HANDLE handle, ULONG baudRate);
using SetDataCharacteristicsFn = FT_STATUS (*)(FT_HANDLE handle, UCHAR wordLength, UCHAR stopBits, UCHAR parity);
using GetStatusFn = FT_STATUS (*)(FT_HANDLE handle, DWORD* receiveQueue, DWORD* transmitQueue, DWORD* events);
using ReadFn = FT_STATUS (*)(FT_HANDLE handle, void* buffer, DWORD bytesToRead, DWORD* bytesRead);
using WriteFn = FT_STATUS (*)(FT_HANDLE handle, void* buffer, DWORD bytesToWrite, DWORD* bytesWritten);
using GetDriverVersionFn = FT_STATUS (*)(FT_HANDLE handle, DWORD* version);
using GetLibraryVersionFn = FT_STATUS (*)(DWORD* version);

}  // namespace d2xx

class FtdiLibrary {
public:
    static constexpr const char* FILE_NAME = "libftd2xx.so";

    // Loads the library and takes its ten entry points by name; an entry the library lacks stays
    // null (every caller checks it). Throws the const char* "DLL" when the library cannot be loaded.
    explicit FtdiLibrary(const char* fileName = FILE_NAME);
    ~FtdiLibrary();
    FtdiLibrary(const FtdiLibrary&) = delete;
    FtdiLibrary& operator=(const FtdiLibrary&) = delete;

    d2xx::CreateDeviceInfoListFn createDeviceInfoList = nullptr;
    d2xx::OpenFn open = nullptr;
    d2xx::CloseFn close = nullptr;
    d2xx::SetBaudRateFn setBaudRate = nullptr;
    d2xx::SetDataCharacteristicsFn setDataCharacteristics = nullptr;
    d2xx::GetStatusFn getStatus = nullptr;
    d2xx::ReadFn read = nullptr;
    d2xx::WriteFn write = nullptr;
    d2xx::GetDriverVersionFn getDriverVersion = nullptr;
    d2xx::GetLibraryVersionFn getLibraryVersion = nullptr;

private:
    void* module = nullptr;
};
