// The stand-in's Media Foundation event queue as media sources and their hosts use it: FIFO
// order, blocking and non-blocking reads, asynchronous reads through a callback on a work-queue
// thread, the one-request rule, shutdown, and reference counting.
#include <gtest/gtest.h>

#include <windows.h>
#include <mfapi.h>
#include <mferror.h>
#include <winrt/base.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

using winrt::com_ptr;

namespace {

// Gives each test its own start-up and a fresh queue. A test that stops Media Foundation itself
// has to start it again before it ends, because TearDown shuts it down once more.
class MfEvents : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(MFStartup(MF_VERSION), S_OK);
        ASSERT_EQ(MFCreateEventQueue(queue.put()), S_OK);
    }
    void TearDown() override {
        // The queue is released while the platform is still running. The member would otherwise
        // let go only when the fixture is destroyed, after MFShutdown.
        queue = nullptr;
        MFShutdown();
    }
    com_ptr<IMFMediaEventQueue> queue;
};

// An object that only counts its references.
struct Counted : winrt::implements<Counted, IUnknown> {
    // Release returns the count that remains, so the pair reports the references held by others
    // and leaves the count unchanged. While another thread is still letting go of the object, the
    // number is only a snapshot.
    ULONG Count() {
        AddRef();
        return Release();
    }
};

MediaEventType TypeOf(IMFMediaEvent* event) {
    MediaEventType type = MEUnknown;
    EXPECT_EQ(event->GetType(&type), S_OK);
    return type;
}

// Records each invocation: the event it ended, the result of EndGetEvent, the thread.
struct Recorder : winrt::implements<Recorder, IMFAsyncCallback> {
    // `rearm` is how many further reads the callback begins by itself, so one BeginGetEvent leads
    // to up to rearm + 1 recorded invocations.
    explicit Recorder(IMFMediaEventQueue* q, int rearm = 0) : queue(q), rearm_left(rearm) {}

    STDMETHODIMP GetParameters(DWORD*, DWORD*) override { return E_NOTIMPL; }
    STDMETHODIMP Invoke(IMFAsyncResult* result) override {
        com_ptr<IMFMediaEvent> event;
        // A failed EndGetEvent is recorded like a good one, because several tests look for exactly
        // that failure.
        HRESULT hr = queue->EndGetEvent(result, event.put());
        com_ptr<IUnknown> state;
        // The return value is not checked, since a read without a state object makes GetState
        // fail. `state` then stays null, and null is what gets recorded.
        result->GetState(state.put());
        {
            // The four vectors grow together under the lock, so index i describes the same
            // invocation in each of them. A failed read adds MEUnknown to keep them in step.
            std::lock_guard lock(mutex);
            results.push_back(hr);
            types.push_back(event ? TypeOf(event.get()) : MediaEventType{MEUnknown});
            // Only the address is kept, without a reference, so recording does not disturb the
            // tests that count references. It is good for comparing, not for calling through.
            states.push_back(state.get());
            threads.push_back(std::this_thread::get_id());
        }
        changed.notify_all();
        // The next read begins only after this result is stored and the lock is free, so results
        // keep the order of the events even if the next callback runs on another thread. The
        // counter drops before BeginGetEvent for the same reason. With a rearm of 2, the first and
        // second calls begin another read and the third does not.
        if (rearm_left-- > 0)
            queue->BeginGetEvent(this, nullptr);
        return S_OK;
    }
    // The predicate looks at the number of results, so a callback that finished before the wait
    // began is not missed. After ten seconds it returns false, which turns a lost callback into a
    // failure instead of a hang.
    bool WaitFor(size_t n) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10),
                                [&] { return results.size() >= n; });
    }

    // Not an owning pointer: a waiting queue holds a reference to its callback, and a reference
    // back would form a cycle. The test must keep the queue alive for as long as a callback may
    // run.
    IMFMediaEventQueue* queue;
    int rearm_left;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<HRESULT> results;
    std::vector<MediaEventType> types;
    std::vector<IUnknown*> states;
    std::vector<std::thread::id> threads;
};

}  // namespace

TEST_F(MfEvents, EventsComeOutInOrderWithTheirValuesAndAnEmptyQueueSaysSo) {
    auto object = winrt::make_self<Counted>();
    PROPVARIANT time;
    PropVariantInit(&time);
    time.vt = VT_I8;
    time.hVal.QuadPart = 12345;
    ASSERT_EQ(queue->QueueEventParamVar(MESourceStarted, GUID_NULL, S_OK, &time), S_OK);
    ASSERT_EQ(queue->QueueEventParamUnk(MENewStream, GUID_NULL, S_OK, object.get()), S_OK);
    com_ptr<IMFMediaEvent> made;
    ASSERT_EQ(MFCreateMediaEvent(MEError, GUID_NULL, E_FAIL, nullptr, made.put()), S_OK);
    ASSERT_EQ(queue->QueueEvent(made.get()), S_OK);

    com_ptr<IMFMediaEvent> e;
    ASSERT_EQ(queue->GetEvent(MF_EVENT_FLAG_NO_WAIT, e.put()), S_OK);
    EXPECT_EQ(TypeOf(e.get()), static_cast<MediaEventType>(MESourceStarted));
    PROPVARIANT value;
    PropVariantInit(&value);
    ASSERT_EQ(e->GetValue(&value), S_OK);
    EXPECT_EQ(value.vt, VT_I8);
    EXPECT_EQ(value.hVal.QuadPart, 12345);

    // Flags of 0 ask for a blocking read, but it returns at once because an event is already
    // queued.
    ASSERT_EQ(queue->GetEvent(0, e.put()), S_OK);
    EXPECT_EQ(TypeOf(e.get()), static_cast<MediaEventType>(MENewStream));
    // The old value was a plain integer that owns nothing, so it can be initialised again without
    // being cleared. The next value holds a reference to the object, which is why that one ends
    // with PropVariantClear.
    PropVariantInit(&value);
    ASSERT_EQ(e->GetValue(&value), S_OK);
    ASSERT_EQ(value.vt, VT_UNKNOWN);
    EXPECT_EQ(value.punkVal, static_cast<IUnknown*>(object.get()));
    PropVariantClear(&value);

    ASSERT_EQ(queue->GetEvent(MF_EVENT_FLAG_NO_WAIT, e.put()), S_OK);
    EXPECT_EQ(e.get(), made.get());  // the same event object, not a copy
    HRESULT status = S_OK;
    ASSERT_EQ(e->GetStatus(&status), S_OK);
    EXPECT_EQ(status, E_FAIL);

    // An empty queue is reported with its own code when the caller does not want to wait, and the
    // output pointer comes back null.
    EXPECT_EQ(queue->GetEvent(MF_EVENT_FLAG_NO_WAIT, e.put()), MF_E_NO_EVENTS_AVAILABLE);
    EXPECT_FALSE(e);
    // The queue is empty and the flags ask for a blocking read, so the null pointer has to be
    // refused before any waiting, or this call would never return.
    EXPECT_EQ(queue->GetEvent(0, nullptr), E_POINTER);
    EXPECT_EQ(queue->QueueEvent(nullptr), E_POINTER);
}

TEST_F(MfEvents, QueuedValuesAreReleasedWithTheQueueAndTheEvent) {
    auto object = winrt::make_self<Counted>();
    const ULONG before = object->Count();
    ASSERT_EQ(queue->QueueEventParamUnk(MENewStream, GUID_NULL, S_OK, object.get()), S_OK);
    ASSERT_EQ(queue->QueueEventParamUnk(MEUpdatedStream, GUID_NULL, S_OK, object.get()), S_OK);
    // Each of the two queued events holds one reference to the object.
    EXPECT_EQ(object->Count(), before + 2);
    com_ptr<IMFMediaEvent> e;
    ASSERT_EQ(queue->GetEvent(0, e.put()), S_OK);
    // Reading took the event out of the queue, so this was the last reference to it, and the value
    // it carried goes with it.
    e = nullptr;
    EXPECT_EQ(object->Count(), before + 1);
    queue = nullptr;  // the unread event goes with the queue
    EXPECT_EQ(object->Count(), before);
}

TEST_F(MfEvents, BlockedReadersWakeForAnEventAndShutdownReleasesEveryOne) {
    std::atomic<int> done{0};
    // The vector has its full size from the start, so each thread writes only its own element and
    // nothing is reallocated. The results are read after the joins.
    std::vector<HRESULT> results(3, S_OK);
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) {
        readers.emplace_back([&, i] {
            com_ptr<IMFMediaEvent> e;
            results[i] = queue->GetEvent(0, e.put());
            ++done;
        });
    }
    // Gives the readers time to block. The totals at the end do not depend on it: a reader that
    // came late would still find either the one event or the shutdown.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(done.load(), 0);  // all three wait
    ASSERT_EQ(queue->QueueEventParamVar(MEStreamStarted, GUID_NULL, S_OK, nullptr), S_OK);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (done.load() < 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(done.load(), 1);  // one event wakes one reader

    // Shutdown has to come before the joins, because the two readers without an event return only
    // when it wakes them.
    ASSERT_EQ(queue->Shutdown(), S_OK);
    for (auto& t : readers)
        t.join();
    EXPECT_EQ(std::count(results.begin(), results.end(), S_OK), 1);
    EXPECT_EQ(std::count(results.begin(), results.end(), MF_E_SHUTDOWN), 2);
}

TEST_F(MfEvents, AfterShutdownEveryMethodAnswersShutdown) {
    ASSERT_EQ(queue->QueueEventParamVar(MEStreamStarted, GUID_NULL, S_OK, nullptr), S_OK);
    ASSERT_EQ(queue->Shutdown(), S_OK);
    auto recorder = winrt::make_self<Recorder>(queue.get());
    com_ptr<IMFMediaEvent> e, made;
    ASSERT_EQ(MFCreateMediaEvent(MEStreamStarted, GUID_NULL, S_OK, nullptr, made.put()), S_OK);
    com_ptr<IMFAsyncResult> foreign;
    ASSERT_EQ(MFCreateAsyncResult(nullptr, recorder.get(), nullptr, foreign.put()), S_OK);
    // The calls run in the order written while the array is being filled, and the loop then checks
    // the stored results. The blocking GetEvent must return like the others; if it waited, the
    // test would hang here.
    struct Row {
        const char* call;
        HRESULT hr;
    } rows[] = {
        {"GetEvent (a queued event is gone)", queue->GetEvent(MF_EVENT_FLAG_NO_WAIT, e.put())},
        {"GetEvent blocking", queue->GetEvent(0, e.put())},
        {"BeginGetEvent", queue->BeginGetEvent(recorder.get(), nullptr)},
        {"QueueEvent", queue->QueueEvent(made.get())},
        {"QueueEventParamVar", queue->QueueEventParamVar(MEError, GUID_NULL, S_OK, nullptr)},
        {"QueueEventParamUnk", queue->QueueEventParamUnk(MEError, GUID_NULL, S_OK, nullptr)},
    };
    for (const auto& row : rows)
        EXPECT_EQ(row.hr, MF_E_SHUTDOWN) << row.call;
    EXPECT_EQ(queue->Shutdown(), S_OK);  // a second shutdown changes nothing
}

TEST_F(MfEvents, AnAsynchronousReadRunsItsCallbackOnAWorkQueueThreadWithItsState) {
    // With a rearm of 2 the recorder begins two more reads itself, so this single request covers
    // the three events queued below.
    auto recorder = winrt::make_self<Recorder>(queue.get(), 2);
    auto state = winrt::make_self<Counted>();
    ASSERT_EQ(queue->BeginGetEvent(recorder.get(), state.get()), S_OK);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(recorder->results.empty());  // nothing queued yet

    // While the request waits, other readers are refused.
    com_ptr<IMFMediaEvent> e;
    auto other = winrt::make_self<Recorder>(queue.get());
    auto other_state = winrt::make_self<Counted>();
    // The queue is empty, yet the answer is not MF_E_NO_EVENTS_AVAILABLE: the waiting request is
    // checked first.
    EXPECT_EQ(queue->GetEvent(MF_EVENT_FLAG_NO_WAIT, e.put()), MF_E_MULTIPLE_SUBSCRIBERS);
    EXPECT_EQ(queue->BeginGetEvent(other.get(), nullptr), MF_E_MULTIPLE_SUBSCRIBERS);
    // The answer depends on what differs from the waiting request. Another callback is a second
    // subscriber, the same callback with another state is an error, and the same callback with the
    // same state is a success code that adds no second request.
    EXPECT_EQ(queue->BeginGetEvent(recorder.get(), other_state.get()), MF_E_MULTIPLE_BEGIN);
    EXPECT_EQ(queue->BeginGetEvent(recorder.get(), state.get()), MF_S_MULTIPLE_BEGIN);
    EXPECT_EQ(queue->BeginGetEvent(nullptr, nullptr), E_INVALIDARG);

    // The callback begins the next read itself: three events reach it in order.
    for (MediaEventType type : {MEStreamStarted, MEMediaSample, MEStreamStopped})
        ASSERT_EQ(queue->QueueEventParamVar(type, GUID_NULL, S_OK, nullptr), S_OK);
    ASSERT_TRUE(recorder->WaitFor(3));
    // WaitFor gives up the lock when it returns, so it is taken again to read vectors that a
    // work-queue thread has filled.
    std::lock_guard lock(recorder->mutex);
    EXPECT_EQ(recorder->results, (std::vector<HRESULT>{S_OK, S_OK, S_OK}));
    EXPECT_EQ(recorder->types,
              (std::vector<MediaEventType>{MEStreamStarted, MEMediaSample, MEStreamStopped}));
    // Only the first entry carries the state, because the reads that the recorder begins itself
    // pass none.
    EXPECT_EQ(recorder->states[0], static_cast<IUnknown*>(state.get()));
    EXPECT_NE(recorder->threads[0], std::this_thread::get_id());
}

TEST_F(MfEvents, AnEventQueuedBeforeTheReadIsDeliveredAtOnce) {
    ASSERT_EQ(queue->QueueEventParamVar(MESourceStarted, GUID_NULL, S_OK, nullptr), S_OK);
    auto recorder = winrt::make_self<Recorder>(queue.get());
    ASSERT_EQ(queue->BeginGetEvent(recorder.get(), nullptr), S_OK);
    ASSERT_TRUE(recorder->WaitFor(1));
    EXPECT_EQ(recorder->types[0], static_cast<MediaEventType>(MESourceStarted));
    // The request is over: the queue takes synchronous readers again.
    com_ptr<IMFMediaEvent> e;
    // This recorder does not begin another read. With a request still waiting the answer would be
    // MF_E_MULTIPLE_SUBSCRIBERS, and with the event still queued it would be S_OK.
    EXPECT_EQ(queue->GetEvent(MF_EVENT_FLAG_NO_WAIT, e.put()), MF_E_NO_EVENTS_AVAILABLE);
}

TEST_F(MfEvents, ShutdownEndsAWaitingAsynchronousReadAndLetsGoOfItsCallback) {
    auto recorder = winrt::make_self<Recorder>(queue.get());
    auto state = winrt::make_self<Counted>();
    auto callback_count = [&] {
        recorder->AddRef();
        return recorder->Release();
    };
    // Both counts are taken before BeginGetEvent, since the waiting request takes references to
    // the callback and the state.
    const ULONG callback_refs = callback_count();
    const ULONG state_refs = state->Count();
    ASSERT_EQ(queue->BeginGetEvent(recorder.get(), state.get()), S_OK);
    ASSERT_EQ(queue->Shutdown(), S_OK);
    ASSERT_TRUE(recorder->WaitFor(1));
    // Shutdown does not drop the waiting request silently: the callback still runs once, and its
    // EndGetEvent reports the shutdown.
    EXPECT_EQ(recorder->results[0], MF_E_SHUTDOWN);
    // Once the work item is done, nothing holds the callback or the state any more (the work
    // item lets go of the two one after the other, after the callback has returned).
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // WaitFor can return while Invoke is still running, because the result is recorded before the
    // callback returns. The counts are therefore polled, and checked once more after the loop so
    // that a timeout shows as a failure.
    while ((state->Count() != state_refs || callback_count() != callback_refs) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(state->Count(), state_refs);
    EXPECT_EQ(callback_count(), callback_refs);
}

TEST_F(MfEvents, EndGetEventRefusesAResultTheQueueDidNotMake) {
    auto recorder = winrt::make_self<Recorder>(queue.get());
    com_ptr<IMFAsyncResult> foreign;
    ASSERT_EQ(MFCreateAsyncResult(nullptr, recorder.get(), nullptr, foreign.put()), S_OK);
    com_ptr<IMFMediaEvent> e;
    EXPECT_EQ(queue->EndGetEvent(foreign.get(), e.put()), E_INVALIDARG);
    // The same foreign result gave E_INVALIDARG above, so the output pointer is checked before the
    // result is.
    EXPECT_EQ(queue->EndGetEvent(foreign.get(), nullptr), E_POINTER);
    EXPECT_EQ(queue->EndGetEvent(nullptr, e.put()), E_INVALIDARG);
}

TEST_F(MfEvents, AsyncResultsCarryObjectStateAndStatusAndInvokeTheirCallback) {
    auto recorder = winrt::make_self<Recorder>(queue.get());
    auto object = winrt::make_self<Counted>();
    com_ptr<IMFAsyncResult> result;
    ASSERT_EQ(MFCreateAsyncResult(object.get(), recorder.get(), nullptr, result.put()), S_OK);
    com_ptr<IUnknown> got;
    EXPECT_EQ(result->GetObject(got.put()), S_OK);
    EXPECT_EQ(got.get(), static_cast<IUnknown*>(object.get()));
    // The object given at creation and the state are separate slots: this result has an object,
    // but asking for its state fails.
    EXPECT_EQ(result->GetState(got.put()), E_POINTER);  // no state object
    EXPECT_EQ(result->GetStateNoAddRef(), nullptr);
    EXPECT_EQ(result->GetStatus(), S_OK);
    // The S_OK here only says that the status was stored; E_ABORT is the value that GetStatus
    // returns from then on.
    EXPECT_EQ(result->SetStatus(E_ABORT), S_OK);
    EXPECT_EQ(result->GetStatus(), E_ABORT);
    ASSERT_EQ(MFInvokeCallback(result.get()), S_OK);
    ASSERT_TRUE(recorder->WaitFor(1));
    // The recorder stores what the queue's EndGetEvent says, and that refuses this result. The
    // E_ABORT set above plays no part.
    EXPECT_EQ(recorder->results[0], E_INVALIDARG);  // not a result of the queue
    EXPECT_NE(recorder->threads[0], std::this_thread::get_id());
}

TEST_F(MfEvents, ACallbackThatBlocksDoesNotHoldUpTheNextOne) {
    // A callback that runs a function.
    struct Call : winrt::implements<Call, IMFAsyncCallback> {
        explicit Call(std::function<void()> f) : run(std::move(f)) {}
        STDMETHODIMP GetParameters(DWORD*, DWORD*) override { return E_NOTIMPL; }
        STDMETHODIMP Invoke(IMFAsyncResult*) override {
            run();
            return S_OK;
        }
        std::function<void()> run;
    };
    auto invoke = [](std::function<void()> f) {
        // The local reference ends with the lambda, so from then on the asynchronous result is
        // what keeps the callback alive until it has run.
        auto call = winrt::make_self<Call>(std::move(f));
        com_ptr<IMFAsyncResult> result;
        EXPECT_EQ(MFCreateAsyncResult(nullptr, call.get(), nullptr, result.put()), S_OK);
        EXPECT_EQ(MFInvokeCallback(result.get()), S_OK);
    };
    std::mutex m;
    std::condition_variable cv;
    bool warm = false, second = false, release = false, finished = false;
    auto wait_for = [&](bool& flag) {
        std::unique_lock lock(m);
        return cv.wait_for(lock, std::chrono::seconds(10), [&] { return flag; });
    };
    // Notifying under the lock matters for the last flag: the waiter cannot return, and so end the
    // frame that holds `cv` and `m`, until notify_all is done.
    auto set = [&](bool& flag) {
        std::lock_guard lock(m);
        flag = true;
        cv.notify_all();
    };
    invoke([&] { set(warm); });  // leaves an idle work-queue thread behind
    ASSERT_TRUE(wait_for(warm));
    // Lets the first thread finish its callback and go idle, so that the blocking callback can
    // land on a thread that already exists.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    invoke([&] {  // blocks until the second one has run
        wait_for(release);
        set(finished);
    });
    invoke([&] { set(second); });
    // `release` is set only after this wait. If the second callback were queued behind the blocked
    // one, it could not run and the wait would time out. EXPECT keeps going in that case, so the
    // blocked callback is still released and waited for.
    EXPECT_TRUE(wait_for(second));
    set(release);
    // The blocking callback uses this frame's state: it must be done before the frame ends.
    EXPECT_TRUE(wait_for(finished));
}

// Callbacks run on the platform's work queues, which exist only while Media Foundation is
// started: after the last MFShutdown nothing is dispatched (MF_E_SHUTDOWN) and no event is made
// (MF_E_PLATFORM_NOT_INITIALIZED), while synchronous reads still work.
TEST_F(MfEvents, AfterTheLastMFShutdownNoCallbackIsDispatched) {
    auto recorder = winrt::make_self<Recorder>(queue.get());
    com_ptr<IMFMediaEventQueue> idle;
    // This second queue has no waiting request, which separates calls that need to dispatch a
    // callback from those that do not. The event and the result are also made now, while the
    // platform is running.
    ASSERT_EQ(MFCreateEventQueue(idle.put()), S_OK);
    com_ptr<IMFMediaEvent> made;
    ASSERT_EQ(MFCreateMediaEvent(MEError, GUID_NULL, E_FAIL, nullptr, made.put()), S_OK);
    com_ptr<IMFAsyncResult> result;
    ASSERT_EQ(MFCreateAsyncResult(nullptr, recorder.get(), nullptr, result.put()), S_OK);
    ASSERT_EQ(queue->BeginGetEvent(recorder.get(), nullptr), S_OK);
    // This must be the last outstanding start-up in the process, since another one would keep the
    // work queues alive and change the answers below.
    ASSERT_EQ(MFShutdown(), S_OK);  // the fixture's

    EXPECT_EQ(MFInvokeCallback(result.get()), MF_E_SHUTDOWN);
    EXPECT_EQ(queue->QueueEvent(made.get()), MF_E_SHUTDOWN);  // its reader waits on a callback
    // This call has to make its own event first, and that already fails, so the code differs from
    // the one for the ready-made event above.
    EXPECT_EQ(queue->QueueEventParamVar(MEError, GUID_NULL, E_FAIL, nullptr),
              MF_E_PLATFORM_NOT_INITIALIZED);
    // The read is refused at once, although there is no event to deliver yet, and it leaves no
    // request behind: the synchronous read below is not turned away.
    EXPECT_EQ(idle->BeginGetEvent(recorder.get(), nullptr), MF_E_SHUTDOWN);
    ASSERT_EQ(idle->QueueEvent(made.get()), S_OK);
    com_ptr<IMFMediaEvent> got;
    ASSERT_EQ(idle->GetEvent(MF_EVENT_FLAG_NO_WAIT, got.put()), S_OK);
    EXPECT_EQ(got.get(), made.get());

    // The start-up also balances the MFShutdown in TearDown. The request on `queue` outlived the
    // stop and the refused event, so it needs no new BeginGetEvent to receive the next one.
    ASSERT_EQ(MFStartup(MF_VERSION), S_OK);
    ASSERT_EQ(queue->QueueEvent(made.get()), S_OK);  // the waiting callback now runs
    ASSERT_TRUE(recorder->WaitFor(1));
    EXPECT_EQ(recorder->results[0], S_OK);
    EXPECT_EQ(recorder->types[0], MEError);
    idle->Shutdown();
}
