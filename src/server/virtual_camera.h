// The software cameras of the camera slots: the class-id text, and creating and removing one
// camera through the Windows virtual camera API.
#pragma once

#include <windows.h>
#include <mfvirtualcamera.h>

#include <cstdint>
#include <string>

#include <winrt/base.h>

// The class id as the system's GUID-to-text call writes it: braces, upper-case hexadecimal, 38
// characters; empty when the conversion fails.
std::wstring GuidToString(const GUID& guid);

// Removes the camera vcam holds, if any, then creates and starts the software camera of the slot
// (0..15) with the slot's class id as source id. On failure sets error, leaves vcam null and
// returns false; on success leaves error untouched. The calling thread must have COM initialised.
bool CreateVirtualCamera(winrt::com_ptr<IMFVirtualCamera>& vcam, int32_t slot,
                         const std::wstring& name, std::string& error);

// Removes and releases the camera vcam holds (a failed removal is logged); nothing when null.
void RemoveVirtualCamera(winrt::com_ptr<IMFVirtualCamera>& vcam);
