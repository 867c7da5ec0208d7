// Records every call of a slot pipe server's streaming callback, for the Linux and the Wine tests.
#pragma once

#include <functional>
#include <mutex>
#include <vector>

namespace test {

struct StreamingEdges {
    std::mutex mutex;
    std::vector<bool> calls;

    std::function<void(bool)> Callback() {
        return [this](bool on) {
            std::lock_guard lock(mutex);
            calls.push_back(on);
        };
    }
    std::vector<bool> Get() {
        std::lock_guard lock(mutex);
        return calls;
    }
};

}  // namespace test
