// One software camera in the frame server: the media source that its registered library makes,
// driven as Windows' frame server drives it, and the applications that read it.
#pragma once

#include "frame_server_wire.h"
#include "mf_internal.h"
#include "shared_frames.h"

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace platform::frameserver {

// An application's connection, as a camera sends to it.
class Peer {
  public:
    virtual ~Peer() = default;
    // One message, with a descriptor to pass (-1: none); false when the application is gone.
    virtual bool Send(const Writer& message, int fd = -1) = 0;
};

using GetClassObjectFunction = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, LPVOID*);

class CameraHost : public std::enable_shared_from_this<CameraHost> {
  public:
    CameraHost(std::wstring source_id, std::wstring friendly_name, std::wstring link,
               uint32_t owner_pid);
    ~CameraHost();
    CameraHost(const CameraHost&) = delete;
    CameraHost& operator=(const CameraHost&) = delete;

    const std::wstring& source_id() const { return source_id_; }
    const std::wstring& friendly_name() const { return friendly_name_; }
    const std::wstring& link() const { return link_; }
    uint32_t owner_pid() const { return owner_pid_; }

    // The class factory of the class id, an activation object from it, the media source from
    // that, then the source's inspection: the first failure, with everything undone.
    HRESULT Activate(GetClassObjectFunction get_class_object, const CLSID& clsid);
    // Shuts the source down (Shutdown, ShutdownObject, DetachObject) and releases every object
    // of the library; the applications that read the camera learn that it is gone.
    void Shutdown();

    // An application opens the camera: the description of its source in the reply.
    HRESULT Open(const std::shared_ptr<Peer>& peer, Writer& reply);
    void Close(Peer* peer);
    HRESULT StartStreams(Peer* peer, Reader& request);
    HRESULT StopStreams(Peer* peer);
    void RequestSample(Peer* peer, uint32_t stream_id);
    void ReleaseSample(Peer* peer, uint64_t region, uint32_t frame);

    // Called by the event readers of the source and its streams (-1: the source).
    void OnEvent(int stream, IMFMediaEvent* event);
    void OnEventsEnded(int stream, HRESULT hr);
    // A sample request of the frame server that the source dropped unanswered.
    void OnRequestDropped(DWORD stream_id);

  private:
    struct ConsumerStream {
        bool started = false;
        int pending = 0;  // requests not yet answered
    };
    struct Consumer {
        std::shared_ptr<Peer> peer;
        std::map<DWORD, ConsumerStream> streams;
        std::set<uint64_t> regions;  // regions whose memory it has
        std::map<std::pair<uint64_t, uint32_t>, int> holds;
    };
    struct Held {
        Ref<IMFSample> sample;
        int count = 0;
    };
    struct Stream {
        DWORD id = 0;
        bool shared = false;
        Ref<IMFStreamDescriptor> descriptor;       // the source's
        std::vector<Ref<IMFMediaType>> types;      // our copies
        Ref<IMFAttributes> attributes;             // copy of the stream attributes
        Ref<IMFAttributes> descriptor_attributes;  // copy
        int current = -1;                          // index of the type in use
        Ref<IMFMediaStream> stream;                // from MENewStream
        bool running = false;
        uint64_t started_events = 0;
        uint64_t stopped_events = 0;
        HRESULT failure = S_OK;
        int outstanding = 0;   // requests of the frame server the source holds
        int drops_in_row = 0;  // requests the source dropped since the last sample or start
        Ref<IMFVideoSampleAllocatorEx> allocator;  // given to the source, or for copies
        bool allocator_given = false;
        std::map<std::pair<uint64_t, uint32_t>, Held> held;
    };

    HRESULT Inspect();
    HRESULT Subscribe(int stream, IMFMediaEventGenerator* generator);
    void Undo();
    Stream* FindStream(DWORD id);
    int IndexOf(DWORD id) const;
    // Asks the source for as many samples as the readiest application waits for.
    void Pump(DWORD stream_id);
    void DeliverSample(int stream, IMFSample* sample);
    HRESULT ToSharedFrame(int stream, IMFSample* sample, Ref<IMFSample>* out,
                          std::shared_ptr<SharedFrame>* frame);
    // Waits (mutex_ held) until the stream's start or stop event count passes `seen`.
    HRESULT WaitForTransition(std::unique_lock<std::mutex>& lock, DWORD id, bool started,
                              uint64_t seen);
    HRESULT StartSourceStreams(const std::vector<std::pair<DWORD, int>>& wanted);
    void StopStreamsOf(Consumer& consumer, std::vector<DWORD>* idle);
    void StopIdleStreams(const std::vector<DWORD>& idle, bool stop_source);
    void ReleaseHolds(Consumer& consumer, std::vector<Ref<IMFSample>>* released);
    void SendToAll(const std::vector<std::shared_ptr<Peer>>& peers, const Writer& message);

    const std::wstring source_id_;
    const std::wstring friendly_name_;
    const std::wstring link_;
    const uint32_t owner_pid_;

    std::mutex op_mutex_;  // one control operation at a time; may be held while calling the source
    Ref<IClassFactory> factory_;
    Ref<IMFActivate> activate_;
    Ref<IMFMediaSourceEx> source_;
    Ref<IMFPresentationDescriptor> descriptor_;
    Ref<IMFAttributes> source_attributes_;      // copy
    Ref<IMFAttributes> descriptor_attributes_;  // copy
    DWORD characteristics_ = 0;
    bool source_started_ = false;

    std::mutex mutex_;  // the state below; never held while calling the source or an application
    std::condition_variable changed_;
    std::vector<Stream> streams_;
    std::map<Peer*, Consumer> consumers_;
    bool shut_down_ = false;
};

}  // namespace platform::frameserver
