#pragma once
// Shared enumerations, message numbers, error codes and disconnect reasons of the
// SSH engine (transport, authentication and connection layers).

#include <cstdint>
#include <span>
#include <string>

#include "crypto/PellboxError.h"

namespace pellbox {

// ---- Engine states ------------------------------------------------------------

enum class TSSHServerState { ssBefore, ssIdentificationLineSent, ssIdentificationLineReceived };

// rsMACWanted exists for completeness of the state set; the engine never enters it.
enum class TSSHReceiveState { rsRecordHeaderWanted, rsRecordWanted, rsMACWanted };

enum class TSSH1State { stNotEncrypted, stEncrypted };

enum class TSSHServerProtService { spsNone = 0, spsAuth = 1, spsConn = 2 };

enum class TSSHCloseType { ctReturn = 0, ctSignal = 1, ctError = 2 };

// Hash used for the exchange hash and key derivation of a key-exchange method.
enum class TSSHKexHash { khSHA1, khSHA256, khSHA384, khSHA512 };

// ---- Message numbers (RFC 4250 section 4.1) ----------------------------------

namespace sshmsg {
constexpr uint8_t DISCONNECT = 1;
constexpr uint8_t IGNORE = 2;
constexpr uint8_t UNIMPLEMENTED = 3;
constexpr uint8_t DEBUG = 4;
constexpr uint8_t SERVICE_REQUEST = 5;
constexpr uint8_t SERVICE_ACCEPT = 6;
constexpr uint8_t EXT_INFO = 7;                 // RFC 8308
constexpr uint8_t KEXINIT = 20;
constexpr uint8_t NEWKEYS = 21;
constexpr uint8_t KEXDH_INIT = 30;              // fixed groups
constexpr uint8_t KEXDH_REPLY = 31;
constexpr uint8_t KEX_DH_GEX_REQUEST_OLD = 30;  // group exchange, old form
constexpr uint8_t KEX_DH_GEX_GROUP = 31;
constexpr uint8_t KEX_DH_GEX_INIT = 32;
constexpr uint8_t KEX_DH_GEX_REPLY = 33;
constexpr uint8_t KEX_DH_GEX_REQUEST = 34;
constexpr uint8_t KEX_ECDH_INIT = 30;           // elliptic-curve methods (RFC 5656, RFC 8731)
constexpr uint8_t KEX_ECDH_REPLY = 31;
constexpr uint8_t USERAUTH_REQUEST = 50;
constexpr uint8_t USERAUTH_FAILURE = 51;
constexpr uint8_t USERAUTH_SUCCESS = 52;
constexpr uint8_t USERAUTH_BANNER = 53;
constexpr uint8_t USERAUTH_PK_OK = 60;              // also PASSWD_CHANGEREQ and INFO_REQUEST
constexpr uint8_t USERAUTH_PASSWD_CHANGEREQ = 60;
constexpr uint8_t USERAUTH_INFO_REQUEST = 60;
constexpr uint8_t USERAUTH_INFO_RESPONSE = 61;
constexpr uint8_t GLOBAL_REQUEST = 80;
constexpr uint8_t REQUEST_SUCCESS = 81;
constexpr uint8_t REQUEST_FAILURE = 82;
constexpr uint8_t CHANNEL_OPEN = 90;
constexpr uint8_t CHANNEL_OPEN_CONFIRMATION = 91;
constexpr uint8_t CHANNEL_OPEN_FAILURE = 92;
constexpr uint8_t CHANNEL_WINDOW_ADJUST = 93;
constexpr uint8_t CHANNEL_DATA = 94;
constexpr uint8_t CHANNEL_EXTENDED_DATA = 95;
constexpr uint8_t CHANNEL_EOF = 96;
constexpr uint8_t CHANNEL_CLOSE = 97;
constexpr uint8_t CHANNEL_REQUEST = 98;
constexpr uint8_t CHANNEL_SUCCESS = 99;
constexpr uint8_t CHANNEL_FAILURE = 100;
constexpr uint8_t FIRST_USERAUTH = 50;
constexpr uint8_t LAST_USERAUTH = 79;
constexpr uint8_t FIRST_CONNECTION = 80;
constexpr uint8_t LAST_CONNECTION = 127;
}  // namespace sshmsg

// ---- Disconnect reason codes (RFC 4250 section 4.2.2) ------------------------

namespace sshdisconnect {
constexpr uint32_t HOST_NOT_ALLOWED_TO_CONNECT = 1;
constexpr uint32_t PROTOCOL_ERROR = 2;
constexpr uint32_t KEY_EXCHANGE_FAILED = 3;
constexpr uint32_t RESERVED = 4;
constexpr uint32_t MAC_ERROR = 5;
constexpr uint32_t COMPRESSION_ERROR = 6;
constexpr uint32_t SERVICE_NOT_AVAILABLE = 7;
constexpr uint32_t PROTOCOL_VERSION_NOT_SUPPORTED = 8;
constexpr uint32_t HOST_KEY_NOT_VERIFIABLE = 9;
constexpr uint32_t CONNECTION_LOST = 10;
constexpr uint32_t BY_APPLICATION = 11;
constexpr uint32_t TOO_MANY_CONNECTIONS = 12;
constexpr uint32_t AUTH_CANCELLED_BY_USER = 13;
constexpr uint32_t NO_MORE_AUTH_METHODS_AVAILABLE = 14;
constexpr uint32_t ILLEGAL_USER_NAME = 15;
}  // namespace sshdisconnect

// ---- Channel-open failure reasons (RFC 4254 section 5.1) ---------------------

namespace sshopen {
constexpr uint32_t ADMINISTRATIVELY_PROHIBITED = 1;
constexpr uint32_t CONNECT_FAILED = 2;
constexpr uint32_t UNKNOWN_CHANNEL_TYPE = 3;
constexpr uint32_t RESOURCE_SHORTAGE = 4;
}  // namespace sshopen

// ---- Authentication-method values (the bits of an AuthenticationTypes mask) --

namespace sshauth {
constexpr int NONE = 0;
constexpr int PUBLICKEY = 2;
constexpr int PASSWORD = 4;
constexpr int HOSTBASED = 8;
constexpr int KEYBOARD_INTERACTIVE = 16;
constexpr int UNKNOWN = -1;
}  // namespace sshauth

// ---- Engine error codes (raised through OnError, kept as LastError) ----------

namespace ssherr {
constexpr int NONE = 0;
constexpr int INVALID_IDENTIFICATION = 1;     // bad identification line
constexpr int UNSUPPORTED_VERSION = 2;        // protocol version not 2.0 / 1.99
constexpr int INVALID_PACKET = 3;             // message not allowed here or unknown
constexpr int MALFORMED_OR_NO_ALGORITHM = 6;  // malformed transport message / no common algorithm
constexpr int INVALID_PACKET_SIZE = 11;       // packet length out of range
constexpr int PEER_DISCONNECT_BASE = 100;     // 100 + the peer's reason code
constexpr int PREMATURE_SERVICE = 102;        // auth/connection message before its service
constexpr int KEY_EXCHANGE_FAILED = 103;
constexpr int INVALID_MAC = 105;
constexpr int COMPRESSION_FAILED = 106;
constexpr int BAD_SERVICE = 107;
constexpr int INTERNAL_ERROR = 200;           // no host key to sign with
// Ended by the server's own limits (reported through OnError, so the
// application can log them):
constexpr int TOO_MANY_AUTH_FAILURES = 301;   // the sixth refused authentication request
constexpr int AUTHENTICATION_TIMEOUT = 302;   // no login within the allowed time
constexpr int CHANNEL_WINDOW_EXCEEDED = 303;  // the peer sent more than our window allows
}  // namespace ssherr

// Fixed disconnect descriptions sent by the engine.
namespace sshtext {
inline constexpr const char* INVALID_PACKET = "Invalid packet";
inline constexpr const char* INVALID_PACKET_SIZE = "Invalid packet size";
inline constexpr const char* INVALID_MAC = "Invalid MAC";
inline constexpr const char* INVALID_PADDING = "Invalid padding";
inline constexpr const char* PREMATURE_USERAUTH = "Premature use of 'ssh-userauth'";
inline constexpr const char* PREMATURE_CONNECTION = "Premature use of 'ssh-connection'";
inline constexpr const char* BAD_SERVICE_ID = "Bad service id";
inline constexpr const char* KEY_EXCHANGE_FAILED = "Key exchange failed";
inline constexpr const char* INTERNAL_ERROR = "Internal error";
inline constexpr const char* INVALID_SIZE = "Invalid size";
inline constexpr const char* INVALID_CHANNEL_ID = "Invalid channel ID";
inline constexpr const char* TOO_MANY_AUTH_FAILURES = "Too many authentication failures";
inline constexpr const char* AUTHENTICATION_TIMEOUT = "Authentication time exceeded";
inline constexpr const char* CHANNEL_WINDOW_EXCEEDED = "Channel window exceeded";
inline constexpr const char* FORBIDDEN = "Forbidden";
inline constexpr const char* UNKNOWN_CHANNEL_TYPE = "Unknown channel type";
inline constexpr const char* TOO_MANY_CHANNELS = "Too many channels";
inline constexpr const char* ZERO_MAX_PACKET = "Maximum packet size of 0";
}  // namespace sshtext

// Widens every byte to one character (ISO 8859-1) and returns the text as UTF-8.
std::string Latin1ToUtf8(std::span<const uint8_t> bytes);

// Error raised by the SSH engine's own operations (not the protocol failures,
// which are reported through OnError and a disconnect).
class ESSHError : public EPellboxError {
public:
    ESSHError(int code, const std::string& text) : EPellboxError(code, text) {}
};

}  // namespace pellbox
