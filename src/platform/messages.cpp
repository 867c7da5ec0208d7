// FormatMessage from a table of the English system texts of the codes the system meets.
#include "kobject.h"

#include <platform/faults.h>

#include <cstdlib>
#include <unordered_map>

namespace {

const std::unordered_map<uint32_t, const char*>& Messages() {
    static const std::unordered_map<uint32_t, const char*> table = {
        {0, "The operation completed successfully.\r\n"},
        {1, "Incorrect function.\r\n"},
        {2, "The system cannot find the file specified.\r\n"},
        {3, "The system cannot find the path specified.\r\n"},
        {4, "The system cannot open the file.\r\n"},
        {5, "Access is denied.\r\n"},
        {6, "The handle is invalid.\r\n"},
        {8, "Not enough memory resources are available to process this command.\r\n"},
        {13, "The data is invalid.\r\n"},
        {14, "Not enough memory resources are available to complete this operation.\r\n"},
        {18, "There are no more files.\r\n"},
        {32, "The process cannot access the file because it is being used by another process.\r\n"},
        {38, "Reached the end of the file.\r\n"},
        {50, "The request is not supported.\r\n"},
        {80, "The file exists.\r\n"},
        {87, "The parameter is incorrect.\r\n"},
        {109, "The pipe has been ended.\r\n"},
        {112, "There is not enough space on the disk.\r\n"},
        {120, "This function is not supported on this system.\r\n"},
        {121, "The semaphore timeout period has expired.\r\n"},
        {122, "The data area passed to a system call is too small.\r\n"},
        {123, "The filename, directory name, or volume label syntax is incorrect.\r\n"},
        {126, "The specified module could not be found.\r\n"},
        {127, "The specified procedure could not be found.\r\n"},
        {145, "The directory is not empty.\r\n"},
        {183, "Cannot create a file when that file already exists.\r\n"},
        {193, "%1 is not a valid Win32 application.\r\n"},
        {206, "The filename or extension is too long.\r\n"},
        {231, "All pipe instances are busy.\r\n"},
        {232, "The pipe is being closed.\r\n"},
        {233, "No process is on the other end of the pipe.\r\n"},
        {234, "More data is available.\r\n"},
        {258, "The wait operation timed out.\r\n"},
        {535, "There is a process on other end of the pipe.\r\n"},
        {536, "Waiting for a process to open the other end of the pipe.\r\n"},
        {995,
         "The I/O operation has been aborted because of either a thread exit or an application "
         "request.\r\n"},
        {996, "Overlapped I/O event is not in a signaled state.\r\n"},
        {997, "Overlapped I/O operation is in progress.\r\n"},
        {1004, "Invalid flags.\r\n"},
        {1009, "The configuration registry database is corrupt.\r\n"},
        {1010, "The configuration registry key is invalid.\r\n"},
        {1018,
         "Illegal operation attempted on a registry key that has been marked for deletion.\r\n"},
        {1053,
         "The service did not respond to the start or control request in a timely "
         "fashion.\r\n"},
        {1060, "The specified service does not exist as an installed service.\r\n"},
        {1052, "The requested control is not valid for this service.\r\n"},
        {1062, "The service has not been started.\r\n"},
        {1332, "No mapping between account names and security IDs was done.\r\n"},
        {1113,
         "No mapping for the Unicode character exists in the target multi-byte code page.\r\n"},
        {1168, "Element not found.\r\n"},
        {1223, "The operation was canceled by the user.\r\n"},
        {1305, "The revision level is unknown.\r\n"},
        {1336, "The access control list (ACL) structure is invalid.\r\n"},
        {1337, "The security ID structure is invalid.\r\n"},
        {1338, "The security descriptor structure is invalid.\r\n"},
        {1460, "This operation returned because the timeout period expired.\r\n"},
        {1630, "Data of this type is not supported.\r\n"},
        {1722, "The RPC server is unavailable.\r\n"},
        {1920, "The file cannot be accessed by the system.\r\n"},
        {0x80004001u, "Not implemented\r\n"},
        {0x80004002u, "No such interface supported\r\n"},
        {0x80004003u, "Invalid pointer\r\n"},
        {0x80004004u, "Operation aborted\r\n"},
        {0x80004005u, "Unspecified error\r\n"},
        {0x8000FFFFu, "Catastrophic failure\r\n"},
        {0x8000000Au, "The data necessary to complete this operation is not yet available.\r\n"},
        {0x8000000Bu, "The operation attempted to access data outside the valid range\r\n"},
        {0x80040110u, "Class does not support aggregation (or class object is remote)\r\n"},
        {0x80040111u, "ClassFactory cannot supply requested class\r\n"},
        {0x80040154u, "Class not registered\r\n"},
        {0x800401F9u, "Error in the DLL\r\n"},
        {0x800401F0u, "CoInitialize has not been called.\r\n"},
        {0x800401F3u, "Invalid class string\r\n"},
        {0x800401F8u, "DLL could not be found\r\n"},
        {0x800401F9u, "Error in the DLL\r\n"},
        {0x80010106u, "Cannot change thread mode after it is set.\r\n"},
        // Media Foundation
        {0xC00D36B0u, "Platform not initialized. Please call MFStartup().\r\n"},
        {0xC00D36B1u, "The buffer was too small to carry out the requested action.\r\n"},
        {0xC00D36B2u, "The request is invalid in the current state.\r\n"},
        {0xC00D36B3u, "The stream number provided was invalid.\r\n"},
        {0xC00D36B4u,
         "The data specified for the media type is invalid, inconsistent, or not supported by this "
         "object.\r\n"},
        {0xC00D36B9u,
         "An object ran out of media types to suggest therefore the requested chain of streaming "
         "objects cannot be completed.\r\n"},
        {0xC00D36BAu, "The object does not support the specified service.\r\n"},
        {0xC00D36BBu, "An unexpected error has occurred in the operation requested.\r\n"},
        {0xC00D36BDu, "Invalid type.\r\n"},
        {0xC00D36BEu, "The file is not in the expected format.\r\n"},
        {0xC00D36C3u, "The provided URL scheme is not supported.\r\n"},
        {0xC00D36C4u, "The byte stream type of the given URL is unsupported.\r\n"},
        {0xC00D36C5u, "The given time format is unsupported.\r\n"},
        {0xC00D36C8u, "The sample has no timestamp.\r\n"},
        {0xC00D36C9u, "The sample has no duration.\r\n"},
        {0xC00D36CBu, "The stream contains invalid data.\r\n"},
        {0xC00D36E3u, "The requested version of Media Foundation is not supported.\r\n"},
        {0xC00D36E6u, "The requested attribute was not found.\r\n"},
        {0xC00D3704u,
         "The hardware MFT failed to start streaming due to lack of hardware resources.\r\n"},
        {0xC00D3EA2u, "The video recording device is no longer present.\r\n"},
        // Windows Imaging Component.
        {0x88982F04u, "The codec is in the wrong state.\r\n"},
        {0x88982F05u, "The value is out of range.\r\n"},
        {0x88982F07u, "The image format is unknown.\r\n"},
        {0x88982F0Cu, "The component is not initialized.\r\n"},
        {0x88982F45u, "The palette is unavailable.\r\n"},
        {0x88982F50u, "The component cannot be found.\r\n"},
        {0x88982F51u, "The bitmap size is outside the valid range.\r\n"},
        {0x88982F60u, "The image is unrecognized.\r\n"},
        {0x88982F61u, "The image header is unrecognized.\r\n"},
        {0x88982F62u, "The bitmap frame is missing.\r\n"},
        {0x88982F70u, "The stream data is unrecognized.\r\n"},
        {0x88982F72u, "Failed to read from the stream.\r\n"},
        {0x88982F80u, "The bitmap pixel format is unsupported.\r\n"},
        {0x88982F81u, "The operation is unsupported.\r\n"},
        {0x88982F8Cu, "The buffer allocated is insufficient.\r\n"},
    };
    return table;
}

// The table entry for a code; HRESULTs of facility Win32 use the Win32 code's text.
const char* Lookup(uint32_t code) {
    auto& table = Messages();
    auto it = table.find(code);
    if (it != table.end())
        return it->second;
    if ((code & 0xFFFF0000u) == 0x80070000u) {
        it = table.find(code & 0xFFFFu);
        if (it != table.end())
            return it->second;
    }
    return nullptr;
}

#define ERROR_MR_MID_NOT_FOUND 317L
#define ERROR_RESOURCE_LANG_NOT_FOUND 1815L

template <class Char, class Convert>
DWORD Format(DWORD flags, DWORD message_id, DWORD language_id, Char* buffer, DWORD size,
             Convert convert) {
    if (auto code = platform::CheckFault("FormatMessage")) {
        SetLastError(*code);
        return 0;
    }
    if (!(flags & FORMAT_MESSAGE_FROM_SYSTEM) || !(flags & FORMAT_MESSAGE_IGNORE_INSERTS)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (language_id != 0 && language_id != 0x0409 && language_id != 0x0400) {
        SetLastError(ERROR_RESOURCE_LANG_NOT_FOUND);
        return 0;
    }
    const char* text = Lookup(message_id);
    if (!text) {
        SetLastError(ERROR_MR_MID_NOT_FOUND);
        return 0;
    }
    auto converted = convert(text);
    if (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
        auto* p = static_cast<Char*>(LocalAlloc(LPTR, (converted.size() + 1) * sizeof(Char)));
        if (!p)
            return 0;
        std::copy(converted.begin(), converted.end(), p);
        *reinterpret_cast<Char**>(buffer) = p;
        return static_cast<DWORD>(converted.size());
    }
    if (!buffer || converted.size() + 1 > size) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::copy(converted.begin(), converted.end(), buffer);
    buffer[converted.size()] = 0;
    return static_cast<DWORD>(converted.size());
}

}  // namespace

DWORD WINAPI FormatMessageA(DWORD flags, LPCVOID, DWORD message_id, DWORD language_id, LPSTR buffer,
                            DWORD size, void*) {
    return Format(flags, message_id, language_id, buffer, size,
                  [](const char* t) { return std::string(t); });
}

DWORD WINAPI FormatMessageW(DWORD flags, LPCVOID, DWORD message_id, DWORD language_id,
                            LPWSTR buffer, DWORD size, void*) {
    return Format(flags, message_id, language_id, buffer, size,
                  [](const char* t) { return platform::FromUtf8(t); });
}
