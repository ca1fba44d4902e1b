#pragma once
// Where this system keeps per-user data on the host operating system.

#include <filesystem>
#include <string>

namespace pellbox {

// The per-user application-settings folder: $XDG_CONFIG_HOME, else $HOME/.config
// (on Windows the roaming application-data folder).
std::filesystem::path PerUserConfigFolder();

// The user's home folder; the factory default root where drive letters do not exist.
std::string UserHomeFolder();

// Creates every missing level of the folder chain, owner-only (0700 on POSIX).
// Answers false when the folder does not exist afterwards; errorText then
// names the folder that could not be made and the system's reason.
bool CreateFolderChain(const std::filesystem::path& folder, std::string* errorText = nullptr);

// Replaces the file with the given bytes through a temporary file in the same
// folder, flushed to disk and renamed over the old one, so a crash or a full disk
// never leaves a truncated file. The file is readable and writable by its owner only.
// Answers false (and leaves any old file untouched) on failure; errorText says why.
bool WriteFileAtomically(const std::filesystem::path& file, const std::string& bytes, std::string* errorText);

enum class TFileRead { frRead, frMissing, frFailed };

// Reads a whole regular file into bytes. frMissing when neither it nor a folder
// of its path exists; frFailed when it exists but cannot be opened or read, or is
// no regular file (a folder, a FIFO: the read never waits for a writer), with
// errorText saying why ("Permission denied", "it is a folder").
TFileRead ReadWholeFile(const std::filesystem::path& file, std::string& bytes, std::string* errorText = nullptr);

}  // namespace pellbox
