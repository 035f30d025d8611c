/*
 * Checks the two lookups that turn a vr::EVRInitError value into text. GetIDForVRInitError gives
 * the enum identifier. GetEnglishStringForHmdError gives a description ending in the value in
 * parentheses, or falls back to the identifier when the value has no description. KnownIdentifiers
 * scans 0..2100 and keeps each value whose identifier is not the "Unknown error (" fallback; the
 * first tests compare that set with the listed groups, counts and names. Values with no
 * identifier, including negatives and the int32 extremes, format as "Unknown error (n)", and the
 * last test checks that this formatted text is private to each thread.
 */
#include "initerrors.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace
{
bool IsUnknownText(const char* text)
{
    // 15 is the length of "Unknown error (", so only that prefix is compared.
    return std::strncmp(text, "Unknown error (", 15) == 0;
}

// Any int32 can be cast, including values with no enumerator, so unlisted and out-of-range values
// can be passed to the lookups.
vr::EVRInitError E(int32_t value)
{
    return static_cast<vr::EVRInitError>(value);
}

// Every value of 0..2100 that has an identifier, with that identifier.
std::map<int32_t, std::string> KnownIdentifiers()
{
    std::map<int32_t, std::string> known;
    // The scan ends at 2100, past the highest listed value, 2000.
    for (int32_t v = 0; v <= 2100; ++v)
    {
        const char* id = GetIDForVRInitError(E(v));
        if (!IsUnknownText(id))
            known[v] = id;
    }
    return known;
}

bool InRange(int32_t v, int32_t lo, int32_t hi)
{
    return v >= lo && v <= hi;
}
} // namespace

TEST(InitErrors, IdentifiersCoverExactlyTheListedValuesAndGroups)
{
    const auto known = KnownIdentifiers();
    // 220 is the sum of the group counts below: 2 + 68 + 15 + 11 + 101 + 22 + 1.
    EXPECT_EQ(known.size(), 220u);

    std::map<std::string, int> groupCounts;
    std::set<std::string> distinct;
    for (const auto& [value, id] : known)
    {
        distinct.insert(id);
        std::string group;
        // Values 0 and 1 have no group, so their prefix is "VRInitError_" alone.
        if (value <= 1)
            group = "";
        else if (InRange(value, 100, 167))
            group = "Init";
        else if (InRange(value, 200, 215) && value != 210)
            group = "Driver";
        else if (InRange(value, 300, 310))
            group = "IPC";
        else if (InRange(value, 400, 500))
            group = "Compositor";
        else if (InRange(value, 1000, 1002) || InRange(value, 1101, 1115) || value == 1150 ||
                 InRange(value, 1200, 1202))
            group = "VendorSpecific";
        else if (value == 2000)
            group = "Quarn";
        else
            ADD_FAILURE() << "value " << value << " has identifier " << id << " but is not listed";
        ++groupCounts[group];
        // For 209 the prefix is "VRInitError_Driver_", and the identifier must start with it.
        const std::string prefix = "VRInitError_" + group + (group.empty() ? "" : "_");
        EXPECT_EQ(id.rfind(prefix, 0), 0u) << value << " -> " << id;
        // Something must follow the prefix, so a bare "VRInitError_Driver_" fails.
        EXPECT_GT(id.size(), prefix.size()) << value;
    }
    // No two values may share an identifier.
    EXPECT_EQ(distinct.size(), known.size()) << "identifiers must be distinct";
    EXPECT_EQ(groupCounts[""], 2);
    EXPECT_EQ(groupCounts["Init"], 68);
    EXPECT_EQ(groupCounts["Driver"], 15);
    EXPECT_EQ(groupCounts["IPC"], 11);
    EXPECT_EQ(groupCounts["Compositor"], 101);
    EXPECT_EQ(groupCounts["VendorSpecific"], 22);
    EXPECT_EQ(groupCounts["Quarn"], 1);
}

TEST(InitErrors, IdentifiersAtGroupEdgesAndIrregularNames)
{
    const std::pair<int32_t, const char*> cases[] = {
        {0, "VRInitError_None"},
        {1, "VRInitError_Unknown"},
        {100, "VRInitError_Init_InstallationNotFound"},
        {105, "VRInitError_Init_InterfaceNotFound"},
        {167, "VRInitError_Init_VRDeckPathFailure"},
        {200, "VRInitError_Driver_Failed"},
        {209, "VRInitError_Driver_TrackedDeviceInterfaceUnknown"},
        {211, "VRInitError_Driver_HmdDriverIdOutOfBounds"},
        {215, "VRInitError_Driver_WirelessHmdNotConnected"},
        {300, "VRInitError_IPC_ServerInitFailed"},
        {310, "VRInitError_IPC_NamespaceUnavailable"},
        {400, "VRInitError_Compositor_Failed"},
        {406, "VRInitError_Compositor_SharedStateIsNull"},
        {430, "VRInitError_Compositor_FailedtoGetDXGI2BackBuffer"},
        {500, "VRInitError_Compositor_CreateBlurTexture"},
        {1000, "VRInitError_VendorSpecific_UnableToConnectToOculusRuntime"},
        {1115, "VRInitError_VendorSpecific_HmdFound_UnexpectedConfiguration_1"},
        {1202, "VRInitError_VendorSpecific_VRTether_NoVideoSupport"},
        {2000, "VRInitError_Quarn_QuarnInstallationNotFound"},
    };
    for (const auto& [value, id] : cases)
        EXPECT_STREQ(GetIDForVRInitError(E(value)), id) << value;
    // The enum constants themselves are checked, not only their text.
    EXPECT_EQ(vr::VRInitError_Init_InterfaceNotFound, 105);
    EXPECT_EQ(vr::VRInitError_Quarn_QuarnInstallationNotFound, 2000);
}

TEST(InitErrors, EnglishTextsExistForExactlyTheListedValues)
{
    // The values that carry an English description; every other known value is
    // described by its identifier.
    std::set<int32_t> withText = {0, 499, 1000, 2000};
    for (int32_t v = 100; v <= 140; ++v)
        withText.insert(v);
    for (int32_t v = 160; v <= 167; ++v)
        withText.insert(v);
    for (int32_t v = 200; v <= 215; ++v)
        if (v != 210)
            withText.insert(v);
    for (int32_t v = 300; v <= 310; ++v)
        withText.insert(v);
    for (int32_t v = 400; v <= 405; ++v)
        withText.insert(v);
    for (int32_t v = 1101; v <= 1115; ++v)
        withText.insert(v);
    // The set holds 100 values: 4 singles + 41 (100..140) + 8 (160..167) + 15 (Driver without 210)
    // + 11 (300..310) + 6 (400..405) + 15 (1101..1115).
    ASSERT_EQ(withText.size(), 100u);

    for (const auto& [value, id] : KnownIdentifiers())
    {
        const std::string text = GetEnglishStringForHmdError(E(value));
        if (withText.count(value))
        {
            // For 105 the suffix is " (105)". The text must be longer than the suffix, end with
            // it, and differ from the identifier.
            const std::string suffix = " (" + std::to_string(value) + ")";
            ASSERT_GT(text.size(), suffix.size()) << value;
            EXPECT_EQ(text.substr(text.size() - suffix.size()), suffix) << value << " -> " << text;
            EXPECT_NE(text, id) << value;
        }
        else
        {
            // Known values without a description return the identifier unchanged; 406 is checked
            // that way at the end of the next test.
            EXPECT_EQ(text, id) << value;
        }
    }
}

TEST(InitErrors, EnglishTextsKeepTheirExactWording)
{
    const std::pair<int32_t, const char*> cases[] = {
        {0, "No Error (0)"},
        {102, "vrportal Shared Lib Not Found (102)"},
        {105, "Interface Not Found (105)"},
        {122,
         "The requested interface is incompatible with the compositor and the compositor is running (122)"},
        {136, "VR lodge startup failed (136)"},
        {167, "VR Deck startup failed, path error (167)"},
        {211, "Hmd DriverId is our of bounds (211)"},
        {310, "Shared IPC Namespace Unavailable (310)"},
        {405, "Compositor unable to create graphics device (405)"},
        {499, "Driver unable to initialize video encoder (499)"},
        {1107, "HMD found, but problems with the data (1107)"},
        {1114, "Unable to connect to Oculus Runtime, possible bad install (1114)"},
        {2000, "Unable to find Quarn installation (2000)"},
    };
    for (const auto& [value, text] : cases)
        EXPECT_STREQ(GetEnglishStringForHmdError(E(value)), text) << value;
}

TEST(InitErrors, UnlistedValuesAreFormattedWithTheirSign)
{
    // 210, 2, 168, 501 and 1151 sit just outside or inside the gaps of listed ranges. Both lookups
    // must give the same text for them, and INT32_MIN prints with its sign and full magnitude.
    const std::pair<int32_t, const char*> cases[] = {
        {210, "Unknown error (210)"},
        {2, "Unknown error (2)"},
        {168, "Unknown error (168)"},
        {501, "Unknown error (501)"},
        {1151, "Unknown error (1151)"},
        {-1, "Unknown error (-1)"},
        {INT32_MIN, "Unknown error (-2147483648)"},
        {INT32_MAX, "Unknown error (2147483647)"},
    };
    for (const auto& [value, text] : cases)
    {
        EXPECT_STREQ(GetIDForVRInitError(E(value)), text) << value;
        EXPECT_STREQ(GetEnglishStringForHmdError(E(value)), text) << value;
    }
    EXPECT_STREQ(GetEnglishStringForHmdError(E(406)), "VRInitError_Compositor_SharedStateIsNull");
}

TEST(InitErrors, UnknownTextIsPrivateToEachThread)
{
    // Every thread formats its own unknown value, then all of them wait until
    // each has done so before reading: a buffer shared between threads would
    // hold only the last writer's text by then, so the fault shows on every
    // round instead of only on an unlucky interleaving.
    constexpr int kThreads = 4;
    constexpr int kRounds = 50;
    std::atomic<int> mismatches{0};
    std::barrier sync(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
    {
        threads.emplace_back(
            [t, &mismatches, &sync]
            {
                for (int i = 0; i < kRounds; ++i)
                {
                    // Thread t in round i uses -1000 - t - 4i, e.g. t = 1, i = 2 gives -1009.
                    // Since t < 4, no two threads share a value in any round.
                    const int32_t value = -1000 - t - kThreads * i;
                    const std::string expected = "Unknown error (" + std::to_string(value) + ")";
                    const char* text = GetIDForVRInitError(E(value));
                    // No thread compares until every thread has formatted its value.
                    sync.arrive_and_wait();
                    if (expected != text)
                        ++mismatches;
                    // No thread formats the next round's value while another is still comparing,
                    // so each pointer is read before any later call by its own thread.
                    sync.arrive_and_wait();
                }
            });
    }
    for (auto& th : threads)
        th.join();
    // Any round in which a thread saw text other than its own counts here.
    EXPECT_EQ(mismatches.load(), 0);
}
