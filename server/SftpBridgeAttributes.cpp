// The SFTP session bridge: SETSTAT and FSETSTAT. Every attribute a request
// carries is either carried out or already holds; when one can be neither,
// the whole request is refused with "unsupported" and nothing changes. What
// the file system cannot keep (owners, access-control lists, a creation time
// on Linux, ...) is only accepted where the request asks for what is already
// so. Permissions map onto the read-only attribute: the owner's write bit.

#include <cstdint>
#include <string>
#include <vector>

#include "server/SftpBridge.h"
#include "vfs/VFSDate.h"

namespace pellbox {

namespace {

using A = TSftpAttribute;

// SSH_FILEXFER_ATTR_FLAGS_READONLY of the attribute bits (versions 5 and 6).
constexpr uint32_t kAttribReadOnly = 0x1;

// Whether a requested time is the time an entry has, to the precision the
// request carries: whole seconds (as sent, rounded) without sub-seconds, else
// the microsecond that times are kept to.
bool SameTime(double requested, bool subSeconds, double current) {
    int64_t rs = 0, cs = 0;
    uint32_t rn = 0, cn = 0;
    VFSDateToUnix(requested, rs, rn);
    VFSDateToUnix(current, cs, cn);
    int64_t seconds = 0;  // requested minus current, unless that overflows (then far apart)
    if (__builtin_sub_overflow(rs, cs, &seconds)) return false;
    if (!subSeconds) return seconds == (cn >= 500000000 ? 1 : 0);
    if (seconds < -1 || seconds > 1) return false;
    const int64_t apart = seconds * 1000000000 + (int64_t(rn) - int64_t(cn));
    return apart >= -1000 && apart <= 1000;
}

}  // namespace

void TSftpSessionBridge::ApplyAttributes(const std::string* path, TVFSFileHandle* file,
                                         const TSftpFileAttributes& attributes, int& errorCode,
                                         std::string& comment) {
    TCustomFileSystemAdapter& adapter = FSAdapter();
    TVFSEntryInformation current;
    int32_t code = path != nullptr ? adapter.GetEntryInformation(*path, current)
                                   : adapter.FileGetEntryInformation(file, current);
    if (code != vfsOK) {
        SetFailure(code, errorCode, comment);
        return;
    }
    const auto has = [&](A a) { return attributes.IsAttributeIncluded(a); };
    const int32_t settable = adapter.SupportedEntryChanges();
    const bool subSeconds = has(A::saSubSeconds);
    TVFSEntryInformation change;
    int32_t flags = 0;
    std::string refused;  // the first attribute that can be neither applied nor is already so
    const auto refuse = [&](const char* what) {
        if (refused.empty()) refused = what;
    };
    const auto set = [&](int32_t flag, const char* what) {
        if (settable & flag)
            flags |= flag;
        else
            refuse(what);
    };

    if (has(A::saSize) && attributes.Size() != current.Size) {
        change.Size = attributes.Size();
        set(vefSize, "size");
    }
    // The read-only state, from the permissions and from the attribute bits.
    const bool readOnlyNow = (current.Attributes & faReadOnlyAttribute) != 0;
    int readOnlyWanted = -1;  // -1: not asked
    if (has(A::saPermissions)) readOnlyWanted = (attributes.Permissions() & 0200) == 0 ? 1 : 0;
    if (has(A::saAttribBits)) {
        // Version 6 says which bits count; in version 5 all of them do.
        const uint32_t valid = Version() >= 6 ? attributes.AttribBitsValid() : 0xFFFFFFFFu;
        const uint32_t bits = attributes.AttribBits() & valid;
        if ((bits & ~kAttribReadOnly) != 0) refuse("attribute bits (hidden, system, ...)");
        if (valid & kAttribReadOnly) {
            const int wanted = (bits & kAttribReadOnly) != 0 ? 1 : 0;
            if (readOnlyWanted >= 0 && readOnlyWanted != wanted) {
                errorCode = StatusForVersion(SSH_FX_INVALID_PARAMETER, Version());
                if (comment.empty()) comment = "The permissions and the attribute bits disagree about writing";
                return;
            }
            readOnlyWanted = wanted;
        }
    }
    if (readOnlyWanted >= 0 && (readOnlyWanted == 1) != readOnlyNow) {
        change.Attributes = readOnlyWanted == 1 ? faReadOnlyAttribute : 0;
        set(vefAttributes, "write permission");
    }
    // Times: set where the adapter can, else only as they are.
    if (has(A::saATime)) {
        change.DateAccessed = attributes.ATime();
        if ((settable & vefAccessed) || !SameTime(change.DateAccessed, subSeconds, current.DateAccessed))
            set(vefAccessed, "access time");
    }
    if (has(A::saMTime)) {
        change.DateModified = attributes.MTime();
        if ((settable & vefModified) || !SameTime(change.DateModified, subSeconds, current.DateModified))
            set(vefModified, "modification time");
    }
    if (has(A::saCTime)) {
        change.DateCreated = attributes.CTime();
        if ((settable & vefCreated) || !SameTime(change.DateCreated, subSeconds, current.DateCreated))
            set(vefCreated, "creation time");
    }
    // Owners are shown as the component's names and 0; nothing else is kept.
    if ((has(A::saUID) || has(A::saGID)) && (attributes.UID() != 0 || attributes.GID() != 0)) refuse("owner");
    if ((has(A::saOwner) || has(A::saGroup)) &&
        (attributes.Owner() != std::vector<uint8_t>(FOwnerName.begin(), FOwnerName.end()) ||
         attributes.Group() != std::vector<uint8_t>(FGroupName.begin(), FGroupName.end())))
        refuse("owner or group");
    if (has(A::saACL) && attributes.ACECount() > 0) refuse("access-control list");
    if (has(A::saExtended) && attributes.ExtendedAttributeCount() > 0) refuse("extended attributes");
    if (has(A::saASize) && attributes.AllocationSize() != (has(A::saSize) ? attributes.Size() : current.Size))
        refuse("allocation size");
    if (has(A::saCATime)) refuse("attribute change time");
    if (has(A::saTextHint)) refuse("text hint");
    if (has(A::saMimeType)) refuse("MIME type");
    if (has(A::saLinkCount)) refuse("link count");
    if (has(A::saUName)) refuse("untranslated name");

    if (!refused.empty()) {
        errorCode = SSH_FX_OP_UNSUPPORTED;
        if (comment.empty()) comment = "Unsupported: the " + refused + " cannot be changed";
        return;
    }
    if (flags == 0) {
        errorCode = 0;  // everything asked for is so already
        return;
    }
    code = path != nullptr ? adapter.SetEntryInformation(*path, change, flags)
                           : adapter.FileSetEntryInformation(file, change, flags);
    if (code != vfsOK)
        SetFailure(code, errorCode, comment);
    else
        errorCode = 0;
}

}  // namespace pellbox
