// vripcdump: a readable dump of the shared object table of one namespace:
// the header, the holder of SysMgrMutex, and every record in use with its
// type, name hash, attach count and attached processes (alive or dead), a
// mutex's owner thread, owner-died bit and recursion count, an event's state,
// generation and reset kind, a block's POSIX object. Only reads the table
// unless --sweep is given.
#include "sharedobjectmanager.h"
#include "sharedresourcenamespace.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

using namespace IPC;

namespace
{
void Usage(FILE* out)
{
    fprintf(out, "usage: vripcdump [--namespace STRING] [--sweep]\n"
                 "  --namespace STRING  namespace string of the table name, e.g. \"_4242\" or \"_TEST\"\n"
                 "                      (default: ask the runtime's namespace server)\n"
                 "  --sweep             free the records of dead processes before printing\n");
}

// Signal 0 only checks that the target exists. Any error other than ESRCH, such as EPERM, still
// counts as alive, and ids of zero or below are never treated as alive.
bool BAlive(int id)
{
    return id > 0 && (kill(id, 0) == 0 || errno != ESRCH);
}

// Produces text such as "1234 (alive, name)", where the name comes from /proc/<pid>/comm with its
// newline cut. It produces "(dead)" or "(invalid)" otherwise. If the comm file cannot be read,
// only "(alive)" is shown.
std::string ProcessText(int pid)
{
    if (pid <= 0)
        return std::to_string(pid) + " (invalid)";
    if (!BAlive(pid))
        return std::to_string(pid) + " (dead)";
    std::string text = std::to_string(pid) + " (alive";
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/comm", pid);
    if (FILE* f = fopen(path, "r"))
    {
        char comm[64] = {};
        if (fgets(comm, sizeof(comm), f))
        {
            comm[strcspn(comm, "\n")] = '\0';
            text += std::string(", ") + comm;
        }
        fclose(f);
    }
    return text + ")";
}

// A zero word means free. Otherwise the bits under kLfOwnerMask give the owner id, which is
// checked with BAlive, followed by the owner-died and waiters bits.
std::string LockWordText(uint32_t word)
{
    if (word == 0)
        return "free";
    std::string text = "held by thread " + std::to_string(word & kLfOwnerMask);
    text += BAlive(static_cast<int>(word & kLfOwnerMask)) ? " (alive)" : " (dead)";
    text += (word & kLfOwnerDied) ? ", owner died" : ", owner died: no";
    if (word & kLfWaiters)
        text += ", waiters may sleep";
    return text;
}

// The type field is read from shared memory, so any value can appear. Values outside the enum
// print as "unknown".
const char* TypeName(uint32_t type)
{
    switch (static_cast<ESharedObjectType>(type))
    {
    case ESharedObjectType::Free:
        return "Free";
    case ESharedObjectType::Mutex:
        return "Mutex";
    case ESharedObjectType::Event:
        return "Event";
    case ESharedObjectType::SharedMem:
        return "SharedMem";
    }
    return "unknown";
}

// Nonzero pid slots are counted and compared with refCount. For example, a refCount of 2 with only
// one filled slot prints "(MISMATCH: 1 attach records)". Then one line per attached process is
// printed, followed by the details for the record's type.
void PrintEntry(uint32_t index, const SharedObjectEntry& e)
{
    uint32_t records = 0;
    for (int32_t pid : e.pids)
        records += pid != 0;
    printf("#%-5u %-9s hash %08x  refCount %u", index, TypeName(e.type), e.nameHash, e.refCount);
    if (records != e.refCount)
        printf("  (MISMATCH: %u attach records)", records);
    printf("\n");
    for (int i = 0; i < kSharedObjectMaxAttach; ++i)
        if (e.pids[i] != 0)
            printf("        process %s\n", ProcessText(e.pids[i]).c_str());
    switch (static_cast<ESharedObjectType>(e.type))
    {
    case ESharedObjectType::Mutex:
        printf("        lock: %s, recursion %u\n", LockWordText(e.payload.mutex.lockWord).c_str(),
               e.recursionCount);
        break;
    case ESharedObjectType::Event:
        printf("        state %s, generation %u, %s reset\n",
               e.payload.event.state ? "signalled" : "not signalled", e.payload.event.generation,
               e.payload.event.manualReset ? "manual" : "auto");
        break;
    case ESharedObjectType::SharedMem:
    {
        char name[128];
        // The POSIX object's name is derived from the record's name hash. The object is opened
        // read-only and stat'ed to show its size, and failure prints the errno text.
        FormatSharedMemName(name, sizeof(name), e.nameHash);
        struct stat st = {};
        const int fd = shm_open(name, O_RDONLY, 0);
        if (fd >= 0 && fstat(fd, &st) == 0)
            printf("        block %s, %lld bytes\n", name, static_cast<long long>(st.st_size));
        else
            printf("        block %s: missing (%s)\n", name, strerror(errno));
        // The descriptor is closed whether fstat succeeded or not.
        if (fd >= 0)
            close(fd);
        break;
    }
    default:
        break;
    }
}
} // namespace

int main(int argc, char** argv)
{
    std::string ns;
    bool bHaveNamespace = false, bSweep = false;
    for (int i = 1; i < argc; ++i)
    {
        // A --namespace with no value after it falls through to the usage branch. --help and -h
        // print usage to stdout and exit 0, and anything else prints it to stderr and exits 2.
        if (!strcmp(argv[i], "--namespace") && i + 1 < argc)
        {
            ns = argv[++i];
            bHaveNamespace = true;
        }
        else if (!strcmp(argv[i], "--sweep"))
        {
            bSweep = true;
        }
        else
        {
            Usage(strcmp(argv[i], "--help") && strcmp(argv[i], "-h") ? stderr : stdout);
            return strcmp(argv[i], "--help") && strcmp(argv[i], "-h") ? 2 : 0;
        }
    }
    if (!bHaveNamespace)
        ns = GetSharedResourceNamespace();
    char tableName[260];
    // The table's name is formed from this user's namespacing uid and the namespace string.
    FormatManagerSharedMemoryName(tableName, sizeof(tableName), GetNamespacingUid(), ns.c_str());

    if (bSweep)
    {
        // Sweeping first points the manager at the chosen namespace. If no table file exists,
        // nothing is swept and the program exits with 1.
        SetManagerSharedMemoryNamespace(ns.c_str());
        if (access((std::string("/dev/shm") + tableName).c_str(), F_OK) != 0)
        {
            fprintf(stderr, "vripcdump: no table %s to sweep\n", tableName);
            return 1;
        }
        PurgeAllDead();
        printf("swept dead processes\n");
    }

    // The table is opened read-only and later mapped with PROT_READ, so the dump itself never
    // changes the table.
    const int fd = shm_open(tableName, O_RDONLY, 0);
    if (fd < 0)
    {
        fprintf(stderr, "vripcdump: cannot open %s: %s\n", tableName, strerror(errno));
        return 1;
    }
    struct stat st = {};
    if (fstat(fd, &st) != 0)
    {
        fprintf(stderr, "vripcdump: cannot stat %s: %s\n", tableName, strerror(errno));
        close(fd);
        return 1;
    }
    printf("table %s, %lld bytes\n", tableName, static_cast<long long>(st.st_size));
    // The size is checked before mapping. Touching a mapped page past the end of the file would
    // raise SIGBUS.
    if (st.st_size < static_cast<off_t>(kSharedObjectTableSize))
    {
        printf("too short for a table of %u bytes; the next process to open it grows it\n",
               kSharedObjectTableSize);
        close(fd);
        return 1;
    }
    void* mapping = mmap(nullptr, kSharedObjectTableSize, PROT_READ, MAP_SHARED, fd, 0);
    if (mapping == MAP_FAILED)
    {
        fprintf(stderr, "vripcdump: cannot map %s: %s\n", tableName, strerror(errno));
        close(fd);
        return 1;
    }
    const auto* header = static_cast<const SharedObjectTableHeader*>(mapping);
    printf("version %u, entryStride %u, tableSize 0x%x%s\n", header->version, header->entryStride,
           header->tableSize,
           header->version == kSharedObjectTableVersion ? ""
                                                        : "  (another version: reformatted on next open)");
    printf("SysMgrMutex: %s", LockWordText(header->sysMgrMutex.lockWord).c_str());
    if (header->lockOwnerPid)
        printf(", lockOwnerPid %s", ProcessText(static_cast<int>(header->lockOwnerPid)).c_str());
    printf("\n");

    // Only the written parts of the table are read: reading a never-written
    // page would make the system allocate it, and every later scan read it.
    uint32_t used = 0;
    // Each call covers a half-open range of written record indices [first, end). The callback
    // returns true every time.
    IPC::ForEachWrittenRecordRun(fd, nullptr,
                                 [&](uint32_t first, uint32_t end)
                                 {
                                     for (uint32_t k = first; k < end; ++k)
                                     {
                                         // A record's address is the base, plus the offset of the
                                         // first entry, plus k times the stride. The size_t cast
                                         // keeps the product from being computed in 32 bits.
                                         const auto* e = reinterpret_cast<const SharedObjectEntry*>(
                                             static_cast<const char*>(mapping) +
                                             kSharedObjectFirstEntryOffset +
                                             size_t(k) * kSharedObjectEntryStride);
                                         // Records with type 0 are neither printed nor counted.
                                         if (e->type == 0)
                                             continue;
                                         ++used;
                                         PrintEntry(k, *e);
                                     }
                                     return true;
                                 });
    // used counts only records inside written runs that have a nonzero type.
    printf("%u of %u records in use\n", used, kSharedObjectEntryCount);
    munmap(mapping, kSharedObjectTableSize);
    close(fd);
    return 0;
}
