#pragma once
// Share modes between the opens of this process: a table keyed by file
// identity (device and inode) that refuses an open whose access conflicts with
// another open's share mode, or whose share mode conflicts with another open's
// access, as Windows does for files opened with share modes. The table is
// advisory: it binds only the opens that go through it.

#include <cstdint>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "vfs/VFSTypes.h"

namespace pellbox {

class TShareModeTable;

// One registered open; leaving scope (or Release) takes it out of the table.
class TShareModeTicket {
public:
    TShareModeTicket() = default;
    ~TShareModeTicket() { Release(); }
    TShareModeTicket(TShareModeTicket&& other) noexcept { *this = std::move(other); }
    TShareModeTicket& operator=(TShareModeTicket&& other) noexcept;
    TShareModeTicket(const TShareModeTicket&) = delete;
    TShareModeTicket& operator=(const TShareModeTicket&) = delete;

    bool Held() const { return FTable != nullptr; }
    void Release();

private:
    friend class TShareModeTable;
    TShareModeTable* FTable = nullptr;
    uint64_t FDevice = 0;
    uint64_t FInode = 0;
    uint64_t FId = 0;
};

class TShareModeTable {
public:
    // The one table of the process.
    static TShareModeTable& Instance();

    // Registers an open of the file (device, inode) with the given access and
    // share mode. False (and an empty ticket) when it conflicts with an open
    // already registered.
    bool Acquire(uint64_t device, uint64_t inode, bool readAccess, bool writeAccess, TFileShareMode share,
                 TShareModeTicket& ticket);

    // Registers the removal or renaming of the file (device, inode) for the
    // moment it takes, as Windows asks for delete access. False (and an empty
    // ticket) when an open of it is registered whose share mode denies anyone
    // anything: only ssmNone shares a file with its removal. While the ticket
    // is held every open of the file is refused.
    bool AcquireDelete(uint64_t device, uint64_t inode, TShareModeTicket& ticket);

    // Number of files with at least one registered open (for tests).
    std::size_t FileCount() const;

private:
    friend class TShareModeTicket;
    void Release(uint64_t device, uint64_t inode, uint64_t id);

    struct Open {
        uint64_t Id;
        bool Read;
        bool Write;
        TFileShareMode Share;
    };
    // Adds an open to the file's list (FLock held) and hands out its ticket.
    void Register(uint64_t device, uint64_t inode, std::vector<Open>& opens, Open open, TShareModeTicket& ticket);

    // Guards FFiles and FNextId; a leaf lock: nothing else is taken while it is held.
    mutable std::mutex FLock;
    std::map<std::pair<uint64_t, uint64_t>, std::vector<Open>> FFiles;
    uint64_t FNextId = 1;
};

}  // namespace pellbox
