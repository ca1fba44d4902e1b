#include "server/SimpleSFTPServerEx.h"

#include <algorithm>
#include <cctype>

#include "sftp/ssh/SftpHandler.h"
#include "ssh/SSHServer.h"
#include "ssh/connection/SSHChannel.h"

namespace pellbox {

// ---------------------------------------------------------------------------
// TSimpleSFTPServerExSessionThread

TSimpleSFTPServerExSessionThread::~TSimpleSFTPServerExSessionThread() {
    std::vector<std::unique_ptr<TSftpSessionBridge>> bridges;
    {
        std::lock_guard lock(FBridgesLock);
        bridges.swap(FBridges);
    }
    for (auto& b : bridges) b->SetSessionEnding();
    bridges.clear();
}

TSimpleSFTPServerEx* TSimpleSFTPServerExSessionThread::SFTPServer() const {
    return static_cast<TSimpleSFTPServerEx*>(FOwner);
}

void TSimpleSFTPServerExSessionThread::SetupSSHServer() {
    TSimpleSSHServerSessionThread::SetupSSHServer();
    TSimpleSFTPServerEx& server = *SFTPServer();
    FEngineSettings.AuthOrder = server.SSHAuthOrder();
    // Whatever the component allows, an SFTP session logs in by password, and
    // by public key when that is switched on.
    FEngineSettings.AuthenticationTypes = sshauth::PASSWORD | (server.PublicKeyLogin() ? sshauth::PUBLICKEY : 0);
    if (server.AllowSftp()) FEngineSettings.AllowedSubsystems.push_back("sftp");
}

namespace {

// The SFTP handler of a session: when its work ends (on its own thread, after
// the engine closed the handles left open) its bridge is taken away, before
// the engine goes.
class TBridgedSftpHandler : public TSFTPSSHSubsystemHandler {
public:
    TBridgedSftpHandler(std::shared_ptr<TSSHTunnelConnection> connection, TSimpleSFTPServerExSessionThread* session)
        : TSFTPSSHSubsystemHandler(std::move(connection)), FSession(session) {}
    // A handler whose thread never ran (the system gave none) still has its
    // bridge: it goes with the handler, as it refers to the handler's engine.
    ~TBridgedSftpHandler() override { FSession->DetachSftpBridge(SFTPServer()); }

    void EndLoop() override {
        TSFTPSSHSubsystemHandler::EndLoop();
        FSession->DetachSftpBridge(SFTPServer());
    }

protected:
    void RunLoop() override {
        try {
            TSFTPSSHSubsystemHandler::RunLoop();
        } catch (...) {
            FSession->DetachSftpBridge(SFTPServer());
            throw;
        }
    }

private:
    TSimpleSFTPServerExSessionThread* FSession;
};

}  // namespace

std::unique_ptr<TSSHSubsystemThread> TSimpleSFTPServerExSessionThread::CreateSubsystemThread(
    const std::string& subsystem, const std::shared_ptr<TSSHServerTunnelConnection>& connection) {
    std::string lower = subsystem;
    for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (lower != "sftp") return TSimpleSSHServerSessionThread::CreateSubsystemThread(subsystem, connection);
    auto handler = TCustomSSHSubsystemHandler::CreateDelayed<TBridgedSftpHandler>(
        std::shared_ptr<TSSHTunnelConnection>(connection), this);
    // The bridge goes before the handler (the handler takes it away), so the
    // check never outlives what it looks at.
    AttachSftpBridge(handler->SFTPServer()).SetStopCheck([h = handler.get()] { return h->StopRequested(); });
    return std::make_unique<TSSHSubsystemThread>(std::move(handler), true);
}

TSftpSessionBridge& TSimpleSFTPServerExSessionThread::AttachSftpBridge(TSFTPServer& engine) {
    auto bridge = std::make_unique<TSftpSessionBridge>(*this, engine);
    bridge->Attach();
    TSftpSessionBridge& result = *bridge;
    std::vector<std::unique_ptr<TSftpSessionBridge>> stale;
    {
        std::lock_guard lock(FBridgesLock);
        // A bridge still kept for an engine at the same address belongs to an
        // engine that is gone (an engine has one set of events): it goes.
        for (auto it = FBridges.begin(); it != FBridges.end();) {
            if (&(*it)->Engine() == &engine) {
                stale.push_back(std::move(*it));
                it = FBridges.erase(it);
            } else {
                ++it;
            }
        }
        FBridges.push_back(std::move(bridge));
    }
    for (auto& b : stale) b->SetSessionEnding();
    return result;
}

void TSimpleSFTPServerExSessionThread::DetachSftpBridge(TSFTPServer& engine) {
    std::unique_ptr<TSftpSessionBridge> bridge;
    {
        std::lock_guard lock(FBridgesLock);
        auto it = std::find_if(FBridges.begin(), FBridges.end(), [&](const auto& b) { return &b->Engine() == &engine; });
        if (it == FBridges.end()) return;
        bridge = std::move(*it);
        FBridges.erase(it);
    }
    bridge->Detach();
    // Freed here, outside the lock: its adapter closes the files still open.
}

size_t TSimpleSFTPServerExSessionThread::SftpBridgeCount() const {
    std::lock_guard lock(FBridgesLock);
    return FBridges.size();
}

std::string TSimpleSFTPServerExSessionThread::LoggedInUsername() const {
    {
        std::lock_guard lock(FBridgesLock);
        if (!FLoggedInUsername.empty()) return FLoggedInUsername;
    }
    // SFTP channels open only after the login, when the engine's user name no
    // longer changes.
    return SSHServer() != nullptr ? SSHServer()->Username() : std::string();
}

void TSimpleSFTPServerExSessionThread::SetLoggedInUsername(const std::string& username) {
    std::lock_guard lock(FBridgesLock);
    FLoggedInUsername = username;
}

// ---------------------------------------------------------------------------
// TSimpleSFTPServerEx

TSimpleSFTPServerEx::TSimpleSFTPServerEx() {
    SetAllowShell(false);
    SetAllowCommand(false);
}

TSimpleSFTPServerEx::~TSimpleSFTPServerEx() {
    // End the sessions while the SFTP parts of the component still exist.
    Shutdown();
}

std::string TSimpleSFTPServerEx::SFTPBaseDir() const {
    std::shared_lock lock(FSettingsLock);
    return FSFTPBaseDir;
}

void TSimpleSFTPServerEx::SetSFTPBaseDir(const std::string& v) {
    std::unique_lock lock(FSettingsLock);
    FSFTPBaseDir = v;
}

std::string TSimpleSFTPServerEx::FilenameCharset() const {
    std::shared_lock lock(FSettingsLock);
    return FFilenameCharset;
}

void TSimpleSFTPServerEx::SetFilenameCharset(const std::string& v) {
    std::unique_lock lock(FSettingsLock);
    FFilenameCharset = v;
}

std::string TSimpleSFTPServerEx::DefaultOwnerUsername() const {
    std::shared_lock lock(FSettingsLock);
    return FDefaultOwnerUsername;
}

void TSimpleSFTPServerEx::SetDefaultOwnerUsername(const std::string& v) {
    std::unique_lock lock(FSettingsLock);
    FDefaultOwnerUsername = v;
}

std::string TSimpleSFTPServerEx::TempFolder() const {
    std::shared_lock lock(FSettingsLock);
    return FTempFolder;
}

void TSimpleSFTPServerEx::SetTempFolder(const std::string& v) {
    std::unique_lock lock(FSettingsLock);
    FTempFolder = v;
}

std::string TSimpleSFTPServerEx::DefaultOwnerGroup() const {
    std::shared_lock lock(FSettingsLock);
    return FDefaultOwnerGroup;
}

void TSimpleSFTPServerEx::SetDefaultOwnerGroup(const std::string& v) {
    std::unique_lock lock(FSettingsLock);
    FDefaultOwnerGroup = v;
}

std::shared_ptr<TCustomFileSystemAdapter> TSimpleSFTPServerEx::FileSystemAdapter() const {
    std::shared_lock lock(FSettingsLock);
    return FFileSystemAdapter.lock();
}

void TSimpleSFTPServerEx::SetFileSystemAdapter(const std::shared_ptr<TCustomFileSystemAdapter>& adapter) {
    std::unique_lock lock(FSettingsLock);
    FFileSystemAdapter = adapter;
}

std::unique_ptr<TSimpleSSHServerSessionThread> TSimpleSFTPServerEx::CreateSessionThread() {
    return std::make_unique<TSimpleSFTPServerExSessionThread>();
}

}  // namespace pellbox
