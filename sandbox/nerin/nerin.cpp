// Our stand-in frame-pipeline library libnerin.so. It implements the 27
// entries of nerin_api.h with the calling contract hosts rely on; what it
// offers (display subsystems with their displays and modes, motion
// estimators) and any result an entry should fail with come from the "nerin"
// section of a JSON scenario file (see README.md beside this file). After
// NERIN_Run a frame thread asks the host's pose provider for poses once per
// display refresh, reports frame info through the host's callback and
// records the frames in a history ring that NERIN_DumpHistory hands, as
// images, to the host's writer on a worker thread of its own.
#include "historyimage.h"
#include "nerin_api.h"

#include <json/json.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <time.h>
#include <type_traits>
#include <vector>

// NERIN_ENTRY_LIST applies this macro once per entry, declaring each one exported with its return
// and parameter types, so every definition below must match those signatures.
#define NERIN_DECLARE_ENTRY(name, ret, params) NERIN_API_EXPORT ret name params;
NERIN_ENTRY_LIST(NERIN_DECLARE_ENTRY)
#undef NERIN_DECLARE_ENTRY

using namespace nerin_sandbox;

namespace
{
// ---------------------------------------------------------------------------
// Scenario

struct DisplayDesc_t
{
    // Used for the display's reported native size, and as the default size of each mode that omits
    // its own.
    std::string name;
    uint32_t width = 2160;
    uint32_t height = 1200;
    // A nonzero value makes NERIN_AcquireDisplay fail with it for this display.
    NerinResult acquireResult = 0;
    // Positions here are the mode indices NERIN_SetDisplayMode accepts. An empty list means no
    // mode can be set, so NERIN_Initialize refuses the display.
    std::vector<NerinDisplayMode> modes;
};

struct SubsystemDesc_t
{
    std::string name;
    // Each nonzero *Result makes the matching entry return that value for this subsystem.
    NerinResult createResult = 0;
    NerinResult connectedResult = 0;
    NerinResult modesResult = 0;
    NerinResult setModeResult = 0;
    std::vector<DisplayDesc_t> displays;
};

struct EstimatorDesc_t
{
    std::string name;
    NerinResult createResult = 0;
};

struct Scenario_t
{
    std::vector<SubsystemDesc_t> displaySubsystems;
    std::vector<EstimatorDesc_t> motionEstimators;
    // Keyed by entry name, as NERIN_CHOSEN_RESULT spells it. A nonzero value replaces that entry's
    // whole work.
    std::map<std::string, NerinResult> results;
    uint32_t historyFrames = 16;
    uint32_t imageWidth = 320;
    uint32_t imageHeight = 180;
    // Capped at 64 when read, matching the pose arrays in RunOneFrame.
    uint32_t posedDevices = 16;
    // Empty disables Journal.
    std::string journalPath;
};

std::string ScenarioPath()
{
    const char* value = getenv("NERIN_SCENARIO");
    return value ? value : "";
}

// Returns `fallback` for a non-number, for anything below 1, and for NaN (the negated comparison
// catches it). Otherwise it truncates and caps at `limit`: 2.7 gives 2, 0 gives `fallback`, and
// 5000 with a limit of 4096 gives 4096.
uint32_t ReadCount(const Json::Value& value, uint32_t fallback, uint32_t limit)
{
    if (!value.isNumeric())
        return fallback;
    const double number = value.asDouble();
    if (!(number >= 1.0))
        return fallback;
    return uint32_t(std::min<double>(number, limit));
}

NerinResult ReadResult(const Json::Value& value)
{
    // Only integer JSON values count; anything else reads as 0, which means success.
    return value.isInt() ? NerinResult(value.asInt()) : 0;
}

// What a library offers when the scenario does not say: one subsystem with
// one headset, and one motion estimator.
void AddDefaultDisplays(Scenario_t& scenario)
{
    SubsystemDesc_t subsystem;
    subsystem.name = "DirectDisplay";
    DisplayDesc_t display;
    display.name = "Sandbox HMD";
    display.modes.push_back({2160, 1200, 90.0f, 0});
    subsystem.displays.push_back(display);
    scenario.displaySubsystems.push_back(subsystem);
}

void AddDefaultEstimators(Scenario_t& scenario)
{
    scenario.motionEstimators.push_back({"Reprojection", 0});
}

// An unreadable file, a parse error or a non-object root all count as having no scenario. Defaults
// are added only when a key is absent, so an explicit empty array offers nothing.
Scenario_t LoadScenario()
{
    Scenario_t scenario;
    const std::string path = ScenarioPath();
    Json::Value root;
    if (!path.empty())
    {
        std::ifstream in(path);
        Json::CharReaderBuilder builder;
        std::string errors;
        if (!in || !Json::parseFromStream(builder, in, &root, &errors) || !root.isObject())
            root = Json::Value();
    }
    const Json::Value section = root.isObject() ? root["nerin"] : Json::Value();
    if (!section.isObject() || !section.isMember("displaySubsystems"))
        AddDefaultDisplays(scenario);
    if (!section.isObject() || !section.isMember("motionEstimators"))
        AddDefaultEstimators(scenario);
    if (!section.isObject())
        return scenario;

    for (const Json::Value& sub : section["displaySubsystems"])
    {
        // Entries without a string name are skipped, so subsystem indices count kept entries only.
        if (!sub.isObject() || !sub["name"].isString())
            continue;
        SubsystemDesc_t desc;
        desc.name = sub["name"].asString();
        desc.createResult = ReadResult(sub["createResult"]);
        desc.connectedResult = ReadResult(sub["connectedResult"]);
        desc.modesResult = ReadResult(sub["modesResult"]);
        desc.setModeResult = ReadResult(sub["setModeResult"]);
        for (const Json::Value& disp : sub["displays"])
        {
            if (!disp.isObject())
                continue;
            DisplayDesc_t display;
            display.name = disp["name"].asString();
            display.width = ReadCount(disp["width"], display.width, 16384);
            display.height = ReadCount(disp["height"], display.height, 16384);
            display.acquireResult = ReadResult(disp["acquireResult"]);
            // Counts only kept modes, so each mode's index equals its position in display.modes,
            // which NERIN_SetDisplayMode looks up.
            uint32_t index = 0;
            for (const Json::Value& mode : disp["modes"])
            {
                if (!mode.isObject())
                    continue;
                NerinDisplayMode m = {ReadCount(mode["width"], display.width, 16384),
                                      ReadCount(mode["height"], display.height, 16384), 90.0f, index++};
                // The refresh rate stays 90 Hz unless a positive value is given, and is capped at
                // 1000 Hz.
                if (mode["refreshHz"].isNumeric() && mode["refreshHz"].asDouble() > 0.0)
                    m.refreshRateHz = float(std::min(mode["refreshHz"].asDouble(), 1000.0));
                display.modes.push_back(m);
            }
            desc.displays.push_back(display);
        }
        scenario.displaySubsystems.push_back(desc);
    }
    for (const Json::Value& est : section["motionEstimators"])
    {
        if (est.isObject() && est["name"].isString())
            scenario.motionEstimators.push_back({est["name"].asString(), ReadResult(est["createResult"])});
    }
    // Non-integer values are ignored. An integer 0 behaves as if absent, because ChosenResult
    // treats 0 as no choice.
    const Json::Value& results = section["results"];
    if (results.isObject())
        for (const std::string& key : results.getMemberNames())
            if (results[key].isInt())
                scenario.results[key] = results[key].asInt();
    scenario.historyFrames = ReadCount(section["historyFrames"], scenario.historyFrames, 1024);
    scenario.imageWidth = ReadCount(section["imageWidth"], scenario.imageWidth, 4096);
    scenario.imageHeight = ReadCount(section["imageHeight"], scenario.imageHeight, 4096);
    scenario.posedDevices = ReadCount(section["posedDevices"], scenario.posedDevices, 64);
    if (section["journal"].isString())
        scenario.journalPath = section["journal"].asString();
    return scenario;
}

// Loaded once per load of the library.
const Scenario_t& GetScenario()
{
    // A function-local static is initialised once, thread-safely, on first use. NERIN_SCENARIO is
    // read at that moment, and later changes to it have no effect.
    static const Scenario_t s_scenario = LoadScenario();
    return s_scenario;
}

// One line per entry call, appended to the scenario's journal file, so that
// tests can see what a host called and in which order.
void Journal(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Lines are cut at 511 characters. The file is opened and closed for each line, so it can be read
// while the library runs, and the mutex keeps lines from different threads whole.
void Journal(const char* format, ...)
{
    const std::string& path = GetScenario().journalPath;
    if (path.empty())
        return;
    static std::mutex s_journalMutex;
    char line[512];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    std::lock_guard<std::mutex> lock(s_journalMutex);
    if (FILE* file = fopen(path.c_str(), "a"))
    {
        fprintf(file, "%s\n", line);
        fclose(file);
    }
}

// The result the scenario chose for an entry, or 0.
NerinResult ChosenResult(const char* entry)
{
    const auto& results = GetScenario().results;
    auto it = results.find(entry);
    return it == results.end() ? 0 : it->second;
}

// Runs before any argument or handle check, so a chosen result wins even for bad handles. Only
// chosen (nonzero) results are journaled here, as name and value.
#define NERIN_CHOSEN_RESULT(entry)                                                                           \
    do                                                                                                       \
    {                                                                                                        \
        if (NerinResult chosen = ChosenResult(#entry); chosen != 0)                                          \
        {                                                                                                    \
            Journal("%s %d", #entry, chosen);                                                                \
            return chosen;                                                                                   \
        }                                                                                                    \
    } while (0)

uint64_t NowTicks()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC_RAW, &now);
    // Nanoseconds since an unspecified start; for example, 3 s and 5 ns give 3000000005.
    return uint64_t(now.tv_sec) * 1000000000ull + uint64_t(now.tv_nsec);
}

// ---------------------------------------------------------------------------
// Objects behind the handles. Every handle is the address of a live object
// listed in s_live, so stale or made-up handles are refused, not followed.

struct CInstance;

struct CFactory
{
    CInstance* instance;
    // The position of the subsystem's name in DisplaySubsystemNames. For a subsystem registered at
    // run time, this lies past the scenario list, and SubsystemOf returns null.
    uint32_t subsystemIndex;
};

struct CDisplay
{
    CFactory* factory;
    uint32_t displayIndex;
    // Set by NERIN_SetDisplayMode; NERIN_Initialize refuses the display until it is true.
    bool modeSet = false;
    NerinDisplayMode mode{};
};

struct CEstimator
{
    std::string name;
};

struct DumpJob_t
{
    NerinImageWriterFn writer;
    std::vector<FrameRecord_t> frames;
    // The instance's framesRun when the dump was asked for; the writer gets each frame's distance
    // from it.
    uint64_t newestFrame;
};

struct CInstance
{
    std::mutex mutex; // guards the fields below except where noted
    NerinLogCallback logCallback;
    void* logContext = nullptr;
    NerinFrameInfoCallbackFn frameInfoCallback = nullptr;
    bool initialized = false;
    NerinInitParams params{};
    std::string displayName;
    float refreshHz = 90.0f;

    std::thread frameThread;
    std::condition_variable frameWake;
    bool stopFrames = false;
    // Written by NERIN_Run and read once when the frame thread starts.
    float predictionFrames = 2.0f;
    // Oldest first, trimmed to the scenario's historyFrames by RunOneFrame.
    std::deque<FrameRecord_t> history;
    // The last frame index recorded. NERIN_RunFrame continues from it, and each new frame thread
    // counts from 1 again, so this falls back after a new NERIN_Run.
    uint64_t framesRun = 0;

    std::thread dumpThread;
    std::condition_variable dumpWake;
    std::deque<DumpJob_t> dumpJobs;
    bool stopDumps = false;

    void Log(ELogLevel level, const char* format, ...) __attribute__((format(printf, 3, 4)));
};

// What each live handle is; a handle of another kind is refused too.
enum class EKind
{
    Instance,
    Factory,
    Display,
    Estimator,
};
template <typename T>
constexpr EKind KindOf()
{
    // The static_assert rejects, at compile time, any type the library does not hand out.
    if constexpr (std::is_same_v<T, CInstance>)
        return EKind::Instance;
    else if constexpr (std::is_same_v<T, CFactory>)
        return EKind::Factory;
    else if constexpr (std::is_same_v<T, CDisplay>)
        return EKind::Display;
    else
    {
        static_assert(std::is_same_v<T, CEstimator>, "not an object the library hands out");
        return EKind::Estimator;
    }
}

// Guards s_live, the pose provider maps and the two lists of subsystems registered at run time.
std::mutex s_registryMutex;
std::map<const void*, EKind> s_live;
std::map<std::string, NerinPoseProviderFactoryFn> s_poseProviders;
// NERIN_Initialize and ProviderOf accept a pose provider only if it is in this set.
std::set<const INerinPoseProvider*> s_handedOutProviders;
std::vector<std::pair<std::string, int32_t>> s_extraDisplaySubsystems;
std::vector<std::pair<std::string, int32_t>> s_extraMotionEstimators;

// The handle is only used as a map key until it is found live with the right kind; handle 0 is
// refused. The lock covers the lookup only, not later use of the object.
template <typename T>
T* Lookup(uint64_t handle)
{
    std::lock_guard<std::mutex> lock(s_registryMutex);
    auto* object = reinterpret_cast<T*>(uintptr_t(handle));
    auto it = s_live.find(object);
    return handle != 0 && it != s_live.end() && it->second == KindOf<T>() ? object : nullptr;
}

template <typename T>
uint64_t Publish(T* object)
{
    std::lock_guard<std::mutex> lock(s_registryMutex);
    s_live[object] = KindOf<T>();
    return uint64_t(reinterpret_cast<uintptr_t>(object));
}

// Removes the entry, so further calls with the same handle are refused; the caller then deletes
// the object.
template <typename T>
T* Unpublish(uint64_t handle)
{
    std::lock_guard<std::mutex> lock(s_registryMutex);
    auto* object = reinterpret_cast<T*>(uintptr_t(handle));
    auto it = s_live.find(object);
    if (handle == 0 || it == s_live.end() || it->second != KindOf<T>())
        return nullptr;
    s_live.erase(it);
    return object;
}

// The callback is copied under the lock and called without it, so a callback that calls entries
// taking this mutex does not deadlock. Messages are cut at 511 characters.
void CInstance::Log(ELogLevel level, const char* format, ...)
{
    NerinLogCallback callback;
    void* context;
    {
        std::lock_guard<std::mutex> lock(mutex);
        callback = logCallback;
        context = logContext;
    }
    if (!callback)
        return;
    char message[512];
    va_list args;
    va_start(args, format);
    vsnprintf(message, sizeof(message), format, args);
    va_end(args);
    callback(level, message, context);
}

// The names offered: the scenario's, then any registered at run time.
std::vector<std::string> DisplaySubsystemNames()
{
    // The scenario list never changes after loading and needs no lock. The order matters:
    // NERIN_CreateDisplayFactory uses a name's position here as the scenario index.
    std::vector<std::string> names;
    for (const auto& sub : GetScenario().displaySubsystems)
        names.push_back(sub.name);
    std::lock_guard<std::mutex> lock(s_registryMutex);
    for (const auto& extra : s_extraDisplaySubsystems)
        names.push_back(extra.first);
    return names;
}

std::vector<std::string> MotionEstimatorNames()
{
    std::vector<std::string> names;
    for (const auto& est : GetScenario().motionEstimators)
        names.push_back(est.name);
    std::lock_guard<std::mutex> lock(s_registryMutex);
    for (const auto& extra : s_extraMotionEstimators)
        names.push_back(extra.first);
    return names;
}

// Name arrays stay valid while the library is loaded: the strings live here.
const char* StableName(const std::string& name)
{
    static std::mutex s_namesMutex;
    static std::set<std::string> s_names;
    std::lock_guard<std::mutex> lock(s_namesMutex);
    // Set nodes do not move, so returned pointers stay valid. A repeated name returns the stored
    // copy, and the set grows only with distinct names.
    return s_names.insert(name).first->c_str();
}

// With a null `out`, writes the total. Otherwise it copies min(*count, total) names and writes
// that number back: with three names and *count 2, two are written and *count stays 2. A short
// buffer is not an error.
NerinResult FillNames(const std::vector<std::string>& names, uint32_t* count, const char** out)
{
    if (!count)
        return NerinResult_InvalidParameter;
    if (!out)
    {
        *count = uint32_t(names.size());
        return 0;
    }
    const uint32_t n = std::min<uint32_t>(*count, uint32_t(names.size()));
    for (uint32_t i = 0; i < n; ++i)
        out[i] = StableName(names[i]);
    *count = n;
    return 0;
}

const SubsystemDesc_t* SubsystemOf(const CFactory* factory)
{
    const auto& subs = GetScenario().displaySubsystems;
    return factory->subsystemIndex < subs.size() ? &subs[factory->subsystemIndex] : nullptr;
}

const DisplayDesc_t* DisplayOf(const CDisplay* display)
{
    const SubsystemDesc_t* sub = SubsystemOf(display->factory);
    return sub && display->displayIndex < sub->displays.size() ? &sub->displays[display->displayIndex]
                                                               : nullptr;
}

// ---------------------------------------------------------------------------
// Frame and dump threads

void RunOneFrame(CInstance* inst, INerinPoseProvider* provider, uint64_t frameIndex, uint64_t targetTicks)
{
    const uint32_t devices = GetScenario().posedDevices;
    glm::mat4 poses[64];
    bool valid[64] = {};
    FrameRecord_t record;
    record.frameIndex = frameIndex;
    record.targetTicks = targetTicks;
    if (provider && provider->GetPoses(poses, valid, devices, targetTicks) == 0)
    {
        record.hmdPose = poses[0];
        record.hmdPoseValid = valid[0];
    }
    // Display geometry changes rarely; ask for it about once a second.
    if (provider && frameIndex % 90 == 1)
    {
        INerinPoseProvider::HmdDetails_t details;
        provider->GetHmdDetails(&details);
        vr::DistortionCoordinates_t coordinates;
        provider->ComputeDistortion(vr::Eye_Left, 0.5f, 0.5f, &coordinates);
        provider->GetHiddenAreaMesh(vr::Eye_Left, vr::k_eHiddenAreaMesh_Standard);
    }
    NerinFrameInfoCallbackFn frameInfo;
    {
        std::lock_guard<std::mutex> lock(inst->mutex);
        frameInfo = inst->frameInfoCallback;
    }
    if (frameInfo)
    {
        // Timings start at zero, and whatever the callback writes into them is recorded.
        DisplayFrameInfo_t info{0.0f, 0.0f, frameIndex};
        frameInfo(&info);
        record.displayTimingA = info.displayTimingA;
        record.displayTimingB = info.displayTimingB;
    }
    std::lock_guard<std::mutex> lock(inst->mutex);
    inst->history.push_back(record);
    while (inst->history.size() > GetScenario().historyFrames)
        inst->history.pop_front();
    inst->framesRun = frameIndex;
}

// Checked against the providers handed out each time, so a pointer that was never handed out
// yields null and is not used.
INerinPoseProvider* ProviderOf(const CInstance* inst)
{
    auto* provider = reinterpret_cast<INerinPoseProvider*>(uintptr_t(inst->params.poseProvider));
    std::lock_guard<std::mutex> lock(s_registryMutex);
    return s_handedOutProviders.count(provider) ? provider : nullptr;
}

void FrameThread(CInstance* inst)
{
    // Settings are copied once, so changes made after NERIN_Run apply from the next NERIN_Run.
    INerinPoseProvider* provider = ProviderOf(inst);
    float refreshHz, predictionFrames;
    std::string displayName;
    {
        std::lock_guard<std::mutex> lock(inst->mutex);
        refreshHz = inst->refreshHz;
        predictionFrames = inst->predictionFrames;
        displayName = inst->displayName;
    }
    inst->Log(ELogLevel::Info, "nerin: frame thread running at %.2f Hz on display '%s'", double(refreshHz),
              displayName.c_str());
    // For example, 90 Hz gives a period of 11111111 ns.
    const auto period = std::chrono::nanoseconds(int64_t(1e9 / double(refreshHz)));
    auto nextVsync = std::chrono::steady_clock::now() + period;
    uint64_t frameIndex = 0;
    for (;;)
    {
        {
            std::unique_lock<std::mutex> lock(inst->mutex);
            // True only when stopFrames is set, so a stop ends the loop at once instead of waiting
            // out the period; a false result means the vsync time was reached.
            if (inst->frameWake.wait_until(lock, nextVsync, [inst] { return inst->stopFrames; }))
                break;
        }
        nextVsync += period;
        const auto now = std::chrono::steady_clock::now();
        // For example, after a 1 s suspension the next vsync is set one period from now, instead
        // of running about 90 frames back to back.
        if (nextVsync < now) // fell behind (suspended, overloaded): skip missed vsyncs
            nextVsync = now + period;
        // For example, 2 prediction frames at 90 Hz put the target 22222222 ns ahead.
        const uint64_t target = NowTicks() + uint64_t(double(predictionFrames) * 1e9 / double(refreshHz));
        RunOneFrame(inst, provider, ++frameIndex, target);
    }
    inst->Log(ELogLevel::Info, "nerin: frame thread stopped after %llu frames",
              (unsigned long long)frameIndex);
}

void DumpThread(CInstance* inst)
{
    const Scenario_t& scenario = GetScenario();
    for (;;)
    {
        DumpJob_t job;
        {
            std::unique_lock<std::mutex> lock(inst->mutex);
            // Returns only when stopping and the queue is empty, so jobs already queued are
            // written first.
            inst->dumpWake.wait(lock, [inst] { return inst->stopDumps || !inst->dumpJobs.empty(); });
            if (inst->dumpJobs.empty())
                return;
            job = std::move(inst->dumpJobs.front());
            inst->dumpJobs.pop_front();
        }
        // Rendering and writer calls run without the instance lock, so frames keep being recorded
        // during a dump.
        for (const FrameRecord_t& frame : job.frames)
        {
            const std::vector<uint8_t> rgba =
                RenderFrameImage(frame, scenario.imageWidth, scenario.imageHeight);
            // The last argument is the frame's age; for example, with newestFrame 20, frame 20 is
            // written with 0 and frame 15 with 5.
            job.writer(frame.frameIndex, scenario.imageWidth, scenario.imageHeight,
                       uint32_t(job.newestFrame - frame.frameIndex), rgba.data());
        }
        Journal("NERIN_DumpHistory wrote %zu", job.frames.size());
        inst->Log(ELogLevel::Info, "nerin: history dump wrote %zu images", job.frames.size());
    }
}

// With no thread running, this only sets the flag, and the joinable check skips the join. The flag
// stays set until NERIN_Run clears it.
void StopFrameThread(CInstance* inst)
{
    {
        std::lock_guard<std::mutex> lock(inst->mutex);
        inst->stopFrames = true;
    }
    inst->frameWake.notify_all();
    if (inst->frameThread.joinable())
        inst->frameThread.join();
}

// Pending dumps are still written before the worker ends.
void StopDumpThread(CInstance* inst)
{
    {
        std::lock_guard<std::mutex> lock(inst->mutex);
        inst->stopDumps = true;
    }
    inst->dumpWake.notify_all();
    if (inst->dumpThread.joinable())
        inst->dumpThread.join();
}

// Objects a host never released are freed when the library is unloaded or
// the process ends (instances stopped first), so no thread outlives the code
// it runs and nothing is left behind.
struct CLeftovers
{
    ~CLeftovers()
    {
        std::map<const void*, EKind> leftovers;
        {
            std::lock_guard<std::mutex> lock(s_registryMutex);
            leftovers.swap(s_live);
        }
        for (const auto& [object, kind] : leftovers)
        {
            if (kind != EKind::Instance)
                continue;
            auto* inst = static_cast<CInstance*>(const_cast<void*>(object));
            StopFrameThread(inst);
            StopDumpThread(inst);
            delete inst;
        }
        for (const auto& [object, kind] : leftovers)
        {
            void* mutableObject = const_cast<void*>(object);
            if (kind == EKind::Factory)
                delete static_cast<CFactory*>(mutableObject);
            else if (kind == EKind::Display)
                delete static_cast<CDisplay*>(mutableObject);
            else if (kind == EKind::Estimator)
                delete static_cast<CEstimator*>(mutableObject);
        }
    }
};
CLeftovers s_leftovers;
} // namespace

// ---------------------------------------------------------------------------
// Entries

NerinResult NERIN_CreateInstance(NerinInstance* instance)
{
    // NERIN_CHOSEN_RESULT returns before the null check, so a chosen result is returned even with
    // a null `instance`.
    NERIN_CHOSEN_RESULT(NERIN_CreateInstance);
    if (!instance)
        return NerinResult_InvalidParameter;
    *instance = Publish(new CInstance);
    Journal("NERIN_CreateInstance 0");
    return 0;
}

// Unpublishes first, so other calls with this handle are refused while the threads are joined.
// Queued dumps are written before the delete. Factories made from the instance stay published.
NerinResult NERIN_DestroyInstance(NerinInstance instance)
{
    NERIN_CHOSEN_RESULT(NERIN_DestroyInstance);
    CInstance* inst = Unpublish<CInstance>(instance);
    if (!inst)
        return NerinResult_InvalidInstance;
    StopFrameThread(inst);
    StopDumpThread(inst);
    delete inst;
    Journal("NERIN_DestroyInstance 0");
    return 0;
}

NerinResult NERIN_RegisterLogCallback(NerinInstance instance, NerinLogCallback callback, void* context)
{
    NERIN_CHOSEN_RESULT(NERIN_RegisterLogCallback);
    CInstance* inst = Lookup<CInstance>(instance);
    if (!inst)
        return NerinResult_InvalidInstance;
    {
        std::lock_guard<std::mutex> lock(inst->mutex);
        inst->logCallback = std::move(callback);
        inst->logContext = context;
    }
    Journal("NERIN_RegisterLogCallback 0");
    return 0;
}

// Requires a display whose mode has been set and a pose provider handed out by
// NERIN_GetPoseProvider. An estimator is optional (0), but a nonzero one must be live. The refresh
// rate comes from the chosen mode, or 90 Hz when it is not positive.
NerinResult NERIN_Initialize(NerinInstance instance, const NerinInitParams* params)
{
    NERIN_CHOSEN_RESULT(NERIN_Initialize);
    CInstance* inst = Lookup<CInstance>(instance);
    if (!inst)
        return NerinResult_InvalidInstance;
    if (!params)
        return NerinResult_InvalidParameter;
    CDisplay* display = Lookup<CDisplay>(params->display);
    if (!display || !display->modeSet)
        return NerinResult_InvalidDisplay;
    {
        auto* provider = reinterpret_cast<INerinPoseProvider*>(uintptr_t(params->poseProvider));
        std::lock_guard<std::mutex> lock(s_registryMutex);
        if (!s_handedOutProviders.count(provider))
            return NerinResult_InvalidPoseProvider;
    }
    if (params->motionEstimator != 0 && !Lookup<CEstimator>(params->motionEstimator))
        return NerinResult_InvalidMotionEstimator;
    const DisplayDesc_t* desc = DisplayOf(display);
    {
        std::lock_guard<std::mutex> lock(inst->mutex);
        inst->params = *params;
        inst->refreshHz = display->mode.refreshRateHz > 0.0f ? display->mode.refreshRateHz : 90.0f;
        inst->displayName = desc ? desc->name : std::string();
        inst->initialized = true;
    }
    Journal("NERIN_Initialize 0 display=%s estimator=%llu panelMask=%u vignette=%.3f base=%llu",
            desc ? desc->name.c_str() : "", (unsigned long long)params->motionEstimator,
            unsigned(params->panelMask), double(params->vignetteWidth),
            (unsigned long long)params->systemBaseTicks);
    inst->Log(ELogLevel::Info, "nerin: initialized with display '%s' at %ux%u %.2f Hz",
              desc ? desc->name.c_str() : "", display->mode.width, display->mode.height,
              double(display->mode.refreshRateHz));
    return 0;
}

// Waits for queued dumps to be written. Clearing `initialized` makes NERIN_Run and NERIN_RunFrame
// refuse until the next NERIN_Initialize.
NerinResult NERIN_Shutdown(NerinInstance instance)
{
    NERIN_CHOSEN_RESULT(NERIN_Shutdown);
    CInstance* inst = Lookup<CInstance>(instance);
    if (!inst)
        return NerinResult_InvalidInstance;
    StopFrameThread(inst);
    StopDumpThread(inst);
    {
        std::lock_guard<std::mutex> lock(inst->mutex);
        inst->initialized = false;
    }
    Journal("NERIN_Shutdown 0");
    return 0;
}

// Records one frame from the caller's thread, only while no frame thread runs. The target is one
// refresh period ahead, not predictionFrames. The lock is released first because RunOneFrame takes
// it.
NerinResult NERIN_RunFrame(NerinInstance instance)
{
    NERIN_CHOSEN_RESULT(NERIN_RunFrame);
    CInstance* inst = Lookup<CInstance>(instance);
    if (!inst)
        return NerinResult_InvalidInstance;
    uint64_t next;
    float refreshHz;
    {
        std::lock_guard<std::mutex> lock(inst->mutex);
        if (!inst->initialized)
            return NerinResult_InvalidInstance;
        if (inst->frameThread.joinable())
            return NerinResult_AlreadyRunning;
        next = inst->framesRun + 1;
        refreshHz = inst->refreshHz;
    }
    RunOneFrame(inst, ProviderOf(inst), next, NowTicks() + uint64_t(1e9 / double(refreshHz)));
    return 0;
}

// The lock is held across thread creation, and the new thread first locks the same mutex, so it
// starts only after this entry returns. A predictionFrames outside [0, 100), or a NaN, which fails
// both comparisons, falls back to 2.
NerinResult NERIN_Run(NerinInstance instance, const NerinRunParams* params)
{
    NERIN_CHOSEN_RESULT(NERIN_Run);
    CInstance* inst = Lookup<CInstance>(instance);
    if (!inst)
        return NerinResult_InvalidInstance;
    std::lock_guard<std::mutex> lock(inst->mutex);
    if (!inst->initialized)
        return NerinResult_InvalidInstance;
    if (inst->frameThread.joinable())
        return NerinResult_AlreadyRunning;
    inst->predictionFrames = params && params->predictionFrames >= 0.0f && params->predictionFrames < 100.0f
                                 ? params->predictionFrames
                                 : 2.0f;
    // After a stop the old thread has been joined, so the joinable check above passes and the flag
    // must be cleared for the new thread.
    inst->stopFrames = false;
    try
    {
        inst->frameThread = std::thread(FrameThread, inst);
    }
    catch (const std::system_error&)
    {
        return NerinResult_ThreadFailedToStart;
    }
    Journal("NERIN_Run 0 prediction=%.2f", double(inst->predictionFrames));
    return 0;
}

// Leaves the instance initialized, so NERIN_Run can start frames again.
NerinResult NERIN_Stop(NerinInstance instance)
{
    NERIN_CHOSEN_RESULT(NERIN_Stop);
    CInstance* inst = Lookup<CInstance>(instance);
    if (!inst)
        return NerinResult_InvalidInstance;
    StopFrameThread(inst);
    Journal("NERIN_Stop 0");
    return 0;
}

// Copies the history under the lock, then queues the copy. The worker is started on the first
// dump, or again after NERIN_Shutdown joined it, and stopDumps is cleared so it does not exit at
// once. If the worker cannot be started, the job is removed again.
NerinResult NERIN_DumpHistory(NerinInstance instance, NerinImageWriterFn writer)
{
    NERIN_CHOSEN_RESULT(NERIN_DumpHistory);
    CInstance* inst = Lookup<CInstance>(instance);
    if (!inst)
        return NerinResult_InvalidInstance;
    if (!writer)
        return NerinResult_InvalidParameter;
    size_t frames;
    {
        std::lock_guard<std::mutex> lock(inst->mutex);
        DumpJob_t job{writer, {inst->history.begin(), inst->history.end()}, inst->framesRun};
        frames = job.frames.size();
        inst->dumpJobs.push_back(std::move(job));
        inst->stopDumps = false;
        if (!inst->dumpThread.joinable())
        {
            try
            {
                inst->dumpThread = std::thread(DumpThread, inst);
            }
            catch (const std::system_error&)
            {
                inst->dumpJobs.pop_back();
                return NerinResult_ThreadFailedToStart;
            }
        }
    }
    inst->dumpWake.notify_all();
    Journal("NERIN_DumpHistory 0 frames=%zu", frames);
    return 0;
}

// Names must differ from every offered name, the scenario's included, but priorities are compared
// only among names registered at run time. Success is not journaled.
NerinResult NERIN_RegisterDisplaySubsystem(const char* name, int32_t priority)
{
    NERIN_CHOSEN_RESULT(NERIN_RegisterDisplaySubsystem);
    if (!name || !*name)
        return NerinResult_InvalidParameter;
    for (const std::string& existing : DisplaySubsystemNames())
        if (existing == name)
            return NerinResult_AlreadyRegistered;
    std::lock_guard<std::mutex> lock(s_registryMutex);
    for (const auto& extra : s_extraDisplaySubsystems)
        if (extra.second == priority)
            return NerinResult_DuplicatePriority;
    s_extraDisplaySubsystems.emplace_back(name, priority);
    return 0;
}

NerinResult NERIN_GetDisplaySubsystems(uint32_t* count, const char** names)
{
    NERIN_CHOSEN_RESULT(NERIN_GetDisplaySubsystems);
    return FillNames(DisplaySubsystemNames(), count, names);
}

// The factory's index is the name's position in the combined list. Only scenario subsystems can
// fail with createResult; a factory for a name registered at run time gets a null SubsystemOf and
// offers no displays.
NerinResult NERIN_CreateDisplayFactory(NerinInstance instance, const char* subsystem,
                                       NerinDisplayFactory* factory)
{
    NERIN_CHOSEN_RESULT(NERIN_CreateDisplayFactory);
    CInstance* inst = Lookup<CInstance>(instance);
    if (!inst)
        return NerinResult_InvalidInstance;
    if (!subsystem || !factory)
        return NerinResult_InvalidParameter;
    const auto names = DisplaySubsystemNames();
    auto it = std::find(names.begin(), names.end(), subsystem);
    if (it == names.end())
        return NerinResult_DisplayNotFound;
    const uint32_t index = uint32_t(it - names.begin());
    const auto& subs = GetScenario().displaySubsystems;
    if (index < subs.size() && subs[index].createResult != 0)
    {
        Journal("NERIN_CreateDisplayFactory %d %s", subs[index].createResult, subsystem);
        return subs[index].createResult;
    }
    *factory = Publish(new CFactory{inst, index});
    Journal("NERIN_CreateDisplayFactory 0 %s", subsystem);
    return 0;
}

NerinResult NERIN_DestroyDisplayFactory(NerinDisplayFactory factory)
{
    NERIN_CHOSEN_RESULT(NERIN_DestroyDisplayFactory);
    CFactory* object = Unpublish<CFactory>(factory);
    if (!object)
        return NerinResult_InvalidDisplayFactory;
    const SubsystemDesc_t* sub = SubsystemOf(object);
    Journal("NERIN_DestroyDisplayFactory 0 %s", sub ? sub->name.c_str() : "");
    delete object;
    return 0;
}

// Follows FillNames' count protocol: a null `displays` returns the total, and otherwise
// min(*count, total) entries are filled and counted.
NerinResult NERIN_GetConnectedDisplays(NerinDisplayFactory factory, uint32_t* count,
                                       NerinDisplayInfo* displays)
{
    NERIN_CHOSEN_RESULT(NERIN_GetConnectedDisplays);
    CFactory* object = Lookup<CFactory>(factory);
    if (!object)
        return NerinResult_InvalidDisplayFactory;
    if (!count)
        return NerinResult_InvalidParameter;
    const SubsystemDesc_t* sub = SubsystemOf(object);
    if (sub && sub->connectedResult != 0)
        return sub->connectedResult;
    const uint32_t available = sub ? uint32_t(sub->displays.size()) : 0;
    if (!displays)
    {
        *count = available;
        return 0;
    }
    const uint32_t n = std::min(*count, available);
    for (uint32_t i = 0; i < n; ++i)
    {
        NerinDisplayInfo info{};
        // The subsystem index goes in the high 32 bits and the display index in the low ones; for
        // example, subsystem 1, display 2 gives 4294967298.
        info.displayId = (uint64_t(object->subsystemIndex) << 32) | i;
        info.subsystemIndex = object->subsystemIndex;
        info.displayIndex = i;
        info.nativeWidth = sub->displays[i].width;
        info.nativeHeight = sub->displays[i].height;
        // snprintf cuts long names to the field size and always terminates them.
        snprintf(info.name, sizeof(info.name), "%s", sub->displays[i].name.c_str());
        displays[i] = info;
    }
    *count = n;
    return 0;
}

// Only `info`'s subsystem and display indices are checked, against this factory; its displayId is
// not read.
NerinResult NERIN_AcquireDisplay(NerinDisplayFactory factory, const NerinDisplayInfo* info,
                                 NerinDisplay* display)
{
    NERIN_CHOSEN_RESULT(NERIN_AcquireDisplay);
    CFactory* object = Lookup<CFactory>(factory);
    if (!object)
        return NerinResult_InvalidDisplayFactory;
    if (!info || !display)
        return NerinResult_InvalidParameter;
    const SubsystemDesc_t* sub = SubsystemOf(object);
    if (!sub || info->subsystemIndex != object->subsystemIndex || info->displayIndex >= sub->displays.size())
        return NerinResult_DisplayNotFound;
    const DisplayDesc_t& desc = sub->displays[info->displayIndex];
    if (desc.acquireResult != 0)
    {
        Journal("NERIN_AcquireDisplay %d %s", desc.acquireResult, desc.name.c_str());
        return desc.acquireResult;
    }
    *display = Publish(new CDisplay{object, info->displayIndex});
    Journal("NERIN_AcquireDisplay 0 %s", desc.name.c_str());
    return 0;
}

NerinResult NERIN_ReleaseDisplay(NerinDisplay display)
{
    NERIN_CHOSEN_RESULT(NERIN_ReleaseDisplay);
    CDisplay* object = Unpublish<CDisplay>(display);
    if (!object)
        return NerinResult_InvalidDisplay;
    Journal("NERIN_ReleaseDisplay 0");
    delete object;
    return 0;
}

// Same count protocol as NERIN_GetConnectedDisplays. Without a scenario display, the total is 0
// and nothing is copied.
NerinResult NERIN_GetDisplayModes(NerinDisplay display, uint32_t* count, NerinDisplayMode* modes)
{
    NERIN_CHOSEN_RESULT(NERIN_GetDisplayModes);
    CDisplay* object = Lookup<CDisplay>(display);
    if (!object)
        return NerinResult_InvalidDisplay;
    if (!count)
        return NerinResult_InvalidParameter;
    const SubsystemDesc_t* sub = SubsystemOf(object->factory);
    if (sub && sub->modesResult != 0)
        return sub->modesResult;
    const DisplayDesc_t* desc = DisplayOf(object);
    const uint32_t available = desc ? uint32_t(desc->modes.size()) : 0;
    if (!modes)
    {
        *count = available;
        return 0;
    }
    const uint32_t n = std::min(*count, available);
    std::copy_n(desc ? desc->modes.data() : nullptr, n, modes);
    *count = n;
    return 0;
}

// Only `mode->modeIndex` is used; the stored width, height and refresh rate come from the
// display's own list.
NerinResult NERIN_SetDisplayMode(NerinDisplay display, const NerinDisplayMode* mode)
{
    NERIN_CHOSEN_RESULT(NERIN_SetDisplayMode);
    CDisplay* object = Lookup<CDisplay>(display);
    if (!object)
        return NerinResult_InvalidDisplay;
    if (!mode)
        return NerinResult_InvalidParameter;
    const SubsystemDesc_t* sub = SubsystemOf(object->factory);
    if (sub && sub->setModeResult != 0)
        return sub->setModeResult;
    const DisplayDesc_t* desc = DisplayOf(object);
    if (!desc || mode->modeIndex >= desc->modes.size())
        return NerinResult_InvalidParameter;
    object->mode = desc->modes[mode->modeIndex];
    object->modeSet = true;
    Journal("NERIN_SetDisplayMode 0 %ux%u@%.2f", object->mode.width, object->mode.height,
            double(object->mode.refreshRateHz));
    return 0;
}

// Takes effect from the next frame, because RunOneFrame reads the callback every frame; null stops
// the calls.
NerinResult NERIN_SetFrameInfoCallback(NerinInstance instance, NerinFrameInfoCallbackFn callback)
{
    NERIN_CHOSEN_RESULT(NERIN_SetFrameInfoCallback);
    CInstance* inst = Lookup<CInstance>(instance);
    if (!inst)
        return NerinResult_InvalidInstance;
    std::lock_guard<std::mutex> lock(inst->mutex);
    inst->frameInfoCallback = callback;
    return 0;
}

NerinResult NERIN_ClientDisconnected(NerinInstance instance, uint32_t pid)
{
    NERIN_CHOSEN_RESULT(NERIN_ClientDisconnected);
    CInstance* inst = Lookup<CInstance>(instance);
    if (!inst)
        return NerinResult_InvalidInstance;
    Journal("NERIN_ClientDisconnected 0 %u", pid);
    inst->Log(ELogLevel::Info, "nerin: client process %u disconnected", pid);
    return 0;
}

NerinResult NERIN_HmdActivated(NerinInstance instance)
{
    NERIN_CHOSEN_RESULT(NERIN_HmdActivated);
    CInstance* inst = Lookup<CInstance>(instance);
    if (!inst)
        return NerinResult_InvalidInstance;
    Journal("NERIN_HmdActivated 0");
    inst->Log(ELogLevel::Info, "nerin: headset activated");
    return 0;
}

// Registering the same name again replaces the earlier factory.
NerinResult NERIN_RegisterPoseProviderSubsystem(const char* subsystem, NerinPoseProviderFactoryFn factory)
{
    NERIN_CHOSEN_RESULT(NERIN_RegisterPoseProviderSubsystem);
    if (!subsystem || !*subsystem || !factory)
        return NerinResult_InvalidParameter;
    std::lock_guard<std::mutex> lock(s_registryMutex);
    s_poseProviders[subsystem] = factory;
    Journal("NERIN_RegisterPoseProviderSubsystem 0 %s", subsystem);
    return 0;
}

// The factory is called outside the registry lock, and each object it returns is added to the
// handed-out set.
NerinResult NERIN_GetPoseProvider(const char* subsystem, NerinPoseProvider* provider)
{
    NERIN_CHOSEN_RESULT(NERIN_GetPoseProvider);
    if (!subsystem || !provider)
        return NerinResult_InvalidParameter;
    NerinPoseProviderFactoryFn factory;
    {
        std::lock_guard<std::mutex> lock(s_registryMutex);
        auto it = s_poseProviders.find(subsystem);
        if (it == s_poseProviders.end())
            return NerinResult_InvalidPoseProvider;
        factory = it->second;
    }
    INerinPoseProvider* object = factory();
    if (!object)
        return NerinResult_InvalidPoseProvider;
    std::lock_guard<std::mutex> lock(s_registryMutex);
    s_handedOutProviders.insert(object);
    *provider = uint64_t(reinterpret_cast<uintptr_t>(object));
    return 0;
}

// Same rules as NERIN_RegisterDisplaySubsystem, applied to motion estimator names.
NerinResult NERIN_RegisterMotionEstimatorSubsystem(const char* name, int32_t priority)
{
    NERIN_CHOSEN_RESULT(NERIN_RegisterMotionEstimatorSubsystem);
    if (!name || !*name)
        return NerinResult_InvalidParameter;
    for (const std::string& existing : MotionEstimatorNames())
        if (existing == name)
            return NerinResult_AlreadyRegistered;
    std::lock_guard<std::mutex> lock(s_registryMutex);
    for (const auto& extra : s_extraMotionEstimators)
        if (extra.second == priority)
            return NerinResult_DuplicatePriority;
    s_extraMotionEstimators.emplace_back(name, priority);
    return 0;
}

NerinResult NERIN_GetMotionEstimatorSubsystems(uint32_t* count, const char** names)
{
    NERIN_CHOSEN_RESULT(NERIN_GetMotionEstimatorSubsystems);
    return FillNames(MotionEstimatorNames(), count, names);
}

// Only estimators from the scenario can fail with createResult; ones registered at run time are
// always created.
NerinResult NERIN_CreateMotionEstimator(const char* subsystem, NerinMotionEstimator* estimator)
{
    NERIN_CHOSEN_RESULT(NERIN_CreateMotionEstimator);
    if (!subsystem || !estimator)
        return NerinResult_InvalidParameter;
    const auto names = MotionEstimatorNames();
    auto it = std::find(names.begin(), names.end(), subsystem);
    if (it == names.end())
        return NerinResult_InvalidMotionEstimator;
    const size_t index = size_t(it - names.begin());
    const auto& ests = GetScenario().motionEstimators;
    if (index < ests.size() && ests[index].createResult != 0)
    {
        Journal("NERIN_CreateMotionEstimator %d %s", ests[index].createResult, subsystem);
        return ests[index].createResult;
    }
    *estimator = Publish(new CEstimator{subsystem});
    Journal("NERIN_CreateMotionEstimator 0 %s", subsystem);
    return 0;
}

NerinResult NERIN_DestroyMotionEstimator(NerinMotionEstimator estimator)
{
    NERIN_CHOSEN_RESULT(NERIN_DestroyMotionEstimator);
    // Journaled before the handle is checked. A 0 handle succeeds without doing anything.
    Journal("NERIN_DestroyMotionEstimator 0 %s", estimator != 0 ? "estimator" : "none");
    if (estimator == 0)
        return 0;
    CEstimator* object = Unpublish<CEstimator>(estimator);
    if (!object)
        return NerinResult_InvalidMotionEstimator;
    delete object;
    return 0;
}
