// The table viewer run against a live table of this test's own: what it
// prints of each kind of record and of a dead process, and its sweep.
#include "ipcposix.h"

#include "../ipctesthelpers.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

using namespace IPC;
using ipctest::CPipe;
using ipctest::CPrivateTable;
using ipctest::ForkChild;
using ipctest::KillAndWait;

namespace
{
// Runs vripcdump through the shell with stderr merged into stdout and returns everything it
// printed. The exit code comes from pclose, or is -1 when the viewer did not exit normally. If
// popen fails, the output is empty and *exitCode keeps its old value.
std::string RunViewer(const std::string& arguments, int* exitCode)
{
    const std::string command = std::string(DIVIDIV_BIN_DIR) + "/vripcdump " + arguments + " 2>&1";
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return output;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0)
        output.append(buffer, n);
    const int status = pclose(pipe);
    *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return output;
}

TEST(VrIpcDump, PrintsRecordsAndSweepsTheDead)
{
    if (access(DIVIDIV_BIN_DIR "/vripcdump", X_OK) != 0)
        GTEST_SKIP() << "vripcdump not built";
    CPrivateTable table;
    // Takes the namespace as the text between the first '-' and "-MarloIPC" in the table's name.
    // For example, a name of the form "a-NS-MarloIPC" gives "NS".
    const std::string ns = table.Name().substr(table.Name().find('-') + 1,
                                               table.Name().find("-MarloIPC") - table.Name().find('-') - 1);
    const std::string tag = std::to_string(getpid());
    std::unique_ptr<IEvent> event(CreateEvent(("ev" + tag).c_str(), true, true, nullptr, false));
    std::unique_ptr<ISharedMem> block(
        CreateSharedMem(("blk" + tag).c_str(), 4096, ISharedMem::ReadWrite, nullptr, false));
    ASSERT_TRUE(event && block);

    CPipe ready;
    // The child creates and takes the mutex, then signals and waits. Killing it leaves the mutex
    // record with an owner whose process is dead.
    const pid_t holder = ForkChild(
        [&]
        {
            std::unique_ptr<IMutex> m(CreateMutex(("mx" + tag).c_str(), true, nullptr, false));
            m->Wait(0);
            ready.Send();
            pause();
            return 0;
        });
    // The kill must wait for this byte; otherwise the mutex might not be taken yet.
    ASSERT_EQ(ready.Receive(), 'x');
    KillAndWait(holder);

    int code = -1;
    // Three records exist at this point: the event, the shared block and the dead holder's mutex.
    std::string out = RunViewer("--namespace " + ns, &code);
    EXPECT_EQ(code, 0) << out;
    EXPECT_NE(out.find("version 4, entryStride 256, tableSize 0x200000"), std::string::npos) << out;
    EXPECT_NE(out.find("SysMgrMutex: free"), std::string::npos) << out;
    EXPECT_NE(out.find("state signalled, generation 0, manual reset"), std::string::npos) << out;
    EXPECT_NE(out.find("4096 bytes"), std::string::npos) << out;
    EXPECT_NE(out.find("process " + std::to_string(holder) + " (dead)"), std::string::npos) << out;
    EXPECT_NE(out.find("owner died, recursion 1"), std::string::npos) << out;
    EXPECT_NE(out.find("3 of 8192 records in use"), std::string::npos) << out;

    // The sweep drops the record tied to the dead process, so the count falls from 3 to 2.
    out = RunViewer("--namespace " + ns + " --sweep", &code);
    EXPECT_EQ(code, 0) << out;
    EXPECT_EQ(out.find("(dead)"), std::string::npos) << out;
    EXPECT_NE(out.find("2 of 8192 records in use"), std::string::npos) << out;

    // An unknown namespace exits with 1 and an unknown option with 2.
    out = RunViewer("--namespace _no_such_namespace_" + tag, &code);
    EXPECT_EQ(code, 1);
    out = RunViewer("--bogus", &code);
    EXPECT_EQ(code, 2);
}
} // namespace
