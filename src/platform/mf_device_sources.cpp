// Capture devices: MFEnumDeviceSources lists the user's live software cameras (those of the frame
// server, frame_server/frame_server.cpp), and an application's IMFActivate::ActivateObject on one
// opens a media source that the frame server serves from the camera's real source. Presentation
// descriptor, media types, Start, Stop, events and samples come from the server; each sample's
// bytes stay in the server's shared memory, mapped here as a private copy-on-write view (a lock
// that may write marks the frame, whose pages are dropped before the frame goes back).
#include "frame_server_link.h"
#include "mf_internal.h"

#include <mferror.h>
#include <mfidl.h>
#include <platform/faults.h>
#include <platform/virtual_cameras.h>

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <map>

namespace platform {
namespace {

using frameserver::Message;
using frameserver::Reader;
using frameserver::SampleFields;
using frameserver::ServerLink;
using frameserver::Writer;

// What an application meets once the camera is gone (removed, or its frame server ended).
constexpr HRESULT kDeviceGone = MF_E_VIDEO_RECORDING_DEVICE_INVALIDATED;
// Sample requests a stream keeps, as a media source does; a ninth drops the oldest.
constexpr size_t kMaxPending = 8;

// A region of the server's shared frames, mapped privately.
class MappedRegion {
  public:
    MappedRegion(int fd, size_t size) : size_(size) {
        void* base = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
        base_ = base == MAP_FAILED ? nullptr : static_cast<BYTE*>(base);
    }
    ~MappedRegion() {
        if (base_)
            ::munmap(base_, size_);
    }
    MappedRegion(const MappedRegion&) = delete;
    MappedRegion& operator=(const MappedRegion&) = delete;
    BYTE* base() const { return base_; }
    size_t size() const { return size_; }

  private:
    BYTE* base_ = nullptr;
    size_t size_;
};

// One delivered frame: the bytes of a sample's buffer, given back to the server at the end.
class FrameView : public ExternalMemory {
  public:
    FrameView(std::shared_ptr<MappedRegion> region, const SampleFields& fields, size_t bytes,
              std::weak_ptr<ServerLink> link)
        : region_(std::move(region)),
          region_id_(fields.region),
          frame_(fields.frame),
          offset_(fields.offset),
          bytes_(bytes),
          link_(std::move(link)) {}
    ~FrameView() override {
        if (written_) {
            // Back to the shared pages, for the next frame that lands here.
            long page = ::sysconf(_SC_PAGESIZE);
            size_t length = (bytes_ + page - 1) / page * page;
            ::madvise(data(), std::min(length, region_->size() - offset_), MADV_DONTNEED);
        }
        if (auto link = link_.lock()) {
            Writer release(Message::ReleaseSample);
            release.U64(region_id_);
            release.U32(frame_);
            link->Post(release);
        }
    }
    BYTE* data() const override { return region_->base() + offset_; }
    void Written() override { written_ = true; }

  private:
    const std::shared_ptr<MappedRegion> region_;
    const uint64_t region_id_;
    const uint32_t frame_;
    const uint64_t offset_;
    const size_t bytes_;
    const std::weak_ptr<ServerLink> link_;
    std::atomic<bool> written_{false};
};

// The event-generator methods of a device source or stream, over its queue.
template <class Interface>
class QueuedEvents : public ComObject<Interface> {
  public:
    explicit QueuedEvents(IMFMediaEventQueue* queue = nullptr) {
        if (queue) {
            queue->AddRef();
            queue_ = Ref<IMFMediaEventQueue>(queue);
        }
    }
    STDMETHODIMP GetEvent(DWORD flags, IMFMediaEvent** event) override {
        return queue_->GetEvent(flags, event);
    }
    STDMETHODIMP BeginGetEvent(IMFAsyncCallback* callback, IUnknown* state) override {
        return queue_->BeginGetEvent(callback, state);
    }
    STDMETHODIMP EndGetEvent(IMFAsyncResult* result, IMFMediaEvent** event) override {
        return queue_->EndGetEvent(result, event);
    }
    STDMETHODIMP QueueEvent(MediaEventType type, REFGUID extended, HRESULT status,
                            const PROPVARIANT* value) override {
        return queue_->QueueEventParamVar(type, extended, status, value);
    }
    IMFMediaEventQueue* queue() const { return queue_.get(); }

  protected:
    Ref<IMFMediaEventQueue> queue_;
};

class DeviceStream : public QueuedEvents<IMFMediaStream> {
  public:
    DeviceStream(DWORD id, IMFStreamDescriptor* descriptor, IMFAttributes* attributes,
                 IMFMediaEventQueue* queue)
        : QueuedEvents(queue), id_(id), descriptor_(descriptor), attributes_(attributes) {
        descriptor->AddRef();
        attributes->AddRef();
    }
    void SetSource(IMFMediaSource* source) {
        std::lock_guard lock(mutex_);
        source->AddRef();
        source_ = Ref<IMFMediaSource>(source);
    }
    DWORD id() const { return id_; }
    IMFAttributes* attributes() const { return attributes_.get(); }
    void set_link(std::shared_ptr<ServerLink> link) { link_ = std::move(link); }

    // The state the source's Start and Stop leave the stream in.
    bool active() {
        std::lock_guard lock(mutex_);
        return active_;
    }
    void SetActive(bool active) {
        std::lock_guard lock(mutex_);
        active_ = active;
        if (!active)
            tokens_.clear();
    }
    void Lose(HRESULT hr) {
        bool was_active;
        {
            std::lock_guard lock(mutex_);
            if (FAILED(lost_) || shut_down_)
                return;
            lost_ = hr;
            was_active = active_;
            tokens_.clear();
        }
        if (was_active)
            queue_->QueueEventParamVar(MEError, GUID_NULL, hr, nullptr);
    }
    // The next request's token (null when it had none); false when no request waits.
    bool TakeToken(Ref<IUnknown>* token) {
        std::lock_guard lock(mutex_);
        if (!active_ || tokens_.empty())
            return false;
        *token = std::move(tokens_.front());
        tokens_.pop_front();
        return true;
    }
    void Shutdown() {
        std::lock_guard lock(mutex_);
        shut_down_ = true;
        tokens_.clear();
        queue_->Shutdown();
        source_.reset();
    }

    STDMETHODIMP GetMediaSource(IMFMediaSource** source) override {
        if (!source)
            return E_POINTER;
        *source = nullptr;
        std::lock_guard lock(mutex_);
        if (!source_)
            return MF_E_SHUTDOWN;
        *source = source_.get();
        (*source)->AddRef();
        return S_OK;
    }
    STDMETHODIMP GetStreamDescriptor(IMFStreamDescriptor** descriptor) override {
        if (!descriptor)
            return E_POINTER;
        *descriptor = nullptr;
        std::lock_guard lock(mutex_);
        if (shut_down_)
            return MF_E_SHUTDOWN;
        *descriptor = descriptor_.get();
        (*descriptor)->AddRef();
        return S_OK;
    }
    STDMETHODIMP RequestSample(IUnknown* token) override {
        std::shared_ptr<ServerLink> link;
        {
            std::lock_guard lock(mutex_);
            if (shut_down_)
                return MF_E_SHUTDOWN;
            if (FAILED(lost_))
                return lost_;
            if (!active_)
                return MF_E_MEDIA_SOURCE_WRONGSTATE;
            if (token)
                token->AddRef();
            tokens_.emplace_back(token);
            if (tokens_.size() > kMaxPending)
                tokens_.pop_front();  // as the server drops that request
            link = link_;
        }
        Writer request(Message::RequestSample);
        request.U32(id_);
        link->Post(request);
        return S_OK;
    }

  private:
    const DWORD id_;
    Ref<IMFStreamDescriptor> descriptor_;
    Ref<IMFAttributes> attributes_;
    std::shared_ptr<ServerLink> link_;
    std::mutex mutex_;
    Ref<IMFMediaSource> source_;  // until Shutdown, as a media source's stream holds it
    std::deque<Ref<IUnknown>> tokens_;
    bool active_ = false;
    bool shut_down_ = false;
    HRESULT lost_ = S_OK;
};

class DeviceSource : public QueuedEvents<IMFMediaSourceEx> {
  public:
    // The camera of the symbolic link, through a connection of its own to the server.
    static HRESULT Open(const std::wstring& link, DeviceSource** out);

    STDMETHODIMP GetCharacteristics(DWORD* characteristics) override {
        if (!characteristics)
            return E_POINTER;
        std::lock_guard lock(mutex_);
        if (shut_down_)
            return MF_E_SHUTDOWN;
        *characteristics = characteristics_;
        return S_OK;
    }
    STDMETHODIMP CreatePresentationDescriptor(IMFPresentationDescriptor** descriptor) override {
        if (!descriptor)
            return E_POINTER;
        *descriptor = nullptr;
        std::lock_guard lock(mutex_);
        if (shut_down_)
            return MF_E_SHUTDOWN;
        return descriptor_->Clone(descriptor);
    }
    STDMETHODIMP Start(IMFPresentationDescriptor* descriptor, const GUID* time_format,
                       const PROPVARIANT* position) override;
    STDMETHODIMP Stop() override;
    STDMETHODIMP Pause() override {
        std::lock_guard lock(mutex_);
        return shut_down_ ? MF_E_SHUTDOWN : MF_E_INVALID_STATE_TRANSITION;
    }
    STDMETHODIMP Shutdown() override;
    STDMETHODIMP GetSourceAttributes(IMFAttributes** attributes) override {
        if (!attributes)
            return E_POINTER;
        *attributes = source_attributes_.get();
        (*attributes)->AddRef();
        return S_OK;
    }
    STDMETHODIMP GetStreamAttributes(DWORD id, IMFAttributes** attributes) override {
        if (!attributes)
            return E_POINTER;
        *attributes = nullptr;
        for (const auto& stream : streams_) {
            if (stream->id() == id) {
                *attributes = stream->attributes();
                (*attributes)->AddRef();
                return S_OK;
            }
        }
        return MF_E_INVALIDSTREAMNUMBER;
    }
    STDMETHODIMP SetD3DManager(IUnknown*) override { return E_NOTIMPL; }

  protected:
    bool QueryBase(REFIID riid, void** ppv) override {
        if (riid == __uuidof(IMFMediaSource) || riid == __uuidof(IMFMediaEventGenerator)) {
            *ppv = static_cast<IMFMediaSourceEx*>(this);
            return true;
        }
        return false;
    }
    ~DeviceSource() override {
        if (link_)
            link_->Close();
    }

  private:
    HRESULT Describe(Reader& reply);
    void OnMessage(Reader& message, int fd);
    void OnSample(Reader& message);
    // The camera is gone: every reader of an event learns of it.
    void Lose(HRESULT hr);
    DeviceStream* FindStream(DWORD id) {
        for (const auto& stream : streams_) {
            if (stream->id() == id)
                return stream.get();
        }
        return nullptr;
    }

    std::shared_ptr<ServerLink> link_;
    Ref<IMFPresentationDescriptor> descriptor_;
    Ref<IMFAttributes> source_attributes_;
    DWORD characteristics_ = 0;
    std::vector<Ref<DeviceStream>> streams_;  // fixed once open

    std::mutex op_mutex_;  // Start, Stop and Shutdown, one at a time
    std::mutex mutex_;
    bool shut_down_ = false;
    HRESULT lost_ = S_OK;
    std::map<uint64_t, std::shared_ptr<MappedRegion>> regions_;
};

HRESULT DeviceSource::Open(const std::wstring& symbolic_link, DeviceSource** out) {
    HRESULT hr = S_OK;
    auto link = ServerLink::Connect(false, &hr);
    if (!link)
        return kDeviceGone;
    Ref<DeviceSource> source(new (std::nothrow) DeviceSource());
    if (!source)
        return E_OUTOFMEMORY;
    source->link_ = link;
    DeviceSource* raw = source.get();
    link->SetHandlers([raw](Reader& message, int fd) { raw->OnMessage(message, fd); },
                      [raw] { raw->Lose(kDeviceGone); });
    Writer request(Message::OpenDevice);
    request.Text(symbolic_link);
    std::string reply;
    hr = link->Call(request, &reply);
    if (hr == frameserver::kServerGone)
        hr = kDeviceGone;
    if (SUCCEEDED(hr)) {
        Reader answer(reply);
        answer.Hr();
        hr = source->Describe(answer);
    }
    if (FAILED(hr)) {
        link->Close();
        return hr;
    }
    *out = source.detach();
    return S_OK;
}

// The source as the server describes it; every stream selected, as a device source presents it.
HRESULT DeviceSource::Describe(Reader& reply) {
    HRESULT hr = MFCreateEventQueue(queue_.put());
    if (SUCCEEDED(hr))
        hr = MFCreateAttributes(source_attributes_.put(), 0);
    if (SUCCEEDED(hr))
        hr = reply.Attributes(source_attributes_.get());
    characteristics_ = reply.U32();
    Ref<IMFAttributes> descriptor_attributes;
    if (SUCCEEDED(hr))
        hr = MFCreateAttributes(descriptor_attributes.put(), 0);
    if (SUCCEEDED(hr))
        hr = reply.Attributes(descriptor_attributes.get());
    uint32_t count = reply.U32();
    std::vector<Ref<IMFStreamDescriptor>> descriptors;
    for (uint32_t i = 0; SUCCEEDED(hr) && i < count && reply.ok(); ++i) {
        DWORD id = reply.U32();
        Ref<IMFAttributes> attributes, descriptor_items;
        hr = MFCreateAttributes(attributes.put(), 0);
        if (SUCCEEDED(hr))
            hr = reply.Attributes(attributes.get());
        if (SUCCEEDED(hr))
            hr = MFCreateAttributes(descriptor_items.put(), 0);
        if (SUCCEEDED(hr))
            hr = reply.Attributes(descriptor_items.get());
        uint32_t type_count = reply.U32();
        std::vector<Ref<IMFMediaType>> types(type_count);
        for (auto& type : types) {
            if (SUCCEEDED(hr))
                hr = frameserver::ReadMediaType(reply, type.put());
        }
        uint32_t current = reply.U32();
        Ref<IMFStreamDescriptor> descriptor;
        Ref<IMFMediaTypeHandler> handler;
        std::vector<IMFMediaType*> raw;
        for (auto& type : types)
            raw.push_back(type.get());
        if (SUCCEEDED(hr))
            hr = MFCreateStreamDescriptor(id, type_count, raw.data(), descriptor.put());
        if (SUCCEEDED(hr))
            hr = descriptor_items->CopyAllItems(descriptor.get());
        if (SUCCEEDED(hr))
            hr = descriptor->GetMediaTypeHandler(handler.put());
        if (SUCCEEDED(hr))
            hr = handler->SetCurrentMediaType(raw[current < type_count ? current : 0]);
        Ref<IMFMediaEventQueue> queue;
        if (SUCCEEDED(hr))
            hr = MFCreateEventQueue(queue.put());
        if (SUCCEEDED(hr)) {
            auto* stream = new (std::nothrow)
                DeviceStream(id, descriptor.get(), attributes.get(), queue.get());
            if (!stream)
                return E_OUTOFMEMORY;
            stream->set_link(link_);
            streams_.emplace_back(stream);
            descriptors.push_back(std::move(descriptor));
        }
    }
    if (SUCCEEDED(hr) && !reply.ok())
        hr = E_UNEXPECTED;
    std::vector<IMFStreamDescriptor*> raw;
    for (auto& d : descriptors)
        raw.push_back(d.get());
    if (SUCCEEDED(hr))
        hr = MFCreatePresentationDescriptor(static_cast<DWORD>(raw.size()), raw.data(),
                                            descriptor_.put());
    if (SUCCEEDED(hr))
        hr = descriptor_attributes->CopyAllItems(descriptor_.get());
    for (DWORD i = 0; SUCCEEDED(hr) && i < raw.size(); ++i)
        hr = descriptor_->SelectStream(i);
    if (FAILED(hr))
        return hr;
    for (auto& stream : streams_)
        stream->SetSource(this);
    return S_OK;
}

HRESULT DeviceSource::Start(IMFPresentationDescriptor* descriptor, const GUID* time_format,
                            const PROPVARIANT* position) {
    if (!descriptor || !position)
        return E_INVALIDARG;
    if (time_format && *time_format != GUID_NULL)
        return MF_E_UNSUPPORTED_TIME_FORMAT;
    if (position->vt != VT_EMPTY && position->vt != VT_I8)
        return MF_E_UNSUPPORTED_TIME_FORMAT;
    std::lock_guard op(op_mutex_);
    {
        std::lock_guard lock(mutex_);
        if (shut_down_)
            return MF_E_SHUTDOWN;
        if (FAILED(lost_))
            return lost_;
    }
    DWORD count = 0;
    HRESULT hr = descriptor->GetStreamDescriptorCount(&count);
    if (FAILED(hr))
        return hr;
    if (count != streams_.size())
        return E_INVALIDARG;
    Writer request(Message::StartStreams);
    request.U32(count);
    std::vector<std::pair<DeviceStream*, bool>> wanted;
    for (DWORD i = 0; i < count; ++i) {
        BOOL selected = FALSE;
        Ref<IMFStreamDescriptor> stream_descriptor;
        Ref<IMFMediaTypeHandler> handler;
        Ref<IMFMediaType> type;
        DWORD id = 0;
        hr = descriptor->GetStreamDescriptorByIndex(i, &selected, stream_descriptor.put());
        if (SUCCEEDED(hr))
            hr = stream_descriptor->GetStreamIdentifier(&id);
        if (SUCCEEDED(hr))
            hr = stream_descriptor->GetMediaTypeHandler(handler.put());
        if (SUCCEEDED(hr) && FAILED(handler->GetCurrentMediaType(type.put())))
            hr = handler->GetMediaTypeByIndex(0, type.put());
        DeviceStream* stream = SUCCEEDED(hr) ? FindStream(id) : nullptr;
        if (FAILED(hr))
            return hr;
        if (!stream)
            return MF_E_INVALIDSTREAMNUMBER;
        request.U32(id);
        request.U32(selected ? 1 : 0);
        request.Attributes(type.get());
        wanted.emplace_back(stream, selected != FALSE);
    }
    hr = link_->Call(request);
    if (hr == frameserver::kServerGone)
        hr = kDeviceGone;
    if (FAILED(hr))
        return hr;
    PROPVARIANT time;
    PropVariantInit(&time);
    time.vt = VT_I8;
    time.hVal.QuadPart = MFGetSystemTime();
    for (auto& [stream, selected] : wanted) {
        bool was_active = stream->active();
        if (selected) {
            stream->SetActive(true);
            queue_->QueueEventParamUnk(was_active ? MEUpdatedStream : MENewStream, GUID_NULL, S_OK,
                                       static_cast<IMFMediaStream*>(stream));
            stream->queue()->QueueEventParamVar(MEStreamStarted, GUID_NULL, S_OK, &time);
        } else if (was_active) {
            stream->SetActive(false);
            stream->queue()->QueueEventParamVar(MEStreamStopped, GUID_NULL, S_OK, nullptr);
        }
    }
    return queue_->QueueEventParamVar(MESourceStarted, GUID_NULL, S_OK, &time);
}

HRESULT DeviceSource::Stop() {
    std::lock_guard op(op_mutex_);
    {
        std::lock_guard lock(mutex_);
        if (shut_down_)
            return MF_E_SHUTDOWN;
        if (FAILED(lost_))
            return lost_;
    }
    Writer request(Message::StopStreams);
    HRESULT hr = link_->Call(request);
    if (hr == frameserver::kServerGone)
        hr = kDeviceGone;
    if (FAILED(hr))
        return hr;
    for (const auto& stream : streams_) {
        if (stream->active()) {
            stream->SetActive(false);
            stream->queue()->QueueEventParamVar(MEStreamStopped, GUID_NULL, S_OK, nullptr);
        }
    }
    return queue_->QueueEventParamVar(MESourceStopped, GUID_NULL, S_OK, nullptr);
}

HRESULT DeviceSource::Shutdown() {
    std::lock_guard op(op_mutex_);
    {
        std::lock_guard lock(mutex_);
        if (shut_down_)
            return MF_E_SHUTDOWN;
        shut_down_ = true;
        regions_.clear();  // delivered samples keep what they map
    }
    link_->Close();  // the server lets go of this reader
    queue_->Shutdown();
    for (const auto& stream : streams_)
        stream->Shutdown();
    return S_OK;
}

void DeviceSource::Lose(HRESULT hr) {
    {
        std::lock_guard lock(mutex_);
        if (shut_down_ || FAILED(lost_))
            return;
        lost_ = hr;
    }
    queue_->QueueEventParamVar(MEVideoCaptureDeviceRemoved, GUID_NULL, S_OK, nullptr);
    queue_->QueueEventParamVar(MEError, GUID_NULL, hr, nullptr);
    for (const auto& stream : streams_)
        stream->Lose(hr);
}

void DeviceSource::OnMessage(Reader& message, int fd) {
    switch (message.message()) {
        case Message::Region: {
            uint64_t id = message.U64();
            uint64_t size = message.U64();
            if (fd < 0 || !message.ok())
                break;
            auto region = std::make_shared<MappedRegion>(fd, size);
            if (region->base()) {
                std::lock_guard lock(mutex_);
                regions_[id] = std::move(region);
            }
            break;
        }
        case Message::Sample:
            OnSample(message);
            break;
        case Message::DeviceLost:
            Lose(message.Hr());
            break;
        case Message::StreamEvent: {
            DWORD id = message.U32();
            MediaEventType type = message.U32();
            HRESULT status = message.Hr();
            bool has_value = message.U32() != 0;
            PROPVARIANT value;
            PropVariantInit(&value);
            value.vt = VT_I8;
            value.hVal.QuadPart = message.I64();
            DeviceStream* stream = FindStream(id);
            if (stream && message.ok() && stream->active())
                stream->queue()->QueueEventParamVar(type, GUID_NULL, status,
                                                    has_value ? &value : nullptr);
            break;
        }
        default:
            break;
    }
    if (fd >= 0)
        ::close(fd);
}

// A frame of the server as an IMFSample of this process, with the token of the request it answers.
void DeviceSource::OnSample(Reader& message) {
    SampleFields f = message.Sample();
    std::weak_ptr<ServerLink> link = link_;
    std::shared_ptr<MappedRegion> region;
    {
        std::lock_guard lock(mutex_);
        auto it = regions_.find(f.region);
        if (it != regions_.end())
            region = it->second;
    }
    Layout2D layout{f.format == static_cast<uint32_t>(PixelFormat::RGB32) ? PixelFormat::RGB32
                                                                          : PixelFormat::NV12,
                    f.width, f.height};
    size_t bytes = static_cast<size_t>(f.pitch) * layout.rows();
    auto release_now = [&] {
        if (auto l = link.lock()) {
            Writer release(Message::ReleaseSample);
            release.U64(f.region);
            release.U32(f.frame);
            l->Post(release);
        }
    };
    DeviceStream* stream = FindStream(f.stream_id);
    Ref<IUnknown> token;
    if (!message.ok() || !region || !stream || f.pitch < layout.row_bytes() ||
        f.offset + bytes > region->size() || !stream->TakeToken(&token)) {
        release_now();  // nobody waits for it here, or it is not a frame
        return;
    }
    auto view = std::make_shared<FrameView>(region, f, bytes, link);
    Ref<IMFMediaBuffer> buffer;
    Ref<IMFSample> sample;
    HRESULT hr = Create2DBufferOn(layout, f.pitch, f.bottom_up != 0, view, buffer.put());
    view.reset();  // the buffer holds it now, or it is given back
    if (SUCCEEDED(hr))
        hr = buffer->SetCurrentLength(f.length);
    if (SUCCEEDED(hr))
        hr = CreateSampleObject(sample.put());
    if (SUCCEEDED(hr))
        hr = sample->AddBuffer(buffer.get());
    if (SUCCEEDED(hr))
        hr = message.Attributes(sample.get());
    if (SUCCEEDED(hr) && f.has_time)
        hr = sample->SetSampleTime(f.time);
    if (SUCCEEDED(hr) && f.has_duration)
        hr = sample->SetSampleDuration(f.duration);
    if (SUCCEEDED(hr))
        hr = sample->SetSampleFlags(f.flags);
    if (SUCCEEDED(hr) && token)
        hr = sample->SetUnknown(MFSampleExtension_Token, token.get());
    if (SUCCEEDED(hr))
        stream->queue()->QueueEventParamUnk(MEMediaSample, GUID_NULL, S_OK, sample.get());
}

class DeviceActivate : public AttributesImpl<ComObject<IMFActivate>> {
  public:
    STDMETHODIMP ActivateObject(REFIID riid, void** ppv) override {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        if (auto code = CheckFault("DeviceActivateObject"))
            return static_cast<HRESULT>(*code);
        std::lock_guard lock(mutex_);
        if (!source_) {
            wchar_t* link = nullptr;
            UINT32 length = 0;
            HRESULT hr = store_.GetAllocatedString(
                MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_SYMBOLIC_LINK, &link, &length);
            if (FAILED(hr))
                return hr;
            std::wstring text(link, length);
            CoTaskMemFree(link);
            DeviceSource* source = nullptr;
            hr = DeviceSource::Open(text, &source);
            if (FAILED(hr))
                return hr;
            source_ = Ref<IMFMediaSource>(source);
        }
        return source_->QueryInterface(riid, ppv);
    }
    STDMETHODIMP ShutdownObject() override {
        std::lock_guard lock(mutex_);
        if (source_)
            source_->Shutdown();
        source_.reset();
        return S_OK;
    }
    STDMETHODIMP DetachObject() override {
        std::lock_guard lock(mutex_);
        source_.reset();
        return S_OK;
    }

  private:
    std::mutex mutex_;
    Ref<IMFMediaSource> source_;
};

}  // namespace
}  // namespace platform

using namespace platform;

HRESULT STDAPICALLTYPE MFEnumDeviceSources(IMFAttributes* attributes, IMFActivate*** devices,
                                           UINT32* count) {
    if (!devices || !count)
        return E_POINTER;
    *devices = nullptr;
    *count = 0;
    if (!attributes)
        return E_INVALIDARG;
    if (auto code = CheckFault("MFEnumDeviceSources"))
        return static_cast<HRESULT>(*code);
    if (!MfStarted())
        return MF_E_PLATFORM_NOT_INITIALIZED;
    GUID type = GUID_NULL;
    if (FAILED(attributes->GetGUID(MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE, &type)))
        return E_INVALIDARG;
    if (type == MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_AUDCAP_GUID)
        return S_OK;  // the stand-in has no audio capture devices
    if (type != MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_GUID)
        return E_INVALIDARG;
    std::vector<LiveVirtualCamera> cameras = ListLiveVirtualCameras();
    if (cameras.empty())
        return S_OK;
    std::vector<Ref<IMFActivate>> found;
    for (const LiveVirtualCamera& camera : cameras) {
        Ref<IMFActivate> device(new (std::nothrow) DeviceActivate());
        if (!device)
            return E_OUTOFMEMORY;
        // The pipeline marks a virtual camera's name so that users can tell it from a physical
        // one (the English text of a localized mark).
        const std::wstring name = camera.friendly_name + L" (Windows Virtual Camera)";
        HRESULT hr = device->SetString(MF_DEVSOURCE_ATTRIBUTE_FRIENDLY_NAME, name.c_str());
        if (SUCCEEDED(hr))
            hr = device->SetGUID(MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE, type);
        if (SUCCEEDED(hr))
            hr = device->SetString(MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_SYMBOLIC_LINK,
                                   camera.symbolic_link.c_str());
        if (FAILED(hr))
            return hr;
        found.push_back(std::move(device));
    }
    auto* array = static_cast<IMFActivate**>(CoTaskMemAlloc(found.size() * sizeof(IMFActivate*)));
    if (!array)
        return E_OUTOFMEMORY;
    for (size_t i = 0; i < found.size(); ++i)
        array[i] = found[i].detach();
    *devices = array;
    *count = static_cast<UINT32>(found.size());
    return S_OK;
}
