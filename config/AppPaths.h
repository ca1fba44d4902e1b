#pragma once
// Where this system keeps per-user data on the host operating system, and the
// few file operations the settings need. AppPathsPosix.cpp and AppPathsWin.cpp
// are the two sides; the build compiles the one of its platform.

#include <filesystem>
#include <string>

namespace pellbox {

// The per-user application-settings folder: $XDG_CONFIG_HOME, else $HOME/.config
// (on Windows %APPDATA%, else the roaming application-data known folder).
std::filesystem::path PerUserConfigFolder();

// The user's home folder (UTF-8).
std::string UserHomeFolder();

// The root folder a fresh installation serves: "C:\" on Windows, the user's
// home folder where drive letters do not exist.
std::string DefaultRootFolder();

// A path from UTF-8 text and back: the program's text is UTF-8 everywhere, while
// a Windows path is UTF-16 and its narrow form is the ANSI code page.
std::filesystem::path PathFromUtf8(const std::string& utf8);
std::string PathToUtf8(const std::filesystem::path& path);

// Creates every missing level of the folder chain, owner-only (0700 on POSIX;
// on Windows the folders inherit the access list of the user's profile).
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
