// The stand-in's camera frame server: started by the first camera, it loads and drives the
// registered media source, lists the camera among the capture devices, and serves its frames to
// applications in other processes.
#include "frame_server_fixture.h"

using namespace fstest;

TEST_F(FrameServerTest, AStartedCameraIsReadByAnApplication) {
    Register(kSourceA);
    Ptr<IMFVirtualCamera> camera;
    ASSERT_EQ(CreateCamera(kSourceA, &camera, L"Desk cam"), S_OK);
    ASSERT_EQ(camera->Start(nullptr), S_OK);
    EXPECT_NE(platform::FrameServerProcess(), 0u);

    auto devices = Devices();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].name, L"Desk cam");
    Ptr<IMFMediaSource> source;
    ASSERT_EQ(devices[0].activate->ActivateObject(IID_PPV_ARGS(source.put())), S_OK);
    Ptr<IMFSourceReader> reader;
    ASSERT_EQ(MFCreateSourceReaderFromMediaSource(source.get(), nullptr, reader.put()), S_OK);
    Ptr<IMFMediaType> type;
    ASSERT_EQ(reader->GetCurrentMediaType(MF_SOURCE_READER_FIRST_VIDEO_STREAM, type.put()), S_OK);
    UINT32 width = 0, height = 0;
    MFGetAttributeSize(type.get(), MF_MT_FRAME_SIZE, &width, &height);
    EXPECT_EQ(width, 64u);
    EXPECT_EQ(height, 48u);

    Pulled pulled = Pull(reader.get(), 20);
    EXPECT_EQ(pulled.error, S_OK);
    ASSERT_EQ(pulled.frames.size(), 20u);
    for (size_t i = 1; i < pulled.frames.size(); ++i) {
        EXPECT_EQ(pulled.frames[i].number, pulled.frames[i - 1].number + 1);
        EXPECT_TRUE(pulled.frames[i].uniform);
        EXPECT_GT(pulled.frames[i].time, pulled.frames[i - 1].time);
        EXPECT_EQ(pulled.frames[i].tag, pulled.frames[i].number);
    }
    reader = nullptr;
    source = nullptr;
    EXPECT_EQ(camera->Remove(), S_OK);
    EXPECT_TRUE(WaitFor([&] { return CountCalls(log(), "DllMain detach") == 1; }));
}
