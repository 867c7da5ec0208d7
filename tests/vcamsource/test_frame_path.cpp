// The first whole frame path of the system: a JPEG posted over HTTP to a running talmox serve is
// decoded by the camera's engine, sent over the slot pipe and lands in the samples that a host of
// the loaded library pulls.
#include <windows.h>
#include <mfapi.h>
#include <mfidl.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "raw_pipe_client.h"
#include "media_fixtures.h"
#include "one_camera_serve.h"
#include "source_host.h"

using namespace std::chrono_literals;
using winrt::com_ptr;

namespace {

TEST(FramePath, ALiveJpegPostedOverHttpArrivesInThePulledSamples) {
    test::TempDir dir;
    auto serve = test::ServeOneCamera(dir, "cafe0002", 0, 64, 48);
    ASSERT_TRUE(serve->started());

    test::DebugLines log;
    test::MfSession mf;
    test::SourceLibrary library;
    test::SlotSource slot;
    ASSERT_EQ(slot.Activate(library, 0), S_OK);
    EXPECT_EQ(log.Count("[Initialize] media source initialized, slot 0, 64x48\r\n"), 1u);
    com_ptr<IMFMediaStream2> stream = test::StartStream(slot.source.get());
    ASSERT_TRUE(stream);
    EXPECT_TRUE(test::WaitUntil([&] {
        return serve->Request("GET", "/api/v1/cameras/cafe0002")
                   .body.find("\"pipe_clients\":1,\"streaming_clients\":1") != std::string::npos;
    }));

    // Nothing is playing: the store's dark grey.
    com_ptr<IMFSample> sample = test::PullSample(stream.get());
    ASSERT_TRUE(sample);
    std::vector<uint8_t> bytes = test::SampleBytes(sample.get());
    ASSERT_EQ(bytes.size(), 64u * 48 * 3 / 2);
    EXPECT_EQ(bytes[0], 0x20);

    // Grey level 200 is luma 16 + 219 * 200 / 255 = 188 in the limited range the engine writes.
    const test::HttpReply reply =
        serve->Request("POST", "/api/v1/cameras/cafe0002/live-frame", test::GreyJpeg(64, 48, 200),
                       {{"Content-Type", "image/jpeg"}});
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_TRUE(test::WaitUntil([&] {
        sample = test::PullSample(stream.get());
        bytes = sample ? test::SampleBytes(sample.get()) : std::vector<uint8_t>();
        return bytes.size() == 64u * 48 * 3 / 2 && std::abs(bytes[0] - 188) <= 2 &&
               std::abs(bytes[64 * 48 - 1] - 188) <= 2 && std::abs(bytes[64 * 48] - 128) <= 2;
    })) << "first luma "
        << (bytes.empty() ? -1 : bytes[0]);

    sample = nullptr;
    stream = nullptr;
    slot.Release();
    EXPECT_EQ(serve->Stop(), 0);
}

}  // namespace
