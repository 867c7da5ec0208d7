// Commands whose implementation has not landed yet.
#include <cstdio>

#include "commands.h"

namespace {
int NotBuilt(const char* word) {
    std::fprintf(stderr, "%s: not built yet\n", word);
    return 1;
}
}  // namespace

int RunInstallUser() {
    return NotBuilt("install-user");
}
int RunUninstallUser() {
    return NotBuilt("uninstall-user");
}
int RunInstall() {
    return NotBuilt("install");
}
int RunUninstall() {
    return NotBuilt("uninstall");
}
int RunDoctor() {
    return NotBuilt("doctor");
}
int RunPull(const std::wstring&, int32_t) {
    return NotBuilt("pull");
}
