// One software camera in the frame server. The source's events are read asynchronously; samples
// are asked for with tokens, at most as many as the readiest application waits for, and each
// sample goes to every application that waits, by reference to its frame in shared memory. A
// stream runs while some application has it started (SetStreamState stops and restarts it), and
// the source stops when the last application closes the camera.
#include "camera_host.h"

#include "kobject.h"

#include <mferror.h>
#include <platform/mfidl_extra.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace platform::frameserver {
namespace {

// A request's token of the frame server; answered once a sample carries it.
// {5C0D7A8E-3B1F-4E5A-9C2D-7A1B3E4F5061}
constexpr GUID kTokenId = {
    0x5c0d7a8e, 0x3b1f, 0x4e5a, {0x9c, 0x2d, 0x7a, 0x1b, 0x3e, 0x4f, 0x50, 0x61}};

// How long a stream may take to report that it started or stopped.
constexpr auto kTransitionTimeout = std::chrono::seconds(10);
// Requests an application may have waiting per stream (a media source keeps as many).
constexpr int kMaxPending = 8;
// Samples of the frame server's own allocator for a source that brings its own samples.
constexpr DWORD kCopySamples = 10;
// Requests the source dropped in a row after which the frame server stops asking until the
// stream starts again or a sample arrives.
constexpr int kMaxDropsInRow = 32;

template <class T>
Ref<T> Share(const Ref<T>& ref) {
    if (ref)
        ref->AddRef();
    return Ref<T>(ref.get());
}

// A copy of the items of a store that belong to no process: every type but IUnknown.
HRESULT CopyPlain(IMFAttributes* from, IMFAttributes* to) {
    UINT32 count = 0;
    HRESULT hr = from->GetCount(&count);
    for (UINT32 i = 0; SUCCEEDED(hr) && i < count; ++i) {
        GUID key = GUID_NULL;
        PROPVARIANT value;
        PropVariantInit(&value);
        hr = from->GetItemByIndex(i, &key, &value);
        if (SUCCEEDED(hr) && value.vt != VT_UNKNOWN)
            hr = to->SetItem(key, value);
        PropVariantClear(&value);
    }
    return hr;
}

HRESULT PlainAttributes(IMFAttributes* from, Ref<IMFAttributes>* out) {
    HRESULT hr = MFCreateAttributes(out->put(), 0);
    if (SUCCEEDED(hr) && from)
        hr = CopyPlain(from, out->get());
    return hr;
}

HRESULT PlainMediaType(IMFMediaType* from, Ref<IMFMediaType>* out) {
    HRESULT hr = CreateMediaTypeObject(out->put());
    if (SUCCEEDED(hr))
        hr = CopyPlain(from, out->get());
    return hr;
}

void Log(const std::wstring& source_id, const char* what, HRESULT hr) {
    std::fprintf(stderr, "frame server [%d]: %s %s: 0x%08X\n", static_cast<int>(::getpid()),
                 ToUtf8(source_id.c_str()).c_str(), what, static_cast<unsigned>(hr));
}

class Token : public ComObject<IUnknown> {
  public:
    Token(std::weak_ptr<CameraHost> host, DWORD stream_id)
        : host_(std::move(host)), stream_id_(stream_id) {}
    void Answer() { answered_ = true; }

  protected:
    ~Token() override {
        if (answered_)
            return;
        // Dropped by the source, maybe under its own locks: the frame server learns of it later.
        PostWorkItem([host = host_, id = stream_id_] {
            if (auto h = host.lock())
                h->OnRequestDropped(id);
        });
    }
    bool QueryBase(REFIID riid, void** ppv) override {
        if (riid == kTokenId) {
            *ppv = static_cast<IUnknown*>(this);
            return true;
        }
        return false;
    }

  private:
    const std::weak_ptr<CameraHost> host_;
    const DWORD stream_id_;
    std::atomic<bool> answered_{false};
};

// Reads the events of the source or of one stream, one asynchronous read after the other.
class EventReader : public ComObject<IMFAsyncCallback> {
  public:
    EventReader(std::weak_ptr<CameraHost> host, int stream, IMFMediaEventGenerator* generator)
        : host_(std::move(host)), stream_(stream), generator_(generator) {
        generator->AddRef();
    }
    HRESULT Begin() { return generator_->BeginGetEvent(this, nullptr); }

    STDMETHODIMP GetParameters(DWORD*, DWORD*) override { return E_NOTIMPL; }
    STDMETHODIMP Invoke(IMFAsyncResult* result) override {
        Ref<IMFMediaEvent> event;
        HRESULT hr = generator_ ? generator_->EndGetEvent(result, event.put()) : MF_E_SHUTDOWN;
        auto host = host_.lock();
        if (SUCCEEDED(hr) && host) {
            host->OnEvent(stream_, event.get());
            event.reset();
            hr = generator_->BeginGetEvent(this, nullptr);
        }
        if (FAILED(hr) || !host) {
            generator_.reset();  // the library's object goes with the last read
            if (host)
                host->OnEventsEnded(stream_, hr);
        }
        return S_OK;
    }

  private:
    const std::weak_ptr<CameraHost> host_;
    const int stream_;
    Ref<IMFMediaEventGenerator> generator_;
};

}  // namespace

CameraHost::CameraHost(std::wstring source_id, std::wstring friendly_name, std::wstring link,
                       uint32_t owner_pid)
    : source_id_(std::move(source_id)),
      friendly_name_(std::move(friendly_name)),
      link_(std::move(link)),
      owner_pid_(owner_pid) {}

CameraHost::~CameraHost() = default;

HRESULT CameraHost::Activate(GetClassObjectFunction get_class_object, const CLSID& clsid) {
    std::lock_guard op(op_mutex_);
    HRESULT hr = get_class_object(clsid, IID_PPV_ARGS(factory_.put()));
    if (SUCCEEDED(hr) && !factory_)
        hr = E_NOINTERFACE;
    if (SUCCEEDED(hr))
        hr = factory_->CreateInstance(nullptr, IID_PPV_ARGS(activate_.put()));
    if (SUCCEEDED(hr) && !activate_)
        hr = E_NOINTERFACE;
    if (SUCCEEDED(hr))
        hr = activate_->ActivateObject(IID_PPV_ARGS(source_.put()));
    if (SUCCEEDED(hr) && !source_)
        hr = E_NOINTERFACE;
    if (SUCCEEDED(hr))
        hr = Inspect();
    if (FAILED(hr))
        Undo();
    Log(source_id_, "activation", hr);
    return hr;
}

// What Windows' frame server reads of a new source: its attributes, characteristics,
// presentation descriptor with each stream's attributes and media types, and how it allocates
// samples; a source that takes the host's allocator gets one over shared memory.
HRESULT CameraHost::Inspect() {
    Ref<IMFAttributes> attributes;
    HRESULT hr = source_->GetSourceAttributes(attributes.put());
    if (SUCCEEDED(hr))
        hr = PlainAttributes(attributes.get(), &source_attributes_);
    if (SUCCEEDED(hr))
        hr = source_->GetCharacteristics(&characteristics_);
    if (SUCCEEDED(hr))
        hr = source_->CreatePresentationDescriptor(descriptor_.put());
    if (SUCCEEDED(hr) && !descriptor_)
        hr = E_POINTER;
    if (SUCCEEDED(hr))
        hr = PlainAttributes(descriptor_.get(), &descriptor_attributes_);
    DWORD count = 0;
    if (SUCCEEDED(hr))
        hr = descriptor_->GetStreamDescriptorCount(&count);
    std::vector<Stream> streams(SUCCEEDED(hr) ? count : 0);
    for (DWORD i = 0; SUCCEEDED(hr) && i < count; ++i) {
        Stream& s = streams[i];
        BOOL selected = FALSE;
        Ref<IMFMediaTypeHandler> handler;
        hr = descriptor_->GetStreamDescriptorByIndex(i, &selected, s.descriptor.put());
        if (SUCCEEDED(hr))
            hr = s.descriptor->GetStreamIdentifier(&s.id);
        if (SUCCEEDED(hr))
            hr = PlainAttributes(s.descriptor.get(), &s.descriptor_attributes);
        if (SUCCEEDED(hr))
            hr = s.descriptor->GetMediaTypeHandler(handler.put());
        DWORD types = 0;
        if (SUCCEEDED(hr))
            hr = handler->GetMediaTypeCount(&types);
        Ref<IMFMediaType> current;
        if (SUCCEEDED(hr) && FAILED(handler->GetCurrentMediaType(current.put())))
            current.reset();
        for (DWORD t = 0; SUCCEEDED(hr) && t < types; ++t) {
            Ref<IMFMediaType> native, copy;
            hr = handler->GetMediaTypeByIndex(t, native.put());
            if (SUCCEEDED(hr))
                hr = PlainMediaType(native.get(), &copy);
            if (SUCCEEDED(hr)) {
                if (current && current.get() == native.get())
                    s.current = static_cast<int>(t);
                s.types.push_back(std::move(copy));
            }
        }
        Ref<IMFAttributes> stream_attributes;
        if (SUCCEEDED(hr))
            hr = source_->GetStreamAttributes(s.id, stream_attributes.put());
        if (SUCCEEDED(hr))
            hr = PlainAttributes(stream_attributes.get(), &s.attributes);
        if (SUCCEEDED(hr)) {
            s.shared = MFGetAttributeUINT32(s.attributes.get(), MF_DEVICESTREAM_FRAMESERVER_SHARED,
                                            FALSE) != FALSE;
        }
    }
    Ref<IMFSampleAllocatorControl> control;
    if (SUCCEEDED(hr) && FAILED(source_->QueryInterface(IID_PPV_ARGS(control.put()))))
        control.reset();
    for (Stream& s : streams) {
        if (FAILED(hr) || !control)
            break;
        DWORD input = 0;
        MFSampleAllocatorUsage usage = MFSampleAllocatorUsage_DoesNotAllocate;
        hr = control->GetAllocatorUsage(s.id, &input, &usage);
        if (SUCCEEDED(hr) && usage == MFSampleAllocatorUsage_UsesProvidedAllocator) {
            hr = CreateVideoSampleAllocatorOn(std::make_shared<SharedFrameMemory>(),
                                              IID_PPV_ARGS(s.allocator.put()));
            if (SUCCEEDED(hr))
                hr = control->SetDefaultAllocator(s.id, s.allocator.get());
            s.allocator_given = SUCCEEDED(hr);
        }
    }
    if (SUCCEEDED(hr)) {
        std::lock_guard lock(mutex_);
        streams_ = std::move(streams);
    }
    if (SUCCEEDED(hr))
        hr = Subscribe(-1, source_.get());
    return hr;
}

HRESULT CameraHost::Subscribe(int stream, IMFMediaEventGenerator* generator) {
    auto* reader = new (std::nothrow) EventReader(weak_from_this(), stream, generator);
    if (!reader)
        return E_OUTOFMEMORY;
    HRESULT hr = reader->Begin();
    reader->Release();  // the generator holds it while the read is pending
    return hr;
}

// Shuts the library's objects down and lets go of them (op_mutex_ held).
void CameraHost::Undo() {
    if (source_)
        source_->Shutdown();
    if (activate_) {
        activate_->ShutdownObject();
        activate_->DetachObject();
    }
    std::vector<Stream> streams;
    {
        std::lock_guard lock(mutex_);
        streams.swap(streams_);
    }
    for (Stream& s : streams) {
        if (s.allocator)
            s.allocator->UninitializeSampleAllocator();
    }
    streams.clear();
    descriptor_.reset();
    source_.reset();
    activate_.reset();
    factory_.reset();
    source_started_ = false;
}

void CameraHost::Shutdown() {
    std::lock_guard op(op_mutex_);
    std::vector<std::shared_ptr<Peer>> peers;
    std::vector<Ref<IMFSample>> released;
    {
        std::lock_guard lock(mutex_);
        if (shut_down_)
            return;
        shut_down_ = true;
        for (auto& [key, consumer] : consumers_)
            peers.push_back(consumer.peer);
        consumers_.clear();
        for (Stream& s : streams_) {
            s.running = false;
            for (auto& [key, held] : s.held)
                released.push_back(std::move(held.sample));
            s.held.clear();
        }
        changed_.notify_all();
    }
    released.clear();
    Writer lost(Message::DeviceLost);
    lost.Hr(MF_E_VIDEO_RECORDING_DEVICE_INVALIDATED);
    SendToAll(peers, lost);
    if (source_ && source_started_)
        source_->Stop();
    Undo();
    Log(source_id_, "shut down", S_OK);
}

CameraHost::Stream* CameraHost::FindStream(DWORD id) {
    for (Stream& s : streams_) {
        if (s.id == id)
            return &s;
    }
    return nullptr;
}

int CameraHost::IndexOf(DWORD id) const {
    for (size_t i = 0; i < streams_.size(); ++i) {
        if (streams_[i].id == id)
            return static_cast<int>(i);
    }
    return -1;
}

HRESULT CameraHost::Open(const std::shared_ptr<Peer>& peer, Writer& reply) {
    std::lock_guard op(op_mutex_);
    std::lock_guard lock(mutex_);
    if (shut_down_)
        return MF_E_VIDEO_RECORDING_DEVICE_INVALIDATED;
    consumers_[peer.get()].peer = peer;
    reply.Hr(S_OK);
    reply.Attributes(source_attributes_.get());
    reply.U32(characteristics_);
    reply.Attributes(descriptor_attributes_.get());
    reply.U32(static_cast<uint32_t>(streams_.size()));
    for (const Stream& s : streams_) {
        reply.U32(s.id);
        reply.Attributes(s.attributes.get());
        reply.Attributes(s.descriptor_attributes.get());
        reply.U32(static_cast<uint32_t>(s.types.size()));
        for (const auto& type : s.types)
            reply.Attributes(type.get());
        reply.U32(static_cast<uint32_t>(s.current));
    }
    return S_OK;
}

HRESULT CameraHost::StartStreams(Peer* peer, Reader& request) {
    std::lock_guard op(op_mutex_);
    struct Wanted {
        DWORD id;
        bool selected;
        Ref<IMFMediaType> type;
    };
    std::vector<Wanted> requested(request.U32());
    for (Wanted& w : requested) {
        w.id = request.U32();
        w.selected = request.U32() != 0;
        HRESULT hr = ReadMediaType(request, w.type.put());
        if (FAILED(hr) || !request.ok())
            return E_INVALIDARG;
    }
    std::vector<std::pair<DWORD, int>> to_start;
    std::vector<DWORD> selected;
    {
        std::lock_guard lock(mutex_);
        if (shut_down_)
            return MF_E_VIDEO_RECORDING_DEVICE_INVALIDATED;
        auto consumer = consumers_.find(peer);
        if (consumer == consumers_.end())
            return MF_E_INVALIDREQUEST;
        for (const Wanted& w : requested) {
            Stream* s = FindStream(w.id);
            if (!s)
                return MF_E_INVALIDSTREAMNUMBER;
            if (!w.selected)
                continue;
            // The first native type that has every item of the asked-for one.
            int index = -1;
            for (size_t t = 0; t < s->types.size() && index < 0; ++t) {
                BOOL match = FALSE;
                if (SUCCEEDED(s->types[t]->Compare(w.type.get(), MF_ATTRIBUTES_MATCH_THEIR_ITEMS,
                                                   &match)) &&
                    match) {
                    index = static_cast<int>(t);
                }
            }
            if (index < 0)
                return MF_E_INVALIDMEDIATYPE;
            bool others = false;
            for (const auto& [key, c] : consumers_) {
                auto it = c.streams.find(w.id);
                others = others || (key != peer && it != c.streams.end() && it->second.started);
            }
            if (others && !s->shared)
                return MF_E_HW_MFT_FAILED_START_STREAMING;  // in use by another application
            if (s->running && index != s->current)
                return MF_E_INVALIDMEDIATYPE;  // running in another format for another application
            if (!s->running)
                to_start.emplace_back(w.id, index);
            selected.push_back(w.id);
        }
    }
    HRESULT hr = StartSourceStreams(to_start);
    if (FAILED(hr))
        return hr;
    std::vector<DWORD> idle;
    {
        std::lock_guard lock(mutex_);
        auto consumer = consumers_.find(peer);
        if (consumer == consumers_.end())
            return MF_E_VIDEO_RECORDING_DEVICE_INVALIDATED;
        for (const Wanted& w : requested) {
            ConsumerStream& cs = consumer->second.streams[w.id];
            if (w.selected) {
                cs.started = true;
            } else if (cs.started) {
                cs.started = false;
                cs.pending = 0;
                bool others = false;
                for (const auto& [key, c] : consumers_) {
                    auto it = c.streams.find(w.id);
                    others = others || (it != c.streams.end() && it->second.started);
                }
                if (!others)
                    idle.push_back(w.id);
            }
        }
    }
    StopIdleStreams(idle, false);
    return S_OK;
}

// Starts the streams in the formats asked for: a stream the source already has is set running,
// otherwise the source is started with it selected (op_mutex_ held).
HRESULT CameraHost::StartSourceStreams(const std::vector<std::pair<DWORD, int>>& wanted) {
    if (wanted.empty())
        return S_OK;
    std::vector<Ref<IMFMediaStream2>> known;
    std::vector<uint64_t> seen;
    bool restart_source = !source_started_;
    for (const auto& [id, index] : wanted) {
        Ref<IMFMediaTypeHandler> handler;
        Ref<IMFMediaType> native;
        Ref<IMFStreamDescriptor> descriptor;
        Ref<IMFVideoSampleAllocatorEx> copies;
        bool allocator_given = false;
        {
            std::lock_guard lock(mutex_);
            Stream* s = FindStream(id);
            if (!s)
                return MF_E_INVALIDSTREAMNUMBER;
            descriptor = Share(s->descriptor);
            s->current = index;
            s->failure = S_OK;
            seen.push_back(s->started_events);
            allocator_given = s->allocator_given;
            Ref<IMFMediaStream2> stream2;
            if (s->stream && SUCCEEDED(s->stream->QueryInterface(IID_PPV_ARGS(stream2.put())))) {
                known.push_back(std::move(stream2));
            } else {
                restart_source = true;
            }
            if (!allocator_given) {
                if (!s->allocator) {
                    HRESULT hr = CreateVideoSampleAllocatorOn(std::make_shared<SharedFrameMemory>(),
                                                              IID_PPV_ARGS(s->allocator.put()));
                    if (FAILED(hr))
                        return hr;
                }
                copies = Share(s->allocator);
            }
        }
        HRESULT hr = descriptor->GetMediaTypeHandler(handler.put());
        if (SUCCEEDED(hr))
            hr = handler->GetMediaTypeByIndex(static_cast<DWORD>(index), native.put());
        if (SUCCEEDED(hr))
            hr = handler->SetCurrentMediaType(native.get());
        if (SUCCEEDED(hr) && copies)
            hr = copies->InitializeSampleAllocator(kCopySamples, native.get());
        if (FAILED(hr))
            return hr;
    }
    HRESULT hr = S_OK;
    if (restart_source) {
        // Every stream that runs or is wanted stays selected.
        std::vector<DWORD> select;
        {
            std::lock_guard lock(mutex_);
            for (size_t i = 0; i < streams_.size(); ++i) {
                bool want = streams_[i].running;
                for (const auto& w : wanted)
                    want = want || w.first == streams_[i].id;
                if (want)
                    select.push_back(static_cast<DWORD>(i));
            }
        }
        DWORD count = 0;
        descriptor_->GetStreamDescriptorCount(&count);
        for (DWORD i = 0; i < count; ++i) {
            bool want = std::find(select.begin(), select.end(), i) != select.end();
            want ? descriptor_->SelectStream(i) : descriptor_->DeselectStream(i);
        }
        PROPVARIANT start;
        PropVariantInit(&start);
        hr = source_->Start(descriptor_.get(), &GUID_NULL, &start);
        if (SUCCEEDED(hr))
            source_started_ = true;
    } else {
        for (auto& stream : known) {
            hr = stream->SetStreamState(MF_STREAM_STATE_RUNNING);
            if (FAILED(hr))
                break;
        }
    }
    Log(source_id_, restart_source ? "source start" : "stream running", hr);
    if (FAILED(hr))
        return hr;
    std::unique_lock lock(mutex_);
    for (size_t i = 0; i < wanted.size() && SUCCEEDED(hr); ++i)
        hr = WaitForTransition(lock, wanted[i].first, true, seen[i]);
    return hr;
}

HRESULT CameraHost::WaitForTransition(std::unique_lock<std::mutex>& lock, DWORD id, bool started,
                                      uint64_t seen) {
    HRESULT hr = S_OK;
    bool done = changed_.wait_for(lock, kTransitionTimeout, [&] {
        Stream* s = FindStream(id);
        if (shut_down_ || !s) {
            hr = MF_E_SHUTDOWN;
            return true;
        }
        if (FAILED(s->failure)) {
            hr = s->failure;
            return true;
        }
        return (started ? s->started_events : s->stopped_events) > seen;
    });
    return done ? hr : HRESULT_FROM_WIN32(ERROR_TIMEOUT);
}

HRESULT CameraHost::StopStreams(Peer* peer) {
    std::lock_guard op(op_mutex_);
    std::vector<DWORD> idle;
    {
        std::lock_guard lock(mutex_);
        auto consumer = consumers_.find(peer);
        if (consumer == consumers_.end())
            return shut_down_ ? MF_E_VIDEO_RECORDING_DEVICE_INVALIDATED : MF_E_INVALIDREQUEST;
        StopStreamsOf(consumer->second, &idle);
    }
    StopIdleStreams(idle, false);
    return S_OK;
}

// Stops what the consumer runs; `idle` gets the streams no other consumer runs (mutex_ held).
void CameraHost::StopStreamsOf(Consumer& consumer, std::vector<DWORD>* idle) {
    for (auto& [id, cs] : consumer.streams) {
        if (!cs.started)
            continue;
        cs.started = false;
        cs.pending = 0;
        bool others = false;
        for (const auto& [key, c] : consumers_) {
            auto it = c.streams.find(id);
            others = others || (it != c.streams.end() && it->second.started);
        }
        if (!others)
            idle->push_back(id);
    }
}

// Stops the streams nobody reads; with `stop_source` the source stops too (op_mutex_ held).
void CameraHost::StopIdleStreams(const std::vector<DWORD>& idle, bool stop_source) {
    for (DWORD id : idle) {
        Ref<IMFMediaStream2> stream2;
        uint64_t seen = 0;
        {
            std::lock_guard lock(mutex_);
            Stream* s = FindStream(id);
            if (!s || !s->running || !s->stream)
                continue;
            s->running = false;  // no more requests while it stops
            seen = s->stopped_events;
            s->failure = S_OK;
            if (FAILED(s->stream->QueryInterface(IID_PPV_ARGS(stream2.put()))))
                continue;  // stops with the source
        }
        HRESULT hr = stream2->SetStreamState(MF_STREAM_STATE_STOPPED);
        Log(source_id_, "stream stopped", hr);
        if (SUCCEEDED(hr)) {
            std::unique_lock lock(mutex_);
            WaitForTransition(lock, id, false, seen);
        }
    }
    if (stop_source && source_ && source_started_) {
        {
            std::lock_guard lock(mutex_);
            for (Stream& s : streams_)
                s.running = false;
        }
        HRESULT hr = source_->Stop();
        Log(source_id_, "source stop", hr);
        source_started_ = false;
    }
}

void CameraHost::Close(Peer* peer) {
    std::lock_guard op(op_mutex_);
    std::vector<DWORD> idle;
    std::vector<Ref<IMFSample>> released;
    bool last = false;
    {
        std::lock_guard lock(mutex_);
        auto consumer = consumers_.find(peer);
        if (consumer == consumers_.end())
            return;
        StopStreamsOf(consumer->second, &idle);
        ReleaseHolds(consumer->second, &released);
        consumers_.erase(consumer);
        last = consumers_.empty();
    }
    released.clear();
    StopIdleStreams(idle, last);
}

// Gives up the samples the consumer still holds (mutex_ held).
void CameraHost::ReleaseHolds(Consumer& consumer, std::vector<Ref<IMFSample>>* released) {
    for (auto& [key, count] : consumer.holds) {
        for (Stream& s : streams_) {
            auto it = s.held.find(key);
            if (it == s.held.end())
                continue;
            it->second.count -= count;
            if (it->second.count <= 0) {
                released->push_back(std::move(it->second.sample));
                s.held.erase(it);
            }
        }
    }
    consumer.holds.clear();
}

void CameraHost::RequestSample(Peer* peer, uint32_t stream_id) {
    {
        std::lock_guard lock(mutex_);
        auto consumer = consumers_.find(peer);
        if (consumer == consumers_.end())
            return;
        auto it = consumer->second.streams.find(stream_id);
        if (it == consumer->second.streams.end() || !it->second.started)
            return;
        it->second.pending = std::min(it->second.pending + 1, kMaxPending);
    }
    Pump(stream_id);
}

void CameraHost::ReleaseSample(Peer* peer, uint64_t region, uint32_t frame) {
    Ref<IMFSample> released;
    std::lock_guard lock(mutex_);
    auto consumer = consumers_.find(peer);
    if (consumer == consumers_.end())
        return;
    auto key = std::make_pair(region, frame);
    auto hold = consumer->second.holds.find(key);
    if (hold == consumer->second.holds.end())
        return;
    if (--hold->second == 0)
        consumer->second.holds.erase(hold);
    for (Stream& s : streams_) {
        auto it = s.held.find(key);
        if (it != s.held.end() && --it->second.count <= 0) {
            released = std::move(it->second.sample);
            s.held.erase(it);
        }
    }
}

void CameraHost::Pump(DWORD stream_id) {
    Ref<IMFMediaStream> stream;
    int more = 0;
    {
        std::lock_guard lock(mutex_);
        Stream* s = FindStream(stream_id);
        if (shut_down_ || !s || !s->running || !s->stream)
            return;
        int need = 0;
        for (const auto& [key, c] : consumers_) {
            auto it = c.streams.find(stream_id);
            if (it != c.streams.end() && it->second.started)
                need = std::max(need, it->second.pending);
        }
        more = need - s->outstanding;
        if (more <= 0)
            return;
        s->outstanding += more;
        stream = Share(s->stream);
    }
    for (int i = 0; i < more; ++i) {
        auto* token = new (std::nothrow) Token(weak_from_this(), stream_id);
        HRESULT hr = token ? stream->RequestSample(token) : E_OUTOFMEMORY;
        if (FAILED(hr)) {
            if (token)
                token->Answer();  // never held by the source: nothing to wait for
            std::lock_guard lock(mutex_);
            if (Stream* s = FindStream(stream_id))
                s->outstanding = std::max(0, s->outstanding - 1);
        }
        if (token)
            token->Release();
    }
}

void CameraHost::OnRequestDropped(DWORD stream_id) {
    {
        std::lock_guard lock(mutex_);
        Stream* s = FindStream(stream_id);
        if (!s)
            return;
        s->outstanding = std::max(0, s->outstanding - 1);
        if (++s->drops_in_row > kMaxDropsInRow)
            return;
    }
    Pump(stream_id);
}

void CameraHost::OnEventsEnded(int, HRESULT) {}

void CameraHost::OnEvent(int stream, IMFMediaEvent* event) {
    MediaEventType type = MEUnknown;
    HRESULT status = S_OK;
    event->GetType(&type);
    event->GetStatus(&status);
    PROPVARIANT value;
    PropVariantInit(&value);
    event->GetValue(&value);
    Ref<IUnknown> object;
    if (value.vt == VT_UNKNOWN && value.punkVal) {
        value.punkVal->AddRef();
        object = Ref<IUnknown>(value.punkVal);
    }
    LONGLONG time = value.vt == VT_I8 ? value.hVal.QuadPart : 0;
    bool has_time = value.vt == VT_I8;
    PropVariantClear(&value);

    if (stream < 0) {
        if ((type == MENewStream || type == MEUpdatedStream) && object) {
            Ref<IMFMediaStream> media_stream;
            Ref<IMFStreamDescriptor> descriptor;
            DWORD id = 0;
            if (FAILED(object->QueryInterface(IID_PPV_ARGS(media_stream.put()))) ||
                FAILED(media_stream->GetStreamDescriptor(descriptor.put())) ||
                FAILED(descriptor->GetStreamIdentifier(&id))) {
                return;
            }
            int index;
            {
                std::lock_guard lock(mutex_);
                index = IndexOf(id);
                if (index < 0 || streams_[index].stream.get() == media_stream.get())
                    return;
                streams_[index].stream = Share(media_stream);
            }
            Subscribe(index, media_stream.get());
        } else if ((type == MESourceStarted && FAILED(status)) || type == MEError) {
            std::vector<std::shared_ptr<Peer>> peers;
            {
                std::lock_guard lock(mutex_);
                for (Stream& s : streams_)
                    s.failure = FAILED(status) ? status : E_FAIL;
                if (type == MEError) {
                    for (auto& [key, c] : consumers_)
                        peers.push_back(c.peer);
                }
                changed_.notify_all();
            }
            Writer lost(Message::DeviceLost);
            lost.Hr(FAILED(status) ? status : E_FAIL);
            SendToAll(peers, lost);
        }
        return;
    }

    DWORD id = 0;
    std::vector<std::shared_ptr<Peer>> peers;
    {
        std::lock_guard lock(mutex_);
        if (static_cast<size_t>(stream) >= streams_.size())
            return;
        Stream& s = streams_[stream];
        id = s.id;
        switch (type) {
            case MEStreamStarted:
                if (FAILED(status)) {
                    s.failure = status;
                } else {
                    s.running = true;
                    s.drops_in_row = 0;
                    ++s.started_events;
                }
                changed_.notify_all();
                break;
            case MEStreamStopped:
                s.running = false;
                ++s.stopped_events;
                changed_.notify_all();
                break;
            case MEMediaSample:
                break;
            case MEEndOfStream:
            case MEStreamTick:
            case MEStreamFormatChanged:
            case MEError:
                for (auto& [key, c] : consumers_) {
                    auto it = c.streams.find(id);
                    if (it != c.streams.end() && it->second.started)
                        peers.push_back(c.peer);
                }
                break;
            default:
                return;
        }
    }
    if (type == MEMediaSample) {
        Ref<IMFSample> sample;
        if (object && SUCCEEDED(object->QueryInterface(IID_PPV_ARGS(sample.put()))))
            DeliverSample(stream, sample.get());
        Pump(id);
    } else if (type == MEStreamStarted) {
        Pump(id);
    } else if (!peers.empty()) {
        Writer message(Message::StreamEvent);
        message.U32(id);
        message.U32(static_cast<uint32_t>(type));
        message.Hr(status);
        message.U32(has_time);
        message.I64(time);
        SendToAll(peers, message);
    }
}

// Hands one sample of the source to every application that waits for one.
void CameraHost::DeliverSample(int stream, IMFSample* sample) {
    Ref<IUnknown> token_object;
    if (SUCCEEDED(sample->GetUnknown(MFSampleExtension_Token, IID_PPV_ARGS(token_object.put())))) {
        Ref<IUnknown> ours;
        if (SUCCEEDED(
                token_object->QueryInterface(kTokenId, reinterpret_cast<void**>(ours.put())))) {
            static_cast<Token*>(ours.get())->Answer();
            sample->DeleteItem(MFSampleExtension_Token);
            std::lock_guard lock(mutex_);
            if (static_cast<size_t>(stream) < streams_.size()) {
                Stream& s = streams_[stream];
                s.outstanding = std::max(0, s.outstanding - 1);
                s.drops_in_row = 0;
            }
        }
    }
    Ref<IMFSample> shared;
    std::shared_ptr<SharedFrame> frame;
    if (FAILED(ToSharedFrame(stream, sample, &shared, &frame)))
        return;  // the sample is dropped, as a source drops one it cannot fill
    SampleFields f;
    f.region = frame->region()->id();
    f.frame = frame->index();
    f.offset = frame->region()->frame_offset(frame->index());
    f.format = static_cast<uint32_t>(frame->layout().format);
    f.width = frame->layout().width;
    f.height = frame->layout().height;
    f.pitch = frame->pitch();
    Ref<IMFMediaBuffer> buffer;
    Ref<IMF2DBuffer> buffer2d;
    if (SUCCEEDED(shared->GetBufferByIndex(0, buffer.put()))) {
        DWORD length = 0;
        buffer->GetCurrentLength(&length);
        f.length = length;
        BYTE* scanline0 = nullptr;
        LONG pitch = 0;
        if (SUCCEEDED(buffer->QueryInterface(IID_PPV_ARGS(buffer2d.put()))) &&
            SUCCEEDED(buffer2d->Lock2D(&scanline0, &pitch))) {
            f.bottom_up = pitch < 0;
            buffer2d->Unlock2D();
        }
    }
    DWORD flags = 0;
    shared->GetSampleFlags(&flags);
    f.flags = flags;
    f.has_time = SUCCEEDED(shared->GetSampleTime(&f.time));
    f.has_duration = SUCCEEDED(shared->GetSampleDuration(&f.duration));

    struct Delivery {
        std::shared_ptr<Peer> peer;
        bool needs_region;
    };
    std::vector<Delivery> deliveries;
    auto key = std::make_pair(f.region, f.frame);
    {
        std::lock_guard lock(mutex_);
        if (static_cast<size_t>(stream) >= streams_.size())
            return;
        Stream& s = streams_[stream];
        f.stream_id = s.id;
        for (auto& [peer, c] : consumers_) {
            auto it = c.streams.find(s.id);
            if (it == c.streams.end() || !it->second.started || it->second.pending == 0)
                continue;
            --it->second.pending;
            ++c.holds[key];
            bool needs_region = c.regions.insert(f.region).second;
            deliveries.push_back({c.peer, needs_region});
        }
        if (!deliveries.empty()) {
            Held& held = s.held[key];
            if (!held.sample)
                held.sample = Share(shared);
            held.count += static_cast<int>(deliveries.size());
        }
    }
    Writer message(Message::Sample);
    message.Sample(f);
    message.Attributes(shared.get());
    for (const Delivery& d : deliveries) {
        if (d.needs_region) {
            Writer region(Message::Region);
            region.U64(f.region);
            region.U64(frame->region()->size());
            int fd = frame->region()->ReadOnlyDescriptor();
            bool sent = fd >= 0 && d.peer->Send(region, fd);
            if (fd >= 0)
                ::close(fd);
            if (!sent)
                continue;
        }
        d.peer->Send(message);
    }
}

// The sample itself when its bytes are in shared memory, else a copy in a frame of the stream's
// own allocator.
HRESULT CameraHost::ToSharedFrame(int stream, IMFSample* sample, Ref<IMFSample>* out,
                                  std::shared_ptr<SharedFrame>* frame) {
    Ref<IMFMediaBuffer> buffer;
    HRESULT hr = sample->GetBufferByIndex(0, buffer.put());
    if (FAILED(hr))
        return hr;
    *frame = std::dynamic_pointer_cast<SharedFrame>(ExternalMemoryOf(buffer.get()));
    if (*frame) {
        sample->AddRef();
        *out = Ref<IMFSample>(sample);
        return S_OK;
    }
    Ref<IMFVideoSampleAllocatorEx> copies;
    {
        std::lock_guard lock(mutex_);
        if (static_cast<size_t>(stream) < streams_.size())
            copies = Share(streams_[stream].allocator);
    }
    if (!copies)
        return MF_E_NOT_INITIALIZED;
    Ref<IMFSample> copy;
    Ref<IMFMediaBuffer> source_bytes, target;
    Ref<IMF2DBuffer> target2d;
    hr = copies->AllocateSample(copy.put());
    if (SUCCEEDED(hr))
        hr = sample->ConvertToContiguousBuffer(source_bytes.put());
    if (SUCCEEDED(hr))
        hr = copy->GetBufferByIndex(0, target.put());
    if (SUCCEEDED(hr))
        hr = target->QueryInterface(IID_PPV_ARGS(target2d.put()));
    BYTE* bytes = nullptr;
    DWORD length = 0;
    if (SUCCEEDED(hr))
        hr = source_bytes->Lock(&bytes, nullptr, &length);
    if (SUCCEEDED(hr)) {
        hr = target2d->ContiguousCopyFrom(bytes, length);
        source_bytes->Unlock();
    }
    if (SUCCEEDED(hr))
        hr = target->SetCurrentLength(length);
    if (SUCCEEDED(hr))
        hr = sample->CopyAllItems(copy.get());
    LONGLONG value = 0;
    DWORD flags = 0;
    if (SUCCEEDED(hr) && SUCCEEDED(sample->GetSampleTime(&value)))
        copy->SetSampleTime(value);
    if (SUCCEEDED(hr) && SUCCEEDED(sample->GetSampleDuration(&value)))
        copy->SetSampleDuration(value);
    if (SUCCEEDED(hr) && SUCCEEDED(sample->GetSampleFlags(&flags)))
        copy->SetSampleFlags(flags);
    if (FAILED(hr))
        return hr;
    *frame = std::dynamic_pointer_cast<SharedFrame>(ExternalMemoryOf(target.get()));
    if (!*frame)
        return E_UNEXPECTED;
    *out = std::move(copy);
    return S_OK;
}

void CameraHost::SendToAll(const std::vector<std::shared_ptr<Peer>>& peers, const Writer& message) {
    for (const auto& peer : peers)
        peer->Send(message);
}

}  // namespace platform::frameserver
