#include "vfs/ShareModeTable.h"

#include <algorithm>

namespace pellbox {

namespace {

bool DeniesRead(TFileShareMode share) {
    return share == TFileShareMode::ssmExclusive || share == TFileShareMode::ssmDenyRead;
}

bool DeniesWrite(TFileShareMode share) {
    return share == TFileShareMode::ssmExclusive || share == TFileShareMode::ssmDenyWrite;
}

}  // namespace

TShareModeTicket& TShareModeTicket::operator=(TShareModeTicket&& other) noexcept {
    if (this != &other) {
        Release();
        FTable = std::exchange(other.FTable, nullptr);
        FDevice = other.FDevice;
        FInode = other.FInode;
        FId = other.FId;
    }
    return *this;
}

void TShareModeTicket::Release() {
    if (TShareModeTable* table = std::exchange(FTable, nullptr)) table->Release(FDevice, FInode, FId);
}

TShareModeTable& TShareModeTable::Instance() {
    static TShareModeTable table;
    return table;
}

bool TShareModeTable::Acquire(uint64_t device, uint64_t inode, bool readAccess, bool writeAccess,
                              TFileShareMode share, TShareModeTicket& ticket) {
    ticket.Release();
    std::lock_guard<std::mutex> guard(FLock);
    std::vector<Open>& opens = FFiles[{device, inode}];
    for (const Open& o : opens) {
        const bool conflict = (readAccess && DeniesRead(o.Share)) || (writeAccess && DeniesWrite(o.Share)) ||
                              (o.Read && DeniesRead(share)) || (o.Write && DeniesWrite(share));
        if (conflict) return false;
    }
    Register(device, inode, opens, Open{0, readAccess, writeAccess, share}, ticket);
    return true;
}

bool TShareModeTable::AcquireDelete(uint64_t device, uint64_t inode, TShareModeTicket& ticket) {
    ticket.Release();
    std::lock_guard<std::mutex> guard(FLock);
    std::vector<Open>& opens = FFiles[{device, inode}];
    for (const Open& o : opens)
        if (o.Share != TFileShareMode::ssmNone) return false;
    // Without access of its own and sharing nothing, it refuses every open.
    Register(device, inode, opens, Open{0, false, false, TFileShareMode::ssmExclusive}, ticket);
    return true;
}

void TShareModeTable::Register(uint64_t device, uint64_t inode, std::vector<Open>& opens, Open open,
                               TShareModeTicket& ticket) {
    open.Id = FNextId++;
    opens.push_back(open);
    ticket.FTable = this;
    ticket.FDevice = device;
    ticket.FInode = inode;
    ticket.FId = open.Id;
}

void TShareModeTable::Release(uint64_t device, uint64_t inode, uint64_t id) {
    std::lock_guard<std::mutex> guard(FLock);
    auto it = FFiles.find({device, inode});
    if (it == FFiles.end()) return;
    std::vector<Open>& opens = it->second;
    opens.erase(std::remove_if(opens.begin(), opens.end(), [id](const Open& o) { return o.Id == id; }), opens.end());
    if (opens.empty()) FFiles.erase(it);
}

std::size_t TShareModeTable::FileCount() const {
    std::lock_guard<std::mutex> guard(FLock);
    return FFiles.size();
}

}  // namespace pellbox

