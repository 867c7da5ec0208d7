// Test switches of the stand-in's source reader (MFCreateSourceReaderFromURL).
//
// Video samples: by default each sample holds one 2D buffer (IMF2DBuffer2) whose pitch is the
// width rounded up to a multiple of 64 bytes, with the interleaved chroma plane starting at
// height x pitch. With contiguous buffers each sample holds one plain IMFMediaBuffer of exactly
// width x height x 3 / 2 bytes (no IMF2DBuffer interfaces).
//   In-process:       platform::SetMfContiguousBuffers(true)
//   In a child:       PLATFORM_MF_CONTIGUOUS_BUFFERS=1
//
// A reader that cannot scale: SetCurrentMediaType accepts a video type of any frame size but
// keeps delivering, and reporting, the file's own frame size.
//   In-process:       platform::SetMfReaderScales(false)
//   In a child:       PLATFORM_MF_READER_NO_SCALE=1
//
// Both are read when a reader is created; the in-process setting wins over the environment.
//
// A hook that every open of a local file calls first, on the opening thread, with the file's
// path: a test holds an open there. In-process only: platform::SetMfOpenHook(hook), nullptr
// for none.
// Failures: platform::InjectFault (<platform/faults.h>) with the names "MFStartup",
// "MFCreateSourceReaderFromURL", "IMFSourceReader::GetNativeMediaType",
// "IMFSourceReader::SetCurrentMediaType",
// "IMFSourceReader::ReadSample", "IMFSourceReader::Flush", "IMFSourceReader::SetCurrentPosition",
// "IMFSample::ConvertToContiguousBuffer", "IMFMediaBuffer::Lock", "IMF2DBuffer2::Lock2DSize",
// "MFCreateAttributes", "MFCreateMediaType", "MFCreateSample", "MFCreateMemoryBuffer".
#pragma once

namespace platform {

// The byte that the memory of every new media buffer holds in debug builds (release builds leave
// it as the allocator gives it, as Windows does): nothing clears a frame that nobody wrote.
inline constexpr unsigned char kNewBufferPattern = 0xCD;

void SetMfContiguousBuffers(bool contiguous);
void SetMfReaderScales(bool scales);
void SetMfOpenHook(void (*hook)(const char* path));

}  // namespace platform
