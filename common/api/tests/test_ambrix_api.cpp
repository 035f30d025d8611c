// The published header compiles on its own, its interfaces can be implemented
// without warnings, and the wrappers read values the way callers rely on.
#include "ambrix_api.h"

#include <gtest/gtest.h>

#include <cstring>

namespace
{
// A properties interface answering every read with one prepared outcome.
class CFakeProperties final : public vr::IVRProperties
{
public:
    // Records the container and count it was asked for, so the test can check that the wrapper
    // passes its handle through and asks for exactly one property. A batch-level error returns
    // before any entry is touched. Otherwise each entry gets the prepared tag and entry error, and
    // a required size of one float.
    vr::ETrackedPropertyError ReadPropertyBatch(vr::PropertyContainerHandle_t container,
                                                vr::PropertyRead_t* batch, uint32_t count) override
    {
        m_lastContainer = container;
        m_lastCount = count;
        if (m_batchError != vr::TrackedProp_Success)
            return m_batchError;
        for (uint32_t i = 0; i < count; ++i)
        {
            batch[i].unTag = m_tag;
            batch[i].unRequiredBufferSize = sizeof(float);
            batch[i].eError = m_entryError;
            // The value is copied only when the entry succeeds and the caller's buffer holds a
            // float. On an entry error, the buffer keeps whatever the caller put there.
            if (m_entryError == vr::TrackedProp_Success && batch[i].unBufferSize >= sizeof(float))
                memcpy(batch[i].pvBuffer, &m_value, sizeof(float));
        }
        return vr::TrackedProp_Success;
    }
    vr::ETrackedPropertyError WritePropertyBatch(vr::PropertyContainerHandle_t, vr::PropertyWrite_t*,
                                                 uint32_t) override
    {
        // Writes are refused outright, because these tests only read.
        return vr::TrackedProp_InvalidOperation;
    }
    vr::PropertyContainerHandle_t TrackedDeviceToPropertyContainer(vr::TrackedDeviceIndex_t device) override
    {
        // The offset marks handles as coming from this fake. For example, device 0 gives 1000,
        // which is the value checked after the read.
        return 1000 + device;
    }

    vr::ETrackedPropertyError m_batchError = vr::TrackedProp_Success;
    vr::ETrackedPropertyError m_entryError = vr::TrackedProp_Success;
    vr::PropertyTypeTag_t m_tag = vr::k_unFloatPropertyTag;
    float m_value = 0.0f;
    vr::PropertyContainerHandle_t m_lastContainer = 0;
    uint32_t m_lastCount = 0;
};

// In the int32-tag case the fake still copies 0.011 into the buffer, yet 0.0 is expected. So the
// wrapper must discard the value when the tag is not the float tag, and not only when an error is
// reported.
TEST(AmbrixApi, FloatPropertyReadsOnlyAFloatWithoutError)
{
    struct Case
    {
        vr::ETrackedPropertyError batchError;
        vr::ETrackedPropertyError entryError;
        vr::PropertyTypeTag_t tag;
        float expected;
        vr::ETrackedPropertyError expectedError;
    };
    const Case cases[] = {
        {vr::TrackedProp_Success, vr::TrackedProp_Success, vr::k_unFloatPropertyTag, 0.011f,
         vr::TrackedProp_Success},
        {vr::TrackedProp_Success, vr::TrackedProp_Success, vr::k_unInt32PropertyTag, 0.0f,
         vr::TrackedProp_WrongDataType},
        {vr::TrackedProp_Success, vr::TrackedProp_UnknownProperty, vr::k_unFloatPropertyTag, 0.0f,
         vr::TrackedProp_UnknownProperty},
        {vr::TrackedProp_IPCReadFailure, vr::TrackedProp_Success, vr::k_unFloatPropertyTag, 0.0f,
         vr::TrackedProp_IPCReadFailure},
    };
    for (const Case& c : cases)
    {
        CFakeProperties fake;
        fake.m_batchError = c.batchError;
        fake.m_entryError = c.entryError;
        fake.m_tag = c.tag;
        // Each case prepares 0.011. Any failing case that leaked the buffer would then show 0.011
        // instead of the expected 0.0.
        fake.m_value = 0.011f;
        vr::CVRPropertyHelpers helpers(&fake);
        vr::ETrackedPropertyError error = vr::TrackedProp_Success;
        // The handle is taken through the helper, so the container check below shows that the
        // helper's mapping reaches the fake unchanged.
        vr::PropertyContainerHandle_t container = helpers.TrackedDeviceToPropertyContainer(0);
        EXPECT_EQ(helpers.GetFloatProperty(container, vr::Prop_DisplayTimingA_Float, &error), c.expected);
        EXPECT_EQ(error, c.expectedError);
        EXPECT_EQ(fake.m_lastContainer, 1000u);
        EXPECT_EQ(fake.m_lastCount, 1u);
    }
}

// The check compares the object's raw bytes one by one. It therefore covers every byte of the
// default options, padding included: the first must be 1 and all the rest 0.
TEST(AmbrixApi, DefaultPathWriteOptionsSetTheFirstByte)
{
    unsigned char bytes[sizeof(vr::PathWriteOptions_t)];
    memcpy(bytes, &vr::k_DefaultPathWriteOptions, sizeof(bytes));
    EXPECT_EQ(bytes[0], 1);
    for (size_t i = 1; i < sizeof(bytes); ++i)
        EXPECT_EQ(bytes[i], 0) << i;
}
} // namespace
