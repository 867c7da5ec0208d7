// Media Foundation events: event objects, event queues and asynchronous results, with the
// work-queue threads that run asynchronous callbacks.
#include "mf_internal.h"

#include <platform/faults.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <thread>

namespace platform {
namespace {

// The platform's work queue: callbacks run on its threads, one more of which starts whenever an
// item is posted while every thread is busy (a callback may block, for example on GetEvent).
class WorkQueue {
  public:
    static WorkQueue& Instance() {
        static auto* queue = new WorkQueue;  // never destroyed: its threads outlive main
        return *queue;
    }

    // The test relies on a woken thread staying in idle_ until it has the mutex back, by which
    // time its item is still in items_. With one idle thread, a first post gives size 1 against
    // idle 1 and wakes it. A second post before that thread runs gives size 2 against idle 1, so a
    // new thread starts instead of the item queueing behind the first callback.
    void Post(std::function<void()> item) {
        std::lock_guard lock(mutex_);
        items_.push_back(std::move(item));
        // Every waiting item needs an idle thread of its own: one may block behind another.
        if (items_.size() <= static_cast<size_t>(idle_)) {
            wake_.notify_one();
        } else {
            ++threads_;
            // The new thread blocks on mutex_ until Post returns, then finds the item in its first
            // check of items_, so it needs no notification.
            std::thread([this] { Run(); }).detach();
        }
    }

  private:
    // Body of each worker thread. The mutex is held throughout except while waiting and while an
    // item runs, so idle_ and items_ change together from Post's point of view.
    void Run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            while (items_.empty()) {
                ++idle_;
                // The predicate is evaluated again under the lock when the time runs out, so an
                // item posted at the last moment still counts as woken. False therefore means the
                // queue is empty, and the thread can exit without stranding work.
                bool woken = wake_.wait_for(lock, std::chrono::seconds(10),
                                            [this] { return !items_.empty(); });
                --idle_;
                if (!woken) {
                    --threads_;  // idle for a while: let the thread go
                    return;
                }
            }
            std::function<void()> item = std::move(items_.front());
            items_.pop_front();
            // Items run unlocked because a callback may post further items, which takes the same
            // mutex, or block for a long time.
            lock.unlock();
            item();
            // Destroys the captured state while still unlocked; destructors run from here could
            // otherwise re-enter Post and deadlock.
            item = nullptr;
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> items_;
    int idle_ = 0;
    int threads_ = 0;
};

// Carries an object, a callback and a state pointer, each of which may be null, plus a status that
// can change. The object is fixed at construction, which is why EventQueue builds a second result
// once it has an event to deliver.
class AsyncResult : public ComObject<IMFAsyncResult> {
  public:
    AsyncResult(IUnknown* object, IMFAsyncCallback* callback, IUnknown* state)
        : object_(object), callback_(callback), state_(state) {
        // Ref takes over a reference without adding one, so the constructor adds the three that
        // the members will release. The cast gives the list a single element type.
        for (IUnknown* p : {object, static_cast<IUnknown*>(callback), state}) {
            if (p)
                p->AddRef();
        }
    }

    STDMETHODIMP GetState(IUnknown** state) override {
        if (!state)
            return E_POINTER;
        *state = state_.get();
        if (!*state)
            return E_POINTER;  // no state object
        (*state)->AddRef();
        return S_OK;
    }
    // The return value is the stored status itself, so a failure code here describes the operation
    // and not the call.
    STDMETHODIMP GetStatus() override { return status_.load(); }
    STDMETHODIMP SetStatus(HRESULT status) override {
        status_ = status;
        return S_OK;
    }
    STDMETHODIMP GetObject(IUnknown** object) override {
        if (!object)
            return E_POINTER;
        *object = object_.get();
        if (!*object)
            return E_POINTER;  // no object
        (*object)->AddRef();
        return S_OK;
    }
    STDMETHODIMP_(IUnknown*) GetStateNoAddRef() override { return state_.get(); }

    // Borrowed pointer with no reference added: it stays valid as long as the result does.
    IMFAsyncCallback* callback() const { return callback_.get(); }
    // Compared as an identity and not dereferenced, so it keeps no reference to the queue. It
    // stays null for results from MFCreateAsyncResult, which makes EndGetEvent reject them.
    const void* owner = nullptr;  // the event queue that made the result, if one did

  private:
    Ref<IUnknown> object_;
    Ref<IMFAsyncCallback> callback_;
    Ref<IUnknown> state_;
    std::atomic<HRESULT> status_{S_OK};
};

// Calls the result's callback on a work-queue thread.
void Invoke(AsyncResult* result) {
    result->AddRef();
    PostWorkItem([result] {
        result->callback()->Invoke(result);
        result->Release();
    });
}

class MediaEvent : public AttributesImpl<ComObject<IMFMediaEvent>> {
  public:
    MediaEvent(MediaEventType type, REFGUID extended, HRESULT status)
        : type_(type), extended_(extended), status_(status) {
        // value_ must be a valid empty variant from the start, since the destructor clears it even
        // when SetValue fails or is given null.
        PropVariantInit(&value_);
    }
    ~MediaEvent() override { PropVariantClear(&value_); }
    HRESULT SetValue(const PROPVARIANT* value) {
        return value ? PropVariantCopy(&value_, value) : S_OK;
    }

    STDMETHODIMP GetType(MediaEventType* type) override {
        if (!type)
            return E_POINTER;
        *type = type_;
        return S_OK;
    }
    STDMETHODIMP GetExtendedType(GUID* extended) override {
        if (!extended)
            return E_POINTER;
        *extended = extended_;
        return S_OK;
    }
    // Two codes are involved: the return value says whether the call worked, while the event's own
    // status goes through the pointer.
    STDMETHODIMP GetStatus(HRESULT* status) override {
        if (!status)
            return E_POINTER;
        *status = status_;
        return S_OK;
    }
    STDMETHODIMP GetValue(PROPVARIANT* value) override {
        if (!value)
            return E_POINTER;
        // The caller receives its own copy and has to clear it; the event's value remains
        // available for further calls.
        return PropVariantCopy(value, &value_);
    }

  private:
    const MediaEventType type_;
    const GUID extended_;
    const HRESULT status_;
    PROPVARIANT value_;
};

// On success the reference from construction passes to the caller. On failure out is left
// untouched, so callers set it to null first.
HRESULT MakeEvent(MediaEventType type, REFGUID extended, HRESULT status, const PROPVARIANT* value,
                  IMFMediaEvent** out) {
    auto* event = new (std::nothrow) MediaEvent(type, extended, status);
    if (!event)
        return E_OUTOFMEMORY;
    HRESULT hr = event->SetValue(value);
    if (FAILED(hr)) {
        event->Release();
        return hr;
    }
    *out = event;
    return S_OK;
}

// FIFO of events with blocking, non-blocking and asynchronous readers. One asynchronous request
// at a time, counted from BeginGetEvent until its callback is dispatched; synchronous readers
// wait side by side. Shutdown wakes every reader.
class EventQueue : public ComObject<IMFMediaEventQueue> {
  public:
    ~EventQueue() override = default;

    STDMETHODIMP GetEvent(DWORD flags, IMFMediaEvent** out) override {
        if (!out)
            return E_POINTER;
        *out = nullptr;
        std::unique_lock lock(mutex_);
        if (shut_down_)
            return MF_E_SHUTDOWN;
        if (subscriber_)
            return MF_E_MULTIPLE_SUBSCRIBERS;
        if (events_.empty() && (flags & MF_EVENT_FLAG_NO_WAIT))
            return MF_E_NO_EVENTS_AVAILABLE;
        // Counting the reader while it waits makes BeginGetEvent refuse a request, because the
        // wait releases the mutex. A reader that has been notified but has not yet resumed is
        // still counted, so its event cannot go to an asynchronous request.
        ++waiters_;
        changed_.wait(lock, [this] { return shut_down_ || !events_.empty(); });
        --waiters_;
        // Checked before the queue is read: Shutdown empties events_, so front() would have no
        // element.
        if (shut_down_)
            return MF_E_SHUTDOWN;
        *out = events_.front().detach();
        events_.pop_front();
        return S_OK;
    }

    // Records a request, or completes it at once if an event is already queued. Either way the
    // event arrives through the callback, which passes its result to EndGetEvent.
    STDMETHODIMP BeginGetEvent(IMFAsyncCallback* callback, IUnknown* state) override {
        if (!callback)
            return E_INVALIDARG;
        // Declared outside the locked block so that dispatching, and releasing the reference,
        // happen after the mutex is free.
        Ref<AsyncResult> ready;
        {
            std::lock_guard lock(mutex_);
            // The callback runs on a platform work queue, which exists only while Media
            // Foundation is started.
            if (shut_down_ || !MfStarted())
                return MF_E_SHUTDOWN;
            if (subscriber_) {
                if (subscriber_->callback() != callback)
                    return MF_E_MULTIPLE_SUBSCRIBERS;
                // Repeating the pending request with the same callback and state is a success
                // code, but adds nothing: one callback will follow, not two. A different state is
                // an error.
                return subscriber_->GetStateNoAddRef() == state ? MF_S_MULTIPLE_BEGIN
                                                                : MF_E_MULTIPLE_BEGIN;
            }
            if (waiters_ > 0)
                return MF_E_MULTIPLE_SUBSCRIBERS;
            auto* result = new (std::nothrow) AsyncResult(nullptr, callback, state);
            if (!result)
                return E_OUTOFMEMORY;
            result->owner = this;
            subscriber_ = Ref<AsyncResult>(result);
            // With an event waiting, this clears subscriber_ before the callback is posted, so the
            // callback can call BeginGetEvent again for the next event.
            ready = TakeReadyLocked();
        }
        if (ready)
            Invoke(ready.get());
        return S_OK;
    }

    // Reads the event out of the result and leaves the queue untouched, since TakeReadyLocked
    // removed the event earlier. After Shutdown it fails even for a result that already holds an
    // event.
    STDMETHODIMP EndGetEvent(IMFAsyncResult* result, IMFMediaEvent** out) override {
        if (!out)
            return E_POINTER;
        *out = nullptr;
        if (!result)
            return E_INVALIDARG;
        auto* ours = dynamic_cast<AsyncResult*>(result);
        if (!ours || ours->owner != this)
            return E_INVALIDARG;
        {
            std::lock_guard lock(mutex_);
            if (shut_down_)
                return MF_E_SHUTDOWN;
        }
        // A failure here comes from the dispatch, for instance the E_OUTOFMEMORY set by
        // TakeReadyLocked; such a result has no object.
        HRESULT status = ours->GetStatus();
        if (FAILED(status))
            return status;
        Ref<IUnknown> object;
        HRESULT hr = ours->GetObject(object.put());
        if (FAILED(hr))
            return E_INVALIDARG;  // a result whose callback has not been dispatched
        return object->QueryInterface(IID_PPV_ARGS(out));
    }

    STDMETHODIMP QueueEvent(IMFMediaEvent* event) override {
        if (!event)
            return E_POINTER;
        Ref<AsyncResult> ready;
        {
            std::lock_guard lock(mutex_);
            if (shut_down_ || (subscriber_ && !MfStarted()))
                return MF_E_SHUTDOWN;  // the waiting callback has no work queue to run on
            // The queue takes a reference of its own, which Ref then owns; the caller keeps the
            // one it had.
            event->AddRef();
            events_.emplace_back(event);
            // A pending request takes precedence. Without one the event stays queued, and waking a
            // single reader is enough because one event satisfies one reader.
            ready = TakeReadyLocked();
            if (!ready)
                changed_.notify_one();
        }
        if (ready)
            Invoke(ready.get());
        return S_OK;
    }

    STDMETHODIMP QueueEventParamVar(MediaEventType type, REFGUID extended, HRESULT status,
                                    const PROPVARIANT* value) override {
        if (!MfStarted())
            return MF_E_PLATFORM_NOT_INITIALIZED;  // makes an event, as MFCreateMediaEvent does
        Ref<IMFMediaEvent> event;
        HRESULT hr = MakeEvent(type, extended, status, value, event.put());
        // QueueEvent adds its own reference, so the one held by the local event is dropped on
        // return whether or not queueing succeeded.
        return SUCCEEDED(hr) ? QueueEvent(event.get()) : hr;
    }

    STDMETHODIMP QueueEventParamUnk(MediaEventType type, REFGUID extended, HRESULT status,
                                    IUnknown* unknown) override {
        PROPVARIANT value;
        // The variant borrows the caller's pointer without adding a reference, so it must not be
        // cleared here: that would release a reference the caller owns.
        PropVariantInit(&value);
        value.vt = VT_UNKNOWN;
        value.punkVal = unknown;  // copied (and counted) by the event
        return QueueEventParamVar(type, extended, status, &value);
    }

    // Later calls return S_OK without a second callback, because the first moved subscriber_ away
    // and set shut_down_.
    STDMETHODIMP Shutdown() override {
        Ref<AsyncResult> pending;
        // Receives the undelivered events so that they are released after the mutex is unlocked; a
        // final release can run code belonging to the objects they carry.
        std::deque<Ref<IMFMediaEvent>> dropped;
        {
            std::lock_guard lock(mutex_);
            if (shut_down_)
                return S_OK;
            shut_down_ = true;
            dropped.swap(events_);
            pending = std::move(subscriber_);
            // Every blocked reader has to return MF_E_SHUTDOWN, so waking just one would leave the
            // others waiting.
            changed_.notify_all();
        }
        // A waiting asynchronous request learns of the shutdown through its callback.
        if (pending) {
            pending->SetStatus(MF_E_SHUTDOWN);
            Invoke(pending.get());
        }
        return S_OK;
    }

  private:
    // The asynchronous request, now holding the next event, when both exist.
    Ref<AsyncResult> TakeReadyLocked() {
        if (!subscriber_ || events_.empty())
            return {};
        Ref<IMFMediaEvent> event = std::move(events_.front());
        events_.pop_front();
        auto* result = new (std::nothrow)
            AsyncResult(event.get(), subscriber_->callback(), subscriber_->GetStateNoAddRef());
        if (!result) {
            // Without memory for a new result, the original request is handed back carrying the
            // failure, so its callback still runs and EndGetEvent reports the error.
            subscriber_->SetStatus(E_OUTOFMEMORY);
            return std::move(subscriber_);
        }
        result->owner = this;
        // Must follow the construction above, which reads the callback and state from subscriber_
        // and takes its own references to them.
        subscriber_.reset();
        return Ref<AsyncResult>(result);
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Ref<IMFMediaEvent>> events_;
    Ref<AsyncResult> subscriber_;  // the pending asynchronous request
    int waiters_ = 0;              // blocked synchronous readers
    bool shut_down_ = false;
};

}  // namespace

// Has external linkage, unlike the queue class, so other source files can post work without seeing
// WorkQueue.
void PostWorkItem(std::function<void()> item) {
    WorkQueue::Instance().Post(std::move(item));
}

}  // namespace platform

using namespace platform;

HRESULT STDAPICALLTYPE MFCreateEventQueue(IMFMediaEventQueue** out) {
    if (!out)
        return E_POINTER;
    *out = nullptr;
    // When a fault is set for this name, its code becomes the result, even if Media Foundation has
    // not been started.
    if (auto code = CheckFault("MFCreateEventQueue"))
        return static_cast<HRESULT>(*code);
    if (!MfStarted())
        return MF_E_PLATFORM_NOT_INITIALIZED;
    auto* queue = new (std::nothrow) EventQueue();
    if (!queue)
        return E_OUTOFMEMORY;
    *out = queue;
    return S_OK;
}

HRESULT STDAPICALLTYPE MFCreateMediaEvent(MediaEventType type, REFGUID extended, HRESULT status,
                                          const PROPVARIANT* value, IMFMediaEvent** out) {
    if (!out)
        return E_POINTER;
    *out = nullptr;
    if (auto code = CheckFault("MFCreateMediaEvent"))
        return static_cast<HRESULT>(*code);
    if (!MfStarted())
        return MF_E_PLATFORM_NOT_INITIALIZED;
    return MakeEvent(type, extended, status, value, out);
}

// A null callback is accepted here, giving a result that can hold an object, state and status but
// that MFInvokeCallback will refuse.
HRESULT STDAPICALLTYPE MFCreateAsyncResult(IUnknown* object, IMFAsyncCallback* callback,
                                           IUnknown* state, IMFAsyncResult** out) {
    if (!out)
        return E_POINTER;
    *out = nullptr;
    if (!MfStarted())
        return MF_E_PLATFORM_NOT_INITIALIZED;
    auto* result = new (std::nothrow) AsyncResult(object, callback, state);
    if (!result)
        return E_OUTOFMEMORY;
    *out = result;
    return S_OK;
}

HRESULT STDAPICALLTYPE MFInvokeCallback(IMFAsyncResult* result) {
    if (!result)
        return E_INVALIDARG;
    if (!MfStarted())
        return MF_E_SHUTDOWN;  // no work queue: before MFStartup or after the last MFShutdown
    // The callback is reachable only through this file's class, so another implementation of
    // IMFAsyncResult is rejected as an invalid argument.
    auto* ours = dynamic_cast<AsyncResult*>(result);
    if (!ours || !ours->callback())
        return E_INVALIDARG;
    Invoke(ours);
    return S_OK;
}
