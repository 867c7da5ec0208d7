// The stand-in's Media Foundation core as the product relies on it: attribute stores, media
// types, samples, contiguous and 2D buffers, none of them before MFStartup.
#include <gtest/gtest.h>

#include <mfapi.h>
#include <mferror.h>
#include <mfidl.h>
#include <platform/faults.h>
#include <platform/mf_test.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <winrt/base.h>

namespace {

// Media Foundation is started for every test here, as the product starts it before using it.
class MfStartedEnvironment : public ::testing::Environment {
  public:
    // Media Foundation counts its start-ups, and this one stays outstanding for the whole run. The
    // MfCore test at the end depends on it being the only one, since it stops the platform with a
    // single MFShutdown.
    void SetUp() override { ASSERT_EQ(MFStartup(MF_VERSION), S_OK); }
    void TearDown() override { MFShutdown(); }
};
// The initialiser runs during static initialisation, so the environment is registered before any
// test starts. GoogleTest takes ownership of the object, so nothing here may delete it.
const ::testing::Environment* const kMfStarted =
    ::testing::AddGlobalTestEnvironment(new MfStartedEnvironment);

// The three keys differ only in their last byte, so a lookup that compared less than the whole
// GUID would mix them up.
DEFINE_GUID(kKeyA, 0x11111111, 0x0000, 0x0000, 0, 0, 0, 0, 0, 0, 0, 1);
DEFINE_GUID(kKeyB, 0x11111111, 0x0000, 0x0000, 0, 0, 0, 0, 0, 0, 0, 2);
DEFINE_GUID(kKeyC, 0x11111111, 0x0000, 0x0000, 0, 0, 0, 0, 0, 0, 0, 3);

// The 2 is an initial capacity and not a limit: the first test below stores six items. The helper
// returns a value, so it can only use EXPECT; if creation fails, the caller gets a null pointer.
winrt::com_ptr<IMFAttributes> NewAttributes() {
    winrt::com_ptr<IMFAttributes> a;
    EXPECT_EQ(MFCreateAttributes(a.put(), 2), S_OK);
    return a;
}

// Makes a buffer of capacity `max` that holds `content`, which must not be longer than `max`
// because the copy is not bounded. For "abc" and 16 the result has a current length of 3 and a
// maximum of 16.
winrt::com_ptr<IMFMediaBuffer> NewMemoryBuffer(const std::string& content, DWORD max) {
    winrt::com_ptr<IMFMediaBuffer> b;
    EXPECT_EQ(MFCreateMemoryBuffer(max, b.put()), S_OK);
    BYTE* p = nullptr;
    EXPECT_EQ(b->Lock(&p, nullptr, nullptr), S_OK);
    std::memcpy(p, content.data(), content.size());
    b->Unlock();
    // Writing through the locked pointer does not move the current length, which is 0 in a new
    // buffer. Without this call the sample tests would see empty buffers.
    EXPECT_EQ(b->SetCurrentLength(static_cast<DWORD>(content.size())), S_OK);
    return b;
}

// Returns the bytes up to the current length, not up to the capacity. The string is built with an
// explicit length, so zero bytes survive, and before Unlock, because the pointer is only good
// while the lock is held.
std::string Contents(IMFMediaBuffer* b) {
    BYTE* p = nullptr;
    DWORD n = 0;
    EXPECT_EQ(b->Lock(&p, nullptr, &n), S_OK);
    std::string s(reinterpret_cast<char*>(p), n);
    b->Unlock();
    return s;
}

}  // namespace

TEST(MfAttributes, TypedValuesRoundTripAndWrongTypesOrMissingKeysFail) {
    auto a = NewAttributes();
    const UINT8 blob[] = {1, 2, 3};
    ASSERT_EQ(a->SetUINT32(MF_MT_AUDIO_NUM_CHANNELS, 2), S_OK);
    // The width goes into the high 32 bits and the height into the low 32, so the stored number is
    // 1280 * 2^32 + 720. MFGetAttributeSize further down splits it again.
    ASSERT_EQ(a->SetUINT64(MF_MT_FRAME_SIZE, Pack2UINT32AsUINT64(1280, 720)), S_OK);
    ASSERT_EQ(a->SetDouble(kKeyA, 0.5), S_OK);
    ASSERT_EQ(a->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_NV12), S_OK);
    ASSERT_EQ(a->SetString(kKeyB, L"clip"), S_OK);
    ASSERT_EQ(a->SetBlob(kKeyC, blob, sizeof(blob)), S_OK);
    // Setting a key again replaces its value.
    ASSERT_EQ(a->SetUINT32(MF_MT_AUDIO_NUM_CHANNELS, 6), S_OK);

    UINT32 count = 0;
    EXPECT_EQ(a->GetCount(&count), S_OK);
    // Seven sets were made but on six keys, because the channel count was set twice.
    EXPECT_EQ(count, 6u);
    UINT32 u32 = 0;
    EXPECT_EQ(a->GetUINT32(MF_MT_AUDIO_NUM_CHANNELS, &u32), S_OK);
    EXPECT_EQ(u32, 6u);
    UINT32 w = 0, h = 0;
    EXPECT_EQ(MFGetAttributeSize(a.get(), MF_MT_FRAME_SIZE, &w, &h), S_OK);
    EXPECT_EQ(w, 1280u);
    EXPECT_EQ(h, 720u);
    double d = 0;
    EXPECT_EQ(a->GetDouble(kKeyA, &d), S_OK);
    // An exact comparison is fine here, as 0.5 has an exact binary form.
    EXPECT_EQ(d, 0.5);
    GUID g = GUID_NULL;
    EXPECT_EQ(a->GetGUID(MF_MT_SUBTYPE, &g), S_OK);
    EXPECT_EQ(g, MFVideoFormat_NV12);
    MF_ATTRIBUTE_TYPE type{};
    EXPECT_EQ(a->GetItemType(kKeyC, &type), S_OK);
    EXPECT_EQ(type, MF_ATTRIBUTE_BLOB);

    // Strings: exact fit, too small, allocated copy.
    UINT32 length = 0;
    EXPECT_EQ(a->GetStringLength(kKeyB, &length), S_OK);
    // The length leaves out the terminator while the buffer size must include it. "clip" therefore
    // reports 4, fits in 5 characters and is refused with 4.
    EXPECT_EQ(length, 4u);
    wchar_t fits[5] = {};
    EXPECT_EQ(a->GetString(kKeyB, fits, 5, &length), S_OK);
    EXPECT_EQ(std::wstring(fits), L"clip");
    wchar_t small[4] = {};
    EXPECT_EQ(a->GetString(kKeyB, small, 4, &length), E_NOT_SUFFICIENT_BUFFER);
    LPWSTR allocated = nullptr;
    // The store allocates this copy with the COM task allocator and the caller owns it, hence the
    // CoTaskMemFree after the check.
    EXPECT_EQ(a->GetAllocatedString(kKeyB, &allocated, &length), S_OK);
    EXPECT_EQ(std::wstring(allocated), L"clip");
    CoTaskMemFree(allocated);

    UINT8 out[3] = {};
    UINT32 size = 0;
    EXPECT_EQ(a->GetBlob(kKeyC, out, 2, &size), E_NOT_SUFFICIENT_BUFFER);
    EXPECT_EQ(a->GetBlob(kKeyC, out, 3, &size), S_OK);
    EXPECT_EQ(size, 3u);
    EXPECT_EQ(out[2], 3);

    // A value of another type and a missing key.
    UINT64 u64 = 0;
    // The getters do not convert: a UINT32 is not widened to a UINT64, and a UINT64 is not
    // narrowed. A wrong type and a missing key have different error codes, so a caller can tell
    // them apart.
    EXPECT_EQ(a->GetUINT64(MF_MT_AUDIO_NUM_CHANNELS, &u64), MF_E_INVALIDTYPE);
    EXPECT_EQ(a->GetUINT32(MF_MT_FRAME_SIZE, &u32), MF_E_INVALIDTYPE);
    EXPECT_EQ(a->GetGUID(kKeyB, &g), MF_E_INVALIDTYPE);
    EXPECT_EQ(a->GetUINT32(MF_MT_AUDIO_SAMPLES_PER_SECOND, &u32), MF_E_ATTRIBUTENOTFOUND);
    // With a null value pointer GetItem only asks whether the key exists, as the next line shows
    // for a key that does.
    EXPECT_EQ(a->GetItem(MF_MT_AUDIO_SAMPLES_PER_SECOND, nullptr), MF_E_ATTRIBUTENOTFOUND);
    EXPECT_EQ(a->GetItem(MF_MT_FRAME_SIZE, nullptr), S_OK);
    // This helper hides the error and returns the given default, so 48000 comes from the argument
    // and not from the store.
    EXPECT_EQ(MFGetAttributeUINT32(a.get(), MF_MT_AUDIO_SAMPLES_PER_SECOND, 48000), 48000u);

    // Only the attribute types are stored.
    PROPVARIANT v;
    PropVariantInit(&v);
    // VT_I8 is a signed 64-bit value, while the store's 64-bit integers are unsigned (VT_UI8). The
    // refused set must also leave the old item alone, so kKeyA still reads as a double afterwards.
    v.vt = VT_I8;
    v.hVal.QuadPart = 5;
    EXPECT_EQ(a->SetItem(kKeyA, v), MF_E_INVALIDTYPE);
    EXPECT_EQ(a->GetDouble(kKeyA, &d), S_OK);

    EXPECT_EQ(a->DeleteItem(kKeyA), S_OK);
    EXPECT_EQ(a->GetDouble(kKeyA, &d), MF_E_ATTRIBUTENOTFOUND);
    // Deleting a key that is already gone succeeds, so callers need not check for it first.
    EXPECT_EQ(a->DeleteItem(kKeyA), S_OK);
    GUID key;
    // Five items are left after the deletion, with indexes 0 to 4, which makes 5 the first index
    // past the end.
    EXPECT_EQ(a->GetItemByIndex(5, &key, nullptr), E_INVALIDARG);
}

TEST(MfAttributes, ItemsAreDeepCopiesAndUnknownsAreCounted) {
    auto a = NewAttributes();
    auto inner = NewAttributes();
    ASSERT_EQ(a->SetString(kKeyA, L"first"), S_OK);
    ASSERT_EQ(a->SetUnknown(kKeyB, inner.get()), S_OK);

    // Reading an item gives a copy that outlives a change of the store.
    PROPVARIANT v;
    PropVariantInit(&v);
    ASSERT_EQ(a->GetItem(kKeyA, &v), S_OK);
    ASSERT_EQ(a->SetString(kKeyA, L"second"), S_OK);
    EXPECT_EQ(std::wstring(v.pwszVal), L"first");
    // The copied string belongs to the PROPVARIANT, so the caller has to clear it.
    PropVariantClear(&v);

    winrt::com_ptr<IMFAttributes> got;
    ASSERT_EQ(a->GetUnknown(kKeyB, IID_PPV_ARGS(got.put())), S_OK);
    EXPECT_EQ(got.get(), inner.get());
    got = nullptr;

    // CopyAllItems replaces what the destination held.
    auto dest = NewAttributes();
    ASSERT_EQ(dest->SetUINT32(kKeyC, 1), S_OK);
    ASSERT_EQ(a->CopyAllItems(dest.get()), S_OK);
    UINT32 count = 0;
    dest->GetCount(&count);
    // The destination ends with kKeyA and kKeyB only. Had the copy merged instead, kKeyC would
    // still be there and the count would be 3.
    EXPECT_EQ(count, 2u);
    UINT32 u32 = 0;
    EXPECT_EQ(dest->GetUINT32(kKeyC, &u32), MF_E_ATTRIBUTENOTFOUND);
    BOOL same = FALSE;
    EXPECT_EQ(a->Compare(dest.get(), MF_ATTRIBUTES_MATCH_ALL_ITEMS, &same), S_OK);
    EXPECT_TRUE(same);

    // Both stores hold a reference to the unknown; deleting from one leaves the other's.
    a = nullptr;
    ASSERT_EQ(dest->GetUnknown(kKeyB, IID_PPV_ARGS(got.put())), S_OK);
    EXPECT_EQ(got.get(), inner.get());
    // AddRef returns the count after its own increment. The first store's reference went when `a`
    // was reset; if it had leaked, this would be 5.
    EXPECT_EQ(inner->AddRef(), 4u);  // inner, dest's item, got, this call
    inner->Release();
}

TEST(MfAttributes, CompareHonoursEachMatchType) {
    // Our store is {A: 1} and theirs is {A: 1, B: 2}, so ours is a strict subset. Matching by our
    // items, by the shared ones or by the smaller store looks at A alone and succeeds. Matching by
    // their items or by all of them also needs B, which we lack.
    auto ours = NewAttributes();
    auto theirs = NewAttributes();
    ours->SetUINT32(kKeyA, 1);
    theirs->SetUINT32(kKeyA, 1);
    theirs->SetUINT32(kKeyB, 2);

    struct Case {
        MF_ATTRIBUTES_MATCH_TYPE match;
        BOOL expected;
    };
    const Case subset[] = {
        {MF_ATTRIBUTES_MATCH_OUR_ITEMS, TRUE},  {MF_ATTRIBUTES_MATCH_THEIR_ITEMS, FALSE},
        {MF_ATTRIBUTES_MATCH_ALL_ITEMS, FALSE}, {MF_ATTRIBUTES_MATCH_INTERSECTION, TRUE},
        {MF_ATTRIBUTES_MATCH_SMALLER, TRUE},
    };
    for (const auto& c : subset) {
        // Starting from the opposite of the expected answer shows up a Compare that returns S_OK
        // without writing its result.
        BOOL result = !c.expected;
        EXPECT_EQ(ours->Compare(theirs.get(), c.match, &result), S_OK);
        EXPECT_EQ(result, c.expected) << "match " << c.match;
    }
    // A shared key with different values fails every match type.
    ours->SetUINT32(kKeyB, 3);
    for (auto match : {MF_ATTRIBUTES_MATCH_OUR_ITEMS, MF_ATTRIBUTES_MATCH_THEIR_ITEMS,
                       MF_ATTRIBUTES_MATCH_ALL_ITEMS, MF_ATTRIBUTES_MATCH_INTERSECTION,
                       MF_ATTRIBUTES_MATCH_SMALLER}) {
        BOOL result = TRUE;
        EXPECT_EQ(ours->Compare(theirs.get(), match, &result), S_OK);
        EXPECT_FALSE(result) << "match " << match;
    }
    PROPVARIANT v;
    PropVariantInit(&v);
    v.vt = VT_UI4;
    v.ulVal = 3;
    BOOL result = FALSE;
    EXPECT_EQ(ours->CompareItem(kKeyB, v, &result), S_OK);
    EXPECT_TRUE(result);
    // A missing key is not an error for CompareItem: it returns S_OK and answers FALSE. `result`
    // is still TRUE from the check above, so the answer must really have been written.
    EXPECT_EQ(ours->CompareItem(kKeyC, v, &result), S_OK);
    EXPECT_FALSE(result);
}

TEST(MfMediaType, IsAnAttributeStoreWithMajorTypeAndEquality) {
    winrt::com_ptr<IMFMediaType> a, b;
    ASSERT_EQ(MFCreateMediaType(a.put()), S_OK);
    ASSERT_EQ(MFCreateMediaType(b.put()), S_OK);
    GUID major;
    // The major type is just another attribute, so before it is set the call fails in the same way
    // as a lookup of a missing key.
    EXPECT_EQ(a->GetMajorType(&major), MF_E_ATTRIBUTENOTFOUND);
    for (auto* t : {a.get(), b.get()}) {
        t->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
        t->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_NV12);
        MFSetAttributeSize(t, MF_MT_FRAME_SIZE, 640, 360);
    }
    EXPECT_EQ(a->GetMajorType(&major), S_OK);
    EXPECT_EQ(major, MFMediaType_Video);

    winrt::com_ptr<IMFAttributes> attributes;
    ASSERT_EQ(a->QueryInterface(IID_PPV_ARGS(attributes.put())), S_OK);
    // IMFMediaType derives from IMFAttributes, and the query hands back the same address: the type
    // is its own store, not a wrapper around one.
    EXPECT_EQ(static_cast<void*>(attributes.get()), static_cast<void*>(a.get()));

    DWORD flags = 0;
    EXPECT_EQ(a->IsEqual(b.get(), &flags), S_OK);
    MFSetAttributeSize(b.get(), MF_MT_FRAME_SIZE, 1280, 720);
    // S_FALSE is a success code, so SUCCEEDED() cannot tell equal types from different ones;
    // callers have to compare with S_OK or read the flags.
    EXPECT_EQ(a->IsEqual(b.get(), &flags), S_FALSE);
    // Only the frame size differs, so MF_MEDIATYPE_EQUAL_FORMAT_DATA is the one flag missing. The
    // user data counts as equal although neither type has any.
    EXPECT_EQ(flags,
              static_cast<DWORD>(MF_MEDIATYPE_EQUAL_MAJOR_TYPES | MF_MEDIATYPE_EQUAL_FORMAT_TYPES |
                                 MF_MEDIATYPE_EQUAL_FORMAT_USER_DATA));
    b->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_RGB32);
    EXPECT_EQ(a->IsEqual(b.get(), &flags), S_FALSE);
    EXPECT_EQ(flags & MF_MEDIATYPE_EQUAL_FORMAT_TYPES, 0u);
}

TEST(MfSample, TimesBuffersAndContiguousConversion) {
    winrt::com_ptr<IMFSample> s;
    ASSERT_EQ(MFCreateSample(s.put()), S_OK);
    LONGLONG t = 0;
    // An unset time is an error and not 0, because 0 is a valid time stamp.
    EXPECT_EQ(s->GetSampleTime(&t), MF_E_NO_SAMPLE_TIMESTAMP);
    EXPECT_EQ(s->GetSampleDuration(&t), MF_E_NO_SAMPLE_DURATION);
    // Sample times are signed and in units of 100 ns, so this is -40 ms, and it must come back
    // unchanged.
    s->SetSampleTime(-400000);
    EXPECT_EQ(s->GetSampleTime(&t), S_OK);
    EXPECT_EQ(t, -400000);

    winrt::com_ptr<IMFMediaBuffer> joined;
    EXPECT_EQ(s->ConvertToContiguousBuffer(joined.put()), E_UNEXPECTED);

    // One buffer: the sample's own buffer comes back.
    auto first = NewMemoryBuffer("abc", 16);
    ASSERT_EQ(s->AddBuffer(first.get()), S_OK);
    ASSERT_EQ(s->ConvertToContiguousBuffer(joined.put()), S_OK);
    EXPECT_EQ(joined.get(), first.get());

    // Two buffers are joined into a new one that replaces them.
    auto second = NewMemoryBuffer("defg", 4);
    ASSERT_EQ(s->AddBuffer(second.get()), S_OK);
    DWORD total = 0;
    EXPECT_EQ(s->GetTotalLength(&total), S_OK);
    // The total adds up current lengths, 3 + 4 = 7, and not the capacities of 16 and 4.
    EXPECT_EQ(total, 7u);
    // The conversion changes the sample itself. It held two buffers before this call and holds
    // only the joined one after it, so buffer indexes taken earlier no longer apply.
    ASSERT_EQ(s->ConvertToContiguousBuffer(joined.put()), S_OK);
    EXPECT_EQ(Contents(joined.get()), "abcdefg");
    DWORD count = 0;
    s->GetBufferCount(&count);
    EXPECT_EQ(count, 1u);

    winrt::com_ptr<IMFMediaBuffer> too_small, big_enough;
    ASSERT_EQ(MFCreateMemoryBuffer(6, too_small.put()), S_OK);
    // The copy compares the target's capacity with the total of 7 bytes: 6 is refused and 7 is an
    // exact fit.
    EXPECT_EQ(s->CopyToBuffer(too_small.get()), MF_E_BUFFERTOOSMALL);
    ASSERT_EQ(MFCreateMemoryBuffer(7, big_enough.put()), S_OK);
    EXPECT_EQ(s->CopyToBuffer(big_enough.get()), S_OK);
    // Contents reads only up to the current length, which is 0 in a new buffer, so this also shows
    // that CopyToBuffer set the length to 7.
    EXPECT_EQ(Contents(big_enough.get()), "abcdefg");

    // After the join index 0 is the only one left, so 1 is just past the end.
    EXPECT_EQ(s->RemoveBufferByIndex(1), E_INVALIDARG);
    winrt::com_ptr<IMFMediaBuffer> none;
    EXPECT_EQ(s->GetBufferByIndex(1, none.put()), E_INVALIDARG);
}

TEST(MfBuffer, MemoryBufferLengths) {
    winrt::com_ptr<IMFMediaBuffer> b;
    ASSERT_EQ(MFCreateMemoryBuffer(100, b.put()), S_OK);
    BYTE* p = nullptr;
    // `current` starts at 1 so that the 0 expected below must have been written by Lock.
    DWORD max = 0, current = 1;
    ASSERT_EQ(b->Lock(&p, &max, &current), S_OK);
    EXPECT_NE(p, nullptr);
    EXPECT_EQ(max, 100u);
    EXPECT_EQ(current, 0u);
    b->Unlock();
    // The length may equal the capacity but not pass it.
    EXPECT_EQ(b->SetCurrentLength(101), E_INVALIDARG);
    EXPECT_EQ(b->SetCurrentLength(100), S_OK);
    winrt::com_ptr<IMF2DBuffer2> two_d;
    // A plain memory buffer has no 2D interface, so this query is how a caller can tell the two
    // kinds of buffer apart.
    EXPECT_EQ(b->QueryInterface(IID_PPV_ARGS(two_d.put())), E_NOINTERFACE);
}

TEST(MfBuffer, Nv12TwoDimensionalBufferHasPaddedPitchAndContiguousView) {
    // NV12 has a full plane of luma rows followed by half as many rows of interleaved chroma, here
    // 6 + 3 = 9 rows of 100 bytes. The pitch must be a multiple of 64 above 100, so it is at least
    // 128.
    const DWORD width = 100, height = 6;  // row bytes 100, pitch padded
    winrt::com_ptr<IMFMediaBuffer> b;
    ASSERT_EQ(MFCreate2DMediaBuffer(width, height, MFVideoFormat_NV12.Data1, FALSE, b.put()), S_OK);
    winrt::com_ptr<IMF2DBuffer2> b2;
    ASSERT_EQ(b->QueryInterface(IID_PPV_ARGS(b2.put())), S_OK);
    winrt::com_ptr<IMF2DBuffer> b1;
    ASSERT_EQ(b->QueryInterface(IID_PPV_ARGS(b1.put())), S_OK);

    BYTE *scan0 = nullptr, *start = nullptr;
    LONG pitch = 0;
    DWORD length = 0;
    ASSERT_EQ(b2->Lock2DSize(MF2DBuffer_LockFlags_Write, &scan0, &pitch, &start, &length), S_OK);
    EXPECT_EQ(pitch % 64, 0);
    EXPECT_GT(pitch, static_cast<LONG>(width));
    EXPECT_EQ(scan0, start);
    // The locked length counts the padding: with a pitch of 128 it would be 128 * 9 = 1152 bytes,
    // against 900 bytes of picture.
    EXPECT_EQ(length, static_cast<DWORD>(pitch) * (height + height / 2));
    // Each of the nine rows gets its own letter, 'a' to 'i', so the checks below can tell from a
    // byte which row it came from. Only `width` bytes are written and the padding is left alone.
    for (DWORD row = 0; row < height * 3 / 2; ++row)
        std::memset(scan0 + row * pitch, static_cast<int>('a' + row), width);
    // Locked in 2D: a plain lock is refused until Unlock2D.
    BYTE* p = nullptr;
    EXPECT_EQ(b->Lock(&p, nullptr, nullptr), MF_E_INVALIDREQUEST);
    ASSERT_EQ(b2->Unlock2D(), S_OK);

    BOOL contiguous = TRUE;
    b2->IsContiguousFormat(&contiguous);
    EXPECT_FALSE(contiguous);
    DWORD contiguous_length = 0;
    b2->GetContiguousLength(&contiguous_length);
    EXPECT_EQ(contiguous_length, width * height * 3 / 2);
    DWORD current = 0;
    // A 2D buffer reports its full packed size of 900 as the current length without a call to
    // SetCurrentLength.
    b->GetCurrentLength(&current);
    EXPECT_EQ(current, contiguous_length);

    // The plain lock shows the rows packed; what is written there goes back into the rows.
    DWORD max = 0;
    ASSERT_EQ(b->Lock(&p, &max, &current), S_OK);
    EXPECT_EQ(max, contiguous_length);
    EXPECT_EQ(p[0], 'a');
    EXPECT_EQ(p[width * 8], 'i');  // the last chroma row
    // In the packed view row 1 starts at byte 100, but in the 2D view it starts at scan0 + pitch.
    // The write must appear there after Unlock, while the neighbouring byte keeps the row's 'b'.
    p[width] = 'Z';
    ASSERT_EQ(b->Unlock(), S_OK);
    ASSERT_EQ(b1->Lock2D(&scan0, &pitch), S_OK);
    EXPECT_EQ(scan0[pitch], 'Z');
    EXPECT_EQ(scan0[pitch + 1], 'b');
    b1->Unlock2D();
    // The lock was released one line up, so a second Unlock2D has nothing to match and is refused.
    EXPECT_EQ(b1->Unlock2D(), MF_E_INVALIDREQUEST);

    std::vector<BYTE> packed(contiguous_length);
    // The destination must hold all 900 bytes; with 899 the copy is refused instead of being cut
    // short.
    EXPECT_EQ(b2->ContiguousCopyTo(packed.data(), contiguous_length - 1), E_INVALIDARG);
    EXPECT_EQ(b2->ContiguousCopyTo(packed.data(), contiguous_length), S_OK);
    EXPECT_EQ(packed[width], 'Z');

    // NV12 shares one chroma pair between two pixels across and two down, so an odd width such as
    // 101 cannot be laid out.
    winrt::com_ptr<IMFMediaBuffer> odd;
    EXPECT_EQ(MFCreate2DMediaBuffer(101, 6, MFVideoFormat_NV12.Data1, FALSE, odd.put()),
              E_INVALIDARG);
}

TEST(MfBuffer, BottomUpRgb32BufferHasNegativePitch) {
    winrt::com_ptr<IMFMediaBuffer> b;
    ASSERT_EQ(MFCreate2DMediaBuffer(8, 4, MFVideoFormat_RGB32.Data1, TRUE, b.put()), S_OK);
    winrt::com_ptr<IMF2DBuffer2> b2;
    ASSERT_EQ(b->QueryInterface(IID_PPV_ARGS(b2.put())), S_OK);
    BYTE *scan0 = nullptr, *start = nullptr;
    LONG pitch = 0;
    DWORD length = 0;
    ASSERT_EQ(b2->Lock2DSize(MF2DBuffer_LockFlags_Read, &scan0, &pitch, &start, &length), S_OK);
    EXPECT_LT(pitch, 0);
    // scan0 is the top row of the picture, which is stored last. Adding the negative pitch three
    // times leads from it down to `start`, the lowest address. With a pitch of -32, scan0 would be
    // start + 96 and the length 128.
    EXPECT_EQ(scan0, start + static_cast<size_t>(-pitch) * 3);
    EXPECT_EQ(length, static_cast<DWORD>(-pitch) * 4);
    b2->Unlock2D();
}

TEST(MfBuffer, InjectedFaultsFailBufferCalls) {
    winrt::com_ptr<IMFMediaBuffer> b;
    ASSERT_EQ(MFCreate2DMediaBuffer(64, 2, MFVideoFormat_NV12.Data1, FALSE, b.put()), S_OK);
    winrt::com_ptr<IMF2DBuffer2> b2;
    ASSERT_EQ(b->QueryInterface(IID_PPV_ARGS(b2.put())), S_OK);
    // The fault is set just before the call that must fail, after the buffer has been made and
    // queried normally.
    platform::InjectFault("IMF2DBuffer2::Lock2DSize", 1, static_cast<uint32_t>(E_OUTOFMEMORY));
    BYTE *scan0 = nullptr, *start = nullptr;
    LONG pitch = 0;
    DWORD length = 0;
    EXPECT_EQ(b2->Lock2DSize(MF2DBuffer_LockFlags_Read, &scan0, &pitch, &start, &length),
              E_OUTOFMEMORY);
    // A failed lock holds no lock.
    BYTE* p = nullptr;
    // If the failed call had left the buffer marked as locked, this would return
    // MF_E_INVALIDREQUEST, as it does in the NV12 test while a 2D lock is held.
    EXPECT_EQ(b->Lock(&p, nullptr, nullptr), S_OK);
    b->Unlock();
}

// Without Media Foundation started nothing is made; new buffers are not cleared (debug builds
// fill them with a pattern), so a part of a frame that nobody wrote shows.
TEST(MfCore, NothingBeforeStartupAndNewBuffersAreNotCleared) {
    ASSERT_EQ(MFShutdown(), S_OK);  // the environment's start-up
    winrt::com_ptr<IMFAttributes> attributes;
    winrt::com_ptr<IMFMediaType> type;
    winrt::com_ptr<IMFSample> sample;
    winrt::com_ptr<IMFMediaBuffer> buffer;
    // From here to the restart only EXPECT is used: an ASSERT would leave the test with the
    // platform stopped, and the tests after it would fail too.
    EXPECT_EQ(MFCreateAttributes(attributes.put(), 1), MF_E_PLATFORM_NOT_INITIALIZED);
    EXPECT_EQ(MFCreateMediaType(type.put()), MF_E_PLATFORM_NOT_INITIALIZED);
    EXPECT_EQ(MFCreateSample(sample.put()), MF_E_PLATFORM_NOT_INITIALIZED);
    EXPECT_EQ(MFCreateMemoryBuffer(16, buffer.put()), MF_E_PLATFORM_NOT_INITIALIZED);
    EXPECT_EQ(MFCreate2DMediaBuffer(16, 16, MFVideoFormat_NV12.Data1, FALSE, buffer.put()),
              MF_E_PLATFORM_NOT_INITIALIZED);
    EXPECT_FALSE(attributes || type || sample || buffer);
    // The restart must come before the skip below, which returns from the test. It also gives the
    // environment's MFShutdown a start-up to match.
    ASSERT_EQ(MFStartup(MF_VERSION), S_OK);

#ifdef NDEBUG
    GTEST_SKIP() << "the fill pattern is a debug build's";
#endif
    for (bool two_d : {false, true}) {
        winrt::com_ptr<IMFMediaBuffer> fresh;
        // Both kinds have the same size, as 64 * 48 * 3 / 2 = 4608, so one set of checks serves
        // the two.
        ASSERT_EQ(two_d
                      ? MFCreate2DMediaBuffer(64, 48, MFVideoFormat_NV12.Data1, FALSE, fresh.put())
                      : MFCreateMemoryBuffer(4608, fresh.put()),
                  S_OK);
        BYTE* data = nullptr;
        DWORD max = 0;
        ASSERT_EQ(fresh->Lock(&data, &max, nullptr), S_OK);
        EXPECT_EQ(max, 4608u);
        // The whole capacity must hold the pattern. For the 2D buffer this goes through the packed
        // view of the plain lock, so that view must not clear anything either.
        EXPECT_EQ(std::count(data, data + max, platform::kNewBufferPattern), 4608) << two_d;
        fresh->Unlock();
    }
}
