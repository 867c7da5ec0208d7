// The command functions that the program entry dispatches to.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "slot_clsids.h"

int RunServe(const std::vector<std::string>& args);
int RunInstallUser();
int RunUninstallUser();
int RunInstall();
int RunUninstall();
int RunDoctor();
int RunPull(const std::wstring& name, int32_t seconds);
int RunPullDll(const std::wstring& library_path, int32_t slot, int32_t seconds);

struct IMFMediaSource;
// Starts the source, takes its stream and pulls samples for the given seconds; 0 when at least
// one sample arrived and nothing failed.
int PullFromMediaSource(IMFMediaSource* source, int32_t seconds);
// Reads the source's first video stream through a source reader for the given seconds; 0 when at
// least one sample arrived and nothing failed.
int PullWithSourceReader(IMFMediaSource* source, int32_t seconds);

// The program entry's dispatch: argument list as UTF-8 (argument 0 is the program path).
int RunCommandLine(const std::vector<std::string>& args);
