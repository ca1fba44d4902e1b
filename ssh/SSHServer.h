#pragma once
// The per-connection SSH-2 server engine. It owns no socket: the session thread
// calls Open once, then DataAvailable whenever the socket is readable; the engine
// pulls bytes through OnReceive and pushes bytes through OnSend. Everything it
// does for one call happens on the calling thread under the engine's lock.
//
// TSSHClass (ssh/transport/SSHClass.h) holds what does not depend on the side;
// TSSHServer adds the server's identification exchange, key exchange, message
// dispatch and the transport messages. The authentication and connection layers
// register their message handlers with it.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "ssh/SSHCommon.h"
#include "ssh/auth/SSHUserAuthService.h"
#include "ssh/connection/SSHConnectionService.h"
#include "ssh/keys/SSHHostKeyProvider.h"
#include "ssh/transport/SSHClass.h"
#include "wire/Wire.h"

namespace pellbox {

class TSSHCustomKeyStorage;   // host-key storage (ssh/keys/SSHKeyStorage.h)
class TSSHKey;                // a client's key (ssh/keys/SSHKeys.h)
class TSSHKexState;           // Diffie-Hellman working state (ssh/transport/SSHKex.h)

// ---- TSSHServer -----------------------------------------------------------------

class TSSHServer : public TSSHClass {
public:
    TSSHServer();
    ~TSSHServer() override;

    // Resets the connection state and sends the identification line (or, with the
    // obfuscated handshake, waits for the client's obfuscation header).
    void Open();
    // Bytes one DataAvailable reads at most before it returns.
    static constexpr size_t kReceiveBudget = 256 * 1024;
    // The socket has data: calls OnReceive and processes what arrives until
    // OnReceive has nothing more (gives 0 bytes) or kReceiveBudget bytes were
    // read; the answers leave together at the end.
    void DataAvailable();
    // Closes every channel and the connection without a disconnect message.
    void Close(bool forced);
    // Sends SSH_MSG_DISCONNECT with reasonCode and description, then closes.
    void Close(uint32_t reasonCode, const std::string& description);
    // Sends a KEXINIT from the server side (starts a re-exchange) unless one
    // runs already. The limits of TSSHClass (RekeyBytes, RekeySeconds) start
    // one by themselves.
    void RenegotiateCiphers();

    // Host keys: the storage (set by the session) or any other provider.
    TSSHCustomKeyStorage* KeyStorage() const { return FKeyStorage; }
    void SetKeyStorage(TSSHCustomKeyStorage* storage);
    void SetHostKeyProvider(ISSHHostKeyProvider* provider) { FHostKeyProvider = provider; }
    ISSHHostKeyProvider* HostKeyProvider() const;

    TSSHServerState ServerState() const { return FServerState; }
    TSSHServerProtService ActiveService() const { return FActiveService; }
    bool AuthenticationPassed() const { return FSSH2AuthenticationPassed; }

    // ---- User authentication ------------------------------------------------------
    // The mask of allowed methods (sum of sshauth values), the order of the
    // failure list, priorities for aoCustom, when the banner is sent, the prompt
    // of a password-change request, and the user name of the last request.
    int AuthenticationTypes() const { return FAuth->AuthenticationTypes; }
    void SetAuthenticationTypes(int mask) { FAuth->AuthenticationTypes = mask; }
    TSSHAuthOrder SSHAuthOrder() const { return FAuth->AuthOrder; }
    void SetSSHAuthOrder(TSSHAuthOrder order) { FAuth->AuthOrder = order; }
    int AuthTypePriorities(int bit) const;
    void SetAuthTypePriorities(int bit, int priority);
    TSSHBannerSendStage BannerSendStage() const { return FAuth->BannerSendStage; }
    void SetBannerSendStage(TSSHBannerSendStage stage) { FAuth->BannerSendStage = stage; }
    const std::vector<uint8_t>& ChangePwdPrompt() const { return FAuth->ChangePwdPrompt; }
    void SetChangePwdPrompt(const std::string& prompt) { FAuth->ChangePwdPrompt = TextToBytes(prompt); }
    const std::string& Username() const { return FAuth->UserName(); }
    TSSHUserAuthService& UserAuth() { return *FAuth; }

    // Checks of passwords (and keyboard-interactive answers) wait for their
    // turn outside the engine's lock: with QueueAuthChecks on, such a request
    // is read and queued, DataAvailable reads nothing more meanwhile, and the
    // owner calls RunQueuedAuthCheck when the check may run (it raises the
    // events and sends the answer). Off, the default: checked at once.
    bool QueueAuthChecks() const { return FAuth->QueueChecks; }
    void SetQueueAuthChecks(bool on) { FAuth->QueueChecks = on; }
    bool AuthCheckQueued() const { return FAuth->CheckQueued(); }
    void RunQueuedAuthCheck();

    std::function<void(TSSHServer& sender, const std::string& username, int authType, bool& accept)> OnAuthAttempt;
    std::function<void(TSSHServer& sender, int authenticationType)> OnAuthFailed;
    std::function<void(TSSHServer& sender, const std::string& username, const std::string& password, bool& accept,
                       bool& forceChangePassword)>
        OnAuthPassword;
    // A password arrived for a user that OnAuthAttempt did not let try. It is
    // refused whatever the handler does; the handler spends what checking a
    // password costs, so that the refusal tells nothing about the user name.
    std::function<void(TSSHServer& sender, const std::string& username, const std::string& password)>
        OnAuthPasswordNotAllowed;
    std::function<void(TSSHServer& sender, const std::string& username, const std::string& oldPassword,
                       const std::string& newPassword, bool& accept)>
        OnAuthPasswordChange;
    std::function<void(TSSHServer& sender, const std::string& username, const TSSHKey& key, bool& accept)>
        OnAuthPublicKey;
    // Every "publickey" request the mask allows, once answered (before the
    // answer leaves): the key it named (null when the blob makes no key of a
    // supported algorithm), the algorithm name of the request and the verdict.
    // Raised also for users OnAuthAttempt did not let try (their keys are
    // refused), so that both are counted alike.
    std::function<void(TSSHServer& sender, const std::string& username, const std::string& algorithm,
                       const TSSHKey* key, TSSHPublicKeyResult result)>
        OnAuthPublicKeyResult;
    std::function<void(TSSHServer& sender, const std::string& username, const std::string& clientUsername,
                       const std::string& clientHostname, const TSSHKey& key, bool& accept)>
        OnAuthHostbased;
    std::function<void(TSSHServer& sender, const std::string& username, const std::vector<std::string>& submethods,
                       std::string& name, std::string& instruction, std::vector<std::string>& requests,
                       std::vector<bool>& echoes)>
        OnAuthKeyboard;
    std::function<void(TSSHServer& sender, const std::vector<std::string>& requests,
                       const std::vector<std::string>& responses, std::string& name, std::string& instruction,
                       std::vector<std::string>& newRequests, std::vector<bool>& echoes, bool& accept)>
        OnAuthKeyboardResponse;
    std::function<void(TSSHServer& sender, const std::string& username, bool& needed)> OnFurtherAuthNeeded;
    std::function<void(TSSHServer& sender, const std::string& username, int authType, std::string& banner,
                       std::string& languageTag)>
        OnAuthBanner;

    // ---- Connection protocol --------------------------------------------------------
    // Subsystem names a session channel may open (compared ignoring letter case),
    // and whether the connection ends when its last channel closes.
    std::vector<std::string>& AllowedSubsystems() { return FConnection->AllowedSubsystems; }
    bool CloseIfNoActiveTunnels() const { return FConnection->CloseIfNoActiveTunnels; }
    void SetCloseIfNoActiveTunnels(bool on) { FConnection->CloseIfNoActiveTunnels = on; }
    TSSHConnectionService& Connection() { return *FConnection; }
    // The last channel closed while CloseIfNoActiveTunnels is set. With a
    // handler, the handler decides when the connection ends (it calls
    // Close(true) later unless a channel opened meanwhile); without one the
    // connection closes at once, without a disconnect message.
    std::function<void(TSSHServer& sender)> OnNoActiveTunnels;
    // The connection's output drained: channel senders that wait for room are told.
    void OutputDrained();
    // Pacing of channel data on short paths (see TSSHConnectionService): the
    // owner tells the path's smallest round-trip time (0: not known), and
    // calls PacingIfDue now and then while a hold is possible; it answers the
    // milliseconds until it wants to be called again, -1 for no need.
    void SetPathRoundTrip(uint32_t microseconds);
    int64_t PacingIfDue();
    // A channel began to hold data back for its pace, on whichever thread sent
    // (under the engine's lock): an owner that waits without a deadline should
    // call PacingIfDue soon.
    std::function<void(TSSHServer& sender)> OnPacingHold;

    using TChannel = TSSHServerTunnelConnection;
    std::function<void(TSSHServer& sender, bool& accept)> OnBeforeOpenSession;
    std::function<void(TSSHServer& sender, TChannel* connection)> OnOpenSession;
    std::function<void(TSSHServer& sender, TChannel* connection, bool& accept)> OnBeforeOpenShell;
    std::function<void(TSSHServer& sender, TChannel* connection)> OnOpenShell;
    std::function<void(TSSHServer& sender, TChannel* connection, const std::string& command, bool& accept)>
        OnBeforeOpenCommand;
    std::function<void(TSSHServer& sender, TChannel* connection, const std::string& command)> OnOpenCommand;
    std::function<void(TSSHServer& sender, const std::string& subsystem, TChannel* connection, bool& accept)>
        OnBeforeOpenSubsystem;
    std::function<void(TSSHServer& sender, TChannel* connection, const std::string& subsystem)> OnOpenSubsystem;
    std::function<void(TSSHServer& sender, const std::string& destHost, int destPort, const std::string& srcHost,
                       int srcPort, bool& accept)>
        OnBeforeOpenClientForwarding;
    std::function<void(TSSHServer& sender, TChannel* connection, const std::string& destHost, int destPort,
                       const std::string& srcHost, int srcPort)>
        OnOpenClientForwarding;
    std::function<void(TSSHServer& sender, const std::string& originatorIP, int originatorPort, bool& accept)>
        OnBeforeOpenX11Forwarding;
    std::function<void(TSSHServer& sender, TChannel* connection, const std::string& originatorIP, int originatorPort)>
        OnOpenX11Forwarding;
    std::function<void(TSSHServer& sender, TChannel* connection, const TTerminalInfo& info, bool& accept)>
        OnTerminalRequest;
    std::function<void(TSSHServer& sender, bool singleConnection, const std::string& authProtocol,
                       const std::string& authCookie, uint32_t screenNumber, bool& accept)>
        OnX11ForwardingRequest;
    std::function<void(TSSHServer& sender, const std::string& address, int port, bool& accept, int& realPort)>
        OnServerForwardingRequest;
    std::function<void(TSSHServer& sender, const std::string& address, int port)> OnServerForwardingCancel;
    std::function<void(TSSHServer& sender, TChannel* connection)> OnOpenServerForwarding;
    std::function<void(TSSHServer& sender, void* data)> OnServerForwardingFailed;

    // ---- Message dispatch --------------------------------------------------------
    // Each layer registers one handler per message number it serves. The body
    // reader starts after the message number; a handler reads every field of its
    // message, then calls body.ExpectEnd() before it acts. A short, over-long or
    // trailing field throws EWireError, which the dispatcher answers once for all
    // handlers: error 6 and a disconnect with reason 2 ("Invalid packet").
    // Messages 50 to 79 pass the authentication gate and 80 to 127 the connection
    // gate before their handler runs; a number without a handler is refused
    // (error 3, "Invalid packet").
    using TSSHMessageHandler = std::function<void(TWireReader& body)>;
    void RegisterHandler(uint8_t number, TSSHMessageHandler handler);
    // The whole payload of the message being handled (message number first).
    std::span<const uint8_t> CurrentPayload() const { return FCurrentPayload; }
    // Raises the error and disconnects with reason and text.
    void Fail(int errorCode, uint32_t reason, const char* text);

    // ---- Entry points for the authentication layer ------------------------------
    // Marks the user authenticated and enters the connection service; starts the
    // delayed "zlib@openssh.com" compression. Call right after sending
    // SSH_MSG_USERAUTH_SUCCESS.
    void AuthenticationSucceeded();

protected:
    void ResetState() override;
    void DispatchPayload(std::span<const uint8_t> payload) override;
    void NotifyChannelsClosed(TSSHCloseType closeType) override;
    void ForgetPendingSecrets() override;
    bool StartReExchange() override;

private:
    friend class TSSHConnectionService;

    void RegisterTransportHandlers();

    // Identification exchange.
    void SendIdentification();
    void ProcessIdentification();
    void ProcessInput();

    // Transport message handlers (one per message number).
    void HandleDisconnect(TWireReader& body);
    void HandleSpecial(TWireReader& body);
    void HandleDebug(TWireReader& body);
    void HandleServiceRequest(TWireReader& body);
    void HandleKexInit(TWireReader& body);
    void HandleNewKeys(TWireReader& body);
    void HandleKex30(TWireReader& body);
    void HandleKex31(TWireReader& body);
    void HandleGexInit(TWireReader& body);
    void HandleGexRequest(TWireReader& body);

    // Key exchange.
    void SendKexInit();
    bool Negotiate(const std::vector<std::vector<std::string>>& lists);
    void KexGexRequest(TWireReader& body, bool oldForm);
    // Reads e and looks up the host key for KEXDH_INIT / KEX_DH_GEX_INIT.
    void KexDHInit(TWireReader& body, bool groupExchange);
    void FinishExchange(int position, std::span<const uint8_t> e, bool groupExchange, uint8_t replyMessage);
    // SSH_MSG_KEX_ECDH_INIT of the elliptic-curve and Curve25519 methods.
    void KexECDHInit(TWireReader& body);
    // K_S of the host key at position (its first field must read as a string);
    // false after failing the connection.
    bool HostKeyBlobAt(int position, std::vector<uint8_t>& kS);
    // The stored key for the negotiated host-key algorithm; -1 after ending the
    // exchange when there is none.
    int NegotiatedHostKey();
    // Common end of every method: appends mpint K to the hash input, computes
    // H, keeps the session identifier, derives the keys, signs H and sends the
    // reply (message number, K_S, the method's already encoded server value,
    // the signature). Wipes k.
    void CompleteExchange(int position, const std::vector<uint8_t>& kS, TWireWriter& hashInput, TSecureBytes& k,
                          uint8_t replyMessage, std::span<const uint8_t> serverValueField);
    // SSH_MSG_EXT_INFO with "server-sig-algs" (RFC 8308).
    void SendExtInfo();
    void DeriveKeys(std::span<const uint8_t> kMpint, std::span<const uint8_t> h);

    std::array<TSSHMessageHandler, 256> FHandlers;
    std::span<const uint8_t> FCurrentPayload;
    // The two upper layers; constructed after the transport's handlers.
    std::unique_ptr<TSSHUserAuthService> FAuth;
    std::unique_ptr<TSSHConnectionService> FConnection;

    TSSHCustomKeyStorage* FKeyStorage = nullptr;
    ISSHHostKeyProvider* FHostKeyProvider = nullptr;
    std::unique_ptr<ISSHHostKeyProvider> FStorageProvider;  // adapter over FKeyStorage

    std::array<uint8_t, 16> FServerCookie{};
    bool FKexInitSent = false;
    bool FClientKexInitReceived = false;  // the client's KEXINIT of the exchange under way arrived
    bool FIgnoreNextKexPacket = false;
    bool FFirstExchangeDone = false;
    // Strict key exchange (OpenSSH "kex-strict-*-v00@openssh.com", the Terrapin
    // counter-measure): agreed in the first KEXINIT when the client asks for it;
    // then the first exchange admits only key-exchange messages and every
    // SSH_MSG_NEWKEYS restarts the sequence numbers of its direction.
    bool FStrictKex = false;
    // The client listed "ext-info-c" in its first KEXINIT: SSH_MSG_EXT_INFO
    // follows the first SSH_MSG_NEWKEYS.
    bool FExtInfoWanted = false;
    uint32_t dhNMi = 0, dhN = 0, dhNMa = 0;
    bool FOldGexUsed = false;
    bool FGroupSelected = false;   // SSH_MSG_KEX_DH_GEX_GROUP sent in this exchange
    bool FKeysPending = false;     // reply sent, waiting for SSH_MSG_NEWKEYS
    // Algorithms negotiated in the exchange under way; they take effect at
    // SSH_MSG_NEWKEYS, so packets of a re-exchange still use the old ones.
    TSSH2Params FNegotiated;
    std::unique_ptr<TSSHKexState> FDHParams;
};

}  // namespace pellbox
