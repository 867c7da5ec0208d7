// A talmox serve child with one camera of a chosen slot and size, for tests of the frame path.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "config.h"
#include "serve_process.h"
#include "test_support.h"

namespace test {

// Writes a config holding the one camera into the folder and starts serve on it.
inline std::unique_ptr<ServeProcess> ServeOneCamera(const TempDir& dir, const std::string& id,
                                                    int32_t slot, uint32_t width, uint32_t height,
                                                    uint32_t fps = 30) {
    AppConfig config;
    CameraConfig camera;
    camera.id = id;
    camera.slot = slot;
    camera.name = "Camera " + id;
    camera.width = width;
    camera.height = height;
    camera.fps = fps;
    config.cameras.push_back(camera);
    WriteFile(dir / "config.json", ConfigToJson(config));
    return std::make_unique<ServeProcess>(dir / "config.json");
}

}  // namespace test
